#include "castwire/channels/connection.h"

#include "castwire/json.h"

namespace castwire {

std::string serialize_connection_request(const ConnectionRequest& request) {
  std::string out;
  out.reserve(128);
  out += "{\"type\":";
  json::write_string(out, request.type);
  out += ",\"userAgent\":";
  json::write_string(out, request.user_agent);
  out += "}";
  return out;
}

Result<ConnectionReply> parse_connection_reply(const RawMessage& message) {
  const std::string* text = message.payload.as_text();
  if (!text) return fail(ChannelError::internal("Binary payload is not supported!"));
  auto v = json::parse(*text);
  if (!v) return fail(v.error());
  std::string type = json::message_type(*v);
  if (type == "CONNECT") return ConnectionReply{ConnectionReply::Connect{}};
  if (type == "CLOSE") return ConnectionReply{ConnectionReply::Close{}};
  return ConnectionReply{ConnectionReply::NotImplemented{std::move(type), std::move(*v)}};
}

namespace {
Result<void> send_request(const ConnectionChannel& c, std::string_view destination, const char* type) {
  RawMessage m{RawPayload::text(serialize_connection_request({type})), std::string(kConnectionNamespace),
               std::string(c.sender), std::string(destination)};
  return c.manager->send(m);
}
}  // namespace

Result<void> ConnectionChannel::connect(std::string_view destination) const {
  return send_request(*this, destination, "CONNECT");
}

Result<void> ConnectionChannel::disconnect(std::string_view destination) const {
  return send_request(*this, destination, "CLOSE");
}

}  // namespace castwire
