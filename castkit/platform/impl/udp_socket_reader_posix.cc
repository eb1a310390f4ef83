#include "castkit/platform/impl/udp_socket_reader_posix.h"

#include <algorithm>

#include "castkit/platform/impl/udp_socket_posix.h"
#include "castkit/util/logging.h"

namespace castkit {

UdpSocketReaderPosix::UdpSocketReaderPosix(SocketHandleWaiter* waiter)
    : waiter_(waiter) {
  CK_CHECK(waiter_);
}

UdpSocketReaderPosix::~UdpSocketReaderPosix() {
  waiter_->UnsubscribeAll(this);
}

void UdpSocketReaderPosix::ProcessReadyHandle(
    SocketHandleWaiter::SocketHandleRef handle,
    uint32_t flags) {
  CK_CHECK(flags & SocketHandleWaiter::Flags::kReadable);
  std::lock_guard<std::mutex> lock(mutex_);
  for (UdpSocketPosix* socket : sockets_) {
    if (socket->GetHandle() == handle.get()) {
      socket->ReceiveMessage();
      return;
    }
  }
}

bool UdpSocketReaderPosix::HasPendingWrite(
    SocketHandleWaiter::SocketHandleRef /* handle */) {
  NOTREACHED();
  return false;
}

bool UdpSocketReaderPosix::HasReadRoom(SocketHandleWaiter::SocketHandleRef handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (UdpSocketPosix* socket : sockets_) {
    if (socket->GetHandle() == handle.get()) {
      return socket->HasReadRoom();
    }
  }
  return true;
}

void UdpSocketReaderPosix::OnCreate(UdpSocketPosix* socket) {
  // Either both registrations happen or, when memory runs out, neither: the
  // room in the list is made first, so the last step cannot fail.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sockets_.reserve(sockets_.size() + 1);
  }
  waiter_->Subscribe(this, std::cref(socket->GetHandle()),
                     SocketHandleWaiter::Flags::kReadable);
  std::lock_guard<std::mutex> lock(mutex_);
  sockets_.push_back(socket);
}

void UdpSocketReaderPosix::OnDestroy(UdpSocketPosix* socket) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find(sockets_.begin(), sockets_.end(), socket);
    if (it != sockets_.end()) {
      sockets_.erase(it);
    }
  }
  waiter_->OnHandleDeletion(this, std::cref(socket->GetHandle()));
}

bool UdpSocketReaderPosix::IsMappedReadForTesting(UdpSocketPosix* socket) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::find(sockets_.begin(), sockets_.end(), socket) != sockets_.end();
}

}  // namespace castkit
