#include "base/utf8.h"

#include <cstdint>

namespace base::utf8 {

namespace {

struct Step {
  char32_t code_point;  // valid only when ok
  size_t length;        // bytes taken: the sequence, or its maximal ill-formed prefix (at least 1)
  bool ok;
};

// Decodes the sequence at the start of `s` (not empty), following the
// well-formed byte sequences of Unicode (no overlong forms, no surrogates,
// nothing above U+10FFFF).
Step decode(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t lead = b(0);
  if (lead < 0x80) return {lead, 1, true};
  size_t need;
  uint8_t lo = 0x80, hi = 0xbf;  // range of the second byte
  char32_t cp;
  if (lead >= 0xc2 && lead <= 0xdf) {
    need = 2;
    cp = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    need = 3;
    cp = lead & 0x0f;
    if (lead == 0xe0) lo = 0xa0;  // overlong
    if (lead == 0xed) hi = 0x9f;  // surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    need = 4;
    cp = lead & 0x07;
    if (lead == 0xf0) lo = 0x90;  // overlong
    if (lead == 0xf4) hi = 0x8f;  // above U+10FFFF
  } else {
    return {0, 1, false};
  }
  for (size_t i = 1; i < need; ++i) {
    if (i >= s.size()) return {0, i, false};
    const uint8_t c = b(i);
    const bool in_range = i == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xbf);
    if (!in_range) return {0, i, false};
    cp = (cp << 6) | (c & 0x3f);
  }
  return {cp, need, true};
}

}  // namespace

bool is_valid(std::string_view bytes) {
  while (!bytes.empty()) {
    Step st = decode(bytes);
    if (!st.ok) return false;
    bytes.remove_prefix(st.length);
  }
  return true;
}

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    Step st = decode(bytes);
    if (st.ok) {
      out.append(bytes.data(), st.length);
    } else {
      out += "\xef\xbf\xbd";  // U+FFFD
    }
    bytes.remove_prefix(st.length);
  }
  return out;
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0a: case 0x0b: case 0x0c: case 0x0d: case 0x20: case 0x85: case 0xa0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200a;
  }
}

std::string_view trim(std::string_view text) {
  while (!text.empty()) {
    Step st = decode(text);
    if (!st.ok || !is_white_space(st.code_point)) break;
    text.remove_prefix(st.length);
  }
  while (!text.empty()) {
    // Step back to the start of the last sequence (at most 4 bytes).
    size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<uint8_t>(text[start]) & 0xc0) == 0x80) --start;
    Step st = decode(text.substr(start));
    if (!st.ok || st.length != text.size() - start || !is_white_space(st.code_point)) break;
    text.remove_suffix(st.length);
  }
  return text;
}

}  // namespace base::utf8
