// The HTTP client the service uses towards UPnP devices (libcurl's easy
// interface, blocking: call it on the blocking pool). One rule set for
// every request: http only, no redirects followed, no proxy, a time limit
// to connect and one for the whole exchange, and a cap on the answer's body.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>

#include "base/error.h"

namespace core::dlna {

// Loopback, unspecified or multicast (also as a v4-mapped IPv6 address):
// never the address of a device on the LAN.
bool is_local_address(const asio::ip::address& address);

struct HttpLimits {
  std::chrono::milliseconds connect_timeout{3000};
  std::chrono::milliseconds timeout{10000};
  size_t max_bytes = 1 << 20;
  // Refuse to connect to a loopback, unspecified or multicast address,
  // whatever a host name resolves to (for URLs that a LAN peer announced).
  bool refuse_local_addresses = false;
};

struct HttpRequest {
  std::string url;
  std::string method = "GET";          // "GET" or "POST"
  std::vector<std::string> headers;    // "Name: value"
  std::string body;                    // sent with POST
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// Performs one exchange. Any complete answer is a success, whatever its
// status (a 3xx is returned, not followed); failures are transport errors,
// time-outs and bodies over the cap. Never throws.
base::Result<HttpResponse> http_exchange(const HttpRequest& request, const HttpLimits& limits);

}  // namespace core::dlna
