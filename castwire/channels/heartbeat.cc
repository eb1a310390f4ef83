#include "castwire/channels/heartbeat.h"

#include "castwire/json.h"

namespace castwire {

Result<HeartbeatReply> parse_heartbeat_reply(const RawMessage& message) {
  const std::string* text = message.payload.as_text();
  if (!text) return fail(ChannelError::internal("Binary payload is not supported!"));
  auto v = json::parse(*text);
  if (!v) return fail(v.error());
  std::string type = json::message_type(*v);
  if (type == "PING") return HeartbeatReply{HeartbeatReply::Ping{}};
  if (type == "PONG") return HeartbeatReply{HeartbeatReply::Pong{}};
  return HeartbeatReply{HeartbeatReply::NotImplemented{std::move(type), std::move(*v)}};
}

Result<void> HeartbeatChannel::pong() const {
  RawMessage m{RawPayload::text("{\"type\":\"PONG\"}"), std::string(kHeartbeatNamespace), std::string(sender),
               std::string(receiver)};
  return manager->send(m);
}

}  // namespace castwire
