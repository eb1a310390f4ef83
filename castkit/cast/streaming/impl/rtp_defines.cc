#include "castkit/cast/streaming/impl/rtp_defines.h"

namespace castkit::cast {

bool IsRtpPayloadType(uint8_t raw_byte) {
  return (raw_byte >= 96 && raw_byte <= 104) || raw_byte == 127;
}

bool IsRtcpPacketType(uint8_t raw_byte) {
  switch (static_cast<RtcpPacketType>(raw_byte)) {
    case RtcpPacketType::kSenderReport:
    case RtcpPacketType::kReceiverReport:
    case RtcpPacketType::kSourceDescription:
    case RtcpPacketType::kApplicationDefined:
    case RtcpPacketType::kPayloadSpecific:
    case RtcpPacketType::kExtendedReports:
      return true;
    default:
      return false;
  }
}

}  // namespace castkit::cast
