#ifndef CASTKIT_CAST_STREAMING_IMPL_SENDER_REPORT_BUILDER_H_
#define CASTKIT_CAST_STREAMING_IMPL_SENDER_REPORT_BUILDER_H_

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "castkit/cast/streaming/impl/rtcp_common.h"
#include "castkit/cast/streaming/impl/rtcp_session.h"
#include "castkit/cast/streaming/rtp_time.h"
#include "castkit/platform/api/time.h"

namespace castkit::cast {

// Room a sender report needs: header and SSRC, sender information, one report
// block.
constexpr size_t kRequiredBufferSize = 8 + 20 + kRtcpReportBlockSize;  // 52

struct RtcpSenderReport {
  Clock::time_point reference_time{};
  RtpTime rtp_timestamp;
  uint32_t packet_count = 0;
  uint32_t octet_count = 0;
  std::optional<RtcpReportBlock> report_block;
};

// The 32 bits a receiver echoes to name a sender report: bits 16 to 47 of
// its NTP timestamp.
using StatusReportId = uint32_t;

class SenderReportBuilder {
 public:
  explicit SenderReportBuilder(const RtcpSession& session);

  // Writes the report at the front of |buffer| (which must hold at least
  // kRequiredBufferSize bytes) and returns the written prefix and the
  // report's id.
  std::pair<std::span<uint8_t>, StatusReportId> BuildPacket(
      const RtcpSenderReport& report,
      std::span<uint8_t> buffer) const;

  // The time at which the report named |report_id| lay, given a time |on_or_after|
  // no earlier than the report was sent (and within about 18 hours of it).
  Clock::time_point GetRecentReportTime(StatusReportId report_id,
                                        Clock::time_point on_or_after) const;

 private:
  const RtcpSession& session_;
};

}  // namespace castkit::cast

#endif  // CASTKIT_CAST_STREAMING_IMPL_SENDER_REPORT_BUILDER_H_
