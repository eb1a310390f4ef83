#include "castkit/platform/impl/socket_address_posix.h"

#include <arpa/inet.h>

#include <cstring>

#include "castkit/util/logging.h"

namespace castkit {

sockaddr_in SocketAddressPosix::ToSockAddrIn(const IPEndpoint& endpoint) {
  CK_CHECK(endpoint.address.IsV4());
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(endpoint.port);
  endpoint.address.CopyTo(std::span<uint8_t>(
      reinterpret_cast<uint8_t*>(&address.sin_addr.s_addr), 4));
  return address;
}

sockaddr_in6 SocketAddressPosix::ToSockAddrIn6(const IPEndpoint& endpoint) {
  CK_CHECK(endpoint.address.IsV6());
  sockaddr_in6 address = {};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(endpoint.port);
  address.sin6_flowinfo = 0;
  endpoint.address.CopyTo(
      std::span<uint8_t>(address.sin6_addr.s6_addr, 16));
  address.sin6_scope_id =
      (endpoint.address.IsLinkLocal() && endpoint.address.scope_id() != 0)
          ? endpoint.address.scope_id()
          : 0;
  return address;
}

IPAddress SocketAddressPosix::ToIPAddress(const sockaddr_in& address) {
  return IPAddress(IPAddress::kV4,
                   std::span<const uint8_t>(
                       reinterpret_cast<const uint8_t*>(&address.sin_addr.s_addr), 4));
}

IPAddress SocketAddressPosix::ToIPAddress(const sockaddr_in6& address) {
  IPAddress result(IPAddress::kV6,
                   std::span<const uint8_t>(address.sin6_addr.s6_addr, 16));
  result.set_scope_id(address.sin6_scope_id);
  return result;
}

SocketAddressPosix::SocketAddressPosix(const IPEndpoint& endpoint)
    : version_(endpoint.address.version()) {
  if (endpoint.address.IsV4()) {
    const sockaddr_in address = ToSockAddrIn(endpoint);
    std::memcpy(&storage_, &address, sizeof(address));
    size_ = sizeof(address);
  } else {
    const sockaddr_in6 address = ToSockAddrIn6(endpoint);
    std::memcpy(&storage_, &address, sizeof(address));
    size_ = sizeof(address);
  }
}

}  // namespace castkit
