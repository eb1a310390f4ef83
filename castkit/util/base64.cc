#include "castkit/util/base64.h"

#include <openssl/evp.h>

#include <utility>

namespace castkit {
namespace {

bool IsBase64AlphabetChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Only canonical text reaches the decoder: the alphabet, and "=" only as one
// or two trailing characters. (The decoder itself would skip blanks and
// accept misplaced padding.)
bool IsCanonicalBase64(std::string_view input) {
  const size_t n = input.size();
  for (size_t i = 0; i < n; ++i) {
    const char c = input[i];
    if (c == '=') {
      if (i + 2 < n) return false;               // not in the last two places
      if (i + 1 < n && input[i + 1] != '=') return false;  // "=" then data
    } else if (!IsBase64AlphabetChar(c)) {
      return false;
    }
  }
  return true;
}

template <typename Output>
bool DecodeInto(std::string_view input, Output* out) {
  if (input.size() % 4 != 0) {
    return false;
  }
  if (input.empty()) {
    out->clear();
    return true;
  }
  if (!IsCanonicalBase64(input)) {
    return false;
  }
  std::vector<uint8_t> buffer((input.size() / 4) * 3, 0);
  const int decoded = EVP_DecodeBlock(
      buffer.data(), reinterpret_cast<const unsigned char*>(input.data()),
      static_cast<int>(input.size()));
  if (decoded < 0) {
    return false;
  }
  // The decoder counts padding as zero bytes.
  int count = decoded;
  if (input[input.size() - 1] == '=') {
    --count;
    if (input[input.size() - 2] == '=') --count;
  }
  buffer.resize(static_cast<size_t>(count));
  *out = Output(buffer.begin(), buffer.end());
  return true;
}

}  // namespace

std::string Base64Encode(std::span<const uint8_t> bytes) {
  std::string result(((bytes.size() + 2) / 3) * 4 + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(result.data()),
                                      bytes.data(), static_cast<int>(bytes.size()));
  result.resize(static_cast<size_t>(written));
  return result;
}

std::string Base64Encode(std::string_view bytes) {
  return Base64Encode(std::span<const uint8_t>(
      reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

bool Base64Decode(std::string_view input, std::vector<uint8_t>* out) {
  return DecodeInto(input, out);
}

bool Base64Decode(std::string_view input, std::string* out) {
  return DecodeInto(input, out);
}

}  // namespace castkit
