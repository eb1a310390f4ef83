// Small byte and ASCII text helpers.
#ifndef CASTKIT_UTIL_STRINGUTIL_H_
#define CASTKIT_UTIL_STRINGUTIL_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace castkit {

// Two lower-case hexadecimal digits per byte, no separators ("000fa0").
std::string HexEncode(std::span<const uint8_t> bytes);

// Replaces "a".."z" by "A".."Z" in place; every other byte stays.
void ToUpperAscii(std::string& text);
std::string ToUpperAscii(std::string_view text);

// Same length and equal bytes after folding "A".."Z" to lower case only.
bool EqualsAsciiIgnoreCase(std::string_view a, std::string_view b);

}  // namespace castkit

#endif  // CASTKIT_UTIL_STRINGUTIL_H_
