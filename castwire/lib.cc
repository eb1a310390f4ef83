#include "castwire/lib.h"

namespace castwire {

Result<ChannelMessage> dispatch(RawMessage message) {
  const std::string& ns = message.namespace_;
  if (ns == kConnectionNamespace) {
    auto r = parse_connection_reply(message);
    if (!r) return fail(r.error());
    return ChannelMessage{ChannelMessage::Connection{std::move(*r)}};
  }
  if (ns == kHeartbeatNamespace) {
    auto r = parse_heartbeat_reply(message);
    if (!r) return fail(r.error());
    return ChannelMessage{ChannelMessage::Heartbeat{std::move(*r)}};
  }
  if (ns == kReceiverNamespace) {
    auto r = ReceiverChannel::parse(message);
    if (!r) return fail(r.error());
    return ChannelMessage{ChannelMessage::Receiver{std::move(*r)}};
  }
  if (ns == kMediaNamespace) {
    auto r = MediaChannel::parse(message);
    if (!r) return fail(r.error());
    return ChannelMessage{ChannelMessage::Media{std::move(*r)}};
  }
  return ChannelMessage{ChannelMessage::Raw{std::move(message)}};
}

Result<CastDeviceLink> CastDeviceLink::connect_non_verified(std::string_view host, uint16_t port,
                                                            const TlsConnectOptions& options) {
  auto stream = connect_tls(host, port, options);
  if (!stream) return fail(stream.error());
  return from_stream(std::move(*stream));
}

CastDeviceLink CastDeviceLink::from_stream(std::unique_ptr<ByteStream> stream) {
  auto manager = std::make_shared<MessageManager>(std::move(stream));
  CastDeviceLink link;
  link.connection.manager = manager;
  link.heartbeat.manager = manager;
  link.media.manager = manager;
  link.receiver.manager = manager;
  link.message_manager = std::move(manager);
  return link;
}

Result<ChannelMessage> CastDeviceLink::receive() const {
  auto m = message_manager->receive();
  if (!m) return fail(m.error());
  return dispatch(std::move(*m));
}

Result<std::optional<ChannelMessage>> CastDeviceLink::try_receive() const {
  std::optional<RawMessage> m;
  if (message_manager->has_parked()) {
    auto r = message_manager->receive();
    if (!r) return fail(r.error());
    m = std::move(*r);
  } else {
    auto r = message_manager->try_read();
    if (!r) return fail(r.error());
    if (!*r) return std::optional<ChannelMessage>();
    m = std::move(**r);
  }
  auto d = dispatch(std::move(*m));
  if (!d) return fail(d.error());
  return std::optional<ChannelMessage>(std::move(*d));
}

}  // namespace castwire
