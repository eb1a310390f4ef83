// Base64Decode on arbitrary text: it never crashes, never half-fills its
// output, accepts only canonical text, and what it accepts re-encodes to the
// same text up to the unused bits of the last group.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "castkit/util/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<uint8_t> out = {0xde, 0xad};
  const bool ok = castkit::Base64Decode(text, &out);
  if (!ok) {
    if (out != std::vector<uint8_t>{0xde, 0xad}) abort();
    return 0;
  }
  if (text.size() % 4 != 0) abort();
  if (out.size() != text.size() / 4 * 3 - (text.size() && text.back() == '=' ? 1 : 0) -
                        (text.size() > 1 && text[text.size() - 2] == '=' ? 1 : 0)) {
    abort();
  }
  const std::string encoded = castkit::Base64Encode(out);
  if (encoded.size() != text.size()) abort();
  // Only the last data character may differ (its unused low bits).
  size_t differences = 0;
  for (size_t i = 0; i < text.size(); ++i) differences += encoded[i] != text[i];
  if (differences > 1) abort();

  // Encoding the input bytes themselves always decodes back.
  std::vector<uint8_t> back;
  if (!castkit::Base64Decode(castkit::Base64Encode(std::string_view(text)), &back)) abort();
  if (std::string(back.begin(), back.end()) != text) abort();
  return 0;
}
