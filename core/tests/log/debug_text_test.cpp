#include "log/debug_text.h"

#include <gtest/gtest.h>

namespace vxr::core {
namespace {

// No value may start a log line of its own, whatever reads the log: the
// ASCII controls, the C1 controls and the Unicode line separators are all
// written as escapes.
TEST(DebugText, EscapesEveryLineBreakAndControl) {
  struct Case {
    std::string in, escaped, quoted;
  } cases[] = {
      {"plain żółw", "plain żółw", "\"plain żółw\""},
      {"a\nb\rc\td", "a\\nb\\rc\\td", "\"a\\nb\\rc\\td\""},
      {"\x1b[31m\x7f", "\\u{1b}[31m\\u{7f}", "\"\\u{1b}[31m\\u{7f}\""},
      {std::string("nul\0", 4), "nul\\u{0}", "\"nul\\u{0}\""},
      {"next\xC2\x85line", "next\\u{85}line", "\"next\\u{85}line\""},
      {"c1\xC2\x80\xC2\x9F", "c1\\u{80}\\u{9f}", "\"c1\\u{80}\\u{9f}\""},
      {"line\xE2\x80\xA8sep", "line\\u{2028}sep", "\"line\\u{2028}sep\""},
      {"para\xE2\x80\xA9sep", "para\\u{2029}sep", "\"para\\u{2029}sep\""},
      // printable neighbours stay: U+00A0, U+2027, U+2030
      {"\xC2\xA0\xE2\x80\xA7\xE2\x80\xB0", "\xC2\xA0\xE2\x80\xA7\xE2\x80\xB0", "\"\xC2\xA0\xE2\x80\xA7\xE2\x80\xB0\""},
      // malformed UTF-8 passes as it is, a cut sequence at the end too
      {"\x85\xC2", "\x85\xC2", "\"\x85\xC2\""},
      {"\xE2\x80", "\xE2\x80", "\"\xE2\x80\""},
      {"q\"b\\", "q\"b\\", "\"q\\\"b\\\\\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(escape_controls(c.in), c.escaped);
    EXPECT_EQ(debug_quoted(c.in), c.quoted);
  }
}

}  // namespace
}  // namespace vxr::core
