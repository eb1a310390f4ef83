#include "castkit/cast/streaming/impl/rtcp_common.h"

#include "castkit/cast/streaming/impl/packet_util.h"
#include "castkit/util/logging.h"

namespace castkit::cast {

RtcpCommonHeader::RtcpCommonHeader() {
  with.report_count = 0;
}

void RtcpCommonHeader::AppendFields(std::span<uint8_t>* cursor) const {
  std::span<uint8_t>& buffer = *cursor;
  CK_CHECK_GE(buffer.size(), kRtcpCommonHeaderSize);

  uint8_t byte0 = 0x80;  // version 2, no padding
  switch (packet_type) {
    case RtcpPacketType::kSenderReport:
    case RtcpPacketType::kReceiverReport:
      CK_CHECK_LE(with.report_count, FieldBitmask<int>(kRtcpReportCountFieldNumBits));
      byte0 |= static_cast<uint8_t>(with.report_count);
      break;
    case RtcpPacketType::kApplicationDefined:
    case RtcpPacketType::kPayloadSpecific:
      switch (with.subtype) {
        case RtcpSubtype::kPictureLossIndicator:
        case RtcpSubtype::kReceiverLog:
        case RtcpSubtype::kFeedback:
          byte0 |= static_cast<uint8_t>(with.subtype);
          break;
        case RtcpSubtype::kNull:
          NOTREACHED();
          break;
        default:
          break;
      }
      break;
    case RtcpPacketType::kSourceDescription:
      UNIMPLEMENTED();
      break;
    case RtcpPacketType::kNull:
      NOTREACHED();
      break;
    default:
      break;
  }

  AppendField<uint8_t>(byte0, &buffer);
  AppendField<uint8_t>(static_cast<uint8_t>(packet_type), &buffer);
  CK_CHECK_EQ(0, payload_size % sizeof(uint32_t));
  AppendField<uint16_t>(static_cast<uint16_t>(payload_size / sizeof(uint32_t)), &buffer);
}

std::optional<RtcpCommonHeader> RtcpCommonHeader::Parse(std::span<const uint8_t> buffer) {
  if (buffer.size() < static_cast<size_t>(kRtcpCommonHeaderSize)) {
    return std::nullopt;
  }
  const uint8_t byte0 = ReadBigEndianField<uint8_t>(&buffer);
  if ((byte0 >> 5) != 4) {  // version 2, no padding
    return std::nullopt;
  }
  const uint8_t type_byte = ReadBigEndianField<uint8_t>(&buffer);
  if (!IsRtcpPacketType(type_byte)) {
    return std::nullopt;
  }

  RtcpCommonHeader header;
  header.packet_type = static_cast<RtcpPacketType>(type_byte);
  const uint8_t low_bits = byte0 & FieldBitmask<uint8_t>(kRtcpReportCountFieldNumBits);
  switch (header.packet_type) {
    case RtcpPacketType::kSenderReport:
    case RtcpPacketType::kReceiverReport:
      header.with.report_count = low_bits;
      break;
    case RtcpPacketType::kApplicationDefined:
    case RtcpPacketType::kPayloadSpecific:
      switch (static_cast<RtcpSubtype>(low_bits)) {
        case RtcpSubtype::kPictureLossIndicator:
        case RtcpSubtype::kReceiverLog:
        case RtcpSubtype::kFeedback:
          header.with.subtype = static_cast<RtcpSubtype>(low_bits);
          break;
        default:
          header.with.subtype = RtcpSubtype::kNull;
          break;
      }
      break;
    default:
      break;
  }
  header.payload_size = static_cast<int>(ReadBigEndianField<uint16_t>(&buffer)) * 4;
  return header;
}

void RtcpReportBlock::AppendFields(std::span<uint8_t>* cursor) const {
  std::span<uint8_t>& buffer = *cursor;
  CK_CHECK_GE(buffer.size(), kRtcpReportBlockSize);

  AppendField<uint32_t>(ssrc, &buffer);
  CK_CHECK_GE(packet_fraction_lost_numerator, 0);
  CK_CHECK_LE(packet_fraction_lost_numerator, 255);
  CK_CHECK_GE(cumulative_packets_lost, 0);
  CK_CHECK_LE(cumulative_packets_lost,
              FieldBitmask<int32_t>(kRtcpCumulativePacketsFieldNumBits));
  AppendField<uint32_t>((static_cast<uint32_t>(packet_fraction_lost_numerator) << 24) |
                            static_cast<uint32_t>(cumulative_packets_lost),
                        &buffer);
  AppendField<uint32_t>(extended_high_sequence_number, &buffer);
  CK_CHECK_GE(jitter, 0);
  CK_CHECK_LE(jitter, int64_t{0xFFFFFFFF});
  AppendField<uint32_t>(static_cast<uint32_t>(jitter), &buffer);
  AppendField<uint32_t>(last_sender_report_id, &buffer);
  CK_CHECK_GE(delay_since_last_sender_report, 0);
  CK_CHECK_LE(delay_since_last_sender_report, int64_t{0xFFFFFFFF});
  AppendField<uint32_t>(static_cast<uint32_t>(delay_since_last_sender_report), &buffer);
}

std::optional<RtcpReportBlock> RtcpReportBlock::ParseOne(std::span<const uint8_t> buffer,
                                                         int report_count,
                                                         Ssrc ssrc) {
  if (static_cast<int64_t>(static_cast<int32_t>(buffer.size())) <
      int64_t{report_count} * static_cast<int64_t>(kRtcpReportBlockSize)) {
    return std::nullopt;
  }
  std::optional<RtcpReportBlock> result;
  for (int block = 0; block < report_count; ++block) {
    if (ReadBigEndianField<uint32_t>(&buffer) != ssrc) {
      buffer = buffer.subspan(kRtcpReportBlockSize - sizeof(uint32_t));
      continue;
    }
    RtcpReportBlock parsed;
    parsed.ssrc = ssrc;
    const uint32_t loss_word = ReadBigEndianField<uint32_t>(&buffer);
    parsed.packet_fraction_lost_numerator = static_cast<int32_t>(loss_word >> 24);
    parsed.cumulative_packets_lost = static_cast<int32_t>(
        loss_word & FieldBitmask<uint32_t>(kRtcpCumulativePacketsFieldNumBits));
    parsed.extended_high_sequence_number = ReadBigEndianField<uint32_t>(&buffer);
    parsed.jitter = ReadBigEndianField<uint32_t>(&buffer);
    parsed.last_sender_report_id = ReadBigEndianField<uint32_t>(&buffer);
    parsed.delay_since_last_sender_report = ReadBigEndianField<uint32_t>(&buffer);
    result = parsed;
  }
  return result;
}

StatisticsEvent::Type ToStatisticsEventType(int code) {
  switch (code) {
    case 1:
    case 5:
    case 11:
      return StatisticsEvent::Type::kFrameAckSent;
    case 2:
    case 6:
    case 12:
      return StatisticsEvent::Type::kFramePlayedOut;
    case 3:
    case 7:
    case 13:
      return StatisticsEvent::Type::kFrameDecoded;
    case 4:
    case 8:
    case 14:
      return StatisticsEvent::Type::kPacketReceived;
    default:
      CK_LOG_VERBOSE << "Unexpected RTCP log message received: " << code;
      return StatisticsEvent::Type::kUnknown;
  }
}

}  // namespace castkit::cast
