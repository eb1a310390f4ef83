// The receiver's ANSWER to the OFFER, with its optional constraints and
// display description, read from JSON. Every reader returns a record only
// when it passes its own validity check; every failure is kJsonParseError.
#ifndef CASTKIT_CAST_STREAMING_PUBLIC_ANSWER_MESSAGES_H_
#define CASTKIT_CAST_STREAMING_PUBLIC_ANSWER_MESSAGES_H_

#include <json/value.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "castkit/cast/streaming/resolution.h"
#include "castkit/platform/base/error.h"

namespace castkit::cast {

struct AudioConstraints {
  static ErrorOr<AudioConstraints> Parse(const Json::Value& value);
  bool IsValid() const;

  int max_sample_rate = 0;
  int max_channels = 0;
  int min_bit_rate = 0;
  int max_bit_rate = 0;
  std::optional<std::chrono::milliseconds> max_delay;
};

struct VideoConstraints {
  static ErrorOr<VideoConstraints> Parse(const Json::Value& value);
  bool IsValid() const;

  std::optional<double> max_pixels_per_second;
  std::optional<Dimensions> min_resolution;
  Dimensions max_dimensions;
  int min_bit_rate = 0;
  int max_bit_rate = 0;
  std::optional<std::chrono::milliseconds> max_delay;
};

struct Constraints {
  static ErrorOr<Constraints> Parse(const Json::Value& value);
  bool IsValid() const;

  AudioConstraints audio;
  VideoConstraints video;
};

struct AspectRatio {
  static ErrorOr<AspectRatio> Parse(const Json::Value& value);
  bool IsValid() const;

  bool operator==(const AspectRatio& other) const = default;

  int width = 0;
  int height = 0;
};

// Who may change the aspect ratio: the JSON texts "receiver" and "sender".
enum class AspectRatioConstraint : uint8_t { kReceiver = 0, kSender = 1 };

struct DisplayDescription {
  static ErrorOr<DisplayDescription> Parse(const Json::Value& value);
  bool IsValid() const;

  std::optional<Dimensions> dimensions;
  std::optional<AspectRatio> aspect_ratio;
  std::optional<AspectRatioConstraint> aspect_ratio_constraint;
};

struct Answer {
  static ErrorOr<Answer> Parse(const Json::Value& value);
  bool IsValid() const;

  int udp_port = 0;
  std::vector<int> send_indexes;
  std::vector<uint32_t> ssrcs;
  std::optional<Constraints> constraints;
  std::optional<DisplayDescription> display;
  std::vector<int> receiver_rtcp_event_log;
  std::vector<int> receiver_rtcp_dscp;
  std::vector<std::vector<std::string>> rtp_extensions;
};

}  // namespace castkit::cast

#endif  // CASTKIT_CAST_STREAMING_PUBLIC_ANSWER_MESSAGES_H_
