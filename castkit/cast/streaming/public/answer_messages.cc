#include "castkit/cast/streaming/public/answer_messages.h"

#include <utility>

#include "castkit/cast/streaming/public/json_util.h"
#include "castkit/util/stringutil.h"

namespace castkit::cast {
namespace {

Error ParseError(const char* message) {
  return Error(Error::Code::kJsonParseError, message);
}

// An int >= 0 as milliseconds, else nothing.
std::optional<std::chrono::milliseconds> ReadOptionalDelay(const Json::Value& value) {
  int delay = 0;
  if (json::ReadNonNegativeInt(value, &delay)) {
    return std::chrono::milliseconds(delay);
  }
  return std::nullopt;
}

}  // namespace

// --- AudioConstraints --------------------------------------------------------

ErrorOr<AudioConstraints> AudioConstraints::Parse(const Json::Value& value) {
  if (!value.isObject()) {
    return ParseError("Audio constraints is not a JSON object");
  }
  AudioConstraints audio;
  if (!json::ReadNonNegativeInt(json::Member(value, "maxSampleRate"), &audio.max_sample_rate) ||
      !json::ReadNonNegativeInt(json::Member(value, "maxChannels"), &audio.max_channels) ||
      !json::ReadNonNegativeInt(json::Member(value, "maxBitRate"), &audio.max_bit_rate)) {
    return ParseError("Invalid audio constraints");
  }
  audio.max_delay = ReadOptionalDelay(json::Member(value, "maxDelay"));
  if (!json::ReadNonNegativeInt(json::Member(value, "minBitRate"), &audio.min_bit_rate)) {
    audio.min_bit_rate = 32000;
  }
  if (!audio.IsValid()) {
    return ParseError("Invalid audio constraints");
  }
  return audio;
}

bool AudioConstraints::IsValid() const {
  return max_sample_rate > 0 && max_channels > 0 && min_bit_rate > 0 &&
         max_bit_rate >= min_bit_rate;
}

// --- VideoConstraints --------------------------------------------------------

ErrorOr<VideoConstraints> VideoConstraints::Parse(const Json::Value& value) {
  if (!value.isObject()) {
    return ParseError("Video constraints is not a JSON object");
  }
  VideoConstraints video;
  ErrorOr<Dimensions> max_dimensions = Dimensions::Parse(json::Member(value, "maxDimensions"));
  if (max_dimensions.is_error()) {
    return std::move(max_dimensions.error());
  }
  video.max_dimensions = max_dimensions.value();
  if (!json::ReadNonNegativeInt(json::Member(value, "maxBitRate"), &video.max_bit_rate)) {
    return ParseError("Invalid video constraints: missing maxBitRate");
  }
  ErrorOr<std::optional<Dimensions>> min_resolution =
      json::ReadOptionalDimensions(json::Member(value, "minResolution"));
  if (min_resolution.is_error()) {
    return std::move(min_resolution.error());
  }
  video.min_resolution = min_resolution.value();
  video.max_delay = ReadOptionalDelay(json::Member(value, "maxDelay"));
  const Json::Value& pixels = json::Member(value, "maxPixelsPerSecond");
  if (pixels.isDouble() && pixels.asDouble() >= 0) {
    video.max_pixels_per_second = pixels.asDouble();
  }
  if (!json::ReadNonNegativeInt(json::Member(value, "minBitRate"), &video.min_bit_rate)) {
    video.min_bit_rate = 300000;
  }
  if (!video.IsValid()) {
    return ParseError("Invalid video constraints");
  }
  return video;
}

bool VideoConstraints::IsValid() const {
  if (!max_pixels_per_second.has_value() || !(max_pixels_per_second.value() > 0)) {
    return false;
  }
  if (min_bit_rate <= 0 || max_bit_rate <= min_bit_rate) {
    return false;
  }
  if (max_delay.has_value() && max_delay->count() <= 0) {
    return false;
  }
  if (!max_dimensions.IsValid() || max_dimensions.frame_rate.numerator <= 0) {
    return false;
  }
  return !min_resolution.has_value() || min_resolution->IsValid();
}

// --- Constraints -------------------------------------------------------------

ErrorOr<Constraints> Constraints::Parse(const Json::Value& value) {
  if (!value.isObject()) {
    return ParseError("Constraints is not a JSON object");
  }
  ErrorOr<AudioConstraints> audio = AudioConstraints::Parse(json::Member(value, "audio"));
  if (audio.is_error()) {
    return std::move(audio.error());
  }
  ErrorOr<VideoConstraints> video = VideoConstraints::Parse(json::Member(value, "video"));
  if (video.is_error()) {
    return std::move(video.error());
  }
  Constraints constraints{std::move(audio.value()), std::move(video.value())};
  if (!constraints.IsValid()) {
    return ParseError("Invalid constraints");
  }
  return constraints;
}

bool Constraints::IsValid() const {
  return audio.IsValid() && video.IsValid();
}

// --- AspectRatio -------------------------------------------------------------

ErrorOr<AspectRatio> AspectRatio::Parse(const Json::Value& value) {
  if (!value.isString()) {
    return ParseError("Invalid aspect ratio string");
  }
  const std::string text = value.asString();
  const size_t colon = text.find(':');
  if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) {
    return ParseError("Invalid aspect ratio format");
  }
  const std::string_view view(text);
  AspectRatio ratio;
  if (!ParseLeadingInt(view.substr(0, colon), &ratio.width) ||
      !ParseLeadingInt(view.substr(colon + 1), &ratio.height)) {
    return ParseError("Invalid aspect ratio values");
  }
  if (!ratio.IsValid()) {
    return ParseError("Invalid aspect ratio");
  }
  return ratio;
}

bool AspectRatio::IsValid() const {
  return width > 0 && height > 0;
}

// --- DisplayDescription ------------------------------------------------------

ErrorOr<DisplayDescription> DisplayDescription::Parse(const Json::Value& value) {
  if (!value.isObject()) {
    return ParseError("Display description is not a JSON object");
  }
  DisplayDescription display;
  ErrorOr<std::optional<Dimensions>> dimensions =
      json::ReadOptionalDimensions(json::Member(value, "dimensions"));
  if (dimensions.is_error()) {
    return std::move(dimensions.error());
  }
  display.dimensions = dimensions.value();

  const Json::Value& ratio_value = json::Member(value, "aspectRatio");
  if (!ratio_value.isNull()) {
    ErrorOr<AspectRatio> ratio = AspectRatio::Parse(ratio_value);
    if (ratio.is_error()) {
      return std::move(ratio.error());
    }
    display.aspect_ratio = ratio.value();
  }

  std::string scaling;
  if (json::ReadString(json::Member(value, "scaling"), &scaling)) {
    if (EqualsAsciiIgnoreCase(scaling, "receiver")) {
      display.aspect_ratio_constraint = AspectRatioConstraint::kReceiver;
    } else if (EqualsAsciiIgnoreCase(scaling, "sender")) {
      display.aspect_ratio_constraint = AspectRatioConstraint::kSender;
    }
  }

  if (!display.IsValid()) {
    return ParseError("Invalid display description");
  }
  return display;
}

bool DisplayDescription::IsValid() const {
  if (dimensions.has_value() && !dimensions->IsValid()) {
    return false;
  }
  if (aspect_ratio.has_value() && !aspect_ratio->IsValid()) {
    return false;
  }
  if (aspect_ratio_constraint == AspectRatioConstraint::kReceiver) {
    return true;
  }
  return dimensions.has_value() || aspect_ratio.has_value();
}

// --- Answer ------------------------------------------------------------------

ErrorOr<Answer> Answer::Parse(const Json::Value& value) {
  if (!value.isObject()) {
    return ParseError("Answer is not a JSON object");
  }
  Answer answer;
  if (!json::ReadNonNegativeInt(json::Member(value, "udpPort"), &answer.udp_port) ||
      !json::ReadIntArray(json::Member(value, "sendIndexes"), &answer.send_indexes) ||
      !json::ReadArray<uint32_t>(json::Member(value, "ssrcs"), json::ReadUint, &answer.ssrcs)) {
    return ParseError("Invalid answer: missing or invalid mandatory fields");
  }

  const Json::Value& constraints = json::Member(value, "constraints");
  if (!constraints.isNull()) {
    ErrorOr<Constraints> parsed = Constraints::Parse(constraints);
    if (parsed.is_error()) {
      return std::move(parsed.error());
    }
    answer.constraints = std::move(parsed.value());
  }

  const Json::Value& display = json::Member(value, "display");
  if (!display.isNull()) {
    ErrorOr<DisplayDescription> parsed = DisplayDescription::Parse(display);
    if (parsed.is_error()) {
      return std::move(parsed.error());
    }
    answer.display = std::move(parsed.value());
  }

  // Lenient members: a value of the wrong kind leaves the list empty.
  json::ReadIntArray(json::Member(value, "receiverRtcpEventLog"), &answer.receiver_rtcp_event_log);
  json::ReadIntArray(json::Member(value, "receiverRtcpDscp"), &answer.receiver_rtcp_dscp);
  json::ReadArray<std::vector<std::string>>(json::Member(value, "rtpExtensions"),
                                            json::ReadStringArray, &answer.rtp_extensions);

  if (!answer.IsValid()) {
    return ParseError("Invalid answer");
  }
  return answer;
}

bool Answer::IsValid() const {
  if (ssrcs.empty() || send_indexes.empty()) {
    return false;
  }
  for (int index : send_indexes) {
    if (index < 0) {
      return false;
    }
  }
  if (constraints.has_value() && !constraints->IsValid()) {
    return false;
  }
  if (display.has_value() && !display->IsValid()) {
    return false;
  }
  return udp_port >= 1 && udp_port <= 65535;
}

}  // namespace castkit::cast
