// Incoming session messages: JSON text -> receiver message -> ANSWER.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "castkit/cast/streaming/public/answer_messages.h"
#include "castkit/cast/streaming/public/json_util.h"
#include "castkit/cast/streaming/public/receiver_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace castkit;
  ErrorOr<Json::Value> root =
      json::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (root.is_error()) {
    return 0;
  }
  // Only a whole text that is one value with blanks around it parses.
  if (std::memchr(data, 0, size) != nullptr ||
      (size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF)) {
    __builtin_trap();
  }
  ErrorOr<cast::ReceiverMessage> message = cast::ReceiverMessage::Parse(root.value());
  if (root.value().isObject() && message.is_error()) {
    __builtin_trap();  // every object yields a message
  }
  // The ANSWER reader on its own, on the member and on the whole value.
  cast::Answer::Parse(json::Member(root.value(), "answer"));
  cast::Answer::Parse(root.value());
  return 0;
}
