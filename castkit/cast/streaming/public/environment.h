// Environment: the network and time context of one streaming session.
//
// It owns the session's one UDP socket (bound at construction), sends every
// outgoing datagram to the receiver's endpoint and hands every received
// datagram to at most one PacketConsumer. Everything runs on the task-runner
// thread.
//
// Tests use castkit::testing::FakeEnvironment (tests/castkit_testing/), which
// records sent datagrams instead of touching a socket.
#ifndef CASTKIT_CAST_STREAMING_PUBLIC_ENVIRONMENT_H_
#define CASTKIT_CAST_STREAMING_PUBLIC_ENVIRONMENT_H_

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "castkit/platform/api/task_runner.h"
#include "castkit/platform/api/time.h"
#include "castkit/platform/api/udp_socket.h"
#include "castkit/platform/base/error.h"
#include "castkit/platform/base/ip_address.h"
#include "castkit/util/log_limiter.h"

namespace castkit {

class StatisticsCollector;

// What goes with each sent packet; read only by a statistics collector.
struct PacketSendMetadata {
  int32_t stream_type = 0;
  uint64_t metadata = 0;
};

class Environment : public UdpSocket::Client {
 public:
  class PacketConsumer {
   public:
    virtual void OnReceivedPacket(const IPEndpoint& source,
                                  Clock::time_point arrival_time,
                                  std::vector<uint8_t> packet) = 0;

   protected:
    virtual ~PacketConsumer();
  };

  using PacketMetadata = PacketSendMetadata;

  // Creates and binds the socket on `local_endpoint` (the default endpoint:
  // any IPv4 address, a port the system picks). A socket that cannot be
  // created is logged; the Environment then works without one.
  Environment(ClockNowFunctionPtr now_function,
              TaskRunner& task_runner,
              const IPEndpoint& local_endpoint);
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;
  ~Environment() override;

  // UdpSocket::Client.
  void OnBound(UdpSocket* socket) override;
  void OnError(UdpSocket* socket, Error error) override;
  void OnSendError(UdpSocket* socket, Error error) override;
  void OnRead(UdpSocket* socket, ErrorOr<UdpPacket> packet_or_error) override;

  // The socket's local endpoint, or the all-zero endpoint without a socket.
  virtual IPEndpoint GetBoundLocalEndpoint() const;
  // Sends one datagram to the remote endpoint, which must hold a non-zero
  // address and port (fatal checks). Without a socket nothing happens.
  virtual void SendPacket(ByteView packet, PacketMetadata metadata = {});
  // Sends |packets| in this order, each as its own datagram, exactly as
  // SendPacket one by one would, but lets the socket hand them to the system
  // together (a burst of the packet router).
  virtual void SendPackets(std::span<const ByteView> packets, PacketMetadata metadata = {});

  ClockNowFunctionPtr now_function() const { return now_function_; }
  Clock::time_point now() const { return now_function_(); }
  TaskRunner& task_runner() const { return task_runner_; }

  const IPEndpoint& remote_endpoint() const { return remote_endpoint_; }
  void set_remote_endpoint(const IPEndpoint& endpoint) {
    remote_endpoint_ = endpoint;
  }

  // True once the socket exists and its bind succeeded. A session must not
  // be offered without it: its media could never leave.
  bool HasBoundSocket() const { return socket_bound_; }

  // 1472 for an IPv4 remote endpoint, 1452 for IPv6.
  int GetMaxPacketSize() const;

  // Starts delivery of received datagrams to `consumer` (not null; only one
  // at a time: fatal checks).
  void ConsumeIncomingPackets(PacketConsumer* consumer);
  // Stops delivery; later datagrams are discarded.
  void DropIncomingPackets();

  // Never set in this system; producers of statistics test it first.
  StatisticsCollector* statistics_collector() const {
    return statistics_collector_;
  }

 protected:
  // For test doubles: no socket is created; `pretend_bound` is what
  // HasBoundSocket() answers.
  Environment(ClockNowFunctionPtr now_function,
              TaskRunner& task_runner,
              bool pretend_bound);

  PacketConsumer* packet_consumer() const { return packet_consumer_; }

 private:
  void LogSocketError(UdpSocket* socket, const Error& error, LogLimiter* limiter);

  const ClockNowFunctionPtr now_function_;
  TaskRunner& task_runner_;
  std::unique_ptr<UdpSocket> socket_;
  IPEndpoint remote_endpoint_;
  PacketConsumer* packet_consumer_ = nullptr;
  StatisticsCollector* statistics_collector_ = nullptr;
  bool socket_bound_ = false;
  // A failing send (no route, a refused destination) or read repeats with
  // every packet: one line per second at most, with the count left out.
  LogLimiter send_error_log_limiter_;
  LogLimiter read_error_log_limiter_;
};

}  // namespace castkit

#endif  // CASTKIT_CAST_STREAMING_PUBLIC_ENVIRONMENT_H_
