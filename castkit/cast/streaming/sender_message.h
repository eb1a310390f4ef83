// A message the sender sends to the receiver over the session namespaces.
#ifndef CASTKIT_CAST_STREAMING_SENDER_MESSAGE_H_
#define CASTKIT_CAST_STREAMING_SENDER_MESSAGE_H_

#include <json/value.h>

#include <cstdint>
#include <variant>
#include <vector>

#include "castkit/cast/streaming/public/offer_messages.h"
#include "castkit/platform/base/error.h"

namespace castkit::cast {

struct SenderMessage {
  enum class Type : int32_t {
    kUnknown = 0,
    kOffer = 1,
    kGetCapabilities = 2,
    kRpc = 3,
    kInput = 4,
  };

  // The message as a JSON object; the valid flag is not written.
  ErrorOr<Json::Value> ToJson() const;

  Type type = Type::kUnknown;
  int32_t sequence_number = -1;
  bool valid = false;
  std::variant<std::monostate, std::vector<uint8_t>, Offer> body;
};

}  // namespace castkit::cast

#endif  // CASTKIT_CAST_STREAMING_SENDER_MESSAGE_H_
