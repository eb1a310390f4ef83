#ifndef CASTKIT_CAST_STREAMING_SENDER_PACKET_ROUTER_H_
#define CASTKIT_CAST_STREAMING_SENDER_PACKET_ROUTER_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "castkit/cast/streaming/impl/bandwidth_estimator.h"
#include "castkit/util/log_limiter.h"
#include "castkit/cast/streaming/impl/session_config.h"
#include "castkit/cast/streaming/public/environment.h"
#include "castkit/platform/api/time.h"
#include "castkit/util/alarm.h"

namespace castkit::cast {

// The one way between the senders of a session and its Environment: paces
// outgoing packets in bursts, and hands the receiver's RTCP to the sender
// its SSRC names.
class SenderPacketRouter : public Environment::PacketConsumer {
 public:
  // Means "nothing wanted".
  static constexpr Clock::time_point kNever = Clock::time_point::max();
  // Means "as soon as possible".
  static constexpr Clock::time_point kAsap = Clock::time_point::min();

  class Sender {
   public:
    virtual void OnReceivedRtcpPacket(Clock::time_point arrival_time,
                                      std::span<const uint8_t> packet) = 0;
    // Writes this sender's RTCP packet for |send_time| into |buffer| and
    // returns it, or returns an empty span.
    virtual std::span<uint8_t> TakeRtcpPacket(Clock::time_point send_time,
                                              std::span<uint8_t> buffer) = 0;
    // Writes the next RTP packet that needs sending, or returns an empty span.
    virtual std::span<uint8_t> TakeRtpPacket(Clock::time_point send_time,
                                             std::span<uint8_t> buffer) = 0;
    // kAsap while packets wait, kNever when nothing is planned.
    virtual Clock::time_point GetNextRtpSendTime() const = 0;
    virtual uint64_t GetSendMetadataWord() const = 0;
    virtual StreamType GetStreamType() const = 0;

   protected:
    virtual ~Sender();
  };

  static constexpr std::chrono::milliseconds kDefaultBurstInterval{10};
  static constexpr std::chrono::milliseconds kRtcpReportInterval{500};
  static constexpr int kRequiredNetworkPacketSize = 256;
  static constexpr int kOneSecondInMilliseconds = 1000;
  static constexpr size_t kMaxPartialHexDumpSize = 96;

  SenderPacketRouter(Environment& environment, int max_burst_bitrate);
  SenderPacketRouter(Environment& environment,
                     int max_packets_per_burst,
                     std::chrono::milliseconds burst_interval);
  SenderPacketRouter(const SenderPacketRouter&) = delete;
  SenderPacketRouter& operator=(const SenderPacketRouter&) = delete;
  ~SenderPacketRouter() override;

  int max_packet_size() const { return packet_buffer_size_; }
  int max_burst_bitrate_packets() const { return max_packets_per_burst_; }
  BandwidthEstimator& network_bandwidth_estimator() { return bandwidth_estimator_; }
  const BandwidthEstimator& network_bandwidth_estimator() const {
    return bandwidth_estimator_;
  }
  // Shorthand for network_bandwidth_estimator().ComputeNetworkBandwidth().
  int ComputeNetworkBandwidth() const {
    return bandwidth_estimator_.ComputeNetworkBandwidth();
  }

  void RegisterSender(Ssrc receiver_ssrc, Sender* sender);
  void UnregisterSender(Ssrc receiver_ssrc);

  void RequestRtcpSend(Ssrc receiver_ssrc);
  void RequestRtpSend(Ssrc receiver_ssrc);

  // Environment::PacketConsumer.
  void OnReceivedPacket(const IPEndpoint& source,
                        Clock::time_point arrival_time,
                        std::vector<uint8_t> packet) override;

  static int ComputeMaxPacketsPerBurst(int max_burst_bitrate,
                                       int packet_size,
                                       std::chrono::milliseconds burst_interval);

 private:
  struct RouterEntry {
    Ssrc receiver_ssrc;
    Sender* sender;
    Clock::time_point next_rtcp_send_time;
    Clock::time_point next_rtp_send_time;
  };

  std::vector<RouterEntry>::iterator FindEntry(Ssrc receiver_ssrc);

  // Asks the sender again when it next wants to send RTP, after its RTCP.
  void RefreshRtpSendTime(Ssrc receiver_ssrc);
  void ScheduleNextBurst();
  void SendBurst();
  int SendRtcpPackets(Clock::time_point send_time);
  int SendRtpPackets(Clock::time_point send_time, int num_packets_to_send);

  // The packets of a burst are written into slots of one buffer and handed
  // to the Environment together, in the order they were taken (one call per
  // run of packets with the same metadata).
  std::span<uint8_t> NextBurstSlot();
  void AddToBurst(std::span<const uint8_t> packet, Environment::PacketMetadata metadata);
  void FlushBurst();

  BandwidthEstimator bandwidth_estimator_;
  Environment* const environment_;
  const int packet_buffer_size_;
  const int max_packets_per_burst_;
  // Room for a whole burst: every RTP packet and one RTCP packet (more
  // senders than that flush early and reuse the slots).
  std::vector<uint8_t> burst_buffer_;
  std::vector<ByteView> burst_packets_;
  Environment::PacketMetadata burst_metadata_;
  const std::chrono::milliseconds burst_interval_;
  Alarm alarm_;
  std::vector<RouterEntry> senders_;
  Clock::time_point last_burst_time_ = Clock::time_point::min();
  LogLimiter unknown_packet_log_limiter_;
};

enum class ApparentPacketType { UNKNOWN = 0, RTP = 1, RTCP = 2 };

// Tells RTP from RTCP and reads the SSRC that names the stream.
std::pair<ApparentPacketType, Ssrc> ClassifyDatagram(std::span<const uint8_t> packet);

// A random SSRC: 1..50000 for higher priority, 50001..100000 otherwise (the
// router serves lower receiver SSRCs first).
Ssrc GenerateSsrc(bool higher_priority);

}  // namespace castkit::cast

#endif  // CASTKIT_CAST_STREAMING_SENDER_PACKET_ROUTER_H_
