// Small text helpers shared by the daemon side.
#pragma once

#include <string>
#include <string_view>

namespace base {

// The debug form of a text: in double quotes, with `"` and `\` escaped,
// \n \r \t \0 written as such and other control characters as \u{1b}.
std::string debug_quote(std::string_view text);

// Compares two texts ignoring the case of ASCII letters only.
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace base
