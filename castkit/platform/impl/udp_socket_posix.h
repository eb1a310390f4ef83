// UdpSocketPosix: a non-blocking POSIX datagram socket. Operations run on the
// task-runner thread; the networking thread reads it through the
// UdpSocketReaderPosix and posts each result back to the task-runner thread.
#ifndef CASTKIT_PLATFORM_IMPL_UDP_SOCKET_POSIX_H_
#define CASTKIT_PLATFORM_IMPL_UDP_SOCKET_POSIX_H_

#include <atomic>
#include <memory>

#include "castkit/platform/api/task_runner.h"
#include "castkit/platform/api/udp_socket.h"
#include "castkit/platform/impl/socket_handle.h"
#include "castkit/util/weak_ptr.h"

namespace castkit {

class PlatformClientPosix;

// EAGAIN and ENOBUFS give kTransient, every other errno `code`; the message
// is the system's text for the errno.
Error ErrorFromErrno(int error_number, Error::Code code);

class UdpSocketPosix : public UdpSocket {
 public:
  // Read results posted to the task-runner thread and not yet handled. While
  // this many are in flight the socket is not read: datagrams wait in the
  // kernel's receive buffer, which drops what does not fit. So a peer that
  // sends faster than the task runner handles its datagrams costs at most
  // this many results (4 MiB at the largest datagram size) and a short queue
  // in front of the other tasks.
  static constexpr int kMaxReadsInFlight = 64;

  // Registers with the platform client's reader when `fd` is valid and a
  // platform client exists.
  UdpSocketPosix(TaskRunner& task_runner,
                 Client* client,
                 int fd,
                 const IPEndpoint& local_endpoint,
                 PlatformClientPosix* platform_client);
  UdpSocketPosix(const UdpSocketPosix&) = delete;
  UdpSocketPosix& operator=(const UdpSocketPosix&) = delete;
  ~UdpSocketPosix() override;

  bool IsIPv4() const override;
  bool IsIPv6() const override;
  IPEndpoint GetLocalEndpoint() const override;
  void Bind() override;
  void SetMulticastOutboundInterface(uint32_t interface_index) override;
  void JoinMulticastGroup(const IPAddress& address,
                          uint32_t interface_index) override;
  void SendMessage(ByteView data, const IPEndpoint& dest) override;
  // Runs of equal-sized datagrams (the last of a run may be shorter) go to
  // the system as one segmented send where it offers that (UDP_SEGMENT):
  // the same datagrams on the wire for a fraction of the cost. Where it
  // does not, every datagram is sent on its own from then on.
  void SendMessages(std::span<const ByteView> datagrams, const IPEndpoint& dest) override;
  void SetDscp(uint8_t dscp) override;

  // Reads one datagram and posts the result to the task runner. Networking
  // thread, reader lock held.
  void ReceiveMessage();

  // Whether another read result may be posted now (fewer than
  // kMaxReadsInFlight are in flight). Any thread.
  bool HasReadRoom() const;
  int reads_in_flight_for_testing() const { return reads_in_flight_->load(); }

  // Unregisters from the reader (waiting until the networking thread lets go
  // of the descriptor), then closes it. Does nothing when closed.
  void Close();

  const SocketHandle& GetHandle() const { return handle_; }
  bool is_closed() const { return handle_.fd < 0; }

 private:
  // Sends datagrams[0..count) as one segmented send; false when the system
  // refused segmentation itself (nothing was sent then).
  bool SendSegmented(const ByteView* datagrams, size_t count, const IPEndpoint& dest);
  void ReportError(Error::Code code);
  void PostReadResult(ErrorOr<UdpPacket> result);
  // The socket's own port as the system reports it, or 0.
  uint16_t QueryOwnPort() const;

  TaskRunner& task_runner_;
  Client* const client_;
  SocketHandle handle_;
  // The family never changes; the networking thread reads only this.
  const bool is_v6_;
  // Task-runner thread only. Filled in with the system's port when the bind
  // succeeds and constant from then on.
  mutable IPEndpoint local_endpoint_;
  PlatformClientPosix* platform_client_;
  // Whether segmented sends are still to be tried (task-runner thread).
  bool segmented_sends_ = true;
  // Shared with every posted read result, which gives its place back when it
  // has run or has been dropped.
  const std::shared_ptr<std::atomic<int>> reads_in_flight_ =
      std::make_shared<std::atomic<int>>(0);
  WeakPtrFactory<UdpSocketPosix> weak_factory_{this};
};

}  // namespace castkit

#endif  // CASTKIT_PLATFORM_IMPL_UDP_SOCKET_POSIX_H_
