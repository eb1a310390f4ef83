#include "castkit/cast/streaming/impl/rtp_packetizer.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "castkit/cast/streaming/impl/lehmer_random.h"
#include "castkit/cast/streaming/impl/packet_util.h"
#include "castkit/util/logging.h"

namespace castkit::cast {
namespace {

constexpr int kMaxNumPackets = 65534;  // packet ids 0..65533

LehmerRandom& SequenceNumberGenerator() {
  static LehmerRandom generator;
  return generator;
}

}  // namespace

uint16_t GenerateRandomSequenceNumberStart() {
  // Uniform over 0..65535: 65536 x 32767 draws map onto it evenly.
  constexpr uint32_t kBuckets = 65536;
  constexpr uint32_t kPerBucket = 32767;
  return static_cast<uint16_t>(
      SequenceNumberGenerator().DrawBelow(kBuckets * kPerBucket) / kPerBucket);
}

RtpPacketizer::RtpPacketizer(uint8_t payload_type, Ssrc ssrc, int max_packet_size)
    : payload_type_7bits_(payload_type),
      ssrc_(ssrc),
      max_packet_size_(max_packet_size),
      sequence_number_(GenerateRandomSequenceNumberStart()) {
  CK_CHECK(IsRtpPayloadType(payload_type_7bits_));
  CK_CHECK_GT(max_packet_size_, kMaxRtpHeaderSize);
}

RtpPacketizer::~RtpPacketizer() = default;

int RtpPacketizer::ComputeNumberOfPackets(const EncryptedMediaFrame& frame) const {
  const int64_t payload_slot = max_packet_size_ - kMaxRtpHeaderSize;
  const int64_t size = static_cast<int64_t>(frame.data.size());
  int64_t count = (size + max_packet_size_ - kMaxRtpHeaderSize - 1) / payload_slot;
  if (count <= 1) {
    count = 1;
  }
  if (count > kMaxNumPackets) {
    return -1;
  }
  return static_cast<int>(count);
}

std::span<uint8_t> RtpPacketizer::GeneratePacket(const EncryptedMediaFrame& frame,
                                                 uint16_t packet_id,
                                                 std::span<uint8_t> buffer) {
  CK_CHECK_GE(buffer.size(), static_cast<size_t>(max_packet_size_));
  const int num_packets = ComputeNumberOfPackets(frame);
  CK_CHECK_GT(num_packets, 0);
  CK_CHECK_LT(int{packet_id}, num_packets);
  const bool is_last_packet = int{packet_id} == num_packets - 1;

  const bool include_playout_delay =
      packet_id == 0 && frame.new_playout_delay > std::chrono::milliseconds(0);
  if (include_playout_delay) {
    CK_CHECK_LE(frame.new_playout_delay.count(), 65535);
  }

  const size_t payload_slot = static_cast<size_t>(max_packet_size_ - kMaxRtpHeaderSize);
  const size_t data_offset = payload_slot * packet_id;
  const size_t payload_size =
      is_last_packet ? frame.data.size() - data_offset : payload_slot;
  const size_t header_size =
      include_playout_delay ? kMaxRtpHeaderSize : kBaseRtpHeaderSize;
  const size_t packet_size = header_size + payload_size;
  CK_CHECK_LE(packet_size, static_cast<size_t>(max_packet_size_));

  uint8_t* p = buffer.data();
  p[0] = kRtpRequiredFirstByte;
  p[1] = static_cast<uint8_t>((is_last_packet ? kRtpMarkerBitMask : 0) |
                              (payload_type_7bits_ & kRtpPayloadTypeMask));
  WriteBigEndian<uint16_t>(sequence_number_++, p + 2);
  WriteBigEndian<uint32_t>(frame.rtp_timestamp.lower_32_bits(), p + 4);
  WriteBigEndian<uint32_t>(ssrc_, p + 8);
  p[12] = static_cast<uint8_t>((frame.is_key_frame() ? kRtpKeyFrameBitMask : 0) |
                               kRtpHasReferenceFrameIdBitMask |
                               (include_playout_delay ? 1 : 0));
  p[13] = static_cast<uint8_t>(frame.frame_id.value());
  WriteBigEndian<uint16_t>(packet_id, p + 14);
  WriteBigEndian<uint16_t>(static_cast<uint16_t>(num_packets - 1), p + 16);
  p[18] = static_cast<uint8_t>(frame.referenced_frame_id.value());
  if (include_playout_delay) {
    WriteBigEndian<uint16_t>(
        static_cast<uint16_t>((kRtpPlayoutDelayExtensionType << kNumExtensionDataSizeFieldBits) |
                              sizeof(uint16_t)),
        p + 19);
    WriteBigEndian<uint16_t>(static_cast<uint16_t>(frame.new_playout_delay.count()), p + 21);
  }
  if (payload_size > 0) {
    std::memcpy(p + header_size, frame.data.data() + data_offset, payload_size);
  }
  return buffer.first(packet_size);
}

}  // namespace castkit::cast
