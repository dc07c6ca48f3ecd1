/*
 * Runs set_config, set_password and set_autostart on an AppState and checks what each leaves
 * behind: the config in memory, the files on disk, the commands queued for the host and the
 * restarts asked for. The fixture starts from a known config and keeps the receiving end of the
 * host queue. Reading that queue empties it, so a test can drain it between commands to tell their
 * effects apart.
 */
#include "commands/settings_store.h"

#include "app/state.h"
#include "host/host.h"
#include "identity/identity.h"
#include "identity/tests/settings_fixture.h"
#include "log_capture.h"
#include "runtime/queue.h"

#include <mutex>
#include <thread>

namespace vxr::app::config {
namespace {

using test::read_file;
namespace stdfs = std::filesystem;
namespace host = core::host;

const std::string kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The settings commands against a fake host whose command queue the test reads.
class SettingsCommands : public test::SettingsTest {
 protected:
  // The config is put straight into memory and not saved, so a config file found later proves that
  // a command wrote it.
  SettingsCommands() : st_(data_dir(), nullptr, Config{}) {
    st_.config.with([](Config& c) {
      c = Config{.device_key = kKey, .name = "Desk", .signal_url = "wss://s.example/ws"};
    });
    auto [tx, rx] = core::runtime::make_queue<host::HostCmd>();
    st_.host.with([&](auto& h) { h = host::HostHandle(tx); });
    rx_.emplace(std::move(rx));
  }
  // Takes what is queued without waiting, so a second call returns only commands sent since the
  // first; a bare call throws away the ones from a setup step.
  std::vector<host::HostCmd> sent() {
    std::vector<host::HostCmd> cmds;
    while (auto c = rx_->try_recv()) cmds.push_back(std::move(*c));
    return cmds;
  }
  Config current() {
    return st_.config.with([](Config& c) { return c; });
  }
  std::function<void()> counting_restart() {
    return [this] { ++restarts_; };
  }

  AppState st_;
  std::optional<core::runtime::Receiver<host::HostCmd>> rx_;
  int restarts_ = 0;
};

TEST_F(SettingsCommands, SetConfigAppliesSavesAndAnswersTheView) {
  auto r = set_config(st_, {.name = "  Office  ", .signal_url = " ws://127.0.0.1:9/ws "}, counting_restart(), true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["name"], "Office");
  EXPECT_EQ((*r)["signal_url"], "ws://127.0.0.1:9/ws");
  EXPECT_EQ((*r)["autostart_available"], true);
  EXPECT_EQ(parse(read_file(config_file()))->name, "Office");
  EXPECT_EQ(restarts_, 1);
  EXPECT_TRUE(sent().empty());
}

TEST_F(SettingsCommands, FailedCheckChangesNothingSavesNothingSendsNothing) {
  // The first two rows also carry a switch change that would show if the patch were applied field
  // by field. In the third the name is a single space, which trims to empty.
  struct Case {
    ConfigPatch patch;
    std::string error;
  } cases[] = {
      {{.name = std::string(65, 'x'), .signal_url = "https://x", .allow_own_devices = false}, "err.name_length"},
      {{.name = "Fine", .signal_url = "http://x", .force_relay = true}, "err.server_url"},
      {{.name = " ", .allow_own_device_files = true}, "err.name_length"},
  };
  for (const auto& c : cases) {
    auto r = set_config(st_, c.patch, counting_restart(), false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(current().name, "Desk");
    EXPECT_TRUE(current().allow_own_devices);
    EXPECT_FALSE(current().force_relay);
    EXPECT_FALSE(stdfs::exists(config_file()));
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(restarts_, 0);
  }
}

TEST_F(SettingsCommands, OwnDeviceSwitchesGoToTheRunningHostWithoutRestart) {
  test::clear_log();
  auto r = set_config(st_, {.allow_own_devices = false, .allow_own_device_files = false}, counting_restart(), false);
  ASSERT_TRUE(r);
  auto cmds = sent();
  ASSERT_EQ(cmds.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<host::cmd::SetAllowOwnDevices>(cmds[0]));
  EXPECT_FALSE(std::get<host::cmd::SetAllowOwnDevices>(cmds[0]).on);
  // Sent even though it did not change.
  ASSERT_TRUE(std::holds_alternative<host::cmd::SetAllowOwnDeviceFiles>(cmds[1]));
  EXPECT_FALSE(std::get<host::cmd::SetAllowOwnDeviceFiles>(cmds[1]).on);
  EXPECT_TRUE(test::logged("dostęp z moich urządzeń bez hasła: false"));
  EXPECT_TRUE(test::logged("kopiowanie plików przez moje urządzenia bez pytania: false"));
  EXPECT_EQ(restarts_, 0);
  EXPECT_FALSE(parse(read_file(config_file()))->allow_own_devices);

  // No host, or one whose queue is gone: still applied and saved.
  rx_.reset();
  // The state still holds a host handle here, but nothing can receive from it; that must not fail
  // the command.
  ASSERT_TRUE(set_config(st_, {.allow_own_devices = true}, counting_restart(), false));
  st_.host.with([](auto& h) { h.reset(); });
  ASSERT_TRUE(set_config(st_, {.allow_own_device_files = true}, counting_restart(), false));
  EXPECT_TRUE(parse(read_file(config_file()))->allow_own_device_files);
}

TEST_F(SettingsCommands, RestartOnlyWhenNameServerOrRelayChange) {
  ASSERT_TRUE(set_config(st_, {}, counting_restart(), false));
  EXPECT_TRUE(stdfs::exists(config_file()));  // an empty patch still saves
  // Desk is already the stored name, so naming a field is not enough to restart; its value has to
  // differ.
  ASSERT_TRUE(set_config(st_, {.name = "Desk"}, counting_restart(), false));
  EXPECT_EQ(restarts_, 0);
  ASSERT_TRUE(set_config(st_, {.force_relay = true}, counting_restart(), false));
  EXPECT_EQ(restarts_, 1);
}

// Stands in for the password hash function: gives a fixed answer whatever the password and counts
// its calls. An empty answer plays a hashing failure.
struct FakeHasher {
  std::optional<std::string> answer = "$argon2id$v=19$m=19456,t=2,p=1$salt$hash";
  int calls = 0;
  Hasher fn() {
    return [this](std::string_view) {
      ++calls;
      return answer;
    };
  }
};

TEST_F(SettingsCommands, SetPasswordRows) {
  FakeHasher hasher;
  // The letter takes two bytes in UTF-8, so seven of them are 14 bytes and still too short: the
  // limit counts characters. One more below makes eight, which passes.
  std::string seven_two_byte;
  for (int i = 0; i < 7; ++i) seven_two_byte += "ż";
  for (const std::string& short_one : {std::string("1234567"), seven_two_byte}) {
    auto r = set_password(st_, short_one, hasher.fn());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "err.password_short");
  }
  // Length is checked before hashing, so a refused password costs no hash.
  EXPECT_EQ(hasher.calls, 0);
  EXPECT_TRUE(sent().empty());

  ASSERT_TRUE(set_password(st_, seven_two_byte + "ż", hasher.fn()));
  EXPECT_EQ(current().unattended_password_hash, hasher.answer);
  EXPECT_TRUE(has_password(current()));
  auto cmds = sent();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(std::get<host::cmd::SetUnattendedPasswordHash>(cmds[0]).phc, hasher.answer);
  // The hash lives in the identity file; the config file keeps the key with null in its place.
  EXPECT_NE(read_file(identity_file()).find(*hasher.answer), std::string::npos);
  EXPECT_NE(read_file(config_file()).find("\"unattended_password_hash\": null"), std::string::npos);

  for (const std::optional<std::string>& removal : {std::optional<std::string>(), std::optional<std::string>("")}) {
    // The hash text serves here as just another long enough password; each round needs one stored
    // so that there is something to remove.
    ASSERT_TRUE(set_password(st_, *hasher.answer, hasher.fn()));  // set again first
    sent();
    ASSERT_TRUE(set_password(st_, removal, hasher.fn()));
    EXPECT_FALSE(current().unattended_password_hash);
    EXPECT_FALSE(view(current(), false)["has_password"].get<bool>());
    cmds = sent();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(std::get<host::cmd::SetUnattendedPasswordHash>(cmds[0]).phc, std::nullopt);
    EXPECT_EQ(read_file(identity_file()).find("unattended_password_hash"), std::string::npos);
  }
}

TEST_F(SettingsCommands, HashingFailureKeepsTheOldPasswordAndTellsTheHostNothing) {
  FakeHasher good;
  ASSERT_TRUE(set_password(st_, "old-password", good.fn()));
  sent();
  const auto identity_before = read_file(identity_file());
  FakeHasher broken;
  broken.answer = std::nullopt;
  auto r = set_password(st_, "new-password", broken.fn());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "err.unknown");
  EXPECT_EQ(current().unattended_password_hash, good.answer);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(read_file(identity_file()), identity_before);
}

TEST_F(SettingsCommands, SetAutostartSavesAndAppliesOnlyWhenAvailable) {
  std::vector<bool> applied;
  auto apply = [&](bool on) { applied.push_back(on); };
  // Both calls save the setting, but only the second, made with autostart available, reaches
  // apply.
  set_autostart(st_, false, false, apply);
  EXPECT_FALSE(current().autostart);
  EXPECT_FALSE(parse(read_file(config_file()))->autostart);
  EXPECT_TRUE(applied.empty());
  set_autostart(st_, true, true, apply);
  EXPECT_TRUE(parse(read_file(config_file()))->autostart);
  EXPECT_EQ(applied, std::vector<bool>{true});
}

TEST_F(SettingsCommands, ConcurrentCommandsNeverMixFiles) {
  // Writes of the settings files happen under the settings mutex.
  std::thread a([&] {
    for (int i = 0; i < 40; ++i) {
      std::string name = "A";
      name += std::to_string(i);
      // Each name is new, which would normally ask for a restart, so set_config has to cope with
      // an empty callback.
      ASSERT_TRUE(set_config(st_, {.name = name}, nullptr, false));
    }
  });
  std::thread b([&] {
    FakeHasher h;
    // Odd rounds set the password and even ones remove it; the last, 39, is odd, so a hash is left
    // at the end. The hasher belongs to this thread alone because its counter is not synchronised.
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(set_password(st_, i % 2 ? std::optional<std::string>("password1") : std::nullopt, h.fn()));
  });
  a.join();
  b.join();
  auto stored = parse(read_file(config_file()));
  ASSERT_TRUE(stored);
  // Saving an older copy of the settings after a newer one would leave a file behind memory, which
  // these two comparisons catch. Both threads are joined first, so nothing is still writing.
  EXPECT_EQ(stored->name, current().name);
  EXPECT_EQ(identity::load(identity_file())->unattended_password_hash, current().unattended_password_hash);
}

}  // namespace
}  // namespace vxr::app::config
