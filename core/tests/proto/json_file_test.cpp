/*
 * Runs three readers over the same small file: one for the whole document, one for a record and
 * one for a single member. Each table row writes its content into a fresh temporary directory and
 * states which failure kind, if any, each reader must report. A separate test covers a path that
 * exists but cannot be read as a file.
 */
#include "proto/json_file.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <optional>

namespace vxr::core::json {
namespace {

struct Pair {
  std::string name;
  uint32_t size = 0;
};

// `name` must be present; without `size` the field keeps its 0.
Status read_json(const Doc& doc, Pair& out) {
  Fields f(doc);
  f.required("name", out.name).optional("size", out.size);
  return f.status();
}

using Kind = FileError::Kind;

// Each reader tells the kinds of failure apart, so that a caller can ignore
// a missing file and set a malformed one aside; the reason travels with it.
TEST(JsonFile, FailuresSayWhatKindAndWhy) {
  struct Case {
    std::string name;
    std::optional<std::string> content;  // none: no file
    // The readers can disagree on one file. With {"name":"a","size":-1} the document parses and
    // the name reads, but the record fails on the unsigned size.
    std::optional<Kind> doc, record, member;  // none: read
    std::string reason{};                    // part of the record's failure text
  } cases[] = {
      {"record", R"({"name":"a","size":2,"other":[1]})", {}, {}, {}},
      {"missing", std::nullopt, Kind::Missing, Kind::Missing, Kind::Missing},
      {"syntax", R"({"name":)", Kind::Malformed, Kind::Malformed, Kind::Malformed},
      {"trailing text", R"({"name":"a"} x)", Kind::Malformed, Kind::Malformed, Kind::Malformed},
      {"byte-order mark", "\xEF\xBB\xBF{\"name\":\"a\"}", Kind::Malformed, Kind::Malformed, Kind::Malformed,
       "byte-order mark"},
      {"repeated member", R"({"name":"a","name":"b"})", {}, Kind::Malformed, Kind::Malformed, "duplicate member name"},
      {"wrong type", R"({"name":"a","size":-1})", {}, Kind::Malformed, {}, "unsigned"},
      {"no object", R"(["a"])", {}, Kind::Malformed, Kind::Malformed, "object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto path = dir / "f.json";
    if (c.content) dir.write("f.json", *c.content);

    const auto doc = read_file(path);
    EXPECT_EQ(doc ? std::nullopt : std::optional(doc.error().kind), c.doc);
    const auto record = read_file_as<Pair>(path);
    EXPECT_EQ(record ? std::nullopt : std::optional(record.error().kind), c.record);
    // An empty `reason` is found in any text, so rows without one check the kind alone.
    if (!record) EXPECT_NE(record.error().text.find(c.reason), std::string::npos) << record.error().text;
    const auto member = read_file_member<std::string>(path, "name");
    EXPECT_EQ(member ? std::nullopt : std::optional(member.error().kind), c.member);
    // Only the first row yields a record, hence the fixed values.
    if (record) {
      EXPECT_EQ(record->name, "a");
      EXPECT_EQ(record->size, 2u);
      EXPECT_EQ(*member, "a");
    }
  }
}

TEST(JsonFile, AFileThatCannotBeReadIsUnreadableWithTheSystemsReason) {
  test::TempDir dir;
  // A directory exists, so it must not count as Missing. On Linux reading it fails with EISDIR,
  // even for root, whom permission bits would not stop.
  std::filesystem::create_directory(dir / "folder.json");
  const auto doc = read_file(dir / "folder.json");
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().kind, Kind::Unreadable);
  EXPECT_EQ(doc.error().text, "Is a directory");
}

}  // namespace
}  // namespace vxr::core::json
