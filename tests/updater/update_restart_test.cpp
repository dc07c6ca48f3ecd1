// The whole update of an installed program: the old build checks the release
// server, downloads the signed package with the new build, swaps the tree
// and restarts into it in the same process.
#include "release_server.h"
#include "shell_text.h"
#include "temp_dir.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using Route = vxr::test::ReleaseServer::Route;
using vxr::test::base64;
using vxr::test::run_shell;

// bin/vexlin-remote = `program`, share/vexlin-remote/VERSION = `version`.
std::string package(const fs::path& program, const std::string& version) {
  // libarchive writes into this fixed 32 MiB buffer and can't grow it, so the compressed package
  // has to fit. `used` receives the number of bytes written.
  std::string out(32 << 20, '\0');
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_memory(a, out.data(), out.size(), &used);
  auto add = [&](const std::string& path, mode_t type, int perm, const std::string& data) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, path.c_str());
    archive_entry_set_filetype(e, type);
    archive_entry_set_perm(e, perm);
    // The size goes into the tar header, so it must be set before the header is written.
    // Directories pass empty data, giving size 0 and no data call.
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_write_header(a, e);
    if (!data.empty()) archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  };
  add("bin", AE_IFDIR, 0755, "");
  add("bin/vexlin-remote", AE_IFREG, 0755, vxr::test::read_file(program));
  add("share", AE_IFDIR, 0755, "");
  add("share/vexlin-remote", AE_IFDIR, 0755, "");
  add("share/vexlin-remote/VERSION", AE_IFREG, 0644, version + "\n");
  // Closing flushes the last gzip block and brings `used` up to date, so the trim below must come
  // after it.
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

// A file that can't be opened gives an empty list, not an error.
std::vector<std::string> lines_of(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

TEST(UpdateRestart, InstalledProgramUpdatesItselfInTheSameProcess) {
  // Each round has its own directory, key pair and server, so nothing carries over from one
  // signature format to the other.
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy signature" : "prehashed signature");
    vxr::test::TempDir tmp;
    const fs::path root = tmp / "opt" / "vexlin-remote";
    fs::create_directories(root / "bin");
    fs::create_directories(root / "share" / "vexlin-remote");
    fs::copy_file(VXR_PROBE_OLD, root / "bin" / "vexlin-remote");
    tmp.write("opt/vexlin-remote/share/vexlin-remote/VERSION", "0.1.12\n");
    fs::create_directories(tmp / "data");

    // -W makes a key without a password, so neither this call nor the signing stops at a prompt.
    run_shell("minisign -G -W -p '" + (tmp / "k.pub").string() + "' -s '" + (tmp / "k.sec").string() + "' 2>&1");
    const std::string pkg = package(VXR_PROBE_NEW, "0.1.13");
    tmp.write("pkg.tar.gz", pkg);
    run_shell("minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + (tmp / "k.sec").string() + "' -m '" +
              (tmp / "pkg.tar.gz").string() + "' 2>&1");
    // The whole .minisig text is encoded, comment lines included; the public key below is handled
    // the same way.
    const std::string signature = base64(vxr::test::read_file(tmp / "pkg.tar.gz.minisig"));

    auto server = vxr::test::ReleaseServer::start();
    nlohmann::json manifest = {
        {"version", "0.1.13"},
        {"platforms", {{"linux-x86_64", {{"url", server->url("/p.tar.gz")}, {"signature", signature}}}}}};
    server->set("/remote/download/latest.json", Route{200, manifest.dump()});
    server->set("/p.tar.gz", Route{200, pkg, "application/gzip"});

    // Only the second address has a manifest route, so the update succeeds only if the updater
    // moves on past the first.
    const std::string urls = vxr::test::ReleaseServer::closed_url("/download/latest.json") + ";" +
                             server->url("/remote/download/latest.json");
    const std::string key = base64(vxr::test::read_file(tmp / "k.pub"));
    pid_t pid = fork();
    // The variables are set after the fork, so the test's own environment stays unchanged for the
    // next round.
    if (pid == 0) {
      setenv("VXR_DATA_DIR", (tmp / "data").c_str(), 1);
      setenv("VXR_DEMO_UPDATE_URLS", urls.c_str(), 1);
      setenv("VXR_DEMO_UPDATE_KEY", key.c_str(), 1);
      setenv("VXR_DEMO_INSTALL_ROOT", root.c_str(), 1);
      const std::string program = (root / "bin" / "vexlin-remote").string();
      execl(program.c_str(), program.c_str(), "--from-test", static_cast<char*>(nullptr));
      // Reached only if exec fails; _exit keeps the child from running the rest of the test.
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // The pid survives exec, so this is the new program's status. The old one leaves with 1 if the
    // job ends without a restart or the restart returns.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    const std::string p = std::to_string(pid);
    // Equal pids show the restart replaced the process image. "children 0" means the old program's
    // three forks were all reaped. The exact match also rules out "host start", "job ended" or
    // "restart failed" lines.
    EXPECT_EQ(lines_of(tmp / "data" / "probe.log"),
              (std::vector<std::string>{"start 0.1.12 pid " + p, "start 0.1.13 pid " + p, "children 0"}));
    auto log = lines_of(tmp / "data" / "logs" / "update.log");
    // Stops here on an empty log, since front() and back() need at least one line.
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.front().find(" v0.1.12 znaleziono 0.1.13, pobieram"), std::string::npos) << log.front();
    EXPECT_NE(log.back().find(" v0.1.12 zainstalowano 0.1.13, restart"), std::string::npos) << log.back();
    EXPECT_EQ(vxr::test::read_file(root / "share" / "vexlin-remote" / "VERSION"), "0.1.13\n");
    // With --version the probe returns before it touches the data directory.
    EXPECT_EQ(run_shell("'" + (root / "bin" / "vexlin-remote").string() + "' --version"), "vexlin-remote 0.1.13\n");
    // The new program clears leftovers at its start, so only the install directory may remain in
    // the parent.
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(root.parent_path())) beside.push_back(e.path().filename().string());
    EXPECT_EQ(beside, std::vector<std::string>{"vexlin-remote"});
  }
}

}  // namespace
