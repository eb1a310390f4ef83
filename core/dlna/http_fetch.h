// HTTP requests to a device on the LAN (a renderer's description, its
// control URLs), under one policy: http only, no redirects, no proxy, a time
// limit, a cap on the body, and a connection only to the address the device
// answered from, compared after name resolution. Never to this host itself
// (loopback or any of its own addresses), a link-local, unspecified or
// multicast address: a peer on the LAN must not be able to aim the service at
// a local service or at a third host. libcurl's easy API, blocking: call it
// on the blocking pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>

#include "base/error.h"

namespace core::dlna {

struct FetchLimits {
  std::chrono::milliseconds timeout{5000};  // the whole exchange
  size_t max_bytes = 256 * 1024;
  // Connecting alone; zero: the whole exchange's limit.
  std::chrono::milliseconds connect_timeout{0};
};

// Addresses a device on the LAN cannot have: loopback, unspecified,
// multicast, broadcast and link-local (169.254.0.0/16, fe80::/10), also in
// their IPv4-mapped IPv6 form.
bool never_a_device(const asio::ip::address& address);

// Whether a request meant for the device at `peer` may connect to
// `candidate` (what the URL's host resolved to), given this host's own
// addresses `own`.
bool connect_allowed(const asio::ip::address& candidate, const asio::ip::address& peer,
                     const std::vector<asio::ip::address>& own);

// This host's addresses, on every interface (empty when they cannot be read).
std::vector<asio::ip::address> host_addresses();

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // sent when not empty
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// Sends one request to the device at `peer` under the policy above and
// returns its status and body, whatever the status. Fails when the
// connection is refused by the policy, on a transport error, a time-out, or a
// body larger than the limit.
base::Result<HttpResponse> http_exchange(const HttpRequest& request, const asio::ip::address& peer,
                                         const FetchLimits& limits);

// GETs a device description from the device at `peer`; HTTP 200 required.
base::Result<std::string> fetch_description(const std::string& url, const asio::ip::address& peer,
                                            const FetchLimits& limits);

}  // namespace core::dlna
