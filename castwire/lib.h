// CastDeviceLink: castwire's handle on one receiver, and the receive dispatch.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "castwire/channels/connection.h"
#include "castwire/channels/heartbeat.h"
#include "castwire/channels/media.h"
#include "castwire/channels/receiver.h"
#include "castwire/error.h"
#include "castwire/message_manager.h"
#include "castwire/stream.h"

namespace castwire {

// What one receive yields.
struct ChannelMessage {
  struct Connection {
    ConnectionReply reply;
  };
  struct Heartbeat {
    HeartbeatReply reply;
  };
  struct Media {
    MediaReply reply;
  };
  struct Receiver {
    ReceiverReply reply;
  };
  struct Raw {
    RawMessage message;
  };
  std::variant<Connection, Heartbeat, Media, Receiver, Raw> value;
};

// Sorts one message by namespace and parses it (no I/O).
Result<ChannelMessage> dispatch(RawMessage message);

struct CastDeviceLink {
  ConnectionChannel connection;
  HeartbeatChannel heartbeat;
  MediaChannel media;
  ReceiverChannel receiver;
  std::shared_ptr<MessageManager> message_manager;

  // Connects over TCP and puts a TLS client session on it (handshake on first use).
  static Result<CastDeviceLink> connect_non_verified(std::string_view host, uint16_t port,
                                                     const TlsConnectOptions& options = {});
  static CastDeviceLink from_stream(std::unique_ptr<ByteStream> stream);

  // The next message: a parked one first, else one read from the stream.
  Result<ChannelMessage> receive() const;
  // The next message if one is at hand without waiting for its first byte:
  // a parked one, or a frame that has begun to arrive.
  Result<std::optional<ChannelMessage>> try_receive() const;
};

}  // namespace castwire
