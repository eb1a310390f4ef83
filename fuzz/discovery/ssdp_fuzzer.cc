// The SSDP answer parser, the description URL check and the description reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/dlna/ssdp.h"

namespace {

// The canonical form of a description URL is a fixed point: a URL that
// canonicalises differently the second time would be fetched and announced
// under two names.
void check_fixed_point(std::string_view location) {
  if (auto url = core::dlna::canonical_description_url(location)) {
    auto again = core::dlna::canonical_description_url(*url);
    if (!again || *again != *url) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace core::dlna;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto answer = parse_ssdp_answer(text)) check_fixed_point(answer->location);
  check_fixed_point(text);
  // A LOCATION header line on its own, as found in the wild.
  if (text.size() > 9 && (text.substr(0, 9) == "LOCATION:" || text.substr(0, 9) == "location:"))
    check_fixed_point(text.substr(9));
  (void)parse_device_description(text);
  return 0;
}
