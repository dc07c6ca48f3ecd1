/*
 * Checks the keychain functions, from the naming rules up to items stored in the running keyring.
 * `await` turns the callback calls into blocking ones with a local event loop, and `get_now`,
 * `set_now` and `del_now` build on it. `secret_tool` and `items` look at the keyring from outside,
 * independently of the code under test. Tests that store items choose the service through
 * VXR_DATA_DIR before calling `entry`, and delete the items at the end.
 */
#include "keychain/keychain.h"

#include "env_var.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace vxr::app::keychain {
namespace {

using vxr::test::EnvVar;

// Runs the event loop until `start` has answered, failing after 20 s: a
// job that never ends would hang the page that asked.
template <class Result, class Start>
Result await(Start start) {
  std::optional<Result> got;
  QEventLoop loop;
  start([&](Result r) {
    got = std::move(r);
    loop.quit();
  });
  // `start` may answer before it returns, as a refused name does. `quit` on a loop that is not
  // running yet has no effect, so entering `exec` then would sit out the full timeout.
  if (!got) {
    QTimer::singleShot(20000, &loop, &QEventLoop::quit);
    loop.exec();
  }
  if (!got) {
    ADD_FAILURE() << "the keychain never answered";
    return Result(std::unexpected(std::string("timeout")));
  }
  return std::move(*got);
}

using GetResult = std::expected<std::optional<std::string>, std::string>;
using Result = std::expected<void, std::string>;

GetResult get_now(const Entry& e) { return await<GetResult>([&](auto cb) { get(e, cb); }); }
Result set_now(const Entry& e, const std::string& v) { return await<Result>([&](auto cb) { set(e, v, cb); }); }
Result del_now(const Entry& e) { return await<Result>([&](auto cb) { del(e, cb); }); }

// The shell's view of the keyring: every item's secret for service/account.
std::string secret_tool(const std::string& args) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(("secret-tool " + args + " 2>/dev/null").c_str(), "r"),
                                          ::pclose);
  // `fgets` hands over at most 511 characters a turn, so longer lines arrive in pieces and are
  // joined in `out`. A failed `popen` leaves `p` null and the result empty.
  std::array<char, 512> buf{};
  while (p && std::fgets(buf.data(), buf.size(), p.get())) out += buf.data();
  return out;
}
// Counts the "secret = " lines the tool prints, one for each item, which reveals a duplicate that
// reading through `get` would not.
int items(const std::string& service, const std::string& account) {
  const auto listing = secret_tool("search --all server " + service + " user " + account);
  int n = 0;
  // `++at` steps off the match just found; without it `find` would return the same position for
  // ever.
  for (size_t at = 0; (at = listing.find("secret = ", at)) != std::string::npos; ++at) ++n;
  return n;
}

TEST(KeychainNames, OnlyShortPlainNamesReachTheKeychain) {
  // Both sides of the length limit are covered, 64 accepted and 65 refused. The name with a NUL is
  // given its length of 3, since a plain literal would end at "a" and be accepted.
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {std::string(64, 'a'), true}, {"pw_123456789", true}, {"account", true}, {"Z_9", true},
      {std::string(65, 'a'), false}, {"", false}, {"a-b", false}, {"a.b", false}, {"a b", false},
      {"ą", false}, {"a\nb", false}, {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = entry(c.name);
    EXPECT_EQ(e.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(e.error(), "err.unknown");
    } else {
      EXPECT_EQ(e->account, c.name);
    }
  }
}

TEST(KeychainNames, ServiceOfATestInstance) {
  EXPECT_EQ(data_dir_hash(""), 0u);
  EXPECT_EQ(service_for(std::nullopt), "app.vexlin.remote");
  // Set but empty still counts as a test instance: the hash of no bytes is 0, printed as 16 zeros.
  EXPECT_EQ(service_for(""), "app.vexlin.remote.test-0000000000000000");
  // From 0, "a" gives 97, "b" gives 97 * 1099511628211 + 98 = 0x61000000a535, and "c" gives the
  // digits below once the bits above 64 are dropped.
  EXPECT_EQ(service_for("abc"), "app.vexlin.remote.test-014a08000118b972");
  EXPECT_NE(service_for("/tmp/a"), service_for("/tmp/b"));
  // Any bytes count, so a data directory whose name is not UTF-8 still gets
  // its own service instead of the installed program's.
  EXPECT_NE(service_for(std::string("/tmp/\xff")), "app.vexlin.remote");
  EnvVar dir("VXR_DATA_DIR", "abc");
  EXPECT_EQ(entry("x")->service, "app.vexlin.remote.test-014a08000118b972");
}

TEST(KeychainCommands, BadNameIsAnsweredAtOnceWithoutTheKeychain) {
  // No event loop runs here: the answer must come before the call returns.
  std::optional<std::string> got, put, gone;
  secret_get("a.b", [&](auto r) { got = r.error(); });
  secret_set("", "v", [&](auto r) { put = r.error(); });
  secret_del(std::string(65, 'x'), [&](auto r) { gone = r.error(); });
  EXPECT_EQ(got, "err.unknown");
  EXPECT_EQ(put, "err.unknown");
  EXPECT_EQ(gone, "err.unknown");
}

TEST(KeychainCommands, RoundTripByName) {
  EnvVar dir("VXR_DATA_DIR", "/tmp/vxr-keychain-commands");
  auto put = await<Result>([](auto cb) { secret_set("pw_123456789", "hunter22", cb); });
  EXPECT_EQ(put, Result());
  EXPECT_EQ(await<GetResult>([](auto cb) { secret_get("pw_123456789", cb); }), GetResult("hunter22"));
  EXPECT_EQ(await<Result>([](auto cb) { secret_del("pw_123456789", cb); }), Result());
  EXPECT_EQ(await<GetResult>([](auto cb) { secret_get("pw_123456789", cb); }), GetResult(std::nullopt));
}

TEST(Keychain, SetGetReplaceDelete) {
  EnvVar dir("VXR_DATA_DIR", "/tmp/vxr-keychain-a");
  auto e = *entry("pw_123456789");
  EXPECT_EQ(get_now(e), GetResult(std::nullopt));
  ASSERT_EQ(set_now(e, "first ąę 🔑"), Result());
  EXPECT_EQ(get_now(e), GetResult("first ąę 🔑"));
  ASSERT_EQ(set_now(e, "second"), Result());
  EXPECT_EQ(get_now(e), GetResult("second"));
  EXPECT_EQ(items(e.service, e.account), 1);
  EXPECT_EQ(del_now(e), Result());
  // The item is already gone here, and deleting it again must still succeed.
  EXPECT_EQ(del_now(e), Result());
  EXPECT_EQ(get_now(e), GetResult(std::nullopt));
  EXPECT_EQ(items(e.service, e.account), 0);
}

TEST(Keychain, EmptyValueIsStoredNotMissing) {
  EnvVar dir("VXR_DATA_DIR", "/tmp/vxr-keychain-empty");
  auto e = *entry("trusted");
  ASSERT_EQ(set_now(e, ""), Result());
  // An empty text is a value of its own, distinct from the `std::nullopt` that stands for a
  // missing item.
  EXPECT_EQ(get_now(e), GetResult(std::string()));
  EXPECT_EQ(del_now(e), Result());
}

TEST(Keychain, TestInstancesNeverTouchTheInstalledProgramsSecrets) {
  // An `Entry` holds its service as text, fixed when `entry` ran, so `plain`, `a` and `b` keep
  // addressing their own items after the variable changes.
  Entry plain;
  {
    EnvVar none("VXR_DATA_DIR", nullptr);
    plain = *entry("account");
    ASSERT_EQ(plain.service, "app.vexlin.remote");
    ASSERT_EQ(set_now(plain, "installed"), Result());
  }
  Entry a, b;
  {
    EnvVar dir("VXR_DATA_DIR", "/tmp/vxr-a");
    a = *entry("account");
    EXPECT_EQ(get_now(a), GetResult(std::nullopt));
    ASSERT_EQ(set_now(a, "from a"), Result());
  }
  {
    EnvVar dir("VXR_DATA_DIR", "/tmp/vxr-b");
    b = *entry("account");
    EXPECT_EQ(get_now(b), GetResult(std::nullopt));
    ASSERT_EQ(set_now(b, "from b"), Result());
    ASSERT_EQ(del_now(b), Result());
  }
  EXPECT_NE(a.service, b.service);
  EXPECT_EQ(get_now(a), GetResult("from a"));
  EXPECT_EQ(get_now(plain), GetResult("installed"));
  EXPECT_EQ(secret_tool("lookup server app.vexlin.remote user account"), "installed");
  EXPECT_EQ(del_now(a), Result());
  EXPECT_EQ(del_now(plain), Result());
}

// Run by its own test entry, on a bus where no Secret Service exists.
TEST(NoSecretService, FailsWithTheKeychainsMessageAndDoesNotHang) {
  auto e = *entry("account");
  auto got = get_now(e);
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().empty());
  std::printf("no Secret Service: %s\n", got.error().c_str());
  // "timeout" is the text `await` makes up itself, so this tells a failure reported by the
  // keychain from a job that never answered.
  EXPECT_NE(got.error(), "timeout");
  auto put = set_now(e, "x");
  ASSERT_FALSE(put);
  EXPECT_FALSE(put.error().empty());
  EXPECT_NE(put.error(), "timeout");
  EXPECT_FALSE(del_now(e));
  // The name check still comes first.
  EXPECT_EQ(entry("a-b").error(), "err.unknown");
}

}  // namespace
}  // namespace vxr::app::keychain

// `await` needs an application object for its event loop and timer, so one is created before the
// tests run and lives until they end.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
