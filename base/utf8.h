// UTF-8 helpers for text that comes from peers and clients.
#pragma once

#include <string>
#include <string_view>

namespace base::utf8 {

bool is_valid(std::string_view bytes);

// Decodes lossily: every maximal ill-formed subsequence becomes one U+FFFD.
std::string lossy(std::string_view bytes);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// Strips leading and trailing White_Space characters. Meant for valid UTF-8;
// trimming stops at an ill-formed sequence.
std::string_view trim(std::string_view text);

}  // namespace base::utf8
