// A socket descriptor as the networking thread's waiter knows it.
#ifndef CASTKIT_PLATFORM_IMPL_SOCKET_HANDLE_H_
#define CASTKIT_PLATFORM_IMPL_SOCKET_HANDLE_H_

#include <cstddef>
#include <functional>

namespace castkit {

struct SocketHandle {
  int fd = -1;

  bool operator==(const SocketHandle& other) const { return fd == other.fd; }
  bool operator!=(const SocketHandle& other) const { return fd != other.fd; }
};

struct SocketHandleHash {
  size_t operator()(const SocketHandle& handle) const {
    return std::hash<int>()(handle.fd);
  }
};

}  // namespace castkit

#endif  // CASTKIT_PLATFORM_IMPL_SOCKET_HANDLE_H_
