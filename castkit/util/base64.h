// Standard padded base64 (RFC 4648, no line breaks).
#ifndef CASTKIT_UTIL_BASE64_H_
#define CASTKIT_UTIL_BASE64_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace castkit {

std::string Base64Encode(std::span<const uint8_t> bytes);
std::string Base64Encode(std::string_view bytes);

// Decodes canonical padded base64 into `out` (replacing its contents) and
// returns true; on any malformed input returns false and leaves `out` as it
// was. Rejected: a length that is not a multiple of 4, a character outside
// the alphabet, "=" anywhere but in the last two places, "=" followed by a
// character other than "=".
bool Base64Decode(std::string_view input, std::vector<uint8_t>* out);
bool Base64Decode(std::string_view input, std::string* out);

}  // namespace castkit

#endif  // CASTKIT_UTIL_BASE64_H_
