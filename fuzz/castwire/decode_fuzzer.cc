// The CastMessage decoder on arbitrary bodies: whatever decodes must encode
// again and decode to the same record.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "castwire/cast_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = castwire::CastMessage::decode(std::span<const uint8_t>(data, size));
  if (!m) return 0;
  (void)m->debug_text();
  auto body = m->encode();
  if (!body) std::abort();
  auto again = castwire::CastMessage::decode(*body);
  if (!again || !(*again == *m)) std::abort();
  return 0;
}
