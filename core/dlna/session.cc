#include "core/dlna/session.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "base/utf8.h"
#include "core/dlna/upnp_xml.h"

namespace core::dlna {
namespace {

// Peer text quoted in an error is cut to this many bytes.
constexpr size_t kMaxPeerText = 200;

std::string peer_text(std::string_view text) { return base::cut_text(base::utf8::lossy(text), kMaxPeerText); }

// An element's text, UTF-8 (lossy) without surrounding white space.
std::string element_text(pugi::xml_node node) {
  const std::string text = base::utf8::lossy(node.text().get());
  return std::string(base::utf8::trim(text));
}

// A parsed URL (libcurl's URL API).
class Url {
 public:
  Url() : h_(curl_url(), curl_url_cleanup) {}
  bool set(const std::string& url) { return h_ && curl_url_set(h_.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK; }
  std::optional<std::string> part(CURLUPart which) const {
    char* out = nullptr;
    if (!h_ || curl_url_get(h_.get(), which, &out, 0) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }

 private:
  std::unique_ptr<CURLU, void (*)(CURLU*)> h_;
};

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// An http:// URL with a host; its error says what is wrong.
base::Result<Url> parse_http_url(const std::string& text) {
  Url url;
  if (!url.set(text)) return base::fail("not a valid URL");
  const auto scheme = url.part(CURLUPART_SCHEME);
  if (!scheme || lower(*scheme) != "http") return base::fail("not an http:// URL");
  const auto host = url.part(CURLUPART_HOST);
  if (!host || host->empty()) return base::fail("no host");
  return url;
}

// The first AVTransport:1 service of `device` or of its embedded devices,
// depth first in document order. A renderer chooses how deep its devices
// nest, so the walk keeps its own stack instead of recursing.
pugi::xml_node find_service(pugi::xml_node device) {
  std::vector<pugi::xml_node> pending{device};
  std::vector<pugi::xml_node> embedded;
  while (!pending.empty()) {
    const pugi::xml_node current = pending.back();
    pending.pop_back();
    if (auto list = child_element(current, "serviceList")) {
      for (auto service : list.children()) {
        if (service.type() != pugi::node_element || local_name(service.name()) != "service") continue;
        if (std::string_view(child_element(service, "serviceType").text().get()) == kAvTransportServiceType)
          return service;
      }
    }
    // The first embedded device is the next one searched.
    embedded.clear();
    for (auto child : child_element(current, "deviceList").children()) {
      if (child.type() == pugi::node_element && local_name(child.name()) == "device") embedded.push_back(child);
    }
    pending.insert(pending.end(), embedded.rbegin(), embedded.rend());
  }
  return {};
}

base::Result<AvTransportService> av_transport_in(const pugi::xml_document& doc, const std::string& description_url,
                                                 std::string_view friendly_name) {
  const auto root = doc.document_element();
  const auto device = child_element(root, "device");
  const auto service = device ? find_service(device) : pugi::xml_node();
  if (!service) return base::fail(fmt::format("{} has no AVTransport service", friendly_name));

  const std::string control = element_text(child_element(service, "controlURL"));
  const std::string url_base = element_text(child_element(root, "URLBase"));
  auto description = parse_http_url(description_url);
  if (!description)
    return base::fail(std::move(description.error()).context("invalid device description URL: " + description_url));
  Url resolved;
  if (!resolved.set(url_base.empty() ? description_url : url_base) || (!control.empty() && !resolved.set(control)))
    return base::fail(fmt::format("the AVTransport control URL \"{}\" is not a valid URL", peer_text(control)));
  const auto control_url = resolved.part(CURLUPART_URL);
  const auto scheme = resolved.part(CURLUPART_SCHEME);
  const auto host = resolved.part(CURLUPART_HOST);
  const auto description_host = description->part(CURLUPART_HOST);
  if (!control_url || !scheme || lower(*scheme) != "http")
    return base::fail(fmt::format("the AVTransport control URL \"{}\" is not an http:// URL", peer_text(control)));
  if (!host || !description_host || lower(*host) != lower(*description_host))
    return base::fail(fmt::format("the AVTransport control URL \"{}\" is not on the renderer's host {}",
                                  peer_text(*control_url), description_host.value_or("")));
  AvTransportService out;
  out.description_url = description_url;
  out.service_id = element_text(child_element(service, "serviceId"));
  out.control_url = *control_url;
  return out;
}

}  // namespace

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

base::Result<AvTransportService> parse_av_transport(std::string_view description_xml,
                                                    const std::string& description_url,
                                                    std::string_view friendly_name) {
  pugi::xml_document doc;
  if (auto loaded = load_device_description(doc, description_xml); !loaded) return base::fail(std::move(loaded.error()));
  return av_transport_in(doc, description_url, friendly_name);
}

base::Result<AvTransportService> find_av_transport(const DlnaDevice& device, const FetchLimits& limits) {
  if (auto url = parse_http_url(device.url); !url)
    return base::fail(std::move(url.error()).context("invalid device description URL: " + device.url));
  const std::string fetch_context = "failed to fetch device description from " + device.url;
  const auto peer = renderer_address(device.url);
  if (!peer) return base::fail(base::Error("the renderer's host name does not resolve").context(fetch_context));
  HttpRequest request;
  request.url = device.url;
  auto response = http_exchange(request, *peer, limits);
  if (!response) return base::fail(std::move(response.error()).context(fetch_context));
  if (response->status != 200)
    return base::fail(base::Error(fmt::format("HTTP status {}", response->status)).context(fetch_context));
  pugi::xml_document doc;
  if (auto loaded = load_device_description(doc, response->body); !loaded)
    return base::fail(std::move(loaded.error()).context(fetch_context));
  auto service = av_transport_in(doc, device.url, device.friendly_name);
  if (service) service->peer = *peer;
  return service;
}

std::vector<asio::ip::address> resolve_host(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::vector<asio::ip::address> out;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in sin;
      std::memcpy(&sin, ai->ai_addr, sizeof sin);
      out.push_back(asio::ip::address_v4(ntohl(sin.sin_addr.s_addr)));
    } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
      sockaddr_in6 sin6;
      std::memcpy(&sin6, ai->ai_addr, sizeof sin6);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6.sin6_addr, b.size());
      out.push_back(asio::ip::address_v6(b, sin6.sin6_scope_id));
    }
  }
  freeaddrinfo(list);
  return out;
}

namespace {

// The description URL's host as addresses: a literal address alone, a name
// by `resolve` in the resolver's order; empty when there is none.
std::vector<asio::ip::address> host_answers(const std::string& description_url, const HostResolver& resolve) {
  auto url = parse_http_url(description_url);
  if (!url) return {};
  auto host = url->part(CURLUPART_HOST);
  if (!host) return {};
  if (host->size() > 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
  asio::error_code ec;
  const auto literal = asio::ip::make_address(*host, ec);
  if (!ec) return {literal};
  return resolve ? resolve(*host) : std::vector<asio::ip::address>{};
}

// An IPv4 address, or an IPv4-mapped IPv6 one, as IPv4.
std::optional<asio::ip::address_v4> as_ipv4(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4();
  if (address.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return std::nullopt;
}

}  // namespace

std::optional<asio::ip::address> renderer_address(const std::string& description_url, const HostResolver& resolve) {
  const auto answers = host_answers(description_url, resolve);
  if (answers.empty()) return std::nullopt;
  // The stream URL the renderer is given needs an IPv4 address of ours on
  // its side: a name that also has an IPv4 address is reached by that one,
  // whatever order the resolver lists them in.
  for (const auto& address : answers) {
    if (const auto v4 = as_ipv4(address)) return asio::ip::address(*v4);
  }
  return answers.front();
}

std::optional<asio::ip::address_v4> renderer_ipv4(const std::string& description_url, const HostResolver& resolve) {
  const auto addresses = renderer_ipv4_addresses(description_url, resolve);
  if (addresses.empty()) return std::nullopt;
  return addresses.front();
}

std::vector<asio::ip::address_v4> renderer_ipv4_addresses(const std::string& description_url,
                                                          const HostResolver& resolve) {
  std::vector<asio::ip::address_v4> out;
  for (const auto& address : host_answers(description_url, resolve)) {
    const auto v4 = as_ipv4(address);
    if (v4 && std::find(out.begin(), out.end(), *v4) == out.end()) out.push_back(*v4);
  }
  return out;
}

std::string soap_envelope(std::string_view service_type, std::string_view action, std::string_view arguments_xml) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
      "<s:Body><u:{0} xmlns:u=\"{1}\">{2}</u:{0}></s:Body></s:Envelope>",
      action, service_type, arguments_xml);
}

base::Result<UpnpArguments> parse_soap_answer(long http_status, std::string_view body, std::string_view action) {
  pugi::xml_document doc;
  const bool xml_ok = doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_auto);
  const auto envelope = xml_ok ? doc.document_element() : pugi::xml_node();
  const auto soap_body =
      envelope && local_name(envelope.name()) == "Envelope" ? child_element(envelope, "Body") : pugi::xml_node();
  pugi::xml_node first;
  for (auto n : soap_body.children()) {
    if (n.type() == pugi::node_element) {
      first = n;
      break;
    }
  }
  if (first && local_name(first.name()) == "Fault") {
    const auto upnp_error = child_element(child_element(first, "detail"), "UPnPError");
    const std::string code = peer_text(element_text(child_element(upnp_error, "errorCode")));
    const std::string description = peer_text(element_text(child_element(upnp_error, "errorDescription")));
    const std::string fault = peer_text(element_text(child_element(first, "faultstring")));
    if (!code.empty())
      return base::fail(description.empty() ? fmt::format("renderer answered with UPnP error {}", code)
                                            : fmt::format("renderer answered with UPnP error {} ({})", code, description));
    return base::fail(fault.empty() ? std::string("renderer answered with a SOAP fault")
                                    : fmt::format("renderer answered with a SOAP fault ({})", fault));
  }
  if (http_status != 200) return base::fail(fmt::format("renderer answered with HTTP status {}", http_status));
  if (!first || local_name(first.name()) != std::string(action) + "Response")
    return base::fail(fmt::format("renderer's answer to {} is not a {}Response", action, action));
  UpnpArguments out;
  for (auto arg : first.children()) {
    if (arg.type() != pugi::node_element) continue;
    out.emplace(std::string(local_name(arg.name())), base::utf8::lossy(arg.text().get()));
  }
  return out;
}

base::Result<UpnpArguments> upnp_action(const AvTransportService& service, std::string_view action,
                                        std::string_view arguments_xml, const FetchLimits& limits) {
  HttpRequest request;
  request.url = service.control_url;
  request.method = "POST";
  request.headers = {
      "Content-Type: text/xml; charset=\"utf-8\"",
      fmt::format("SOAPAction: \"{}#{}\"", kAvTransportServiceType, action),
      "Expect:",
  };
  request.body = soap_envelope(kAvTransportServiceType, action, arguments_xml);
  auto response = http_exchange(request, service.peer, limits);
  if (!response) return base::fail(std::move(response.error()));
  return parse_soap_answer(response->status, response->body, action);
}

base::Result<void> set_av_transport_uri(const AvTransportService& service, std::string_view uri,
                                        const FetchLimits& limits) {
  const std::string args = fmt::format(
      "<InstanceID>0</InstanceID><CurrentURI>{}</CurrentURI><CurrentURIMetaData></CurrentURIMetaData>", xml_escape(uri));
  auto r = upnp_action(service, "SetAVTransportURI", args, limits);
  if (!r) return base::fail(std::move(r.error()).context("SetAVTransportURI failed"));
  return {};
}

base::Result<void> play(const AvTransportService& service, const FetchLimits& limits) {
  auto r = upnp_action(service, "Play", "<InstanceID>0</InstanceID><Speed>1</Speed>", limits);
  if (!r) return base::fail(std::move(r.error()).context("Play failed"));
  return {};
}

base::Result<UpnpArguments> get_transport_info(const AvTransportService& service, const FetchLimits& limits) {
  auto r = upnp_action(service, "GetTransportInfo", "<InstanceID>0</InstanceID>", limits);
  if (!r) return base::fail(std::move(r.error()).context("GetTransportInfo failed"));
  return r;
}

base::Result<void> stop(const AvTransportService& service, const FetchLimits& limits) {
  auto r = upnp_action(service, "Stop", "<InstanceID>0</InstanceID>", limits);
  if (!r) return base::fail(std::move(r.error()).context("Stop failed"));
  return {};
}

}  // namespace core::dlna
