// The Linux updater for real: a release server on 127.0.0.1, packages built
// here, signed by the minisign tool, installed into a throw-away install
// tree, driven through the update job.
#include "updater/minisign.h"
#include "updater/package.h"
#include "updater/release.h"
#include "updater/updater.h"

#include "eventually.h"
#include "release_server.h"
#include "shell_text.h"
#include "temp_dir.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace vxr::app::updater {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using Route = test::ReleaseServer::Route;

using test::base64;
using test::run_shell;

// A minisign key pair made by the tool, without a password.
struct KeyPair {
  fs::path pub, sec;
  // The whole public key file, comment line included, is wrapped in base64 once more; this is the
  // form the configuration gets here.
  std::string key_text() const { return base64(test::read_file(pub)); }
};

// The pair is made without a password (-W), so that signing later does not stop at a prompt. The
// paths stand in single quotes in the shell command and must not contain one.
KeyPair make_keys(const test::TempDir& dir, const std::string& name) {
  KeyPair k{dir / (name + ".pub"), dir / (name + ".sec")};
  run_shell("minisign -G -W -p '" + k.pub.string() + "' -s '" + k.sec.string() + "' 2>&1");
  return k;
}

// The base64 text of the signature file of `data`, prehashed or legacy.
std::string sign(const test::TempDir& dir, const KeyPair& k, const std::string& data, bool legacy = false) {
  // The same two file names serve each call, so the signature is read back before the next call
  // may overwrite it.
  const fs::path f = dir.write("to-sign", data);
  const fs::path sig = dir / "to-sign.minisig";
  // With the old signature gone, a run of the tool that fails cannot pass off an earlier signature
  // as this one.
  fs::remove(sig);
  // Without -l the tool signs a hash of the file, with it the file's bytes themselves. The trusted
  // comment "vexlin test" is what the verifier test looks for and edits, so the two texts must
  // stay the same.
  run_shell("minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + k.sec.string() + "' -m '" + f.string() +
            "' -x '" + sig.string() + "' -t 'vexlin test' 2>&1");
  return base64(test::read_file(sig));
}

// One member of a package or of a tree on disk. `link` is the target of a symbolic or a hard link;
// a hard link is marked by the flag, since the archive format gives it no file type of its own,
// and its `data` is not written.
struct Entry {
  std::string path;
  mode_t type = AE_IFREG;
  int perm = 0644;
  std::string data{};
  std::string link{};
  bool hardlink = false;
};

// The script looks at none of its arguments, so it answers "--version" and an ordinary start
// alike: program("0.1.13") prints "vexlin-remote 0.1.13" and exits with 0.
std::string program(const std::string& prints, int status = 0) {
  return "#!/bin/sh\necho vexlin-remote " + prints + "\nexit " + std::to_string(status) + "\n";
}

// The version in the VERSION file and the one the program prints are separate, so that a test can
// let them disagree. The order matters: folders come before what they hold, and several tests
// change or erase the program by its index, 1.
std::vector<Entry> tree(const std::string& version, const std::string& prints) {
  return {{"bin", AE_IFDIR, 0755},
          {"bin/vexlin-remote", AE_IFREG, 0755, program(prints)},
          {"share", AE_IFDIR, 0755},
          {"share/vexlin-remote", AE_IFDIR, 0755},
          {"share/vexlin-remote/VERSION", AE_IFREG, 0644, version + "\n"},
          {"share/vexlin-remote/readme.txt", AE_IFREG, 0644, "notes"}};
}

// Packs the entries into a gzipped tar in memory, in the order given and with paths, modes and
// types taken as they are, so that forbidden members can be made too. The buffer of 16 MiB bounds
// the packed size.
std::string make_package(const std::vector<Entry>& entries) {
  std::string out(16 << 20, '\0');
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.path.c_str());
    // A hard link is a regular entry that names another member; it goes out with size 0 and no
    // content.
    if (e.hardlink) {
      archive_entry_set_hardlink(en, e.link.c_str());
      archive_entry_set_filetype(en, AE_IFREG);
    } else {
      archive_entry_set_filetype(en, e.type);
      if (e.type == AE_IFLNK) archive_entry_set_symlink(en, e.link.c_str());
    }
    archive_entry_set_perm(en, e.perm);
    // Device 1:3 is the null device, harmless should it ever be created.
    if (e.type == AE_IFCHR) archive_entry_set_rdev(en, makedev(1, 3));
    // The size belongs to the header, so it has to be set before the header is written; whatever
    // is not a plain file with content of its own must announce 0.
    archive_entry_set_size(en, e.type == AE_IFREG && !e.hardlink ? static_cast<la_int64_t>(e.data.size()) : 0);
    archive_write_header(a, en);
    if (!e.data.empty() && !e.hardlink) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(en);
  }
  // Closing flushes what gzip still holds and the end of the archive, so `used` is final only
  // after it. Cutting the buffer earlier would lose the tail.
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

void write_tree(const fs::path& root, const std::vector<Entry>& entries) {
  for (const auto& e : entries) {
    const fs::path p = root / e.path;
    if (e.type == AE_IFDIR) {
      fs::create_directories(p);
    } else {
      fs::create_directories(p.parent_path());
      std::ofstream(p, std::ios::binary) << e.data;
    }
    // The mode is set once the content is there, so a read-only file can be written as well. A
    // folder gets its mode before its children are made and so has to allow writing, as the 0755
    // of tree() does.
    fs::permissions(p, static_cast<fs::perms>(e.perm));
  }
}

// Every path, mode and content below `root`, as one text.
std::string tree_print(const fs::path& root) {
  // Folders are iterated in no fixed order; the map sorts by path, so equal trees give equal
  // texts.
  std::map<std::string, std::string> items;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st{};
    // lstat looks at a symbolic link itself and not at its target, so a file replaced by a link to
    // the same content would still show up as a different mode.
    lstat(e.path().c_str(), &st);
    std::string v = std::to_string(st.st_mode);
    if (e.is_regular_file()) v += ":" + test::read_file(e.path());
    items[fs::relative(e.path(), root).string()] = v;
  }
  std::string out;
  for (const auto& [k, v] : items) out += k + "=" + v + "\n";
  return out;
}

// The names beside the installation, itself left out. Trees that an update puts there show up
// here, while downloads go to the temporary folder one level higher and do not.
std::vector<std::string> siblings(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(root.parent_path()))
    if (e.path() != root) out.push_back(e.path().filename().string());
  return out;
}

// The shell as the job sees it, recording what it was asked.
struct RecordingShell final : Shell {
  // The job calls in from its own threads while the test thread polls for the relaunch.
  std::mutex mutex;
  std::vector<std::string> events;
  int host_starts = 0, hand_overs = 0;
  fs::path dir;
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mutex);
    events.push_back(std::string(event) + " " + payload.dump());
  }
  unsigned active_count() override { return 0; }
  void notify_all(const std::string&) override {}
  void start_core_host() override {
    std::lock_guard lock(mutex);
    ++host_starts;
  }
  runtime::Task<void> prepare_for_update(std::shared_ptr<std::atomic<bool>>) override {
    // The hand-over finishes at once and is just counted, so a test can tell whether the job got
    // as far as asking for it.
    ++hand_overs;
    co_return;
  }
  // Kept for the test, which runs it as the application's exit would.
  bool restart(std::function<std::string()> start) override {
    std::lock_guard lock(mutex);
    relaunch = std::move(start);
    return true;
  }
  fs::path data_dir() override { return dir; }
  std::function<std::string()> take_relaunch() {
    std::lock_guard lock(mutex);
    // The exchange leaves nothing behind, so one start is handed out once; a call without a
    // waiting start returns an empty function, which the caller tests for.
    return std::exchange(relaunch, nullptr);
  }
  std::function<std::string()> relaunch;
};

// The real updater, but a restart that would replace the test process is
// only counted.
struct NoRestart final : ReleaseUpdater {
  std::unique_ptr<ReleaseUpdater> inner;
  // The counter belongs to the fixture, as the updater is made anew for each job and owned by it;
  // it has to outlive the job.
  int* restarts;
  std::optional<fs::path> updated_by_package() override { return inner->updated_by_package(); }
  std::expected<std::optional<Update>, std::string> check() override { return inner->check(); }
  std::expected<package::File, std::string> download(const Update& u, const ChunkHandler& c) override {
    return inner->download(u, c);
  }
  std::expected<void, std::string> install(const Update& u, const package::File& b,
                                           const std::atomic<bool>& cancel) override {
    return inner->install(u, b, cancel);
  }
  std::string restart() override {
    // A restart that works does not return, so the returned text is the reason of a failure. The
    // job writes it to the log, where the installation test expects it as the last line.
    ++*restarts;
    return "test: restart skipped";
  }
};

// Gives each test an installed tree of 0.1.12, a release server and a recording shell. A test
// arranges an offer, calls job() and compares the log lines, the tree and the server's hit counts.
class ReleaseUpdaterTest : public ::testing::Test {
 protected:
  // The keys are made once for the whole suite, since each pair costs a run of the tool. The
  // configuration trusts the first; the second signs what has to be refused.
  static void SetUpTestSuite() {
    keys_dir_ = new test::TempDir();
    key_ = new KeyPair(make_keys(*keys_dir_, "release"));
    other_ = new KeyPair(make_keys(*keys_dir_, "other"));
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_;
    delete keys_dir_;
  }

  void SetUp() override {
    root_ = tmp_ / "opt" / "vexlin-remote";
    // The version in the tree and running_version below have to agree, or the updater does not
    // take the tree for its installation and the check fails.
    write_tree(root_, tree("0.1.12", "0.1.12"));
    shell_->dir = tmp_ / "data";
    config_.endpoints = {server_->url("/download/latest.json"), server_->url("/remote/download/latest.json")};
    config_.public_key = key_->key_text();
    config_.running_version = "0.1.12";
    config_.install_root = root_;
    // The network runs on real time even when the job's clock is a manual one, so this bounds how
    // long a silent server holds a test up.
    config_.request_timeout = 3s;
    config_.download_dir = tmp_.path();
  }

  // `data` in a package file, as a download leaves it.
  package::File stored(const std::string& data) {
    auto file = package::File::create_in(tmp_.path());
    EXPECT_TRUE(file) << file.error();
    // One write has to take the whole package. It leaves the descriptor's offset at the end of the
    // data, not at the start.
    EXPECT_EQ(::write(file->fd(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
    return std::move(*file);
  }

  // Serves `package` as 0.1.13 (or `version`) with `signature` at the primary endpoint.
  void offer(const std::string& package, const std::string& signature, const std::string& version = "0.1.13",
             Route::Mode mode = Route::Mode::Normal) {
    // The entry for the other platform holds no usable values: it may be present without
    // disturbing an update on this one.
    nlohmann::json m = {{"version", version},
                        {"notes", "n"},
                        {"platforms",
                         {{"linux-x86_64", {{"url", server_->url("/pkg.tar.gz")}, {"signature", signature}}},
                          {"darwin-x86_64", {{"url", "x"}, {"signature", "y"}}}}}};
    // The manifest is sent normally whatever `mode` says; that applies to the package alone, so a
    // broken transfer shows up in the download and not in the check.
    server_->set("/download/latest.json", Route{200, m.dump()});
    Route pkg{200, package, "application/gzip", mode};
    server_->set("/pkg.tar.gz", pkg);
  }
  // Signed with the trusted key, so a package refused after this was refused for its content and
  // not for its signature.
  void offer_signed(const std::vector<Entry>& entries, const std::string& version = "0.1.13") {
    auto p = make_package(entries);
    offer(p, sign(tmp_, *key_, p), version);
  }

  // One run of the job on the real updater; returns the update log's messages.
  // On a clock that moves only when told to, so neither the hand-over's 15 s
  // nor the installation's 45 s can run out while a loaded machine unpacks
  // and swaps a real tree.
  std::vector<std::string> job() {
    auto clock = std::make_shared<runtime::ManualClock>();
    asio::io_context io;
    asio::thread_pool pool(2);
    // Without the guard, io.run() could return before the job is spawned, as there would be no
    // work yet.
    auto work = asio::make_work_guard(io);
    std::thread t([&] { io.run(); });
    // The factory gets its own copy of the configuration, taken when the job starts; what a test
    // changes in config_ before calling job() is therefore in force.
    auto cfg = config_;
    int* restarts = &restarts_;
    auto u = std::make_shared<Updates>(UpdatesConfig{
        "0.1.12", shell_,
        [cfg, restarts]() -> std::expected<std::unique_ptr<ReleaseUpdater>, std::string> {
          auto made = make_linux_updater(cfg);
          if (!made) return std::unexpected(made.error());
          auto w = std::make_unique<NoRestart>();
          w->inner = std::move(*made);
          w->restarts = restarts;
          return w;
        },
        io.get_executor(), &pool, clock, tmp_ / "logs"});
    auto running = asio::co_spawn(io, check_and_install(u), asio::use_future);
    // A job that installed asks for the restart and waits for the exit,
    // which runs the start; here the start only counts.
    std::function<std::string()> start;
    // The wait ends in one of two ways: the job finished by itself, as it does after a refusal, or
    // it left a start function and is waiting for the exit. The 60 s here are real time.
    EXPECT_TRUE(test::eventually(
        [&] {
          if (running.wait_for(0s) == std::future_status::ready) return true;
          start = shell_->take_relaunch();
          return static_cast<bool>(start);
        },
        60s));
    // Running the start reaches NoRestart::restart, which counts and returns its text; the job can
    // then log that text and finish. The function is dropped afterwards, so that nothing it
    // captured is kept through the wait.
    if (start) {
      (void)start();
      start = nullptr;
    }
    EXPECT_EQ(running.wait_for(60s), std::future_status::ready);
    // get() rethrows what the job threw. It is called just for a finished job, because on one that
    // hangs it would block the test instead of letting the failed expectation above be reported.
    if (running.wait_for(0s) == std::future_status::ready) (void)running.get();
    // Only the install watchdog may still wait on the clock; it ends once its
    // 60 s have passed.
    work.reset();
    // Up to 10000 rounds of about 1 ms, so some ten seconds at least. The clock moves in each
    // round, because a timer that is set after one step needs another step to run out. The context
    // stops once its last work is done.
    for (int i = 0; i < 10000 && !io.stopped(); ++i) {
      clock->advance(kWatchdogDelay);
      std::this_thread::sleep_for(1ms);
    }
    // Both the thread and the pool are joined before the log is read, so that no work of theirs is
    // still under way while the lines are collected.
    t.join();
    pool.join();
    std::ifstream in(tmp_ / "logs" / "update.log");
    std::vector<std::string> lines;
    // A log line begins with two fields that each end in a space; the loop cuts them off, so "a b
    // c d" becomes "c d" and the tests compare the message alone.
    std::string line;
    while (std::getline(in, line)) lines.push_back(line.substr(line.find(' ', line.find(' ') + 1) + 1));
    // A test may run several jobs; with the log removed, the next one returns its own lines and
    // not these again.
    fs::remove(tmp_ / "logs" / "update.log");
    return lines;
  }

  static test::TempDir* keys_dir_;
  static KeyPair* key_;
  static KeyPair* other_;
  test::TempDir tmp_;
  fs::path root_;
  // A new server for each test: routes and hit counts do not carry over. Its addresses go into the
  // configuration in SetUp.
  std::unique_ptr<test::ReleaseServer> server_ = test::ReleaseServer::start();
  std::shared_ptr<RecordingShell> shell_ = std::make_shared<RecordingShell>();
  LinuxUpdaterConfig config_;
  int restarts_ = 0;
};
test::TempDir* ReleaseUpdaterTest::keys_dir_ = nullptr;
KeyPair* ReleaseUpdaterTest::key_ = nullptr;
KeyPair* ReleaseUpdaterTest::other_ = nullptr;

// Each case differs from an accepted signature in one respect, so that a refusal points to one
// rule. Key and signature are taken both as the plain file text and as that text in base64.
TEST_F(ReleaseUpdaterTest, VerifierAcceptsBothFormatsAndRefusesForgeries) {
  const std::string msg = "package bytes";
  const std::vector<uint8_t> bytes(msg.begin(), msg.end());
  auto key = minisign::parse_public_key(key_->key_text());
  ASSERT_TRUE(key) << key.error();
  auto other = minisign::parse_public_key(other_->key_text());
  ASSERT_TRUE(other);
  // The same key id over another key: the id alone must not be trusted.
  minisign::PublicKey same_id = *other;
  same_id.key_id = key->key_id;
  const std::string good = sign(tmp_, *key_, msg);
  const std::string legacy = sign(tmp_, *key_, msg, true);

  // An edited trusted comment keeps the package signature valid.
  std::string sig_file;
  {
    // The signature file is unwrapped, edited and wrapped again in the case list. The replacement
    // has the same 11 characters in length, and just the global signature, which covers the
    // package signature and the trusted comment, can reveal it. Should the text not be found,
    // replace() throws.
    auto raw = run_shell("printf %s '" + good + "' | base64 -d");
    sig_file = raw.replace(raw.find("vexlin test"), 11, "vexlin TEST");
  }
  std::vector<uint8_t> flipped = bytes;
  // One bit in the fourth byte: "k" (0x6b) becomes "j" (0x6a).
  flipped[3] ^= 1;
  // libsodium alone reads a byte >= 0x80 as "/": the same file under a text
  // that is no base64. The untrusted comment is free, so "xx???" puts "Pz8/"
  // at a known place of the text.
  const auto commented = [](std::string file) {
    // The first line is replaced up to its line break, which stays, so the lines below keep their
    // places.
    return file.replace(0, file.find('\n'), "untrusted comment: xx???");
  };
  const auto non_ascii = [&](const std::string& file) {
    std::string text = base64(commented(file));
    EXPECT_EQ(text.substr(28, 4), "Pz8/");
    text[31] = '\xC4';
    return text;
  };
  const std::string good_file = run_shell("printf %s '" + good + "' | base64 -d");

  struct Case {
    const char* name;
    minisign::PublicKey key;
    std::string sig;
    std::vector<uint8_t> message;
    bool ok;
  };
  // "another key" can be refused by its key id alone; "right key id, wrong key" gets past a
  // comparison of ids and has to fail on the signature itself. The untrusted comment is covered by
  // no signature, so changing it must do no harm.
  const std::vector<Case> cases = {
      {"prehashed", *key, good, bytes, true},
      {"legacy", *key, legacy, bytes, true},
      {"file text itself", *key, good_file, bytes, true},
      {"the untrusted comment changed", *key, base64(commented(good_file)), bytes, true},
      {"a byte >= 0x80 for a base64 letter", *key, non_ascii(good_file), bytes, false},
      {"flipped byte", *key, good, flipped, false},
      {"legacy flipped byte", *key, legacy, flipped, false},
      {"another key", *other, good, bytes, false},
      {"right key id, wrong key", same_id, good, bytes, false},
      {"edited trusted comment", *key, base64(sig_file), bytes, false},
      {"empty", *key, "", bytes, false},
      {"garbage", *key, "bm90IGEgc2lnbmF0dXJl", bytes, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = minisign::verify(c.key, c.sig, c.message);
    // error() may be read only when there is no value, hence the choice in the message.
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error());
  }
  EXPECT_FALSE(minisign::parse_public_key(""));
  // Four base64 letters hold at most three bytes, far too few for a key.
  EXPECT_FALSE(minisign::parse_public_key("RWQ="));
  // The key file under the same kind of text.
  const std::string key_file = test::read_file(key_->pub);
  // The first line shows that the edited comment by itself is accepted, so the refusal in the next
  // one is due to the foreign byte.
  EXPECT_TRUE(minisign::parse_public_key(base64(commented(key_file))));
  EXPECT_FALSE(minisign::parse_public_key(non_ascii(key_file)));
}

// A signature file of the form that signs the message itself, made here
// with libsodium so that its parts can be bent and still carry a valid
// global signature.
struct HandSigner {
  std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  // The id takes exactly 8 bytes in the format: a key is "Ed", the id and 32 bytes, a signature
  // "Ed", the id and 64 bytes. Signers made here share this id, so one's signature under another's
  // key is not told apart by it.
  std::string id = "keyid-01";
  HandSigner() { crypto_sign_keypair(pk.data(), sk.data()); }
  std::string key_text() const {
    return "untrusted comment: k\n" + base64("Ed" + id + std::string(pk.begin(), pk.end())) + "\n";
  }
  std::array<uint8_t, 64> sign(const std::string& m) const {
    std::array<uint8_t, 64> sig{};
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const uint8_t*>(m.data()), m.size(), sk.data());
    return sig;
  }
  // The global signature is made over the signature as handed in, bent or not. A bent one
  // therefore passes the check of the global signature, and the refusal has to come from the check
  // of the message.
  std::string file(const std::array<uint8_t, 64>& sig) const {
    const std::string comment = "timestamp:1";
    std::string both(sig.begin(), sig.end());
    // Signed are the 64 raw bytes and the comment's text, without the words "trusted comment: "
    // and without the line break.
    both += comment;
    std::array<uint8_t, 64> global{};
    crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const uint8_t*>(both.data()), both.size(),
                         sk.data());
    return "untrusted comment: s\n" + base64("Ed" + id + std::string(sig.begin(), sig.end())) +
           "\ntrusted comment: " + comment + "\n" + base64(std::string(global.begin(), global.end())) + "\n";
  }
};

// The package is hashed as it is read, so the check of the whole-message
// form is built from libsodium's group operations: it must answer as
// libsodium's one-shot check does, also for the signatures that check
// refuses for their form alone.
TEST_F(ReleaseUpdaterTest, AFileCheckedPieceByPieceAnswersAsTheOneShotCheck) {
  HandSigner signer, stranger;
  // The odd 7 bytes leave the length off any round block size, so the last read is a short one.
  std::string big(600 * 1024 + 7, '\0');  // several reads
  randombytes_buf(big.data(), big.size());
  const auto key = minisign::parse_public_key(signer.key_text());
  ASSERT_TRUE(key) << key.error();
  // S + L: the same point, but no canonical scalar.
  constexpr uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                  0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                  0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  // The second half of a signature is the scalar S, lowest byte first. The group order is added
  // byte by byte: 0x20 + 0xed = 0x10d stores 0x0d and carries 1. S is below the order, which is
  // below 2^253, so the sum fits in the 32 bytes and no carry is lost at the end.
  auto plus_order = [&](std::array<uint8_t, 64> sig) {
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
      carry += unsigned(sig[32 + i]) + kOrder[i];
      sig[32 + i] = uint8_t(carry);
      carry >>= 8;
    }
    return sig;
  };
  // Replaces R, the first half, by the encoding of the neutral element and leaves S alone.
  auto small_r = [](std::array<uint8_t, 64> sig) {
    std::fill_n(sig.begin(), 32, 0);
    sig[0] = 1;  // the neutral element
    return sig;
  };
  std::string flipped = big;
  flipped[300000] ^= 4;
  struct Case {
    const char* name;
    std::string message;
    std::string signature;
    bool ok;
  };
  // The expected answer is written down for each case and both checks are held to it, so two
  // checks that agree on a wrong answer fail as well. The empty message is valid: a file without
  // any bytes must still reach the final comparison.
  const Case cases[] = {
      {"valid", big, signer.file(signer.sign(big)), true},
      {"empty message", "", signer.file(signer.sign("")), true},
      {"tool-made legacy", big, sign(tmp_, *key_, big, true), false},  // another key
      {"a byte of the message flipped", flipped, signer.file(signer.sign(big)), false},
      {"scalar plus the group order", big, signer.file(plus_order(signer.sign(big))), false},
      {"R of small order", big, signer.file(small_r(signer.sign(big))), false},
      {"another key's signature", big, signer.file(stranger.sign(big)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> bytes(c.message.begin(), c.message.end());
    const auto whole = minisign::verify(*key, c.signature, bytes);
    EXPECT_EQ(whole.has_value(), c.ok) << (whole ? "" : whole.error());
    // Each round overwrites the same file; the descriptor is opened afterwards and so starts at
    // the beginning of the new content.
    const int fd = ::open(tmp_.write("message", c.message).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto file = minisign::verify_file(*key, c.signature, fd);
    ::close(fd);
    EXPECT_EQ(file.has_value(), c.ok) << (file ? "" : file.error());
  }
  // The tool's legacy form under its own key, through the file check.
  const auto tool_key = minisign::parse_public_key(key_->key_text());
  // In the loop the tool's signature is refused because its key is another one; under the right
  // key the same form must pass, which shows that the form itself is not the reason.
  ASSERT_TRUE(tool_key);
  const int fd = ::open(tmp_.write("message", big).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const auto tool = minisign::verify_file(*tool_key, sign(tmp_, *key_, big, true), fd);
  ::close(fd);
  EXPECT_TRUE(tool) << tool.error();
}

TEST_F(ReleaseUpdaterTest, CheckWalksTheEndpoints) {
  // Without the Linux entry the platforms object is present but empty, so the text is still a
  // well-formed manifest.
  const auto manifest = [&](const std::string& v, bool linux_entry = true) {
    nlohmann::json p = nlohmann::json::object();
    if (linux_entry) p["linux-x86_64"] = {{"url", "http://x/p"}, {"signature", "s"}};
    return nlohmann::json{{"version", v}, {"platforms", p}}.dump();
  };
  struct Case {
    const char* name;
    std::optional<Route> primary;  // none: the host is down
    std::optional<Route> fallback;
    std::string want;  // "update V", "nothing" or "error"
  };
  // The walk goes on to the second endpoint when the first is down, answers with an error status
  // or sends no valid manifest. A 204 or a valid manifest settles it, even if the second endpoint
  // offers more: a newer version without a Linux entry is an error, not a reason to ask on. The
  // version is compared first, so "same version" needs no Linux entry. "0.1.100" is above "0.1.12"
  // by number, though below it as text.
  const std::vector<Case> cases = {
      {"primary down, fallback valid", std::nullopt, Route{200, manifest("0.1.13")}, "update 0.1.13"},
      {"404 HTML, fallback valid", Route{404, "<html>no</html>", "text/html"}, Route{200, manifest("0.1.14")},
       "update 0.1.14"},
      {"invalid JSON, fallback valid", Route{200, "{nope"}, Route{200, manifest("0.1.13")}, "update 0.1.13"},
      {"not a manifest, fallback valid", Route{200, R"({"version":"x"})"}, Route{200, manifest("0.1.13")},
       "update 0.1.13"},
      {"204", Route{204, ""}, Route{200, manifest("0.1.13")}, "nothing"},
      {"same version", Route{200, manifest("0.1.12", false)}, std::nullopt, "nothing"},
      {"older version", Route{200, manifest("0.1.9")}, std::nullopt, "nothing"},
      {"pre-release below", Route{200, manifest("0.1.12-rc.1")}, std::nullopt, "nothing"},
      {"semantic order, not text", Route{200, manifest("0.1.100")}, std::nullopt, "update 0.1.100"},
      {"newer without linux entry", Route{200, manifest("0.1.13", false)}, Route{200, manifest("0.1.13")}, "error"},
      {"a package whose signature is no text",
       Route{200, R"({"version":"0.1.13","platforms":{"linux-x86_64":{"url":"http://x/p","signature":1}}})"},
       std::nullopt, "error"},
      // Read as every stored file is: a member given twice is no manifest.
      {"a version given twice, fallback valid",
       Route{200, R"({"version":"0.1.9","version":"0.1.14","platforms":{}})"}, Route{200, manifest("0.1.13")},
       "update 0.1.13"},
      {"both unusable", Route{500, "x"}, std::nullopt, "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = test::ReleaseServer::start();
    auto cfg = config_;
    cfg.endpoints = {c.primary ? server->url("/a") : test::ReleaseServer::closed_url("/a"),
                     c.fallback ? server->url("/b") : test::ReleaseServer::closed_url("/b")};
    if (c.primary) server->set("/a", *c.primary);
    if (c.fallback) server->set("/b", *c.fallback);
    auto u = make_linux_updater(cfg);
    ASSERT_TRUE(u);
    auto r = (*u)->check();
    // Three outcomes are folded into one text: no value is a failure, a value holding an empty
    // optional means nothing newer, and otherwise there is an update.
    std::string got = !r ? "error" : (*r ? "update " + (*r)->version : "nothing");
    EXPECT_EQ(got, c.want) << (r ? "" : r.error());
  }
  // When no endpoint answers usably, the failure names each one's reason.
  auto server = test::ReleaseServer::start();
  server->set("/a", Route{500, "x"});
  auto cfg = config_;
  const std::string down = test::ReleaseServer::closed_url("/b");
  cfg.endpoints = {server->url("/a"), down};
  auto u = make_linux_updater(cfg);
  ASSERT_TRUE(u);
  auto r = (*u)->check();
  ASSERT_FALSE(r);
  // Position 0 means the error begins with this text: the reasons stand in the order of the
  // endpoints, joined by "; ". What follows the second address depends on the system's connection
  // error and is left open.
  EXPECT_EQ(r.error().find(server->url("/a") + ": odpowiedź 500; " + down + ": "), 0u) << r.error();
}

TEST_F(ReleaseUpdaterTest, BuildTreeFailsTheCheckBeforeDownloading) {
  // A valid update is on offer, so the missing VERSION file alone can stop the job. The single log
  // line and the package's zero hits show that it stopped in the check.
  offer_signed(tree("0.1.13", "0.1.13"));
  fs::remove(root_ / "share" / "vexlin-remote" / "VERSION");
  auto lines = job();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("sprawdzenie nieudane: ")) << lines[0];
  EXPECT_EQ(server_->hits("/pkg.tar.gz"), 0);
}

// Installed where this user cannot write (under /usr or /opt by a package;
// here the tree is made immutable, which holds for root as well): the first
// check says so and never asks the release server; a tree this user may
// write, or one that is no installation, is not a package's.
TEST_F(ReleaseUpdaterTest, AnUnwritableInstallationIsUpdatedByItsPackage) {
  offer_signed(tree("0.1.13", "0.1.13"));
  auto u = make_linux_updater(config_);
  ASSERT_TRUE(u);
  EXPECT_EQ((*u)->updated_by_package(), std::nullopt);
  // Setting the flag needs the right privileges and a file system that knows it. Where it cannot
  // be set the test fails rather than passing unproven.
  if (system(("chattr +i '" + root_.string() + "' 2>/dev/null").c_str()) != 0) {
    ADD_FAILURE() << "chattr +i is not available here";
    return;
  }
  struct Writable {
    fs::path root;
    // The flag is taken off on each way out of the test. This object goes before the fixture's
    // temporary folder does, which could not be removed while the tree is immutable.
    ~Writable() { (void)!system(("chattr -i '" + root.string() + "'").c_str()); }
  } writable_again{root_};
  EXPECT_EQ((*u)->updated_by_package(), std::optional<fs::path>(root_));
  auto lines = job();
  EXPECT_EQ(lines, std::vector<std::string>{root_.string() +
                                            " jest aktualizowany przez swój pakiet (brak prawa zapisu) - aktualizacje "
                                            "nie są sprawdzane"});
  EXPECT_EQ(server_->hits("/download/latest.json"), 0);
  EXPECT_NE(std::find(shell_->events.begin(), shell_->events.end(), R"(update-status {"state":"by_package"})"),
            shell_->events.end());
  // Not an installed tree (here: of another version): the usual failure.
  auto other = config_;
  // The tree is still immutable here, but its VERSION says 0.1.12: a tree of another version is
  // not this program's installation, whether it can be written or not.
  other.running_version = "0.1.11";
  auto build = make_linux_updater(other);
  ASSERT_TRUE(build);
  EXPECT_EQ((*build)->updated_by_package(), std::nullopt);
}

TEST_F(ReleaseUpdaterTest, RefusedPackagesChangeNothing) {
  const auto good = tree("0.1.13", "0.1.13");
  // Adds members to an otherwise good package, so that the added one is the reason for the
  // refusal.
  auto with = [&](std::vector<Entry> extra) {
    auto t = good;
    t.insert(t.end(), extra.begin(), extra.end());
    return t;
  };
  auto without_program = good;
  // Index 1 is the program in the list that tree() returns.
  without_program.erase(without_program.begin() + 1);
  auto not_executable = good;
  not_executable[1].perm = 0644;
  std::vector<Entry> many;
  // 12 files on top of the tree's 6 entries make 18, over the limit of 8 that the case sets.
  for (int i = 0; i < 12; ++i) many.push_back({"share/f" + std::to_string(i), AE_IFREG, 0644, "x"});

  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const std::string pkg = make_package(good);
  // Each case arranges an offer that the manifest calls 0.1.13. Apart from the first three, what
  // is offered carries a right signature, so a fault in size, transfer, layout or version has to
  // be found by its own rule.
  const std::vector<Case> cases = {
      {"tampered", [&] { auto p = pkg; p[p.size() / 2] ^= 1; offer(p, sign(tmp_, *key_, pkg)); }},
      {"unsigned", [&] { offer(pkg, ""); }},
      {"wrong key", [&] { offer(pkg, sign(tmp_, *other_, pkg)); }},
      {"VERSION differs from manifest", [&] { offer_signed(tree("0.1.14", "0.1.14")); }},
      {"old build sold as newer", [&] { offer_signed(tree("0.1.11", "0.1.11")); }},
      {"the running version relabelled",
       [&] { offer_signed(tree("0.1.12", "0.1.12")); }},
      {"oversized by Content-Length",
       [&] {
         offer(pkg, sign(tmp_, *key_, pkg));
         // Just the announced length is too large: 300 MiB against the default limit of 256 MiB.
         // The body behind it is the small package.
         Route r{200, pkg, "application/gzip", Route::Mode::Announce, uint64_t{300} << 20};
         server_->set("/pkg.tar.gz", r);
       }},
      {"oversized body without length",
       [&] {
         // The body of 200 KiB comes without a length, so the limit of 64 KiB can be noticed only
         // by counting what arrives.
         config_.max_package = 64 * 1024;
         std::string big(200 * 1024, 'x');
         offer(big, sign(tmp_, *key_, big), "0.1.13", Route::Mode::NoLength);
       }},
      {"stall", [&] { offer(pkg, sign(tmp_, *key_, pkg), "0.1.13", Route::Mode::Stall); config_.request_timeout = 1s; }},
      {"truncated", [&] { offer(pkg, sign(tmp_, *key_, pkg), "0.1.13", Route::Mode::Truncate); }},
      {"dot-dot", [&] { offer_signed(with({{"share/../../x", AE_IFREG, 0644, "x"}})); }},
      {"absolute", [&] { offer_signed(with({{"/tmp/vxr-abs", AE_IFREG, 0644, "x"}})); }},
      {"symlink out", [&] { offer_signed(with({{"share/out", AE_IFLNK, 0777, "", "/etc"}})); }},
      {"hard link", [&] { offer_signed(with({{"share/hl", AE_IFREG, 0644, "", "bin/vexlin-remote", true}})); }},
      {"device", [&] { offer_signed(with({{"share/null", AE_IFCHR, 0666}})); }},
      {"fifo", [&] { offer_signed(with({{"share/fifo", AE_IFIFO, 0644}})); }},
      {"set-uid", [&] { offer_signed(with({{"bin/helper", AE_IFREG, 04755, "x"}})); }},
      {"outside the layout", [&] { offer_signed(with({{"etc/x", AE_IFREG, 0644, "x"}})); }},
      {"no executable", [&] { offer_signed(without_program); }},
      {"program not executable", [&] { offer_signed(not_executable); }},
      {"too many entries", [&] { config_.limits.max_entries = 8; offer_signed(with(many)); }},
      {"compression bomb",
       [&] {
         // 1 MiB of zeros packs into a few KiB, well under the package limit; it is the unpacked
         // size that exceeds the 512 KiB.
         config_.limits.max_unpacked = 512 * 1024;
         offer_signed(with({{"share/zeros", AE_IFREG, 0644, std::string(1 << 20, '\0')}}));
       }},
  };
  const std::string before = tree_print(root_);
  const auto before_siblings = siblings(root_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Some cases lower limits or the timeout; the configuration is put back after the job so that
    // the next case does not fail for this one's reason.
    const auto saved = config_;
    c.arrange();
    auto lines = job();
    config_ = saved;
    // How many progress lines there are depends on how the transfer went. Without them exactly two
    // lines remain in each case.
    std::erase_if(lines, [](const std::string& l) { return l.starts_with("pobrano ") && l.ends_with("%"); });
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "znaleziono 0.1.13, pobieram");
    EXPECT_TRUE(lines[1].starts_with("pobieranie nieudane: ")) << lines[1];
    EXPECT_EQ(tree_print(root_), before);
    EXPECT_EQ(siblings(root_), before_siblings);
    // The refusal comes before the hand-over, so the host was not stopped and there is none to
    // start again.
    EXPECT_EQ(shell_->host_starts, 0);
    EXPECT_EQ(shell_->hand_overs, 0);
    EXPECT_FALSE(fs::exists("/tmp/vxr-abs"));
  }
}

TEST_F(ReleaseUpdaterTest, InstallsSwapsAndRestarts) {
  // Two rounds cover both signature forms and, together with them, a body with and without a
  // length.
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy);
    write_tree(root_, tree("0.1.12", "0.1.12"));
    // Whoever could run the program before can after: the new root keeps
    // the old one's mode (the package's own root entry is not applied).
    const mode_t mode = legacy ? 0750 : 0755;
    ASSERT_EQ(chmod(root_.c_str(), mode), 0);
    auto p = make_package(tree("0.1.13", "0.1.13"));
    offer(p, sign(tmp_, *key_, p, legacy), "0.1.13", legacy ? Route::Mode::NoLength : Route::Mode::Normal);
    auto lines = job();
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[0], "znaleziono 0.1.13, pobieram");
    // A percentage needs the total length, which the second round's body does not announce.
    if (!legacy) {
    EXPECT_EQ(lines[1], "pobrano 100%");
  }
    // Counted from the end, since the number of lines before the installation varies with the
    // transfer.
    EXPECT_EQ(lines[lines.size() - 3], "instaluję");
    EXPECT_EQ(lines[lines.size() - 2], "zainstalowano 0.1.13, restart");
    EXPECT_EQ(lines.back(), "test: restart skipped");
    EXPECT_EQ(test::read_file(root_ / "share" / "vexlin-remote" / "VERSION"), "0.1.13\n");
    struct stat st{};
    ASSERT_EQ(stat(root_.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits together with set-uid, set-gid
    // and sticky.
    EXPECT_EQ(st.st_mode & 07777, mode);
    // The previous tree waits beside the new one until the next start.
    ASSERT_EQ(siblings(root_).size(), 1u);
    // Stands in for the next start, which clears the previous tree away; until then that tree is
    // what a failed restart falls back to.
    remove_leftovers(root_);
    EXPECT_TRUE(siblings(root_).empty());
    // Downgrade the tree again for the second round.
    fs::remove_all(root_);
  }
}

// Runs `restart` in a child process and returns what the started program printed.
std::string restart_in_child(ReleaseUpdater& u) {
  // A restart that works replaces the process, so it runs in a child whose standard output is a
  // pipe. If it returns instead, its reason goes into the same pipe and shows up in the failed
  // comparison.
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    std::string why = u.restart();
    ssize_t ignored = write(STDOUT_FILENO, why.data(), why.size());
    (void)ignored;
    // _exit skips the exit handlers and buffered output that the child inherited from the test
    // process, which would otherwise run or appear twice.
    _exit(3);
  }
  // As long as the parent holds a write end itself, the read loop below would never see the end of
  // the pipe.
  close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return out;
}

TEST_F(ReleaseUpdaterTest, RestartRunsTheNewTreeOrFallsBackToThePrevious) {
  config_.argv = {"vexlin-remote", "--version"};
  auto p = make_package(tree("0.1.13", "0.1.13"));
  auto u = make_linux_updater(config_);
  ASSERT_TRUE(u);
  std::atomic<bool> cancel{false};
  // install() works from the stored file and the version; the address and the signature belong to
  // the download and stay empty here. It is done in the parent, so both restarts below find the
  // same installed tree.
  ASSERT_TRUE((*u)->install(Update{"0.1.13", "", ""}, stored(p), cancel));
  EXPECT_EQ(restart_in_child(**u), "vexlin-remote 0.1.13\n");

  // The new program cannot be started: the previous tree comes back and runs.
  fs::permissions(root_ / "bin" / "vexlin-remote", fs::perms::owner_read);
  fs::permissions(root_ / "bin", fs::perms::owner_read | fs::perms::owner_exec);
  // No execute bit is left at all. That matters when the test runs as root, who may start a
  // program as soon as any one of the three bits is set.
  chmod((root_ / "bin" / "vexlin-remote").c_str(), 0644);
  EXPECT_EQ(restart_in_child(**u), "vexlin-remote 0.1.12\n");
}

TEST_F(ReleaseUpdaterTest, RestartPassesNoDescriptorsToTheNewProgram) {
  // A listening socket or file of the old program, not marked close-on-exec.
  const int opened = open("/dev/null", O_RDONLY);
  ASSERT_GE(opened, 0);
  // F_DUPFD gives the lowest free number from 20 up, with close-on-exec cleared, so the descriptor
  // would survive an exec. A high number stays clear of the low ones that the shell running the
  // script uses itself.
  const int fd = fcntl(opened, F_DUPFD, 20);
  close(opened);
  ASSERT_GE(fd, 20);
  config_.argv = {"vexlin-remote", std::to_string(fd)};
  auto entries = tree("0.1.13", "0.1.13");
  // The installation runs the program with --version and has to get the right version from it. The
  // restart passes the descriptor's number instead, and the script looks it up among its own open
  // descriptors.
  entries[1].data =
      "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 0.1.13; exit 0; fi\n"
      "if [ -e /proc/$$/fd/$1 ]; then echo leaked; else echo clean; fi\n";
  auto p = make_package(entries);
  auto u = make_linux_updater(config_);
  ASSERT_TRUE(u);
  std::atomic<bool> cancel{false};
  ASSERT_TRUE((*u)->install(Update{"0.1.13", "", ""}, stored(p), cancel));
  EXPECT_EQ(restart_in_child(**u), "clean\n");
  close(fd);
}

TEST_F(ReleaseUpdaterTest, FailedInstallationsLeaveTheTreeAndBringTheHostBack) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    bool read_only_parent;
  };
  auto failing = tree("0.1.13", "0.1.13");
  // Prints the right version but exits with 1, so the exit status alone must fail the
  // installation.
  failing[1].data = program("0.1.13", 1);
  const std::vector<Case> cases = {
      {"--version fails", failing, false},
      {"--version prints another version", tree("0.1.13", "0.1.14"), false},
      {"root's folder not writable", tree("0.1.13", "0.1.13"), true},
  };
  const std::string before = tree_print(root_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The shell is shared by the cases; without the reset the count at the end would add up.
    shell_->host_starts = 0;
    offer_signed(c.entries);
    // With the parent folder immutable no tree can be placed beside the installation, while the
    // installation itself stays writable and so does not count as a package's.
    if (c.read_only_parent && system(("chattr +i '" + root_.parent_path().string() + "' 2>/dev/null").c_str()) != 0) {
      ADD_FAILURE() << "chattr +i is not available here";
      continue;
    }
    auto lines = job();
    // Taken off before the first assertion, which could leave the test and with it a folder that
    // cannot be removed.
    if (c.read_only_parent) (void)!system(("chattr -i '" + root_.parent_path().string() + "'").c_str());
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with("instalacja nieudana: ")) << lines.back();
    EXPECT_EQ(tree_print(root_), before);
    EXPECT_TRUE(siblings(root_).empty());
    // Exactly one start: the package was accepted and the host handed over, so a failed
    // installation has to bring it back. A package refused in the download leaves this at 0.
    EXPECT_EQ(shell_->host_starts, 1);
  }
}

TEST(PackageInspect, CountsWhatEntriesHold) {
  auto p = make_package(tree("0.1.13", "0.1.13"));
  auto info = package::inspect(std::span(reinterpret_cast<const uint8_t*>(p.data()), p.size()));
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->version, "0.1.13");
  // Folders count as well: three of them and three files. The version above comes from the VERSION
  // file without its line break.
  EXPECT_EQ(info->entries, 6u);
  EXPECT_FALSE(package::inspect(std::span<const uint8_t>()));
}

TEST(VersionOrder, SemanticVersions) {
  // No value is expected where one side is no semantic version: a leading zero, two numbers
  // instead of three, or empty text. Numeric pre-release parts compare as numbers, so 2 is below
  // 10, and the part after "+" does not count.
  const std::vector<std::tuple<std::string, std::string, std::optional<int>>> cases = {
      {"0.1.13", "0.1.12", 1},      {"0.1.12", "0.1.12", 0},   {"0.1.100", "0.1.99", 1},
      {"1.0.0-rc.1", "1.0.0", -1},  {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-2", "1.0.0-10", -1},  {"1.0.0+build", "1.0.0", 0}, {"01.0.0", "1.0.0", std::nullopt},
      {"1.0", "1.0.0", std::nullopt}, {"", "1.0.0", std::nullopt},
  };
  for (const auto& [a, b, want] : cases) {
    SCOPED_TRACE(a + " vs " + b);
    auto got = compare_versions(a, b);
    // Reduces the answer to -1, 0 or 1, so that its sign is compared and not its size.
    EXPECT_EQ(got ? std::optional<int>((*got > 0) - (*got < 0)) : std::nullopt, want);
  }
}

}  // namespace
}  // namespace vxr::app::updater
