// Texts in log lines that show a value the way the rest of the log shows
// it: quoted, with quotes, backslashes and control characters escaped.
#pragma once

#include <string>
#include <string_view>

namespace vxr::core {

// "a\"b" for a"b; control characters as \u{1b}.
std::string debug_quoted(std::string_view text);

// For template visitors over variants.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace vxr::core
