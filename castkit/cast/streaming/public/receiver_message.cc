#include "castkit/cast/streaming/public/receiver_message.h"

#include <utility>

#include "castkit/cast/streaming/public/enum_names.h"
#include "castkit/cast/streaming/public/json_util.h"
#include "castkit/util/base64.h"
#include "castkit/util/stringutil.h"

namespace castkit::cast {
namespace {

constexpr EnumNameTable<ReceiverMessage::Type, 4> kMessageTypeNames{{
    {"ANSWER", ReceiverMessage::Type::kAnswer},
    {"CAPABILITIES_RESPONSE", ReceiverMessage::Type::kCapabilitiesResponse},
    {"RPC", ReceiverMessage::Type::kRpc},
    {"INPUT", ReceiverMessage::Type::kInput},
}};

constexpr EnumNameTable<MediaCapability, 10> kMediaCapabilityNames{{
    {"audio", MediaCapability::kAudio},
    {"aac", MediaCapability::kAac},
    {"opus", MediaCapability::kOpus},
    {"video", MediaCapability::kVideo},
    {"4k", MediaCapability::k4k},
    {"h264", MediaCapability::kH264},
    {"vp8", MediaCapability::kVp8},
    {"vp9", MediaCapability::kVp9},
    {"hevc", MediaCapability::kHevc},
    {"av1", MediaCapability::kAv1},
}};

// First table entry equal to |text| ignoring ASCII letter case.
template <typename Enum, size_t N>
std::optional<Enum> FindEnumIgnoringCase(const EnumNameTable<Enum, N>& table,
                                         const std::string& text) {
  for (const auto& entry : table) {
    if (EqualsAsciiIgnoreCase(text, entry.first)) {
      return entry.second;
    }
  }
  return std::nullopt;
}

bool ReadMediaCapability(const Json::Value& value, MediaCapability* out) {
  std::string name;
  if (!json::ReadString(value, &name)) {
    return false;
  }
  const std::optional<MediaCapability> capability =
      FindEnumIgnoringCase(kMediaCapabilityNames, name);
  if (!capability.has_value()) {
    return false;
  }
  *out = capability.value();
  return true;
}

}  // namespace

ReceiverError::ReceiverError(int code, std::string description)
    : code(code), description(std::move(description)) {
  if (code >= 10000) {
    mapped_code = static_cast<Error::Code>(static_cast<int8_t>(code - 10000));
  }
}

ErrorOr<ReceiverError> ReceiverError::Parse(const Json::Value& value) {
  if (!value.isObject()) {
    return Error(Error::Code::kParameterInvalid, "Empty JSON in receiver error parsing");
  }
  int code = 0;
  std::string description;
  if (!json::ReadNonNegativeInt(json::Member(value, "code"), &code) ||
      !json::ReadString(json::Member(value, "description"), &description)) {
    return Error(Error::Code::kJsonParseError);
  }
  return ReceiverError(code, std::move(description));
}

ErrorOr<ReceiverCapability> ReceiverCapability::Parse(const Json::Value& value) {
  if (!value.isObject()) {
    return Error(Error::Code::kParameterInvalid, "Empty JSON in capabilities parsing");
  }
  ReceiverCapability capability;
  int remoting = 0;
  capability.remoting_version =
      json::ReadNonNegativeInt(json::Member(value, "remoting"), &remoting) ? remoting : -1;
  if (!json::ReadArray<MediaCapability>(json::Member(value, "mediaCaps"), ReadMediaCapability,
                                        &capability.media_capabilities)) {
    return Error(Error::Code::kJsonParseError, "Failed to parse media capabilities");
  }
  return capability;
}

ErrorOr<ReceiverMessage> ReceiverMessage::Parse(const Json::Value& value) {
  if (!value.isObject()) {
    return Error(Error::Code::kJsonParseError, "Invalid message body");
  }
  ReceiverMessage message;

  std::string result;
  if (!json::ReadString(json::Member(value, "result"), &result)) {
    result = "error";
  }

  std::string type;
  if (json::ReadString(json::Member(value, "type"), &type)) {
    ToUpperAscii(type);
    message.type =
        FindEnumIgnoringCase(kMessageTypeNames, type).value_or(ReceiverMessage::Type::kUnknown);
  }

  if (message.type == Type::kRpc || message.type == Type::kInput) {
    message.valid = true;
    std::string encoded;
    std::vector<uint8_t> bytes;
    if (json::ReadString(json::Member(value, message.type == Type::kRpc ? "rpc" : "input"),
                         &encoded) &&
        Base64Decode(encoded, &bytes)) {
      message.body = std::move(bytes);
    }
    return message;
  }

  message.valid = (result == "ok");
  int sequence_number = 0;
  if (json::ReadNonNegativeInt(json::Member(value, "seqNum"), &sequence_number)) {
    message.sequence_number = sequence_number;
  } else {
    message.sequence_number = -1;
    message.valid = false;
  }

  if (message.valid) {
    switch (message.type) {
      case Type::kAnswer: {
        ErrorOr<Answer> answer = Answer::Parse(json::Member(value, "answer"));
        if (answer.is_value()) {
          message.body = std::move(answer.value());
        } else {
          message.valid = false;
        }
        break;
      }
      case Type::kCapabilitiesResponse: {
        ErrorOr<ReceiverCapability> capability =
            ReceiverCapability::Parse(json::Member(value, "capabilities"));
        if (capability.is_value()) {
          message.body = std::move(capability.value());
        }
        break;
      }
      default:
        break;
    }
    return message;
  }

  ErrorOr<ReceiverError> error = ReceiverError::Parse(json::Member(value, "error"));
  if (error.is_value()) {
    message.body = std::move(error.value());
  }
  return message;
}

}  // namespace castkit::cast
