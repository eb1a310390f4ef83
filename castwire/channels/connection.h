// Virtual connections from the sender to "receiver-0" or an application.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <json/json.h>

#include "castwire/error.h"
#include "castwire/message_manager.h"

namespace castwire {

inline constexpr std::string_view kConnectionNamespace = "urn:x-cast:com.google.cast.tp.connection";
inline constexpr std::string_view kSenderId = "sender-0";
inline constexpr std::string_view kReceiverId = "receiver-0";

struct ConnectionRequest {
  std::string type;  // "CONNECT" or "CLOSE"
  std::string user_agent = "CastWire";
};

std::string serialize_connection_request(const ConnectionRequest& request);

struct ConnectionReply {
  struct Connect {};
  struct Close {};
  struct NotImplemented {
    std::string type;
    Json::Value value;
  };
  std::variant<Connect, Close, NotImplemented> value;
};

// Reads a connection-namespace message (nothing can fail past the JSON parse).
Result<ConnectionReply> parse_connection_reply(const RawMessage& message);

struct ConnectionChannel {
  std::string_view sender = kSenderId;
  std::shared_ptr<MessageManager> manager;

  Result<void> connect(std::string_view destination) const;
  Result<void> disconnect(std::string_view destination) const;
};

}  // namespace castwire
