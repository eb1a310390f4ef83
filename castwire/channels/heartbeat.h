// The heartbeat: the receiver's PINGs are answered with PONGs.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <json/json.h>

#include "castwire/channels/connection.h"
#include "castwire/error.h"
#include "castwire/message_manager.h"

namespace castwire {

inline constexpr std::string_view kHeartbeatNamespace = "urn:x-cast:com.google.cast.tp.heartbeat";

struct HeartbeatReply {
  struct Ping {};
  struct Pong {};
  struct NotImplemented {
    std::string type;
    Json::Value value;
  };
  std::variant<Ping, Pong, NotImplemented> value;
};

Result<HeartbeatReply> parse_heartbeat_reply(const RawMessage& message);

struct HeartbeatChannel {
  std::string_view sender = kSenderId;
  std::string_view receiver = kReceiverId;
  std::shared_ptr<MessageManager> manager;

  Result<void> pong() const;
};

}  // namespace castwire
