#include "tests/peers/cast_streaming_receiver/rtcp_flooder.h"

#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <chrono>

#include "tests/peers/cast_streaming_receiver/streaming_receiver.h"

namespace cast_test_peer {

RtcpFlooder::RtcpFlooder(int fd, sockaddr_in to, std::vector<std::vector<uint8_t>> datagrams,
                         double per_second)
    : fd_(fd), to_(to), datagrams_(std::move(datagrams)), per_second_(per_second) {
  thread_ = std::thread([this] { Run(); });
}

RtcpFlooder::~RtcpFlooder() {
  Stop();
  ::close(fd_);
}

void RtcpFlooder::Stop() {
  running_.store(false);
  if (thread_.joinable()) thread_.join();
}

void RtcpFlooder::Run() {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  uint64_t n = 0;
  while (running_.load(std::memory_order_relaxed) && !datagrams_.empty()) {
    if (per_second_ > 0) {
      // An absolute schedule: datagram n leaves at start + n / rate.
      const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(n / per_second_));
      if (Clock::now() < due) {
        std::this_thread::sleep_until(std::min(due, Clock::now() + std::chrono::milliseconds(5)));
        continue;
      }
    }
    const std::vector<uint8_t>& d = datagrams_[n % datagrams_.size()];
    if (::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to_),
                 sizeof(to_)) >= 0) {
      sent_.fetch_add(1, std::memory_order_relaxed);
    }
    ++n;
  }
}

std::vector<uint8_t> HostileRtcp::NackEverything(uint32_t receiver_ssrc, uint32_t sender_ssrc,
                                                 uint8_t checkpoint) {
  std::vector<std::array<uint8_t, 4>> losses;
  for (int i = 1; i <= 255; ++i) {
    losses.push_back({static_cast<uint8_t>(checkpoint + i), 0, 0, 0xFF});
  }
  return TestStreamingReceiver::BuildCastFeedback(receiver_ssrc, sender_ssrc, checkpoint, 400,
                                                  losses, {});
}

std::vector<uint8_t> HostileRtcp::Ordinary(uint32_t receiver_ssrc, uint32_t sender_ssrc,
                                           uint8_t checkpoint) {
  std::vector<uint8_t> datagram = {0x81, 201, 0, 7,  // receiver report, one block
                                   static_cast<uint8_t>(receiver_ssrc >> 24),
                                   static_cast<uint8_t>(receiver_ssrc >> 16),
                                   static_cast<uint8_t>(receiver_ssrc >> 8),
                                   static_cast<uint8_t>(receiver_ssrc),
                                   static_cast<uint8_t>(sender_ssrc >> 24),
                                   static_cast<uint8_t>(sender_ssrc >> 16),
                                   static_cast<uint8_t>(sender_ssrc >> 8),
                                   static_cast<uint8_t>(sender_ssrc)};
  datagram.resize(datagram.size() + 20, 0);
  const auto xr =
      TestStreamingReceiver::BuildExtendedReport(receiver_ssrc, TestStreamingReceiver::NtpNow());
  datagram.insert(datagram.end(), xr.begin(), xr.end());
  const auto feedback = TestStreamingReceiver::BuildCastFeedback(
      receiver_ssrc, sender_ssrc, checkpoint, 400,
      {{static_cast<uint8_t>(checkpoint + 1), 0, 1, 0x03}}, {0x01});
  datagram.insert(datagram.end(), feedback.begin(), feedback.end());
  return datagram;
}

std::vector<uint8_t> HostileRtcp::Junk(size_t size) { return std::vector<uint8_t>(size, 0x80); }

}  // namespace cast_test_peer
