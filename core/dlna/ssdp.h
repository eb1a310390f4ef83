// SSDP searching and UPnP device descriptions, as the renderer discovery
// needs them: the M-SEARCH request, the parsing of answers, the canonical
// text of description URLs, the fetch of a description from the device that
// answered (core/dlna/http_fetch.h; blocking: call it on the blocking pool)
// and the reading of its friendly name (pugixml; no DTD is processed and only
// the predefined and numeric entities are expanded).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <asio/ip/address.hpp>

#include "base/error.h"
#include "core/devices.h"
#include "core/dlna/http_fetch.h"

namespace core::dlna {

inline constexpr const char* kAvTransportSearchTarget = "urn:schemas-upnp-org:service:AVTransport:1";

// The M-SEARCH datagram:
//   M-SEARCH * HTTP/1.1\r\nHost:239.255.255.250:1900\r\nMan:"ssdp:discover"\r\nST: <st>\r\nMX: <mx>\r\n\r\n
std::string ssdp_search_request(std::string_view search_target, unsigned mx);

// The header fields of one search answer that discovery reads.
struct SsdpAnswer {
  std::string location;
  std::string st;
  std::string usn;
  bool operator==(const SsdpAnswer&) const = default;
};

// Parses an answer datagram. Only "HTTP/1.x 200" responses with a LOCATION
// header are accepted; header names are matched without regard to case and
// the first occurrence counts.
base::Result<SsdpAnswer> parse_ssdp_answer(std::string_view datagram);

// Checks a description location and returns its canonical text form (scheme
// and host in lower case, the default port dropped, an empty password and an
// empty user info dropped, an empty path written as "/", dot segments
// resolved, characters outside the URL set percent-encoded). The canonical
// form of a canonical form is itself. Only http:// URLs whose host is not
// loopback, unspecified, multicast or link-local are accepted.
base::Result<std::string> canonical_description_url(std::string_view location);

// The root device's friendly name from a UPnP device description (elements
// matched by local name: root/device/friendlyName).
base::Result<std::string> parse_device_description(std::string_view xml);

// The canonical description URL of an answer datagram: parse_ssdp_answer,
// then canonical_description_url. Cheap; never touches the network.
base::Result<std::string> ssdp_answer_location(std::string_view datagram);

// Fetches and reads the description at `url` from the device at `source`
// (the address its answer came from). Blocking; never throws.
base::Result<DlnaDevice> fetch_device(const std::string& url, const asio::ip::address& source,
                                      const FetchLimits& limits);

// One answer all the way to a renderer record: ssdp_answer_location, then
// fetch_device. Blocking; never throws.
base::Result<DlnaDevice> resolve_ssdp_answer(std::string_view datagram, const asio::ip::address& source,
                                             const FetchLimits& limits);

}  // namespace core::dlna
