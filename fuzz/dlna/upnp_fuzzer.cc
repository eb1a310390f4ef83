// What a renderer or a LAN client hands the DLNA session: a device
// description, an action's answer and a Range header value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/dlna/session.h"
#include "core/http_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace core;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto service = dlna::parse_av_transport(text, "http://10.0.0.2:49494/dev/description.xml", "TV")) {
    // A control URL is only ever on the description's host.
    if (!service->control_url.starts_with("http://10.0.0.2")) __builtin_trap();
  }
  (void)dlna::parse_soap_answer(200, text, "GetTransportInfo");
  (void)dlna::parse_soap_answer(500, text, "Play");
  for (uint64_t length : {uint64_t{0}, uint64_t{1}, uint64_t{1000}, UINT64_MAX}) {
    const RangeRequest r = parse_range(text, length);
    if (r.kind == RangeRequest::Partial && (r.range.first > r.range.last || r.range.last >= length)) __builtin_trap();
  }
  return 0;
}
