/*
 * Checks where the identity file is placed, its exact bytes, which texts the reader accepts, and
 * when saving touches the disk. The tests run in the fixture's private directory and environment,
 * so `save` and `load` work on real files there. Failures are checked through the captured log,
 * because `save` returns nothing.
 */
#include "identity/identity.h"

#include "log_capture.h"
#include "settings_fixture.h"

#include <cstring>
#include <thread>

namespace vxr::app::identity {
namespace {

using test::read_file;
namespace stdfs = std::filesystem;

// 64 digits in both cases of letters, so the tests also notice a reader that changes the case.
const std::string kKey = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef";

class IdentityFile : public test::SettingsTest {};

TEST_F(IdentityFile, PathFollowsTheEnvironment) {
  const stdfs::path data = "/var/lib/data";
  struct Case {
    // nullopt removes the variable for that row, which is not the same as setting it to an empty
    // value.
    std::optional<std::string> vxr_data_dir, xdg, home;
    stdfs::path want;
  } cases[] = {
      {"", "/x/cfg", "/home/u", data / "identity.json"},  // any value, the empty one too
      {"/t", std::nullopt, "/home/u", data / "identity.json"},
      {std::nullopt, "/x/cfg", "/home/u", "/x/cfg/Vexlin Remote/identity.json"},
      {std::nullopt, "relative/cfg", "/home/u", "/home/u/.config/Vexlin Remote/identity.json"},
      {std::nullopt, std::nullopt, "/home/u", "/home/u/.config/Vexlin Remote/identity.json"},
      {std::nullopt, std::nullopt, std::nullopt, data / "identity.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.string());
    env_.set("VXR_DATA_DIR", c.vxr_data_dir);
    env_.set("XDG_CONFIG_HOME", c.xdg);
    env_.set("HOME", c.home);
    EXPECT_EQ(path(data), c.want);
  }
}

TEST_F(IdentityFile, GoldenBytes) {
  EXPECT_EQ(to_text({.device_key = kKey}),
            "{\n  \"device_id\": null,\n  \"device_key\": \"" + kKey + "\"\n}");
  EXPECT_EQ(to_text({.device_id = "123456789", .device_key = kKey, .unattended_password_hash = "$argon2id$x"}),
            "{\n  \"device_id\": \"123456789\",\n  \"device_key\": \"" + kKey +
                "\",\n  \"unattended_password_hash\": \"$argon2id$x\"\n}");
}

TEST_F(IdentityFile, ReaderRows) {
  const std::string key = "\"device_key\": \"" + kKey + "\"";
  // The bad keys each break one rule: 65 digits, 63 digits, and 64 characters with a "g" among
  // them. Unknown members are ignored even when repeated, whereas a repeated `device_key` is
  // refused.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"{" + key + "}", true},
      {"{" + key + ", \"device_id\": null, \"unattended_password_hash\": null}", true},
      {"{" + key + ", \"extra\": [1, {\"x\": 2}], \"extra\": 3}", true},
      {"  {" + key + "}\n\t ", true},
      {"{" + key + ", " + key + "}", false},
      {"{" + key + "} x", false},
      {"{" + key + ", \"device_id\": 5}", false},
      {"{\"device_id\": \"1\"}", false},
      {"{\"device_key\": \"" + kKey + "0\"}", false},
      {"{\"device_key\": \"" + kKey.substr(1) + "\"}", false},
      {"{\"device_key\": \"g" + kKey.substr(1) + "\"}", false},
      {"[]", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto id = parse(c.text);
    EXPECT_EQ(id.has_value(), c.ok) << (id ? "" : id.error());
  }
  auto legacy = parse("{" + key + ", \"unattended_password\": \"secret12\"}");
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->unattended_password, "secret12");
  EXPECT_EQ(legacy->device_key, kKey);  // upper case kept as written
}

TEST_F(IdentityFile, SaveWritesOnlyOnChange) {
  const auto p = identity_file();
  Identity id{.device_key = kKey};
  save(p, id);
  ASSERT_TRUE(stdfs::exists(p));
  EXPECT_EQ(load(p), id);
  EXPECT_EQ(stdfs::status(p).permissions(), stdfs::perms(0600));

  const auto before = mtime(p);
  // Leaves time for the file clock to move on, so that a needless rewrite would show up as a
  // different modification time.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  save(p, id);
  const auto after = mtime(p);
  EXPECT_EQ(before.tv_sec, after.tv_sec);
  EXPECT_EQ(before.tv_nsec, after.tv_nsec);

  id.unattended_password_hash = "$argon2id$v=19$h";
  save(p, id);
  EXPECT_NE(read_file(p).find("unattended_password_hash"), std::string::npos);
  // Removing a value is a change too: the file is rewritten and the member disappears instead of
  // turning null.
  id.unattended_password_hash.reset();
  save(p, id);
  EXPECT_EQ(read_file(p).find("unattended_password_hash"), std::string::npos);
}

TEST_F(IdentityFile, FailedWriteIsLoggedAndLeavesTheOldFile) {
  // A folder where the file should be: the rename fails.
  stdfs::create_directories(identity_file());
  // Drops earlier entries, so the warning found below can only come from this `save`.
  test::clear_log();
  save(identity_file(), {.device_key = kKey});
  // Loading the folder as a file fails as well, so `save` does not stop at its comparison and goes
  // on to the write, whose error is the one logged.
  EXPECT_TRUE(test::logged_containing("zapis tożsamości: " + std::string(std::strerror(EISDIR))));
  EXPECT_TRUE(stdfs::is_directory(identity_file()));
}

TEST_F(IdentityFile, MissingProductFolderIsCreatedPrivate) {
  // The fixture sets this variable, and while it is set `path` answers with the data directory and
  // never looks at XDG_CONFIG_HOME.
  env_.set("VXR_DATA_DIR", std::nullopt);
  env_.set("XDG_CONFIG_HOME", (tmp_ / "cfg").string());
  const auto p = path(data_dir());
  save(p, {.device_key = kKey});
  EXPECT_EQ(p, tmp_ / "cfg" / "Vexlin Remote" / "identity.json");
  EXPECT_EQ(stdfs::status(p.parent_path()).permissions(), stdfs::perms(0700));
  // Saving creates only the folder the file goes into; the data directory passed to `path` is not
  // touched.
  EXPECT_FALSE(stdfs::exists(data_dir()));
}

}  // namespace
}  // namespace vxr::app::identity
