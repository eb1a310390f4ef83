#include "castkit/cast/streaming/sender_message.h"

#include <string>

#include "castkit/cast/streaming/public/enum_names.h"
#include "castkit/util/base64.h"
#include "castkit/util/logging.h"

namespace castkit::cast {
namespace {

constexpr EnumNameTable<SenderMessage::Type, 4> kMessageTypeNames{{
    {"OFFER", SenderMessage::Type::kOffer},
    {"GET_CAPABILITIES", SenderMessage::Type::kGetCapabilities},
    {"RPC", SenderMessage::Type::kRpc},
    {"INPUT", SenderMessage::Type::kInput},
}};

}  // namespace

ErrorOr<Json::Value> SenderMessage::ToJson() const {
  CK_CHECK(type != SenderMessage::Type::kUnknown)
      << "Trying to send an unknown message is a developer error";

  ErrorOr<std::string> name = GetEnumName(kMessageTypeNames, type);
  if (name.is_error()) {
    NOTREACHED();
  }
  Json::Value root(Json::objectValue);
  root["type"] = name.value();
  if (sequence_number >= 0) {
    root["seqNum"] = sequence_number;
  }

  switch (type) {
    case SenderMessage::Type::kOffer:
      CK_CHECK(std::holds_alternative<Offer>(body));
      root["offer"] = std::get<Offer>(body).ToJson();
      break;
    case SenderMessage::Type::kGetCapabilities:
      break;
    case SenderMessage::Type::kRpc:
      CK_CHECK(std::holds_alternative<std::vector<uint8_t>>(body));
      root["rpc"] = Base64Encode(std::get<std::vector<uint8_t>>(body));
      break;
    case SenderMessage::Type::kInput:
      CK_CHECK(std::holds_alternative<std::vector<uint8_t>>(body));
      root["input"] = Base64Encode(std::get<std::vector<uint8_t>>(body));
      break;
    default:
      NOTREACHED();
  }
  return root;
}

}  // namespace castkit::cast
