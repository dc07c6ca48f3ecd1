// Texts in log lines that show a value the way the rest of the log shows
// it: control characters escaped, so that no value can start a line of its
// own, and quoted where a value is shown as a value.
#pragma once

#include <string>
#include <string_view>

namespace vxr::core {

// `text` with its control characters escaped: \n, \r, \t, the others as
// \u{1b}, and likewise the C1 controls (U+0080 to U+009F, among them the
// next-line U+0085) and the line and paragraph separators U+2028 and U+2029
// (\u{2028}), which some readers break lines at. Everything else, malformed
// UTF-8 too, stays as it is.
std::string escape_controls(std::string_view text);

// "a\"b" for a"b: quotes and backslashes escaped as well.
std::string debug_quoted(std::string_view text);

// For template visitors over variants.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace vxr::core
