// Everything the receiver sends to the streaming session, read from one JSON
// object. Reading never rejects an object: what it lacks shows in the type,
// the sequence number, the valid flag and the body.
#ifndef CASTKIT_CAST_STREAMING_PUBLIC_RECEIVER_MESSAGE_H_
#define CASTKIT_CAST_STREAMING_PUBLIC_RECEIVER_MESSAGE_H_

#include <json/value.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "castkit/cast/streaming/public/answer_messages.h"
#include "castkit/platform/base/error.h"

namespace castkit::cast {

enum class MediaCapability : int32_t {
  kAudio = 0,
  kAac = 1,
  kOpus = 2,
  kVideo = 3,
  k4k = 4,
  kH264 = 5,
  kVp8 = 6,
  kVp9 = 7,
  kHevc = 8,
  kAv1 = 9,
};

struct ReceiverError {
  ReceiverError(int code, std::string description);

  static ErrorOr<ReceiverError> Parse(const Json::Value& value);

  int32_t code = 0;
  // Set for codes from 10000 on: the streaming error code they carry.
  std::optional<Error::Code> mapped_code;
  std::string description;
};

struct ReceiverCapability {
  static ErrorOr<ReceiverCapability> Parse(const Json::Value& value);

  int32_t remoting_version = -1;
  std::vector<MediaCapability> media_capabilities;
};

struct ReceiverMessage {
  enum class Type : int32_t {
    kUnknown = 0,
    kAnswer = 1,
    kCapabilitiesResponse = 2,
    kRpc = 3,
    kInput = 4,
  };

  // Fails only for a value that is not an object ("Invalid message body").
  static ErrorOr<ReceiverMessage> Parse(const Json::Value& value);

  Type type = Type::kUnknown;
  int32_t sequence_number = -1;
  bool valid = false;
  std::variant<std::monostate, Answer, std::vector<uint8_t>, ReceiverCapability, ReceiverError>
      body;
};

}  // namespace castkit::cast

#endif  // CASTKIT_CAST_STREAMING_PUBLIC_RECEIVER_MESSAGE_H_
