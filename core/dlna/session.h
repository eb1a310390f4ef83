// The UPnP control point of a DLNA mirroring session: find a renderer's
// AVTransport:1 service in its device description and drive it with SOAP
// actions (SetAVTransportURI, Play, GetTransportInfo, Stop, all on
// InstanceID 0). Elements of descriptions and SOAP answers are matched by
// local name, whatever their prefix. Every call here is blocking HTTP to
// the renderer's own address only (core/dlna/http_fetch.h): run it on the
// blocking pool.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/ip/address_v4.hpp>

#include "base/error.h"
#include "core/devices.h"
#include "core/dlna/http_fetch.h"

namespace core::dlna {

inline constexpr const char* kAvTransportServiceType = "urn:schemas-upnp-org:service:AVTransport:1";

// Requests to a renderer: 3 s to connect, 10 s for a whole exchange, at most
// 1 MiB of answer.
inline constexpr FetchLimits kRendererLimits{std::chrono::seconds(10), size_t{1} << 20, std::chrono::seconds(3)};

// A renderer's AVTransport service as its description lists it.
struct AvTransportService {
  std::string description_url;  // where the description came from
  std::string service_id;
  std::string control_url;      // absolute; on the description URL's host
  asio::ip::address peer;       // the renderer: the only address requests go to
  bool operator==(const AvTransportService&) const = default;
};

// Out-arguments of an action by name (the first of a repeated name counts).
using UpnpArguments = std::map<std::string, std::string>;

// Every "&", "<", ">", '"' and "'" as its predefined entity; every other
// byte unchanged.
std::string xml_escape(std::string_view text);

// The first AVTransport:1 service of the root device or of any embedded
// device (depth first, in document order), with its control URL resolved
// against URLBase (or the description URL when there is none). Fails with
// "{friendly_name} has no AVTransport service", or when the control URL is
// not an http URL on the description URL's host.
base::Result<AvTransportService> parse_av_transport(std::string_view description_xml,
                                                    const std::string& description_url,
                                                    std::string_view friendly_name);

// Fetches the renderer's description from the address its URL's host
// resolves to and finds its AVTransport service, whose requests then go to
// that address only. Failures: "invalid device description URL: {url}",
// "failed to fetch device description from {url}" (over the resolution, HTTP
// or XML error) and those of parse_av_transport.
base::Result<AvTransportService> find_av_transport(const DlnaDevice& device,
                                                   const FetchLimits& limits = kRendererLimits);

// The addresses a host name resolves to, in the resolver's order.
using HostResolver = std::function<std::vector<asio::ip::address>(const std::string& host)>;
// The system's resolver (getaddrinfo).
std::vector<asio::ip::address> resolve_host(const std::string& host);

// The address of the description URL's host: a literal address as it is; a
// host name by `resolve`, its first IPv4 answer (an IPv4-mapped one
// included) when it has one, else its first answer. nullopt when there is
// none.
std::optional<asio::ip::address> renderer_address(const std::string& description_url,
                                                  const HostResolver& resolve = resolve_host);
// The same when it is an IPv4 address: the first of renderer_ipv4_addresses.
std::optional<asio::ip::address_v4> renderer_ipv4(const std::string& description_url,
                                                  const HostResolver& resolve = resolve_host);
// Every IPv4 address of the description URL's host: a literal address is
// itself (an IPv4-mapped one as IPv4; none for another IPv6 one); a host
// name's IPv4 answers by `resolve` (IPv4-mapped ones included), in the
// resolver's order without repeats. A host with two interfaces on one
// network may announce itself on one address and fetch from another: the
// HLS server serves them all. Empty when there is none.
std::vector<asio::ip::address_v4> renderer_ipv4_addresses(const std::string& description_url,
                                                          const HostResolver& resolve = resolve_host);

// The SOAP envelope of one action whose arguments are `arguments_xml`.
std::string soap_envelope(std::string_view service_type, std::string_view action, std::string_view arguments_xml);

// Reads the answer to `action`: its out-arguments, or the renderer's fault.
base::Result<UpnpArguments> parse_soap_answer(long http_status, std::string_view body, std::string_view action);

// POSTs one action of the AVTransport service and reads its answer.
base::Result<UpnpArguments> upnp_action(const AvTransportService& service, std::string_view action,
                                        std::string_view arguments_xml, const FetchLimits& limits = kRendererLimits);

// The four actions, each failing under its own context ("SetAVTransportURI
// failed", "Play failed", "GetTransportInfo failed", "Stop failed").
base::Result<void> set_av_transport_uri(const AvTransportService& service, std::string_view uri,
                                        const FetchLimits& limits = kRendererLimits);
base::Result<void> play(const AvTransportService& service, const FetchLimits& limits = kRendererLimits);
base::Result<UpnpArguments> get_transport_info(const AvTransportService& service,
                                               const FetchLimits& limits = kRendererLimits);
base::Result<void> stop(const AvTransportService& service, const FetchLimits& limits = kRendererLimits);

}  // namespace core::dlna
