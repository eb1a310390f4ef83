// Picture sizes and frame rates used by both directions of the session
// messages: the offered resolutions, the receiver's dimensions, and the
// simple fraction in which frame rates travel.
#ifndef CASTKIT_CAST_STREAMING_RESOLUTION_H_
#define CASTKIT_CAST_STREAMING_RESOLUTION_H_

#include <json/value.h>

#include <optional>
#include <string>
#include <string_view>

#include "castkit/platform/base/error.h"

namespace castkit::cast {

struct SimpleFraction {
  static ErrorOr<SimpleFraction> FromString(std::string_view value);
  std::string ToString() const;

  bool operator==(const SimpleFraction& other) const = default;

  int numerator = 0;
  int denominator = 1;
};

struct Resolution {
  Json::Value ToJson() const;
  bool IsValid() const;

  bool operator==(const Resolution& other) const = default;

  int width = 0;
  int height = 0;
};

struct Dimensions {
  static ErrorOr<Dimensions> Parse(const Json::Value& value);
  bool IsValid() const;

  bool operator==(const Dimensions& other) const = default;

  int width = 0;
  int height = 0;
  SimpleFraction frame_rate;
};

// Reads a signed 32-bit decimal integer at the start of |text|: an optional
// minus sign, then at least one digit; whatever follows the digits is not
// looked at. False for anything else or a value out of range.
bool ParseLeadingInt(std::string_view text, int* out);

}  // namespace castkit::cast

namespace castkit::json {

// Absent or null: an empty optional. Otherwise Dimensions::Parse.
ErrorOr<std::optional<cast::Dimensions>> ReadOptionalDimensions(const Json::Value& value);

}  // namespace castkit::json

#endif  // CASTKIT_CAST_STREAMING_RESOLUTION_H_
