// What a renderer or a LAN client hands the DLNA session: a device
// description, an action's answer and a Range header value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/dlna/session.h"
#include "core/http_server.h"

namespace {

// The host of an absolute http URL: after "http://" and any "user@" part, up
// to the port, path, query or fragment.
std::string_view http_host(std::string_view url) {
  if (!url.starts_with("http://")) return {};
  url.remove_prefix(7);
  url = url.substr(0, url.find_first_of("/?#"));
  if (const size_t at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  return url.substr(0, url.find(':'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace core;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto service = dlna::parse_av_transport(text, "http://10.0.0.2:49494/dev/description.xml", "TV")) {
    // A control URL is only ever on the description's host.
    if (http_host(service->control_url) != "10.0.0.2") __builtin_trap();
  }
  (void)dlna::parse_soap_answer(200, text, "GetTransportInfo");
  (void)dlna::parse_soap_answer(500, text, "Play");
  for (uint64_t length : {uint64_t{0}, uint64_t{1}, uint64_t{1000}, UINT64_MAX}) {
    const RangeRequest r = parse_range(text, length);
    if (r.kind == RangeRequest::Partial && (r.range.first > r.range.last || r.range.last >= length)) __builtin_trap();
  }
  return 0;
}
