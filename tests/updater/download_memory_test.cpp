// What a package download costs in memory: a body sent without a length
// runs on until the size limit refuses it, and none of it may be held in
// the process meanwhile (it goes to a file). Measured as the growth of the
// process's peak resident size over the download.
#include "updater/release.h"

#include "release_server.h"
#include "shell_text.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace vxr::app::updater {
namespace {

using Route = test::ReleaseServer::Route;
using namespace std::chrono_literals;

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
uint64_t status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1));
  }
  return 0;
}

TEST(DownloadMemory, ABodyWithoutLengthRefusedAtTheLimitIsNeverHeld) {
  test::TempDir tmp;
  auto server = test::ReleaseServer::start();
  Route body{200, std::string(1 << 20, 'x'), "application/gzip", Route::Mode::NoLength};
  body.repeat = 257;  // 1 MiB more than the limit
  body.piece = 256 * 1024;
  server->set("/p.tar.gz", body);

  LinuxUpdaterConfig cfg;
  // Any key parses; the body never gets as far as its signature.
  cfg.public_key = "untrusted comment: test key\n" + test::base64("Ed" + std::string(40, '\1')) + "\n";
  cfg.running_version = "0.1.12";
  cfg.request_timeout = 300s;
  cfg.download_dir = tmp.path();
  auto updater = make_linux_updater(cfg);
  ASSERT_TRUE(updater) << updater.error();

  // The peak so far no longer counts: from here it is the current size.
  std::ofstream("/proc/self/clear_refs") << "5";
  const uint64_t before = status_kib("VmRSS");
  ASSERT_GT(before, 0u);
  auto got = (*updater)->download(Update{"0.1.13", server->url("/p.tar.gz"), "-"}, {});
  const uint64_t peak = status_kib("VmHWM");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "przesyłanie przerwane: odpowiedź większa niż 268435456 B");
  EXPECT_LT(peak - before, uint64_t{64} * 1024) << "peak " << peak << " KiB, " << before << " KiB before";
}

}  // namespace
}  // namespace vxr::app::updater
