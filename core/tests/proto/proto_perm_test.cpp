/*
 * Checks how permission sets and quality modes are read from JSON and written back. Tables push
 * short texts through json::parse and then the type's own reader, and expect either a value or a
 * refusal. The writing tests compare Perm objects with their text forms: a bare field, an indented
 * field, an ordered document, a plain value and a debug text. Ordered forms keep one fixed member
 * order, while the plain value comes out sorted by key.
 */
#include "proto/perm.h"

#include "perms.h"

#include <gtest/gtest.h>

namespace vxr::core::proto {
namespace {

// Folds two failure points into one result: a syntax error from json::parse and a refusal by
// Perm::deserialize. A repeated key is of the second kind, because json::parse lets one through,
// as the row with "best" twice in the quality table requires.
std::expected<Perm, json::Error> read(const std::string& text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  return Perm::deserialize(*doc);
}

Perm all_false() { return Perm{}; }

TEST(Perm, Reading) {
  struct Case {
    std::string text;
    std::optional<Perm> want;
    std::string error_names = {};  // a failure must name this member
  };
  const Perm input_files{.input = true, .files = true};
  const Perm every = vxr::test::kAll;
  // Leaving out clipboard or audio is an error, while absent files_from_host, restart, diag and
  // recording read as false. Absent is not the same as null or 0: both are refused for these
  // optional members. The first failing row lacks clipboard and audio, and its error has to name
  // clipboard.
  const Case cases[] = {
      {R"({"input":true,"clipboard":false,"files":true,"audio":false})", input_files},
      {R"({"audio":false,"files":true,"clipboard":false,"input":true})", input_files},
      {R"({"input":true,"clipboard":true,"files":true,"files_from_host":true,"audio":true,)"
       R"("restart":true,"diag":true,"recording":true})",
       every},
      {R"({"input":true,"files":true})", std::nullopt, "clipboard"},
      {R"({"input":true,"clipboard":true,"files":true})", std::nullopt, "audio"},
      {R"({"input":true,"clipboard":true,"files":true,"audio":true,"recording":null})",
       std::nullopt},
      {R"({"input":true,"clipboard":true,"files":true,"audio":true,"diag":0})", std::nullopt},
      {R"({"x":{"a":[1,{"b":[]}]},"input":true,"clipboard":false,"files":true,"audio":false})",
       input_files},
      {R"({"input":true,"input":true,"clipboard":false,"files":true,"audio":false})",
       std::nullopt},
      {R"([true,true,true,true])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = read(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      if (!c.error_names.empty()) {
        EXPECT_NE(got.error().find(c.error_names), std::string::npos) << got.error();
      }
    }
  }
}

TEST(Perm, WrittenForms) {
  const Perm none = all_false();
  std::string compact;
  none.write_field(compact);
  const std::string object =
      R"({"input":false,"clipboard":false,"files":false,"files_from_host":false,"audio":false,)"
      R"("restart":false,"diag":false,"recording":false})";
  // The eight names take 59 characters, quotes, colon and "false" add 8 for each name (64), and 7
  // commas and 2 braces make 132.
  EXPECT_EQ(object.size(), 132u);
  EXPECT_EQ(compact, "\"perm\":" + object);
  json::Ordered doc = none;
  EXPECT_EQ(json::dump(doc), object);
  EXPECT_EQ(json::dump(none.to_value()),
            R"({"audio":false,"clipboard":false,"diag":false,"files":false,"files_from_host":false,)"
            R"("input":false,"recording":false,"restart":false})");

  const Perm some{.input = true, .recording = true};
  std::string pretty;
  // The first indent is that of the field itself, the second is added for its members: 4 + 2 = 6
  // spaces inside, 4 before the closing brace. The text starts with a newline and ends without a
  // comma, so the caller supplies what separates fields.
  some.write_field_pretty(pretty, "    ", "  ");
  EXPECT_EQ(pretty,
            "\n    \"perm\": {\n"
            "      \"input\": true,\n"
            "      \"clipboard\": false,\n"
            "      \"files\": false,\n"
            "      \"files_from_host\": false,\n"
            "      \"audio\": false,\n"
            "      \"restart\": false,\n"
            "      \"diag\": false,\n"
            "      \"recording\": true\n"
            "    }");
  // The same as a pretty-printed record document holding it.
  json::Ordered holder = json::Ordered::object();
  holder["perm"] = some;
  std::string expected_holder = "{";
  some.write_field_pretty(expected_holder, "    ", "    ");
  expected_holder += "\n}";
  EXPECT_EQ(json::dump_pretty(holder, 4), expected_holder);
}

TEST(Perm, TextForm) {
  const Perm p{.clipboard = true};
  const std::string text =
      "Perm { input: false, clipboard: true, files: false, files_from_host: false, audio: false, "
      "restart: false, diag: false, recording: false }";
  EXPECT_EQ(to_text(p), text);
  EXPECT_EQ(to_text(std::optional<Perm>(p)), "Some(" + text + ")");
  EXPECT_EQ(to_text(std::optional<Perm>()), "None");
}

TEST(QualityMode, Reading) {
  struct Case {
    const char* value;
    std::optional<QualityMode> want;
  };
  // A mode is accepted as a lower-case word, an integer, or an object with exactly one key whose
  // content is null or {}. Thus 2 is Balanced, but 2.0 is refused although it is numerically
  // equal.
  const Case cases[] = {
      {R"("auto")", QualityMode::Auto},
      {R"("best")", QualityMode::Best},
      {R"("balanced")", QualityMode::Balanced},
      {R"(2)", QualityMode::Balanced},
      {R"({"balanced":null})", QualityMode::Balanced},
      {R"({"balanced":{}})", QualityMode::Balanced},
      {R"(3)", QualityMode::Speed},
      {R"(0)", QualityMode::Auto},
      {R"("Balanced")", std::nullopt},
      {R"(4)", std::nullopt},
      {R"(-1)", std::nullopt},
      {R"(2.0)", std::nullopt},
      {R"({"balanced":1})", std::nullopt},
      {R"({"balanced":{"x":1}})", std::nullopt},
      {R"({"best":null,"speed":null})", std::nullopt},
      {R"({"best":null,"best":null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"fast":null})", std::nullopt},
      {R"(null)", std::nullopt},
      {R"(["best"])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto doc = json::parse(c.value);
    // Every text here is valid JSON, so a refusal further down can only come from read_json.
    ASSERT_TRUE(doc);
    QualityMode m = QualityMode::Auto;
    auto st = read_json(*doc, m);
    ASSERT_EQ(st.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(m, *c.want);
    }
  }
}

TEST(QualityMode, WordsAndNames) {
  const std::pair<QualityMode, std::pair<const char*, const char*>> all[] = {
      {QualityMode::Auto, {"auto", "Auto"}},
      {QualityMode::Best, {"best", "Best"}},
      {QualityMode::Balanced, {"balanced", "Balanced"}},
      {QualityMode::Speed, {"speed", "Speed"}},
  };
  for (const auto& [mode, texts] : all) {
    EXPECT_EQ(word(mode), texts.first);
    EXPECT_EQ(debug_name(mode), texts.second);
    EXPECT_EQ(quality_mode_from_word(texts.first), mode);
  }
  // Debug names are not accepted as words; the lookup is case-sensitive.
  EXPECT_EQ(quality_mode_from_word("Best"), std::nullopt);
  static_assert(sizeof(QualityMode) == 1);
}

}  // namespace
}  // namespace vxr::core::proto
