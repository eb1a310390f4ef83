#ifndef CASTKIT_CAST_STREAMING_IMPL_RTP_DEFINES_H_
#define CASTKIT_CAST_STREAMING_IMPL_RTP_DEFINES_H_

#include <cstddef>
#include <cstdint>

#include "castkit/cast/streaming/impl/session_config.h"

namespace castkit::cast {

// RTP media packets: a 12-byte RTP header, a 7-byte Cast header and, in the
// first packet of a frame that changes the playout delay, a 4-byte extension.
constexpr int kRtpPacketMinValidSize = 18;
constexpr int kRtpHeaderSize = 12;
constexpr int kCastHeaderSize = 7;
constexpr int kPlayoutDelayExtensionSize = 4;
constexpr int kBaseRtpHeaderSize = kRtpHeaderSize + kCastHeaderSize;  // 19
constexpr int kMaxRtpHeaderSize = kBaseRtpHeaderSize + kPlayoutDelayExtensionSize;  // 23
constexpr uint8_t kRtpRequiredFirstByte = 0x80;
constexpr uint8_t kRtpMarkerBitMask = 0x80;
constexpr uint8_t kRtpPayloadTypeMask = 0x7f;
constexpr uint8_t kRtpKeyFrameBitMask = 0x80;
constexpr uint8_t kRtpHasReferenceFrameIdBitMask = 0x40;
constexpr uint8_t kRtpExtensionCountMask = 0x3f;
constexpr uint8_t kRtpPlayoutDelayExtensionType = 1;
constexpr int kNumExtensionDataSizeFieldBits = 10;

// RTCP.
constexpr size_t kRtcpCommonHeaderSize = 4;
constexpr size_t kRtcpReportBlockSize = 24;
constexpr int kRtcpSenderReportSize = 28;
constexpr int kRtcpMinValidDatagramSize = 8;
constexpr int kRtcpReportCountFieldNumBits = 5;
constexpr int kRtcpCumulativePacketsFieldNumBits = 24;
constexpr Ssrc kNullSsrc = 0;
constexpr uint16_t kWholeFramePacketId = 0xFFFF;
// Extended report block type of the receiver reference time report.
constexpr uint8_t kRtcpReceiverReferenceTimeReportBlockType = 4;
constexpr int kRtcpReceiverReferenceTimeReportBlockWords = 2;
// Receiver-log records.
constexpr int kRtcpReceiverFrameLogHeaderSize = 8;
constexpr int kRtcpReceiverFrameLogEventSize = 4;
// Cast feedback.
constexpr int kRtcpFeedbackHeaderSize = 16;  // two SSRCs, name, checkpoint, N, delay
constexpr int kRtcpFeedbackLossFieldSize = 4;
constexpr int kRtcpFeedbackAckHeaderSize = 6;  // "CST2", one unread byte, M

// Four-character names, as big-endian words.
constexpr uint32_t kRtcpCastIdentifierWord = 0x43415354;   // "CAST"
constexpr uint32_t kRtcpCst2IdentifierWord = 0x43535432;   // "CST2"
constexpr uint32_t kRtcpTimeIdentifierWord = 0x54494D45;   // "TIME"

template <typename Integer>
constexpr Integer FieldBitmask(int num_bits) {
  return static_cast<Integer>((uint64_t{1} << num_bits) - 1);
}

enum class RtcpPacketType : uint8_t {
  kNull = 0,
  kSenderReport = 200,
  kReceiverReport = 201,
  kSourceDescription = 202,
  kApplicationDefined = 204,
  kPayloadSpecific = 206,
  kExtendedReports = 207,
};

enum class RtcpSubtype : uint8_t {
  kNull = 0,
  kPictureLossIndicator = 1,
  kReceiverLog = 2,
  kFeedback = 15,
};

// 96-104 and 127.
bool IsRtpPayloadType(uint8_t raw_byte);

// 200, 201, 202, 204, 206 and 207.
bool IsRtcpPacketType(uint8_t raw_byte);

}  // namespace castkit::cast

#endif  // CASTKIT_CAST_STREAMING_IMPL_RTP_DEFINES_H_
