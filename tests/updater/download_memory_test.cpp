// What a package download and its check cost in memory: a body sent
// without a length runs on until the size limit refuses it, and none of it
// may be held in the process meanwhile (it goes to a file), nor while its
// signature is checked. Measured as the growth of the process's peak
// resident size.
#include "updater/minisign.h"
#include "updater/release.h"

#include "release_server.h"
#include "shell_text.h"
#include "temp_dir.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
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

// The form of signature that signs the whole package, over a package of
// 64 MiB: the check reads it piece by piece and holds none of it (it was
// mapped whole, and every page of it counted).
TEST(DownloadMemory, APackageSignedWholeIsCheckedWithoutHoldingIt) {
  test::TempDir tmp;
  std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_keypair(pk.data(), sk.data());
  const std::string id = "keyid-01";
  std::string signature;
  const auto path = tmp / "package";
  {
    std::string package(64 << 20, '\0');
    randombytes_buf(package.data(), package.size());
    std::ofstream(path, std::ios::binary) << package;
    std::array<uint8_t, 64> sig{}, global{};
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const uint8_t*>(package.data()), package.size(),
                         sk.data());
    const std::string comment = "timestamp:1";
    const std::string both = std::string(sig.begin(), sig.end()) + comment;
    crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const uint8_t*>(both.data()), both.size(),
                         sk.data());
    signature = "untrusted comment: s\n" + test::base64("Ed" + id + std::string(sig.begin(), sig.end())) +
                "\ntrusted comment: " + comment + "\n" + test::base64(std::string(global.begin(), global.end()));
  }
  const auto key = minisign::parse_public_key("untrusted comment: k\n" +
                                              test::base64("Ed" + id + std::string(pk.begin(), pk.end())));
  ASSERT_TRUE(key) << key.error();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);

  std::ofstream("/proc/self/clear_refs") << "5";
  const uint64_t before = status_kib("VmRSS");
  const auto ok = minisign::verify_file(*key, signature, fd);
  const uint64_t peak = status_kib("VmHWM");
  ::close(fd);
  EXPECT_TRUE(ok) << ok.error();
  EXPECT_LT(peak - before, uint64_t{8} * 1024) << "peak " << peak << " KiB, " << before << " KiB before";
}

}  // namespace
}  // namespace vxr::app::updater
