#ifndef CASTKIT_CAST_STREAMING_IMPL_RTCP_COMMON_H_
#define CASTKIT_CAST_STREAMING_IMPL_RTCP_COMMON_H_

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "castkit/cast/streaming/impl/rtp_defines.h"
#include "castkit/cast/streaming/impl/statistics_defines.h"
#include "castkit/cast/streaming/public/frame_id.h"
#include "castkit/cast/streaming/rtp_time.h"
#include "castkit/platform/api/time.h"

namespace castkit::cast {

// 64-bit NTP time: seconds since 1900 in the upper 32 bits, the fraction of a
// second in units of 2^-32 s in the lower 32.
using NtpTimestamp = uint64_t;

// The 4-byte header in front of every RTCP packet.
struct RtcpCommonHeader {
  RtcpCommonHeader();

  RtcpPacketType packet_type = RtcpPacketType::kNull;
  union {
    int report_count;     // Sender and receiver reports.
    RtcpSubtype subtype;  // Application-defined and payload-specific packets.
  } with;
  int payload_size = 0;  // Bytes after the header; a multiple of 4.

  // Writes the 4 header bytes at the front of |buffer| and advances it.
  void AppendFields(std::span<uint8_t>* buffer) const;

  // Looks only at the first 4 bytes; does not test that the payload follows.
  static std::optional<RtcpCommonHeader> Parse(std::span<const uint8_t> buffer);
};

struct RtcpReportBlock {
  Ssrc ssrc = 0;
  int32_t packet_fraction_lost_numerator = 0;  // 0..255
  int32_t cumulative_packets_lost = 0;         // 0..0xFFFFFF
  uint32_t extended_high_sequence_number = 0;
  int64_t jitter = 0;                          // RTP timebase ticks
  uint32_t last_sender_report_id = 0;
  int64_t delay_since_last_sender_report = 0;  // units of 1/65536 s

  // Writes the 24 bytes at the front of |buffer| and advances it.
  void AppendFields(std::span<uint8_t>* buffer) const;

  // Returns the (last) block about |ssrc| among |report_count| blocks at the
  // start of |buffer|, or nothing.
  static std::optional<RtcpReportBlock> ParseOne(std::span<const uint8_t> buffer,
                                                 int report_count,
                                                 Ssrc ssrc);
};

struct NackEntry {
  FrameId frame_id;
  uint16_t packet_id = 0;  // kWholeFramePacketId for the whole frame.

  bool operator==(const NackEntry& o) const {
    return frame_id == o.frame_id && packet_id == o.packet_id;
  }
};

struct FrameLogEvent {
  StatisticsEvent::Type type = StatisticsEvent::Type::kUnknown;
  Clock::time_point timestamp{};
  Clock::duration delay{};  // 0 for packet events
  uint16_t packet_id = 0;   // 0 for frame events
};

struct FrameLogMessage {
  RtpTime rtp_timestamp;
  std::vector<FrameLogEvent> events;
};

// Maps a 4-bit receiver-log event code to its statistics event type, or
// kUnknown (0) for a code that names no event.
StatisticsEvent::Type ToStatisticsEventType(int code);

}  // namespace castkit::cast

#endif  // CASTKIT_CAST_STREAMING_IMPL_RTCP_COMMON_H_
