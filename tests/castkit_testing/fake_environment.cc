#include "tests/castkit_testing/fake_environment.h"

#include <utility>

namespace castkit::testing {

FakeEnvironment::FakeEnvironment(ClockNowFunctionPtr now_function,
                                 TaskRunner& task_runner,
                                 bool bound)
    : Environment(now_function, task_runner, bound) {}

FakeEnvironment::~FakeEnvironment() = default;

void FakeEnvironment::SendPacket(ByteView packet, PacketMetadata metadata) {
  // The real checks on the remote endpoint; no socket, so nothing is sent.
  Environment::SendPacket(packet, metadata);
  sent_packets_.push_back(SentPacket{std::vector<uint8_t>(packet.begin(), packet.end()),
                                     remote_endpoint(), metadata, now()});
  if (send_observer_) {
    send_observer_(sent_packets_.back());
  }
}

void FakeEnvironment::SendPackets(std::span<const ByteView> packets, PacketMetadata metadata) {
  ++send_packets_calls_;
  for (const ByteView& packet : packets) {
    SendPacket(packet, metadata);
  }
}

void FakeEnvironment::DeliverPacket(const IPEndpoint& source,
                                    std::vector<uint8_t> bytes) {
  UdpPacket packet(bytes.begin(), bytes.end());
  packet.set_source(source);
  OnRead(nullptr, std::move(packet));
}

void FakeEnvironment::DeliverReadError(Error error) {
  OnRead(nullptr, ErrorOr<UdpPacket>(std::move(error)));
}

std::vector<FakeEnvironment::SentPacket> FakeEnvironment::TakeSentPackets() {
  std::vector<SentPacket> result;
  result.swap(sent_packets_);
  return result;
}

}  // namespace castkit::testing
