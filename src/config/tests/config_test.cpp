/*
 * Runs the start-up load, the config.json writer and reader, and the pure settings commands
 * against the rules config.h states. The ConfigFile tests plant config.json and identity.json in
 * the fixture's data directory, call `load` with a `FakeHasher` in place of Argon2id, then check
 * the returned settings, the files left on disk and, for failures, the log. As `load` rewrites
 * both files, tests with several rows plant their input again before each call. The later tests
 * touch no files: they read patches from JSON text, apply them to an in-memory `Config`, and check
 * password length and the pages' view.
 */
#include "config/config.h"

#include "config/endpoints.h"
#include "identity/identity.h"
#include "log_capture.h"
#include "settings_fixture.h"

#include <unistd.h>

#include <climits>
#include <fstream>
#include <regex>
#include <cstring>
#include <thread>

namespace vxr::app::config {
namespace {

using test::read_file;
namespace stdfs = std::filesystem;
namespace json = core::json;

// Both keys are well formed at 64 hexadecimal digits but differ in every position, so a check of
// the loaded key shows which file it came from.
const std::string kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kKey2 = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

// A hasher that records what it was given and answers a fixed hash.
struct FakeHasher {
  // Passwords in the order they were handed over; an empty list proves that a load hashed nothing.
  std::vector<std::string> seen;
  // Read at each call, so a test may change it after construction. An empty optional makes the
  // hasher report failure.
  std::optional<std::string> answer = "$argon2id$v=19$m=19456,t=2,p=1$fake$hash";
  // The returned function keeps a pointer to this object, so the `FakeHasher` must stay alive and
  // in place for as long as the function may be called.
  Hasher fn() {
    return [this](std::string_view p) {
      seen.emplace_back(p);
      return answer;
    };
  }
};

// A valid settings text holding only the three required members, with `members` spliced in as raw
// JSON after them. Nothing is escaped or checked, which lets a row repeat a member: passing a
// second "name" yields a text that has it twice.
std::string config_text(const std::string& members) {
  return "{\"device_key\": \"" + kKey + "\", \"name\": \"Desk\", \"signal_url\": \"ws://127.0.0.1:1/ws\"" +
         (members.empty() ? "" : ", " + members) + "}";
}

class ConfigFile : public test::SettingsTest {};

// Pins the file format byte for byte. The hash and the legacy password are filled in on purpose:
// the first must come out as null and the second must not appear at all. The ë stays raw UTF-8
// while the quotes are escaped, and the text ends at the brace without a newline.
TEST_F(ConfigFile, GoldenBytes) {
  Config c{.device_id = "123456789",
           .device_key = kKey,
           .name = "Zoë's \"desk\"",
           .unattended_password_hash = "$argon2id$never-here",
           .unattended_password = "legacy",
           .signal_url = "wss://s.example/ws",
           .force_relay = true};
  EXPECT_EQ(to_text(c),
            "{\n"
            "  \"device_id\": \"123456789\",\n"
            "  \"device_key\": \"" + kKey + "\",\n"
            "  \"name\": \"Zoë's \\\"desk\\\"\",\n"
            "  \"unattended_password_hash\": null,\n"
            "  \"signal_url\": \"wss://s.example/ws\",\n"
            "  \"force_relay\": true,\n"
            "  \"scam_warning_seen\": false,\n"
            "  \"autostart\": true,\n"
            "  \"allow_own_devices\": true,\n"
            "  \"allow_own_device_files\": false\n"
            "}");
}

TEST_F(ConfigFile, DefaultsOfAFreshInstallation) {
  auto c = Config::defaults();
  EXPECT_TRUE(std::regex_match(c.device_key, std::regex("[0-9a-f]{64}")));
  // Two calls must give different keys, which a constant or a fixed seed would not.
  EXPECT_NE(Config::defaults().device_key, c.device_key);
  EXPECT_EQ(c.signal_url, endpoints::kPrimarySignalUrl);
  EXPECT_FALSE(c.device_id || c.unattended_password_hash || c.unattended_password);
  EXPECT_FALSE(c.force_relay || c.scam_warning_seen || c.allow_own_device_files);
  EXPECT_TRUE(c.autostart && c.allow_own_devices);
  // The zeroed buffer has one byte more than gethostname may fill, so the name is terminated even
  // when it is cut short.
  char host[HOST_NAME_MAX + 1] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(c.name, std::string(host).empty() ? "Vexlin Remote" : std::string(host));
}

TEST_F(ConfigFile, ReaderRows) {
  // The key rows test length and alphabet apart: `substr(1)` leaves 63 digits, the added "0" makes
  // 65, and "g" plus 63 digits has the right length but a wrong character. Null passes for the ID
  // and the hash, which are optional, but not for a flag or the name. White space may follow the
  // closing brace, other text may not.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {config_text(""), true},
      {config_text("\"device_id\": null, \"unattended_password_hash\": null, \"other\": {\"x\": [1]}"), true},
      {config_text("\"name\": \"again\""), false},
      {config_text("\"force_relay\": null"), false},
      {config_text("\"autostart\": 1"), false},
      {config_text("\"device_id\": 123456789"), false},
      {config_text("") + " trailing", false},
      {config_text("") + " \n\t", true},
      {"{\"device_key\": \"" + kKey.substr(1) + "\", \"name\": \"n\", \"signal_url\": \"ws://x\"}", false},
      {"{\"device_key\": \"" + kKey + "0\", \"name\": \"n\", \"signal_url\": \"ws://x\"}", false},
      {"{\"device_key\": \"g" + kKey.substr(1) + "\", \"name\": \"n\", \"signal_url\": \"ws://x\"}", false},
      {"{\"device_key\": \"" + kKey + "\", \"name\": null, \"signal_url\": \"ws://x\"}", false},
      {"{\"device_key\": \"" + kKey + "\", \"signal_url\": \"ws://x\"}", false},
      {"{\"name\": \"n\", \"signal_url\": \"ws://x\"}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << (got ? "" : got.error());
  }

  // Flags missing from the file take the record's defaults, not false: launch at login and own
  // devices stay on.
  auto minimal = parse(config_text(""));
  ASSERT_TRUE(minimal);
  EXPECT_TRUE(minimal->autostart);
  EXPECT_TRUE(minimal->allow_own_devices);
  EXPECT_FALSE(minimal->force_relay);
  EXPECT_FALSE(minimal->allow_own_device_files);

  // Upper-case digits are valid too, and the key is kept as written. Folding it to lower case
  // would change the stored secret's text.
  std::string upper = kKey;
  // `toupper` is undefined for negative values other than EOF, hence the step through unsigned
  // char.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto kept = parse("{\"device_key\": \"" + upper + "\", \"name\": \"n\", \"signal_url\": \"ws://x\"}");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->device_key, upper);
}

TEST_F(ConfigFile, FreshStartWritesBothFiles) {
  FakeHasher hasher;
  auto c = load(data_dir(), hasher.fn());
  EXPECT_TRUE(std::regex_match(c.device_key, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(read_file(config_file()), to_text(c));
  // With no password set, identity.json has no hash member at all, unlike config.json, which
  // writes it as null.
  EXPECT_EQ(read_file(identity_file()),
            "{\n  \"device_id\": null,\n  \"device_key\": \"" + c.device_key + "\"\n}");
  // Only the owner may enter the directory, since the device key lies in it as plain text.
  EXPECT_EQ(stdfs::status(data_dir()).permissions(), stdfs::perms(0700));
  EXPECT_TRUE(hasher.seen.empty());
  // A second start reads back the same settings.
  EXPECT_EQ(load(data_dir(), hasher.fn()), c);
}

TEST_F(ConfigFile, IdentityWinsOverTheSettingsFile) {
  // ID and key are taken from a valid identity.json as a pair, so an ID that is null or missing
  // there clears the one in config.json. The hash differs: without one in identity.json, the
  // settings' hash is used. A malformed key rejects the whole identity file, and config.json's
  // values then stand.
  struct Case {
    std::string name;
    std::string identity;
    std::optional<std::string> want_id;
    std::string want_key;
    std::optional<std::string> want_hash;
  } cases[] = {
      {"identity with ID and key",
       "{\"device_id\": \"222222222\", \"device_key\": \"" + kKey2 + "\"}", "222222222", kKey2, "$argon2id$cfg"},
      {"null ID in identity drops the settings' ID",
       "{\"device_id\": null, \"device_key\": \"" + kKey2 + "\"}", std::nullopt, kKey2, "$argon2id$cfg"},
      {"identity's hash wins when present",
       "{\"device_key\": \"" + kKey2 + "\", \"unattended_password_hash\": \"$argon2id$id\"}", std::nullopt, kKey2,
       "$argon2id$id"},
      {"invalid identity: the settings stand", "{\"device_key\": \"short\"}", "111111111", kKey, "$argon2id$cfg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Planted anew for each row, because the previous load moved the hash out of config.json and
    // saved both files.
    put(config_file(), config_text("\"device_id\": \"111111111\", \"unattended_password_hash\": \"$argon2id$cfg\""));
    put(identity_file(), c.identity);
    FakeHasher hasher;
    auto got = load(data_dir(), hasher.fn());
    EXPECT_EQ(got.device_id, c.want_id);
    EXPECT_EQ(got.device_key, c.want_key);
    EXPECT_EQ(got.unattended_password_hash, c.want_hash);
    EXPECT_EQ(got.name, "Desk");
    // The hash moves to identity.json; config.json keeps null.
    EXPECT_EQ(identity::load(identity_file())->unattended_password_hash, c.want_hash);
    EXPECT_NE(read_file(config_file()).find("\"unattended_password_hash\": null"), std::string::npos);
    // The row with the malformed key leaves this copy behind. For the others there is nothing to
    // remove, which `remove` reports as false, not as an error.
    stdfs::remove(identity_file().string() + ".bad");
  }
}

TEST_F(ConfigFile, LegacyPasswordBecomesAHashInIdentityOnly) {
  put(config_file(), config_text("\"unattended_password\": \"s3cret-pw\""));
  FakeHasher hasher;
  auto c = load(data_dir(), hasher.fn());
  // The hasher gets the plain text exactly once.
  EXPECT_EQ(hasher.seen, std::vector<std::string>{"s3cret-pw"});
  EXPECT_EQ(c.unattended_password_hash, hasher.answer);
  EXPECT_FALSE(c.unattended_password);
  EXPECT_TRUE(has_password(c));
  const auto cfg = read_file(config_file());
  // The closing quote is part of the search, so it finds the legacy member but not
  // "unattended_password_hash", where an underscore follows instead.
  EXPECT_EQ(cfg.find("unattended_password\""), std::string::npos);
  EXPECT_EQ(cfg.find("s3cret-pw"), std::string::npos);
  EXPECT_NE(cfg.find("\"unattended_password_hash\": null"), std::string::npos);
  const auto id = read_file(identity_file());
  EXPECT_NE(id.find(*hasher.answer), std::string::npos);
  EXPECT_EQ(id.find("s3cret-pw"), std::string::npos);
}

TEST_F(ConfigFile, LegacyPasswordRows) {
  // `hashed` tells whether the hasher may be called. An empty legacy password is dropped unhashed,
  // and a hash already present wins, so the old password is discarded without being looked at.
  // Only the last row, whose password comes from identity.json, produces a new hash.
  struct Case {
    std::string name, config, identity;
    std::optional<std::string> want_hash;
    bool hashed;
  } cases[] = {
      {"empty legacy password is dropped", config_text("\"unattended_password\": \"\""), "", std::nullopt, false},
      {"an existing hash wins",
       config_text("\"unattended_password\": \"s3cret-pw\", \"unattended_password_hash\": \"$argon2id$old\""), "",
       "$argon2id$old", false},
      {"legacy password in identity.json",
       config_text(""),
       "{\"device_key\": \"" + kKey + "\", \"unattended_password\": \"abcdefgh\"}", "$fake", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each row from nothing. An identity.json left by the row before would win over the
    // settings this row plants.
    stdfs::remove_all(data_dir());
    put(config_file(), c.config);
    if (!c.identity.empty()) put(identity_file(), c.identity);
    FakeHasher hasher;
    hasher.answer = "$fake";
    auto got = load(data_dir(), hasher.fn());
    EXPECT_EQ(got.unattended_password_hash, c.want_hash);
    EXPECT_EQ(hasher.seen.size(), c.hashed ? 1u : 0u);
    EXPECT_FALSE(got.unattended_password);
    EXPECT_EQ(read_file(identity_file()).find("\"unattended_password\""), std::string::npos);
  }
}

TEST_F(ConfigFile, LegacyPasswordThatCannotBeHashedIsKeptForTheNextStart) {
  put(config_file(), config_text("\"unattended_password\": \"s3cret-pw\""));
  FakeHasher failing;
  failing.answer = std::nullopt;
  // Drops earlier lines so that the warning checked below can only come from this load.
  test::clear_log();
  auto c = load(data_dir(), failing.fn());
  EXPECT_FALSE(c.unattended_password_hash);
  // Until a later start manages to hash it, the kept password does not count as set.
  EXPECT_FALSE(has_password(c));
  EXPECT_TRUE(test::logged_containing("hasło z poprzedniej wersji"));
  // The plain text leaves config.json even though hashing failed. It waits in identity.json, where
  // the second load below finds it.
  EXPECT_EQ(read_file(config_file()).find("s3cret-pw"), std::string::npos);

  FakeHasher working;
  auto next = load(data_dir(), working.fn());
  EXPECT_EQ(working.seen, std::vector<std::string>{"s3cret-pw"});
  EXPECT_EQ(next.unattended_password_hash, working.answer);
  // Once hashed, the plain text must be gone from identity.json as well, which ends the migration.
  EXPECT_EQ(read_file(identity_file()).find("s3cret-pw"), std::string::npos);
}

TEST_F(ConfigFile, FallbackServerMovesToThePrimary) {
  // Only the exact fallback URL is moved. With a slash added it counts as a different address and
  // stays, as does another host that merely shares the path.
  struct Case {
    std::string url, want;
  } cases[] = {
      {std::string(endpoints::kFallbackSignalUrl), std::string(endpoints::kPrimarySignalUrl)},
      {std::string(endpoints::kFallbackSignalUrl) + "/", std::string(endpoints::kFallbackSignalUrl) + "/"},
      {"ws://127.0.0.1:9/remote/ws", "ws://127.0.0.1:9/remote/ws"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    put(config_file(), "{\"device_key\": \"" + kKey + "\", \"name\": \"n\", \"signal_url\": \"" + c.url + "\"}");
    FakeHasher hasher;
    EXPECT_EQ(load(data_dir(), hasher.fn()).signal_url, c.want);
    // The new address must be on disk too, not just in the returned settings.
    EXPECT_EQ(parse(read_file(config_file()))->signal_url, c.want);
  }
}

TEST_F(ConfigFile, UnusableFilesAreSetAsideBeforeDefaultsReplaceThem) {
  // The two files fail in different ways: this one is valid JSON with a text where a flag belongs,
  // the other lacks its closing brace.
  const std::string broken_config = config_text("\"force_relay\": \"yes\"");
  const std::string broken_identity = "{\"device_key\": \"" + kKey2 + "\"";
  put(config_file(), broken_config);
  put(identity_file(), broken_identity);
  test::clear_log();
  FakeHasher hasher;
  auto c = load(data_dir(), hasher.fn());
  // Neither planted key may survive. With both files refused, the load falls back to defaults and
  // a new random key, so the copies set aside are the only place the old keys remain.
  EXPECT_NE(c.device_key, kKey);
  EXPECT_NE(c.device_key, kKey2);
  EXPECT_EQ(read_file(config_file().string() + ".bad"), broken_config);
  EXPECT_EQ(read_file(identity_file().string() + ".bad"), broken_identity);
  EXPECT_TRUE(test::logged_containing("config.json odrzucony"));
  EXPECT_TRUE(test::logged_containing("identity.json odrzucony"));
  EXPECT_EQ(read_file(config_file()), to_text(c));

  // A missing file is no error and leaves nothing behind.
  stdfs::remove_all(data_dir());
  // Needed because the first half of the test logged two rejections, and the check below wants an
  // empty log.
  test::clear_log();
  load(data_dir(), hasher.fn());
  EXPECT_FALSE(stdfs::exists(config_file().string() + ".bad"));
  EXPECT_TRUE(test::log_lines().empty());
}

TEST_F(ConfigFile, EachUnusableFileIsKeptUntilThreeNewerOnes) {
  FakeHasher hasher;
  const auto bad = [&](const char* suffix) { return read_file(config_file().string() + ".bad" + suffix); };
  std::vector<std::string> broken;
  for (int i = 0; i < 4; ++i) {
    // A number is the wrong type for a flag, so every text is refused, and the changing number
    // lets the copies be told apart afterwards.
    broken.push_back(config_text("\"force_relay\": " + std::to_string(i)));
    put(config_file(), broken.back());
    load(data_dir(), hasher.fn());
  }
  // Four loads with three places: each one shifts the copies along by one, so text 3 is in ".bad",
  // 2 in ".bad.1", 1 in ".bad.2", and text 0 has fallen off the end.
  EXPECT_EQ(bad(""), broken[3]);
  EXPECT_EQ(bad(".1"), broken[2]);
  EXPECT_EQ(bad(".2"), broken[1]);  // the first one dropped
  EXPECT_FALSE(stdfs::exists(config_file().string() + ".bad.3"));

  // A gap in the copies is no failure: the newer ones move into it.
  stdfs::remove(config_file().string() + ".bad.1");
  put(config_file(), broken[0]);
  load(data_dir(), hasher.fn());
  // Before this load ".bad" held text 3, ".bad.1" was missing and ".bad.2" held text 1. Text 3
  // moves into the gap and text 0 takes ".bad", so nothing has to push out text 1.
  EXPECT_EQ(bad(""), broken[0]);
  EXPECT_EQ(bad(".1"), broken[3]);
  EXPECT_EQ(bad(".2"), broken[1]);
}

// An ID above the kernel's largest: no process has it.
pid_t no_process() {
  std::ifstream in("/proc/sys/kernel/pid_max");
  long max = 0;
  in >> max;
  // If the file cannot be read, `max` stays 0 and the fixed number is returned instead.
  return max > 0 ? static_cast<pid_t>(max) : 4194304;
}

TEST_F(ConfigFile, StartRemovesTheWritersLeftoversOnly) {
  // The number in a leftover's name is the writer's process ID. It has to belong to no running
  // process, as the load spares files whose writer may still be at work.
  const std::string dead = std::to_string(no_process());
  // Two shapes are removed. The ".vxr-tmp" mark is distinctive enough to go with any base name,
  // even notes.txt. The plain ".tmp" form, with or without the random ending, goes only for names
  // the program itself writes: config.json, identity.json and host_keys.json.
  const std::string ours[] = {"config.json.vxr-tmp" + dead + ".Ab12Cd", "config.json.tmp" + dead,
                              "identity.json.tmp" + dead + ".Ab12Cd", "host_keys.json.tmp" + dead,
                              "notes.txt.vxr-tmp" + dead + ".Ab12Cd"};
  // A user's files of an earlier version's shape, and this process's own.
  const std::string kept[] = {"notes.txt.tmp" + dead, "notes.txt.tmp" + dead + ".draft1",
                              "config.json.vxr-tmp" + std::to_string(::getpid()) + ".Ab12Cd"};
  for (const auto& name : ours) put(data_dir() / name, "half");
  for (const auto& name : kept) put(data_dir() / name, "mine");
  FakeHasher hasher;
  load(data_dir(), hasher.fn());
  for (const auto& name : ours) EXPECT_FALSE(stdfs::exists(data_dir() / name)) << name;
  for (const auto& name : kept) EXPECT_EQ(read_file(data_dir() / name), "mine") << name;
}

TEST_F(ConfigFile, UnchangedSaveKeepsTheIdentityFile) {
  FakeHasher hasher;
  auto c = load(data_dir(), hasher.fn());
  const auto before = mtime(identity_file());
  // Leaves enough time for a rewrite to get a visibly later timestamp; without the pause a quick
  // rewrite could carry the same one and go unnoticed.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The name is not stored in identity.json, so this save changes config.json alone.
  c.name = "Renamed";
  save(c, data_dir());
  const auto after = mtime(identity_file());
  EXPECT_EQ(before.tv_sec, after.tv_sec);
  EXPECT_EQ(before.tv_nsec, after.tv_nsec);
  EXPECT_EQ(parse(read_file(config_file()))->name, "Renamed");
}

TEST_F(ConfigFile, FailedSettingsWriteIsLogged) {
  FakeHasher hasher;
  auto c = load(data_dir(), hasher.fn());
  stdfs::remove(config_file());
  // A directory in the file's place makes the write fail with EISDIR. Unlike removed permissions,
  // this also stops a test run as root.
  stdfs::create_directory(config_file());
  test::clear_log();
  save(c, data_dir());
  EXPECT_TRUE(test::logged_containing("zapis ustawień: " + std::string(std::strerror(EISDIR))));
}

TEST_F(ConfigFile, InstalledIdentityStaysOutsideTheDataDirectory) {
  // Without VXR_DATA_DIR the identity goes under XDG_CONFIG_HOME instead of next to config.json.
  // The next line points that at the test's own directory, so the user's real identity is not
  // touched.
  env_.set("VXR_DATA_DIR", std::nullopt);
  env_.set("XDG_CONFIG_HOME", (tmp_ / "xdg").string());
  FakeHasher hasher;
  auto first = load(data_dir(), hasher.fn());
  EXPECT_TRUE(stdfs::exists(tmp_ / "xdg" / "Vexlin Remote" / "identity.json"));
  EXPECT_FALSE(stdfs::exists(identity_file()));
  // A wiped data directory keeps ID and key.
  first.device_id = "987654321";
  // Carries the ID assigned above into the outside identity.json. The wipe that follows takes
  // config.json with it, so the second load can get ID and key only from there.
  save(first, data_dir());
  stdfs::remove_all(data_dir());
  auto again = load(data_dir(), hasher.fn());
  EXPECT_EQ(again.device_key, first.device_key);
  EXPECT_EQ(again.device_id, "987654321");
}

// ---- settings commands' pure parts ------------------------------------

std::expected<ConfigPatch, std::string> patch_of(const std::string& text) {
  // Joins both steps into one result: text that is not JSON and JSON that is no valid patch both
  // come back as an error, and a half-filled patch is never returned.
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  ConfigPatch p;
  if (auto st = read_json(*doc, p); !st) return std::unexpected(st.error());
  return p;
}

TEST(ConfigPatchReader, Rows) {
  // Null counts as absent and passes, while 0 or "true" for a flag fails instead of being
  // converted. An unknown member is skipped before duplicates matter, so "unknown" may appear
  // twice where "name" may not.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"{}", true},
      {"{\"name\": null, \"signal_url\": null, \"force_relay\": null, \"unknown\": 1, \"unknown\": 2}", true},
      {"{\"name\": \"a\", \"name\": \"b\"}", false},
      {"{\"force_relay\": \"true\"}", false},
      {"{\"name\": 5}", false},
      {"{\"allow_own_devices\": 0}", false},
      {"[]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(patch_of(c.text).has_value(), c.ok);
  }
  auto p = patch_of("{\"name\": \"n\", \"allow_own_device_files\": true}");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->name, "n");
  EXPECT_EQ(p->allow_own_device_files, true);
  // Asks whether the member is present, not for its value: an absent switch must stay distinct
  // from one set to false.
  EXPECT_FALSE(p->force_relay);
}

// Members not named here keep the record's defaults, so relay-only mode is off. The restart rows
// rely on that.
Config sample() {
  return Config{.device_key = kKey, .name = "Desk", .signal_url = "wss://s.example/ws"};
}

TEST(ApplyPatch, NameRows) {
  // Each "ą" takes two bytes, so 64 of them are 128 bytes and still pass while 65 fail: the limit
  // counts characters.
  std::string two_byte_64, two_byte_65;
  for (int i = 0; i < 64; ++i) two_byte_64 += "ą";
  two_byte_65 = two_byte_64 + "ą";
  // The length is checked after trimming, so a name of blanks counts as empty. Trimming covers
  // Unicode spaces too, as the last row's ideographic and no-break spaces show.
  struct Case {
    std::string name;
    std::optional<std::string> want;  // none: "err.name_length"
  } cases[] = {
      {"  Office PC \t", "Office PC"},
      {std::string(64, 'x'), std::string(64, 'x')},
      {std::string(65, 'x'), std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {two_byte_64, two_byte_64},
      {two_byte_65, std::nullopt},
      {"\u3000Ω\u00a0", "Ω"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = sample();
    auto r = apply_patch(cfg, {.name = c.name});
    if (c.want) {
      ASSERT_TRUE(r);
      EXPECT_EQ(cfg.name, *c.want);
    } else {
      EXPECT_EQ(r.error(), "err.name_length");
      EXPECT_EQ(cfg, sample());
    }
  }
}

TEST(ApplyPatch, UrlRows) {
  struct Case {
    std::string url;
    std::optional<std::string> want;
  } cases[] = {
      {" ws://10.0.0.5:8080/path/ws ", "ws://10.0.0.5:8080/path/ws"},
      {"wss://s.example/ws", "wss://s.example/ws"},
      {"WSS://s.example/ws", std::nullopt},
      {"https://s.example/ws", std::nullopt},
      {"ws:/x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto cfg = sample();
    auto r = apply_patch(cfg, {.signal_url = c.url});
    if (c.want) {
      ASSERT_TRUE(r);
      EXPECT_EQ(cfg.signal_url, *c.want);
    } else {
      EXPECT_EQ(r.error(), "err.server_url");
      EXPECT_EQ(cfg, sample());
    }
  }
}

TEST(ApplyPatch, ChecksComeBeforeAnyChange) {
  auto cfg = sample();
  // Name and switches are valid here and only the URL is not, so a change made before all checks
  // are done would show up in the comparison.
  auto r = apply_patch(cfg, {.name = "Valid", .signal_url = "ftp://x", .force_relay = true, .allow_own_devices = false});
  EXPECT_EQ(r.error(), "err.server_url");
  EXPECT_EQ(cfg, sample());
  r = apply_patch(cfg, {.name = "", .signal_url = "ftp://x"});
  EXPECT_EQ(r.error(), "err.name_length");
  EXPECT_EQ(cfg, sample());
}

// A restart depends on a real change, not on a member being present: " Desk " trims to the current
// name and relay-only false is already the value, so neither asks for one.
TEST(ApplyPatch, RestartOnlyForNameServerOrRelay) {
  struct Case {
    const char* what;
    ConfigPatch patch;
    bool restart;
  } cases[] = {
      {"empty", {}, false},
      {"same name", {.name = " Desk "}, false},
      {"new name", {.name = "Other"}, true},
      {"same url", {.signal_url = "wss://s.example/ws"}, false},
      {"new url", {.signal_url = "ws://127.0.0.1:1/ws"}, true},
      {"relay", {.force_relay = true}, true},
      {"relay unchanged", {.force_relay = false}, false},
      {"own devices", {.allow_own_devices = false, .allow_own_device_files = true}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto cfg = sample();
    auto r = apply_patch(cfg, c.patch);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->restart, c.restart);
  }
  auto cfg = sample();
  ASSERT_TRUE(apply_patch(cfg, {.allow_own_devices = false, .allow_own_device_files = true}));
  EXPECT_FALSE(cfg.allow_own_devices);
  EXPECT_TRUE(cfg.allow_own_device_files);
}

TEST(Password, LengthCountsCharacters) {
  // "ł" is two bytes long. Seven make 14 bytes and are still too short, eight pass.
  std::string seven_two_byte, eight_two_byte;
  for (int i = 0; i < 7; ++i) seven_two_byte += "ł";
  eight_two_byte = seven_two_byte + "ł";
  EXPECT_EQ(check_password("1234567").error(), "err.password_short");
  EXPECT_TRUE(check_password("s3cret-pw"));
  EXPECT_EQ(check_password(seven_two_byte).error(), "err.password_short");
  EXPECT_TRUE(check_password(eight_two_byte));
  EXPECT_TRUE(check_password("        "));  // not trimmed
}

TEST(View, MembersInOrderWithoutSecrets) {
  auto c = sample();
  c.unattended_password_hash = "$argon2id$h";
  // The page view is compared as text so that member order counts and a leaked key or hash would
  // fail the test.
  EXPECT_EQ(json::dump(view(c, false)),
            "{\"device_id\":null,\"name\":\"Desk\",\"has_password\":true,\"signal_url\":\"wss://s.example/ws\","
            "\"force_relay\":false,\"scam_warning_seen\":false,\"mock\":false,\"autostart\":true,"
            "\"autostart_available\":false,\"allow_own_devices\":true,\"allow_own_device_files\":false}");
  // An empty hash is treated like none, so the pages must not show a password as set.
  c.unattended_password_hash = "";
  EXPECT_FALSE(view(c, true)["has_password"].get<bool>());
  EXPECT_TRUE(view(c, true)["autostart_available"].get<bool>());
}

}  // namespace
}  // namespace vxr::app::config
