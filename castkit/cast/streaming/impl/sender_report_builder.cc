#include "castkit/cast/streaming/impl/sender_report_builder.h"

#include "castkit/cast/streaming/impl/packet_util.h"
#include "castkit/util/logging.h"

namespace castkit::cast {

SenderReportBuilder::SenderReportBuilder(const RtcpSession& session)
    : session_(session) {}

std::pair<std::span<uint8_t>, StatusReportId> SenderReportBuilder::BuildPacket(
    const RtcpSenderReport& report,
    std::span<uint8_t> buffer) const {
  CK_CHECK_GE(buffer.size(), kRequiredBufferSize);
  std::span<uint8_t> cursor = buffer;

  RtcpCommonHeader header;
  header.packet_type = RtcpPacketType::kSenderReport;
  if (report.report_block) {
    header.with.report_count = 1;
    header.payload_size = 24 + static_cast<int>(kRtcpReportBlockSize);
  } else {
    header.with.report_count = 0;
    header.payload_size = 24;
  }
  header.AppendFields(&cursor);

  AppendField<uint32_t>(session_.sender_ssrc(), &cursor);
  const NtpTimestamp ntp =
      session_.ntp_converter().ToNtpTimestamp(report.reference_time);
  AppendField<uint64_t>(ntp, &cursor);
  AppendField<uint32_t>(report.rtp_timestamp.lower_32_bits(), &cursor);
  AppendField<uint32_t>(report.packet_count, &cursor);
  AppendField<uint32_t>(report.octet_count, &cursor);
  if (report.report_block) {
    report.report_block->AppendFields(&cursor);
  }

  const size_t written = buffer.size() - cursor.size();
  return {buffer.first(written), static_cast<StatusReportId>(ntp >> 16)};
}

Clock::time_point SenderReportBuilder::GetRecentReportTime(
    StatusReportId report_id,
    Clock::time_point on_or_after) const {
  const NtpTimestamp now_ntp =
      session_.ntp_converter().ToNtpTimestamp(on_or_after);
  NtpTimestamp report_ntp = (now_ntp & (uint64_t{0xFFFF} << 48)) |
                            (static_cast<uint64_t>(report_id) << 16);
  if (report_ntp > now_ntp) {
    report_ntp -= uint64_t{1} << 48;
  }
  return session_.ntp_converter().ToLocalTime(report_ntp);
}

}  // namespace castkit::cast
