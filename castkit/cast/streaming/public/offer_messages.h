// The OFFER the sender makes to the receiver: the offered streams and how
// each becomes JSON. Also the codec names and RTP payload types shared by
// both directions of the session messages.
#ifndef CASTKIT_CAST_STREAMING_PUBLIC_OFFER_MESSAGES_H_
#define CASTKIT_CAST_STREAMING_PUBLIC_OFFER_MESSAGES_H_

#include <json/value.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "castkit/cast/streaming/resolution.h"
#include "castkit/cast/streaming/impl/session_config.h"
#include "castkit/platform/base/error.h"

namespace castkit::cast {

using RtpPayloadType = uint8_t;

enum class VideoCodec : int32_t {
  kH264 = 0,
  kVp8 = 1,
  kHevc = 2,
  kNotSpecified = 3,
  kVp9 = 4,
  kAv1 = 5,
};

enum class AudioCodec : int32_t {
  kAac = 0,
  kOpus = 1,
  kNotSpecified = 2,
};

// The codec's wire name, or kParameterInvalid "Enum value not in array" for a
// value outside the table.
ErrorOr<std::string> CodecToString(VideoCodec codec);
ErrorOr<std::string> CodecToString(AudioCodec codec);

// With |use_fixed_payload_types| every video codec is offered as 96.
RtpPayloadType GetPayloadType(VideoCodec codec, bool use_fixed_payload_types);
StreamType ToStreamType(RtpPayloadType type, bool use_fixed_payload_types);

enum class CastMode : uint8_t { kMirroring = 0, kRemoting = 1 };

struct Stream {
  enum class Type : uint8_t { kAudioSource = 0, kVideoSource = 1 };

  Json::Value ToJson() const;
  bool IsValid() const;

  int index = 0;
  Type type = Type::kVideoSource;
  int channels = 0;
  RtpPayloadType rtp_payload_type = 0;
  Ssrc ssrc = 0;
  std::chrono::milliseconds target_delay{0};
  std::array<uint8_t, 16> aes_key{};
  std::array<uint8_t, 16> aes_iv_mask{};
  bool receiver_rtcp_event_log = false;
  std::optional<int> receiver_rtcp_dscp;
  int rtp_timebase = 0;
  std::string codec_parameter;
  std::vector<std::string> rtp_extensions;
};

struct AudioStream {
  Json::Value ToJson() const;
  bool IsValid() const;

  Stream stream;
  AudioCodec codec = AudioCodec::kNotSpecified;
  int bit_rate = 0;
};

struct VideoStream {
  Json::Value ToJson() const;
  bool IsValid() const;

  Stream stream;
  VideoCodec codec = VideoCodec::kNotSpecified;
  SimpleFraction max_frame_rate;
  int max_bit_rate = 0;
  std::string protection;
  std::string profile;
  std::string level;
  std::vector<Resolution> resolutions;
  std::string error_recovery_mode;
};

struct Offer {
  Json::Value ToJson() const;
  bool IsValid() const;

  CastMode cast_mode = CastMode::kMirroring;
  std::vector<AudioStream> audio_streams;
  std::vector<VideoStream> video_streams;
};

}  // namespace castkit::cast

#endif  // CASTKIT_CAST_STREAMING_PUBLIC_OFFER_MESSAGES_H_
