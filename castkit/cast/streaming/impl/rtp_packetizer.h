#ifndef CASTKIT_CAST_STREAMING_IMPL_RTP_PACKETIZER_H_
#define CASTKIT_CAST_STREAMING_IMPL_RTP_PACKETIZER_H_

#include <cstdint>
#include <span>

#include "castkit/cast/streaming/impl/media_frame.h"
#include "castkit/cast/streaming/impl/rtp_defines.h"
#include "castkit/cast/streaming/impl/session_config.h"

namespace castkit::cast {

// Writes the RTP packets of encrypted frames, one at a time, on demand.
class RtpPacketizer {
 public:
  RtpPacketizer(uint8_t payload_type, Ssrc ssrc, int max_packet_size);
  RtpPacketizer(const RtpPacketizer&) = delete;
  RtpPacketizer& operator=(const RtpPacketizer&) = delete;
  ~RtpPacketizer();

  // Writes packet |packet_id| of |frame| at the start of |buffer| (which must
  // hold max_packet_size() bytes) and returns the written prefix. Every call
  // takes a new sequence number.
  std::span<uint8_t> GeneratePacket(const EncryptedMediaFrame& frame,
                                    uint16_t packet_id,
                                    std::span<uint8_t> buffer);

  // The number of packets |frame| needs (at least 1), or -1 when it would
  // need 65535 or more.
  int ComputeNumberOfPackets(const EncryptedMediaFrame& frame) const;

  int max_packet_size() const { return max_packet_size_; }
  int max_payload_size() const { return max_packet_size_ - kMaxRtpHeaderSize; }
  uint16_t next_sequence_number() const { return sequence_number_; }

 private:
  const uint8_t payload_type_7bits_;
  const Ssrc ssrc_;
  const int max_packet_size_;
  uint16_t sequence_number_;
};

// Draws a start sequence number from the process-wide generator.
uint16_t GenerateRandomSequenceNumberStart();

}  // namespace castkit::cast

#endif  // CASTKIT_CAST_STREAMING_IMPL_RTP_PACKETIZER_H_
