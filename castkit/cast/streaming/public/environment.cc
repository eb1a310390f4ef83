#include "castkit/cast/streaming/public/environment.h"

#include <utility>

#include "castkit/util/logging.h"

namespace castkit {

Environment::PacketConsumer::~PacketConsumer() = default;

Environment::Environment(ClockNowFunctionPtr now_function,
                         TaskRunner& task_runner,
                         const IPEndpoint& local_endpoint)
    : now_function_(now_function), task_runner_(task_runner) {
  CK_CHECK(now_function_);
  ErrorOr<std::unique_ptr<UdpSocket>> result =
      UdpSocket::Create(task_runner_, this, local_endpoint);
  if (result.is_error()) {
    CK_LOG_ERROR << "Unable to create a UDP socket bound to " << local_endpoint
                 << ": " << result.error();
    return;
  }
  socket_ = std::move(result).value();
  CK_CHECK(socket_);
  // The bind runs at once: OnBound or OnError arrives before it returns.
  socket_->Bind();
}

Environment::Environment(ClockNowFunctionPtr now_function,
                         TaskRunner& task_runner,
                         bool pretend_bound)
    : now_function_(now_function),
      task_runner_(task_runner),
      socket_bound_(pretend_bound) {
  CK_CHECK(now_function_);
}

Environment::~Environment() {
  // The socket unregisters from the networking thread and closes first.
  socket_.reset();
}

void Environment::OnBound(UdpSocket* socket) {
  CK_CHECK_EQ(socket, socket_.get());
  socket_bound_ = true;
}

void Environment::OnError(UdpSocket* socket, Error error) {
  CK_CHECK_EQ(socket, socket_.get());
  LogSocketError(socket, error, nullptr);
}

void Environment::OnSendError(UdpSocket* socket, Error error) {
  CK_CHECK_EQ(socket, socket_.get());
  LogSocketError(socket, error, &send_error_log_limiter_);
}

void Environment::LogSocketError(UdpSocket* socket, const Error& error, LogLimiter* limiter) {
  if (error.code() == Error::Code::kNone ||
      error.code() == Error::Code::kTransient) {
    return;
  }
  int64_t suppressed = 0;
  if (limiter && !limiter->ShouldLog(now_function_(), &suppressed)) {
    return;
  }
  IPEndpoint local;
  if (socket) {
    local = socket->GetLocalEndpoint();
  }
  CK_LOG_ERROR << "For UDP socket bound to " << local << ": " << error
               << CK_SUPPRESSED_SUFFIX(suppressed);
}

void Environment::OnRead(UdpSocket* socket,
                         ErrorOr<UdpPacket> packet_or_error) {
  if (!packet_consumer_) {
    return;
  }
  if (packet_or_error.is_error()) {
    CK_CHECK_EQ(socket, socket_.get());
    LogSocketError(socket, packet_or_error.error(), &read_error_log_limiter_);
    return;
  }
  UdpPacket& packet = packet_or_error.value();
  const IPEndpoint source = packet.source();
  // The socket's read time where it stamped one.
  const Clock::time_point arrival =
      packet.arrival_time() != Clock::time_point{} ? packet.arrival_time() : now_function_();
  packet_consumer_->OnReceivedPacket(
      source, arrival, std::move(static_cast<std::vector<uint8_t>&>(packet)));
}

IPEndpoint Environment::GetBoundLocalEndpoint() const {
  if (!socket_) {
    return IPEndpoint{};
  }
  return socket_->GetLocalEndpoint();
}

void Environment::SendPacket(ByteView packet, PacketMetadata /* metadata */) {
  CK_CHECK(remote_endpoint_.address);
  CK_CHECK_NE(remote_endpoint_.port, 0);
  if (socket_) {
    socket_->SendMessage(packet, remote_endpoint_);
  }
  // No statistics collector is ever installed, so there is nothing to report
  // the packet to.
}

void Environment::SendPackets(std::span<const ByteView> packets, PacketMetadata /* metadata */) {
  CK_CHECK(remote_endpoint_.address);
  CK_CHECK_NE(remote_endpoint_.port, 0);
  if (socket_) {
    socket_->SendMessages(packets, remote_endpoint_);
  }
}

int Environment::GetMaxPacketSize() const {
  // Ethernet MTU less the IP and UDP headers.
  switch (remote_endpoint_.address.version()) {
    case IPAddress::Version::kV4:
      return 1500 - 20 - 8;
    case IPAddress::Version::kV6:
      return 1500 - 40 - 8;
  }
  NOTREACHED();
  return 0;
}

void Environment::ConsumeIncomingPackets(PacketConsumer* packet_consumer) {
  CK_CHECK(packet_consumer);
  CK_CHECK(!packet_consumer_);
  packet_consumer_ = packet_consumer;
}

void Environment::DropIncomingPackets() {
  packet_consumer_ = nullptr;
}

}  // namespace castkit
