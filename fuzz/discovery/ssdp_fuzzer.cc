// The SSDP answer parser, the description URL check and the description reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/dlna/ssdp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace core::dlna;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto answer = parse_ssdp_answer(text)) {
    if (auto url = canonical_description_url(answer->location)) {
      // The canonical form is a fixed point.
      auto again = canonical_description_url(*url);
      if (!again || *again != *url) __builtin_trap();
    }
  }
  (void)canonical_description_url(text);
  (void)parse_device_description(text);
  return 0;
}
