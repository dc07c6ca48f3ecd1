/*
 * Runs two tables of cases: os-release text to the system name, and a body with its content type
 * to UTF-8 text. The first writes its texts into a temporary directory and goes through about_info
 * and to_json, so it pins the JSON as well. The second calls decode_body directly and needs no
 * files.
 */
#include "about/about.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

namespace vxr::app::about {
namespace {

TEST(AboutInfo, OsReleaseFixtures) {
  test::TempDir tmp;
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file
    std::string os;
  };
  const std::vector<Case> cases = {
      {"debian", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"single quotes", "NAME=x\nPRETTY_NAME='Fedora Linux 40'\n", "Fedora Linux 40"},
      {"bare", "PRETTY_NAME=Arch\n", "Arch"},
      {"escapes", "PRETTY_NAME=\"A \\\"B\\\" \\$C\"\n", "A \"B\" $C"},
      {"first wins", "PRETTY_NAME=one\nPRETTY_NAME=two\n", "one"},
      {"no pretty name", "NAME=Debian\n", "Linux"},
      {"empty value", "PRETTY_NAME=\"\"\n", "Linux"},
      {"missing file", std::nullopt, "Linux"},
      {"bad bytes", "PRETTY_NAME=\"x\xff\"\n", "x\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name doubles as the file name, so names must differ; the missing-file case gets a
    // path that nothing creates.
    const auto path = tmp / c.name;
    if (c.file) tmp.write(c.name, *c.file);
    auto info = about_info("0.1.12", "2026-12-15", path);
    EXPECT_EQ(info.os, c.os);
    // The dump keeps insertion order, so this pins the order of the keys, and signed_by must
    // appear as null.
    EXPECT_EQ(to_json(info).dump(), nlohmann::ordered_json({{"version", "0.1.12"},
                                                            {"built", "2026-12-15"},
                                                            {"target", "linux-x86_64"},
                                                            {"os", c.os},
                                                            {"signed_by", nullptr}})
                                        .dump());
  }
}

TEST(ReleaseNotes, BodyDecoding) {
  struct Case {
    std::string body, type, want;
  };
  // Byte E9 is "é" in ISO-8859-1 but opens an unfinished sequence in UTF-8, hence one U+FFFD. C0
  // and AF are each invalid alone, hence two.
  const std::vector<Case> cases = {
      {"zażółć", "application/json", "zażółć"},
      {"\xEF\xBB\xBF{}", "application/json; charset=iso-8859-1", "{}"},  // the mark wins
      {"caf\xE9", "text/plain; charset=ISO-8859-1", "café"},
      {"caf\xE9", "application/json", "caf\xEF\xBF\xBD"},
      {"caf\xE9", "text/plain; charset=klingon", "caf\xEF\xBF\xBD"},
      {"\xC0\xAF", "", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(decode_body(cases[i].body, cases[i].type), cases[i].want);
  }
}

}  // namespace
}  // namespace vxr::app::about
