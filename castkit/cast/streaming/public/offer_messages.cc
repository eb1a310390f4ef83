#include "castkit/cast/streaming/public/offer_messages.h"

#include <utility>

#include "castkit/cast/streaming/public/enum_names.h"
#include "castkit/util/stringutil.h"
#include "castkit/util/logging.h"

namespace castkit::cast {
namespace {

constexpr EnumNameTable<VideoCodec, 6> kVideoCodecNames{{
    {"h264", VideoCodec::kH264},
    {"vp8", VideoCodec::kVp8},
    {"hevc", VideoCodec::kHevc},
    {"REMOTE_VIDEO", VideoCodec::kNotSpecified},
    {"vp9", VideoCodec::kVp9},
    {"av1", VideoCodec::kAv1},
}};

constexpr EnumNameTable<AudioCodec, 3> kAudioCodecNames{{
    {"aac", AudioCodec::kAac},
    {"opus", AudioCodec::kOpus},
    {"REMOTE_AUDIO", AudioCodec::kNotSpecified},
}};

constexpr EnumNameTable<CastMode, 2> kCastModeNames{{
    {"mirroring", CastMode::kMirroring},
    {"remoting", CastMode::kRemoting},
}};

std::string ToString(Stream::Type type) {
  switch (type) {
    case Stream::Type::kAudioSource:
      return "audio_source";
    case Stream::Type::kVideoSource:
      return "video_source";
  }
  NOTREACHED();
  return std::string();
}

Json::Value ToJsonArray(const std::vector<std::string>& texts) {
  Json::Value array(Json::arrayValue);
  for (const std::string& text : texts) {
    array.append(text);
  }
  return array;
}

}  // namespace

ErrorOr<std::string> CodecToString(VideoCodec codec) {
  return GetEnumName(kVideoCodecNames, codec);
}

ErrorOr<std::string> CodecToString(AudioCodec codec) {
  return GetEnumName(kAudioCodecNames, codec);
}

RtpPayloadType GetPayloadType(VideoCodec codec, bool use_fixed_payload_types) {
  if (use_fixed_payload_types) {
    return 96;
  }
  switch (codec) {
    case VideoCodec::kH264:
      return 101;
    case VideoCodec::kVp8:
      return 100;
    case VideoCodec::kHevc:
      return 101;
    case VideoCodec::kNotSpecified:
      return 102;
    case VideoCodec::kVp9:
      return 100;
    case VideoCodec::kAv1:
      return 104;
  }
  NOTREACHED();
  return 0;
}

StreamType ToStreamType(RtpPayloadType type, bool use_fixed_payload_types) {
  if (use_fixed_payload_types) {
    if (type == 127) {
      return StreamType::kAudio;
    }
    if (type == 96) {
      return StreamType::kVideo;
    }
  }
  if (type >= 96 && type <= 99) {
    return StreamType::kAudio;
  }
  if (type >= 100 && type <= 104) {
    return StreamType::kVideo;
  }
  return StreamType::kUnknown;
}

bool Stream::IsValid() const {
  return channels > 0 && index >= 0 && target_delay.count() >= 1 &&
         target_delay.count() <= 2147483647 && rtp_timebase > 0;
}

Json::Value Stream::ToJson() const {
  CK_CHECK(IsValid());
  Json::Value root(Json::objectValue);
  root["index"] = index;
  root["type"] = ToString(type);
  root["channels"] = channels;
  root["rtpPayloadType"] = static_cast<int>(rtp_payload_type);
  root["rtpProfile"] = "cast";
  root["ssrc"] = static_cast<Json::UInt>(ssrc);
  root["targetDelay"] = static_cast<Json::Int64>(target_delay.count());
  root["aesKey"] = HexEncode(aes_key);
  root["aesIvMask"] = HexEncode(aes_iv_mask);
  root["receiverRtcpEventLog"] = receiver_rtcp_event_log;
  if (receiver_rtcp_dscp.has_value()) {
    root["receiverRtcpDscp"] = receiver_rtcp_dscp.value();
  }
  root["timeBase"] = "1/" + std::to_string(rtp_timebase);
  root["codecParameter"] = codec_parameter;
  if (!rtp_extensions.empty()) {
    root["rtpExtensions"] = ToJsonArray(rtp_extensions);
  }
  return root;
}

bool AudioStream::IsValid() const {
  return bit_rate >= 0 && stream.IsValid();
}

Json::Value AudioStream::ToJson() const {
  CK_CHECK(IsValid());
  Json::Value root = stream.ToJson();
  root["codecName"] = CodecToString(codec).value();
  root["bitRate"] = bit_rate;
  return root;
}

bool VideoStream::IsValid() const {
  return max_bit_rate > 0 && max_frame_rate.numerator >= 0 &&
         max_frame_rate.denominator > 0;
}

Json::Value VideoStream::ToJson() const {
  CK_CHECK(IsValid());
  Json::Value root = stream.ToJson();
  root["codecName"] = CodecToString(codec).value();
  root["maxFrameRate"] = max_frame_rate.ToString();
  root["maxBitRate"] = max_bit_rate;
  root["protection"] = protection;
  root["profile"] = profile;
  root["level"] = level;
  root["errorRecoveryMode"] = error_recovery_mode;
  Json::Value list;  // null unless at least one resolution is offered
  for (const Resolution& resolution : resolutions) {
    list.append(resolution.ToJson());
  }
  root["resolutions"] = std::move(list);
  return root;
}

bool Offer::IsValid() const {
  for (const AudioStream& stream : audio_streams) {
    if (!stream.IsValid()) {
      return false;
    }
  }
  for (const VideoStream& stream : video_streams) {
    if (!stream.IsValid()) {
      return false;
    }
  }
  return true;
}

Json::Value Offer::ToJson() const {
  CK_CHECK(IsValid());
  Json::Value root(Json::objectValue);
  root["castMode"] = GetEnumName(kCastModeNames, cast_mode).value();
  Json::Value streams;  // null when nothing is offered
  for (const AudioStream& stream : audio_streams) {
    streams.append(stream.ToJson());
  }
  for (const VideoStream& stream : video_streams) {
    streams.append(stream.ToJson());
  }
  root["supportedStreams"] = std::move(streams);
  return root;
}

}  // namespace castkit::cast
