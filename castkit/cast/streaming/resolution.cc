#include "castkit/cast/streaming/resolution.h"

#include <charconv>
#include <vector>

#include "castkit/cast/streaming/public/json_util.h"
#include "castkit/util/logging.h"

namespace castkit::cast {

bool ParseLeadingInt(std::string_view text, int* out) {
  int value = 0;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  const auto result = std::from_chars(begin, end, value, 10);
  if (result.ec != std::errc() || result.ptr == begin) {
    return false;
  }
  *out = value;
  return true;
}

ErrorOr<SimpleFraction> SimpleFraction::FromString(std::string_view value) {
  if (!value.empty() && value.front() == '/') {
    return Error::Code::kParameterInvalid;
  }
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t slash = value.find('/', start);
    if (slash == std::string_view::npos) {
      parts.push_back(value.substr(start));
      break;
    }
    parts.push_back(value.substr(start, slash - start));
    start = slash + 1;
  }
  if (parts.size() != 1 && parts.size() != 2) {
    return Error::Code::kParameterInvalid;
  }
  SimpleFraction fraction;
  if (parts[0].empty() || !ParseLeadingInt(parts[0], &fraction.numerator)) {
    return Error::Code::kParameterInvalid;
  }
  fraction.denominator = 1;
  if (parts.size() == 2 &&
      (parts[1].empty() || !ParseLeadingInt(parts[1], &fraction.denominator))) {
    return Error::Code::kParameterInvalid;
  }
  return fraction;
}

std::string SimpleFraction::ToString() const {
  if (denominator == 1) {
    return std::to_string(numerator);
  }
  return std::to_string(numerator) + "/" + std::to_string(denominator);
}

Json::Value Resolution::ToJson() const {
  CK_CHECK(IsValid());
  Json::Value root(Json::objectValue);
  root["width"] = width;
  root["height"] = height;
  return root;
}

bool Resolution::IsValid() const {
  return width > 0 && height > 0;
}

bool Dimensions::IsValid() const {
  return width > 0 && height > 0 && frame_rate.numerator >= 0 &&
         frame_rate.denominator > 0;
}

ErrorOr<Dimensions> Dimensions::Parse(const Json::Value& value) {
  if (!value.isObject()) {
    return Error(Error::Code::kJsonParseError, "Dimensions is not a JSON object");
  }
  Dimensions dimensions;
  if (!json::ReadNonNegativeInt(json::Member(value, "width"), &dimensions.width) ||
      !json::ReadNonNegativeInt(json::Member(value, "height"), &dimensions.height)) {
    return Error(Error::Code::kJsonParseError, "Invalid dimensions");
  }
  const Json::Value& rate = json::Member(value, "frameRate");
  if (rate.isNull()) {
    dimensions.frame_rate = SimpleFraction{0, 1};
  } else if (rate.isInt()) {
    const int number = rate.asInt();
    if (number < 0) {
      return Error(Error::Code::kJsonParseError, "Invalid frame rate");
    }
    dimensions.frame_rate = SimpleFraction{number, 1};
  } else if (rate.isString()) {
    ErrorOr<SimpleFraction> fraction = SimpleFraction::FromString(rate.asString());
    if (fraction.is_error() || fraction.value().numerator < 0 ||
        fraction.value().denominator <= 0) {
      return Error(Error::Code::kJsonParseError, "Invalid frame rate");
    }
    dimensions.frame_rate = fraction.value();
  } else {
    return Error(Error::Code::kJsonParseError, "Invalid frame rate");
  }
  if (!dimensions.IsValid()) {
    return Error(Error::Code::kJsonParseError, "Invalid dimensions values");
  }
  return dimensions;
}

}  // namespace castkit::cast

namespace castkit::json {

ErrorOr<std::optional<cast::Dimensions>> ReadOptionalDimensions(const Json::Value& value) {
  if (value.isNull()) {
    return std::optional<cast::Dimensions>();
  }
  ErrorOr<cast::Dimensions> dimensions = cast::Dimensions::Parse(value);
  if (dimensions.is_error()) {
    return std::move(dimensions.error());
  }
  return std::optional<cast::Dimensions>(std::move(dimensions.value()));
}

}  // namespace castkit::json
