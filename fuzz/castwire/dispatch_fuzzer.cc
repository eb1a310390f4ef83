// The receive dispatch with its record readers: the first byte picks the
// namespace, the rest is the payload (text, or bytes when the byte is odd
// above the namespaces).
#include <cstdint>
#include <string>

#include "castwire/lib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kNamespaces[] = {
      "urn:x-cast:com.google.cast.tp.connection", "urn:x-cast:com.google.cast.tp.heartbeat",
      "urn:x-cast:com.google.cast.receiver", "urn:x-cast:com.google.cast.media", "urn:x-cast:com.google.cast.webrtc"};
  const uint8_t pick = data[0];
  std::string payload(reinterpret_cast<const char*>(data + 1), size - 1);
  castwire::RawMessage m;
  m.namespace_ = kNamespaces[pick % 5];
  m.source = "receiver-0";
  m.destination = "sender-0";
  if (pick & 0x80) {
    m.payload = castwire::RawPayload::binary(std::vector<uint8_t>(payload.begin(), payload.end()));
  } else {
    m.payload = castwire::RawPayload::text(payload);
  }
  auto r = castwire::dispatch(std::move(m));
  if (!r) (void)r.error().to_string();
  return 0;
}
