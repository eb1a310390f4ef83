// UdpSocketReaderPosix: reads every open UDP socket when the networking
// thread finds it readable.
#ifndef CASTKIT_PLATFORM_IMPL_UDP_SOCKET_READER_POSIX_H_
#define CASTKIT_PLATFORM_IMPL_UDP_SOCKET_READER_POSIX_H_

#include <mutex>
#include <vector>

#include "castkit/platform/impl/socket_handle_waiter.h"

namespace castkit {

class UdpSocketPosix;

class UdpSocketReaderPosix : public SocketHandleWaiter::Subscriber {
 public:
  explicit UdpSocketReaderPosix(SocketHandleWaiter* waiter);
  UdpSocketReaderPosix(const UdpSocketReaderPosix&) = delete;
  UdpSocketReaderPosix& operator=(const UdpSocketReaderPosix&) = delete;
  ~UdpSocketReaderPosix() override;

  void ProcessReadyHandle(SocketHandleWaiter::SocketHandleRef handle,
                          uint32_t flags) override;
  bool HasPendingWrite(SocketHandleWaiter::SocketHandleRef handle) override;
  // False while the socket of `handle` has as many read results in flight
  // as it may (UdpSocketPosix::kMaxReadsInFlight).
  bool HasReadRoom(SocketHandleWaiter::SocketHandleRef handle) override;

  // Registers / unregisters an open socket. OnDestroy returns only once the
  // networking thread no longer uses the descriptor.
  void OnCreate(UdpSocketPosix* socket);
  virtual void OnDestroy(UdpSocketPosix* socket);

  // For tests.
  bool IsMappedReadForTesting(UdpSocketPosix* socket) const;

 private:
  std::vector<UdpSocketPosix*> sockets_;
  mutable std::mutex mutex_;
  SocketHandleWaiter* const waiter_;
};

}  // namespace castkit

#endif  // CASTKIT_PLATFORM_IMPL_UDP_SOCKET_READER_POSIX_H_
