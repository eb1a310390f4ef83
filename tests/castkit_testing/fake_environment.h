// FakeEnvironment: an Environment without a socket that records every sent
// datagram and delivers datagrams as if they had been read from the socket.
//
//   FakeClock clock;
//   FakeTaskRunner runner(&clock);
//   FakeEnvironment env(&FakeClock::now, runner);
//   env.set_remote_endpoint({IPAddress(127, 0, 0, 1), 5000});
//   ... code under test calls env.SendPacket(...) ...
//   ASSERT_EQ(env.sent_packets().size(), 1u);
//   env.DeliverPacket(env.remote_endpoint(), {0x80, 0xc8, ...});
//
// Delivery goes through Environment::OnRead, so it reaches the consumer set
// with ConsumeIncomingPackets (arrival time = the fake clock's now()) and is
// discarded without one, exactly as with a real socket. SendPacket keeps the
// real checks on the remote endpoint. HasBoundSocket() answers `bound`.
#ifndef TESTS_CASTKIT_TESTING_FAKE_ENVIRONMENT_H_
#define TESTS_CASTKIT_TESTING_FAKE_ENVIRONMENT_H_

#include <cstdint>
#include <functional>
#include <vector>

#include "castkit/cast/streaming/public/environment.h"

namespace castkit::testing {

class FakeEnvironment : public Environment {
 public:
  struct SentPacket {
    std::vector<uint8_t> bytes;
    IPEndpoint destination;
    PacketMetadata metadata;
    Clock::time_point sent_at;
  };

  FakeEnvironment(ClockNowFunctionPtr now_function, TaskRunner& task_runner,
                  bool bound = true);
  ~FakeEnvironment() override;

  // Records the datagram (after the real endpoint checks) and calls the
  // send observer, if any.
  void SendPacket(ByteView packet, PacketMetadata metadata = {}) override;
  // Records each packet as SendPacket does, and counts the call.
  void SendPackets(std::span<const ByteView> packets, PacketMetadata metadata = {}) override;
  int send_packets_calls() const { return send_packets_calls_; }
  IPEndpoint GetBoundLocalEndpoint() const override { return local_endpoint_; }
  void set_local_endpoint(const IPEndpoint& e) { local_endpoint_ = e; }

  // Hands one datagram from `source` to the packet consumer, now.
  void DeliverPacket(const IPEndpoint& source, std::vector<uint8_t> bytes);
  // Hands a read failure to the Environment (logged unless transient).
  void DeliverReadError(Error error);

  const std::vector<SentPacket>& sent_packets() const { return sent_packets_; }
  std::vector<SentPacket> TakeSentPackets();
  void ClearSentPackets() { sent_packets_.clear(); }
  // Called after each recorded send.
  void set_send_observer(std::function<void(const SentPacket&)> observer) {
    send_observer_ = std::move(observer);
  }
  bool has_packet_consumer() const { return packet_consumer() != nullptr; }

 private:
  int send_packets_calls_ = 0;
  IPEndpoint local_endpoint_;
  std::vector<SentPacket> sent_packets_;
  std::function<void(const SentPacket&)> send_observer_;
};

}  // namespace castkit::testing

#endif  // TESTS_CASTKIT_TESTING_FAKE_ENVIRONMENT_H_
