#ifndef CASTKIT_CAST_STREAMING_IMPL_STATISTICS_DEFINES_H_
#define CASTKIT_CAST_STREAMING_IMPL_STATISTICS_DEFINES_H_

#include <cstdint>

#include "castkit/cast/streaming/impl/session_config.h"
#include "castkit/cast/streaming/public/frame_id.h"
#include "castkit/cast/streaming/rtp_time.h"
#include "castkit/platform/api/time.h"

namespace castkit::cast {

enum class StatisticsEventMediaType : int32_t {
  kUnknown = 0,
  kAudio = 1,
  kVideo = 2,
};

// Stream types 0, 1 and 2 map to the same numbers; anything else is a broken
// invariant.
StatisticsEventMediaType ToMediaType(StreamType type);

struct StatisticsEvent {
  enum class Type : int32_t {
    kUnknown = 0,
    // Sender: a frame was enqueued.
    kFrameCaptureBegin = 1,
    kFrameCaptureEnd = 2,
    kFrameEncoded = 3,
    // Sender: a frame was acknowledged.
    kFrameAckReceived = 4,
    // Receiver frame events.
    kFrameAckSent = 5,
    kFrameDecoded = 6,
    kFramePlayedOut = 7,
    // Packet sent.
    kPacketSentToNetwork = 8,
    // Receiver packet event.
    kPacketReceived = 11,
    // Recorded on request by the sender.
    kFrameRecorded = 15,
  };

  FrameId frame_id;
  Type type = Type::kUnknown;
  StatisticsEventMediaType media_type = StatisticsEventMediaType::kUnknown;
  RtpTime rtp_timestamp;
  uint32_t size = 0;
  Clock::time_point timestamp{};
  Clock::time_point received_timestamp{};
};

}  // namespace castkit::cast

#endif  // CASTKIT_CAST_STREAMING_IMPL_STATISTICS_DEFINES_H_
