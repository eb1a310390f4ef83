// Conversions between IPEndpoint and the POSIX socket address records.
#ifndef CASTKIT_PLATFORM_IMPL_SOCKET_ADDRESS_POSIX_H_
#define CASTKIT_PLATFORM_IMPL_SOCKET_ADDRESS_POSIX_H_

#include <netinet/in.h>
#include <sys/socket.h>

#include "castkit/platform/base/ip_address.h"

namespace castkit {

class SocketAddressPosix {
 public:
  // Fatal check unless the endpoint is IPv4 / IPv6 respectively.
  static sockaddr_in ToSockAddrIn(const IPEndpoint& endpoint);
  static sockaddr_in6 ToSockAddrIn6(const IPEndpoint& endpoint);
  static IPAddress ToIPAddress(const sockaddr_in& address);
  // Keeps the record's scope id, whatever the address.
  static IPAddress ToIPAddress(const sockaddr_in6& address);

  explicit SocketAddressPosix(const IPEndpoint& endpoint);

  const sockaddr* address() const {
    return reinterpret_cast<const sockaddr*>(&storage_);
  }
  socklen_t size() const { return size_; }
  IPAddress::Version version() const { return version_; }

 private:
  sockaddr_storage storage_{};
  socklen_t size_ = 0;
  IPAddress::Version version_;
};

}  // namespace castkit

#endif  // CASTKIT_PLATFORM_IMPL_SOCKET_ADDRESS_POSIX_H_
