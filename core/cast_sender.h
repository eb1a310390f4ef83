// The mirroring session's hold on the Cast control channel of one receiver:
// CastSession::open connects, launches the receiver application and starts
// the session's io thread, which from then on is the only user of the link.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/channel.h"
#include "base/error.h"
#include "castwire/castwire.h"
#include "core/devices.h"

namespace core {

// Time limits of a session; the defaults are the shipped values.
struct CastSessionLimits {
  // TCP connect, per resolved address.
  std::chrono::milliseconds connect{10000};
  // The TLS handshake and the launch together.
  std::chrono::milliseconds open{20000};
  // A stop: STOP, its reply and the CLOSE.
  std::chrono::milliseconds stop{5000};
  // In the io loop: a frame whose first byte has arrived must be complete,
  // and a send must be written, within this time.
  std::chrono::milliseconds io{10000};
  // Receivers ping every 5 s: when nothing at all has arrived for this long,
  // the io loop ends as a receive failure.
  std::chrono::milliseconds silence{15000};
  // What the unread application messages may hold; past it the io thread
  // drops what arrives (its reader has fallen behind).
  size_t app_message_bytes = 4 * 1024 * 1024;
  // The same for media replies, which nothing in the service reads.
  size_t media_reply_bytes = 1024 * 1024;
};

// A text message received on a namespace castwire does not speak itself.
struct CastAppMessage {
  std::string source_id;
  std::string namespace_;
  std::string payload;
};

struct CastSessionCommand {
  struct SendRawMessage {
    std::string namespace_;
    std::string payload;
    base::OneshotSender<base::Result<void>> reply;
  };
  struct Stop {
    base::OneshotSender<base::Result<void>> reply;
    // When the stop must be over, counted from when it was queued; without
    // one, the stop limit from when the io thread takes it.
    std::optional<std::chrono::steady_clock::time_point> deadline = {};
  };
  std::variant<SendRawMessage, Stop> value;
};

// Why the io thread ended; sent once on CastSession::ended.
struct CastSessionEnd {
  enum class Reason {
    Stopped,          // a Stop command
    ReceiveFailed,    // I/O or framing failure of the link
    PongFailed,       // the answer to a heartbeat could not be sent
    ReceiverClosed,   // the receiver closed the application's virtual connection
    Released,         // every command side was released
  };
  Reason reason;
  std::string detail;  // the error text for ReceiveFailed and PongFailed
};

namespace detail {
struct CastSessionShared;
}

// A holder's way to talk to the io thread. Copies share one command queue.
class CastCommandSide {
 public:
  CastCommandSide() = default;
  // Blocks until the io thread has sent the message, or failed to.
  base::Result<void> send_raw_message(std::string_view namespace_, std::string_view payload) const;
  // Blocks until the io thread has stopped the application and closed the
  // virtual connection, or failed to; returns within the stop limit (and a
  // moment for the reply), counted from the call, even when the io thread is
  // held up by a receiver stalled inside a frame. Success at once when the
  // thread has ended.
  base::Result<void> stop() const;
  const std::string& transport_id() const { return transport_id_; }

 private:
  friend struct CastSession;
  std::shared_ptr<detail::CastSessionShared> shared_;
  std::string transport_id_;
};

struct CastSession {
  CastCommandSide commands;
  // transportId of the launched application: the destination of every raw
  // message and the streaming sender's receiver id.
  std::string transport_id;
  // Media-namespace replies; nothing reads them in the service. Releasing
  // it drops what it holds and every later reply; unreleased and unread it
  // holds at most CastSessionLimits::media_reply_bytes.
  base::Receiver<castwire::MediaReply> media_replies;
  // Text messages of every namespace castwire does not speak itself. The
  // queue ends when the io thread ends. It holds at most
  // CastSessionLimits::app_message_bytes (payload, namespace and source
  // counted); what arrives past it is dropped and counted in a debug line.
  base::Receiver<CastAppMessage> app_messages;
  // One value when the io thread ends, saying why.
  base::OneshotReceiver<CastSessionEnd> ended;

  static base::Result<CastSession> open(const CastDevice& device, const castwire::CastApp& app,
                                        const CastSessionLimits& limits = {});
  static base::Result<CastSession> open(std::string_view name, std::string_view host, uint16_t port,
                                        const castwire::CastApp& app, const CastSessionLimits& limits = {});

  base::Result<void> send_raw_message(std::string_view namespace_, std::string_view payload) const {
    return commands.send_raw_message(namespace_, payload);
  }
  base::Result<void> stop() const { return commands.stop(); }
};

// A castwire failure as the daemon's error value: its text, no cause.
base::Error wrap_cast_error(const castwire::ChannelError& error);
base::Error io_thread_ended_error();

}  // namespace core
