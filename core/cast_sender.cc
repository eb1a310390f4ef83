#include "core/cast_sender.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/log.h"
#include "base/thread.h"

namespace core {
namespace {

constexpr const char* kTarget = "vorlacast_core::cast_sender";

// The io thread ends its stop steps this long before the caller stops
// waiting, so that its outcome (a refusal, a time-out reading the reply)
// reaches the caller within the caller's bound.
constexpr std::chrono::milliseconds kStopReplyGrace{200};

using castwire::ChannelError;
using castwire::ChannelMessage;
using castwire::Clock;

// Wakes the io thread from its wait on the socket: a command was queued, or
// the last command side went away.
struct Waker {
  int fd = -1;
  std::atomic<bool> sides_gone{false};

  ~Waker() {
    if (fd >= 0) ::close(fd);
  }
  void wake() const {
    uint64_t one = 1;
    ssize_t r;
    do {
      r = ::write(fd, &one, sizeof one);
    } while (r < 0 && errno == EINTR);
  }
  void drain() const {
    uint64_t value;
    ssize_t r;
    do {
      r = ::read(fd, &value, sizeof value);
    } while (r < 0 && errno == EINTR);
  }
};

base::Result<std::shared_ptr<Waker>> make_waker() {
  auto w = std::make_shared<Waker>();
  w->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (w->fd < 0) {
    return base::fail(base::Error::from_errno(errno).context("failed to create the cast session's wake-up descriptor"));
  }
  return w;
}

}  // namespace

namespace detail {

struct CastSessionShared {
  base::Sender<CastSessionCommand> tx;
  std::shared_ptr<Waker> waker;
  std::chrono::milliseconds stop_limit{};

  ~CastSessionShared() {
    { auto released = std::move(tx); }
    waker->sides_gone.store(true);
    waker->wake();
  }
};

}  // namespace detail

base::Error wrap_cast_error(const ChannelError& error) { return base::Error(error.to_string()); }

base::Error io_thread_ended_error() { return base::Error("cast session io thread has already ended"); }

namespace {

size_t held_bytes(const CastAppMessage& m) {
  return sizeof(CastAppMessage) + m.source_id.size() + m.namespace_.size() + m.payload.size();
}

struct IoThread {
  castwire::CastDeviceLink link;
  std::string session_id;
  std::string transport_id;
  base::Receiver<CastSessionCommand> commands;
  base::Sender<castwire::MediaReply> media_tx;
  base::Sender<CastAppMessage> app_tx;
  base::OneshotSender<CastSessionEnd> ended_tx;
  std::shared_ptr<Waker> waker;
  CastSessionLimits limits;

  castwire::MessageManager& manager() { return *link.message_manager; }

  template <typename F>
  auto within(std::chrono::milliseconds limit, F f) {
    manager().set_deadline(Clock::now() + limit);
    auto r = f();
    manager().set_deadline(std::nullopt);
    return r;
  }

  base::Result<void> stop_sequence(Clock::time_point deadline) {
    manager().set_deadline(deadline);
    auto stopped = link.receiver.stop_app(session_id);
    // The CLOSE goes out whatever the STOP gave; its failure does not matter.
    (void)link.connection.disconnect(transport_id);
    manager().set_deadline(std::nullopt);
    if (!stopped) return base::fail(wrap_cast_error(stopped.error()).context("failed to stop the receiver app"));
    return {};
  }

  // Serves one command; returns an end when the command ends the thread.
  std::optional<CastSessionEnd> serve(CastSessionCommand& command) {
    if (auto* send = std::get_if<CastSessionCommand::SendRawMessage>(&command.value)) {
      castwire::RawMessage m{castwire::RawPayload::text(std::move(send->payload)), std::move(send->namespace_),
                             std::string(castwire::kSenderId), transport_id};
      auto sent = within(limits.io, [&] { return manager().send(m); });
      base::Result<void> outcome;
      if (!sent) outcome = base::fail(wrap_cast_error(sent.error()).context("failed to send raw message"));
      (void)std::move(send->reply).send(std::move(outcome));
      return std::nullopt;
    }
    auto& stop = std::get<CastSessionCommand::Stop>(command.value);
    // A stop whose caller has already given up still sends STOP and CLOSE if
    // the socket takes them at once, but waits for nothing.
    (void)std::move(stop.reply).send(stop_sequence(stop.deadline.value_or(Clock::now() + limits.stop)));
    return CastSessionEnd{CastSessionEnd::Reason::Stopped, {}};
  }

  // Handles one received message; returns an end when it ends the thread.
  std::optional<CastSessionEnd> handle(ChannelMessage& message) {
    if (auto* hb = std::get_if<ChannelMessage::Heartbeat>(&message.value)) {
      if (std::holds_alternative<castwire::HeartbeatReply::Ping>(hb->reply.value)) {
        auto ponged = within(limits.io, [&] { return link.heartbeat.pong(); });
        if (!ponged) return CastSessionEnd{CastSessionEnd::Reason::PongFailed, ponged.error().to_string()};
      }
      return std::nullopt;
    }
    if (auto* media = std::get_if<ChannelMessage::Media>(&message.value)) {
      // Dropped without a word once the receiver is released (nobody reads);
      // counted when it is held but not read.
      if (!media_tx.try_send(std::move(media->reply), last_size_) && !media_tx.is_closed()) {
        const auto level = media_dropped_.next(base::log::Level::Debug);
        VLOG_AT(level, kTarget,
                "dropping a media reply: nothing reads the media replies",
                base::log::field("dropped", media_dropped_.count()));
      }
      return std::nullopt;
    }
    if (auto* raw = std::get_if<ChannelMessage::Raw>(&message.value)) {
      if (auto* text = std::get_if<castwire::RawPayload::Text>(&raw->message.payload.value)) {
        CastAppMessage m{std::move(raw->message.source), std::move(raw->message.namespace_), std::move(text->text)};
        const size_t cost = held_bytes(m);
        auto refused = app_tx.try_send(std::move(m), cost);
        if (!refused && !app_tx.is_closed()) {
          const auto level = app_dropped_.next(base::log::Level::Debug);
          VLOG_AT(level, kTarget,
                  "dropping an application message: its reader has fallen behind",
                  base::log::peer_field("namespace", refused.error().namespace_),
                  base::log::field("dropped", app_dropped_.count()));
        }
      }
      return std::nullopt;
    }
    if (auto* conn = std::get_if<ChannelMessage::Connection>(&message.value)) {
      // The receiver closing the application's virtual connection ends the
      // session on its side.
      if (std::holds_alternative<castwire::ConnectionReply::Close>(conn->reply.value) &&
          last_source_ == transport_id) {
        LOG_DEBUG(kTarget, "cast session io loop ending: the receiver closed the application connection");
        return CastSessionEnd{CastSessionEnd::Reason::ReceiverClosed, {}};
      }
    }
    return std::nullopt;
  }

  // Waits until the socket has input or a command side woke the thread.
  // False when the receiver's silence has lasted the whole silence limit.
  bool wait_for_input() {
    if (manager().has_buffered_input()) return true;
    pollfd fds[2] = {{manager().fd(), POLLIN, 0}, {waker->fd, POLLIN, 0}};
    while (true) {
      const auto left = last_heard_ + limits.silence - Clock::now();
      if (left <= Clock::duration::zero()) return false;
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      int r = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(ms, 60000)));
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) continue;  // the limit is checked at the top
      break;
    }
    if (fds[1].revents & POLLIN) waker->drain();
    return true;
  }

  CastSessionEnd receive_failed(const std::string& text) {
    LOG_DEBUG(kTarget, "cast session io loop ending: receive error", base::log::peer_field("error", text));
    return CastSessionEnd{CastSessionEnd::Reason::ReceiveFailed, text};
  }

  CastSessionEnd run() {
    last_heard_ = Clock::now();
    while (true) {
      // Commands are taken only here, between whole messages.
      while (true) {
        const bool gone = waker->sides_gone.load();
        auto command = commands.try_recv();
        if (!command) {
          if (gone) return CastSessionEnd{CastSessionEnd::Reason::Released, {}};
          break;
        }
        if (auto end = serve(*command)) return *end;
      }
      auto received = try_receive();
      if (!received) {
        const ChannelError& e = received.error();
        if (e.kind == ChannelError::Kind::Io || e.kind == ChannelError::Kind::Protobuf) {
          return receive_failed(e.to_string());
        }
        // The first of a session at WARN, the rest at DEBUG: a receiver must
        // not be able to flood the log.
        const auto level = skipped_.next(base::log::Level::Warn);
        VLOG_AT(level, kTarget,
                "skipping a message from the receiver that could not be read",
                base::log::peer_field("error", e.to_string()), base::log::field("count", skipped_.count()));
        continue;
      }
      if (!*received) {
        if (!wait_for_input()) {
          return receive_failed(fmt::format("nothing received from the receiver for {} ms", limits.silence.count()));
        }
        continue;
      }
      if (auto end = handle(**received)) return *end;
    }
  }

  // Like CastDeviceLink::try_receive, remembering the source of the message.
  castwire::Result<std::optional<ChannelMessage>> try_receive() {
    std::optional<castwire::RawMessage> m;
    if (manager().has_parked()) {
      auto r = manager().receive();
      if (!r) return castwire::fail(r.error());
      m = std::move(*r);
    } else {
      auto r = manager().try_read();
      if (!r) return castwire::fail(r.error());
      if (!*r) return std::optional<ChannelMessage>();
      m = std::move(**r);
    }
    last_heard_ = Clock::now();
    last_source_ = m->source;
    last_size_ = castwire::held_bytes(*m);
    auto d = castwire::dispatch(std::move(*m));
    if (!d) return castwire::fail(d.error());
    return std::optional<ChannelMessage>(std::move(*d));
  }

  std::string last_source_;
  // What the last message held on the wire, the cost of its media reply.
  size_t last_size_ = 0;
  Clock::time_point last_heard_ = Clock::now();
  base::log::Repeated skipped_;
  base::log::Repeated app_dropped_;
  base::log::Repeated media_dropped_;
};

void cast_session_io_loop(std::shared_ptr<IoThread> io) {
  CastSessionEnd end = io->run();
  // Release order: the outgoing queues first (their consumers see the end),
  // then the command queue (queued commands are dropped, so their waiters
  // see the thread gone), the ids, and the link last (its socket closes).
  { auto released = std::move(io->app_tx); }
  { auto released = std::move(io->media_tx); }
  { auto released = std::move(io->commands); }
  // The end notice follows, so whoever sees it finds the command queue closed.
  (void)std::move(io->ended_tx).send(std::move(end));
  io->session_id.clear();
  io->transport_id.clear();
  io.reset();
}

}  // namespace

base::Result<void> CastCommandSide::send_raw_message(std::string_view namespace_, std::string_view payload) const {
  if (!shared_) return base::fail(io_thread_ended_error());
  auto [reply_tx, reply_rx] = base::oneshot<base::Result<void>>();
  CastSessionCommand command{
      CastSessionCommand::SendRawMessage{std::string(namespace_), std::string(payload), std::move(reply_tx)}};
  if (!shared_->tx.try_send(std::move(command))) return base::fail(io_thread_ended_error());
  shared_->waker->wake();
  auto reply = reply_rx.blocking_recv();
  if (!reply) return base::fail("cast session io thread ended before replying to send_raw_message");
  return std::move(*reply);
}

base::Result<void> CastCommandSide::stop() const {
  if (!shared_) return {};
  // The bound counts from here, not from when the io thread gets to the stop.
  const auto deadline = Clock::now() + shared_->stop_limit;
  const auto steps_deadline = deadline - std::min<Clock::duration>(kStopReplyGrace, shared_->stop_limit / 4);
  auto [reply_tx, reply_rx] = base::oneshot<base::Result<void>>();
  if (!shared_->tx.try_send(CastSessionCommand{CastSessionCommand::Stop{std::move(reply_tx), steps_deadline}})) {
    return {};
  }
  shared_->waker->wake();
  if (!reply_rx.blocking_wait_until(deadline)) {
    // The io thread is held up (a receiver stalled inside a frame); it takes
    // the stop when it gets free, but the caller does not wait for that.
    return base::fail(base::Error("timed out waiting for the cast session io thread to take the stop")
                          .context("failed to stop the receiver app"));
  }
  auto reply = reply_rx.try_recv();
  if (!reply) return base::fail("cast session io thread ended before replying to stop");
  return std::move(*reply);
}

base::Result<CastSession> CastSession::open(const CastDevice& device, const castwire::CastApp& app,
                                            const CastSessionLimits& limits) {
  return open(device.name, device.host, device.port, app, limits);
}

base::Result<CastSession> CastSession::open(std::string_view name, std::string_view host, uint16_t port,
                                            const castwire::CastApp& app, const CastSessionLimits& limits) {
  auto waker = make_waker();
  if (!waker) return base::fail(waker.error());

  auto link = castwire::CastDeviceLink::connect_non_verified(host, port, {limits.connect});
  if (!link) {
    return base::fail(wrap_cast_error(link.error()).context(fmt::format("failed to connect to {} ({}:{})", name, host, port)));
  }
  auto& manager = *link->message_manager;
  manager.set_deadline(Clock::now() + limits.open);
  // The first send also runs the TLS handshake.
  if (auto r = link->connection.connect(castwire::kReceiverId); !r) {
    return base::fail(wrap_cast_error(r.error()).context("failed to open the receiver-0 connection"));
  }
  auto application = link->receiver.launch_app(app);
  if (!application) {
    return base::fail(wrap_cast_error(application.error()).context(fmt::format("failed to launch app {}", app.debug_form())));
  }
  if (auto r = link->connection.connect(application->transport_id); !r) {
    // Do not leave the launched application running behind a failed open.
    manager.set_deadline(Clock::now() + limits.stop);
    (void)link->receiver.stop_app(application->session_id);
    return base::fail(wrap_cast_error(r.error()).context("failed to open the app transport connection"));
  }
  manager.set_deadline(std::nullopt);
  manager.set_frame_time_limit(limits.io);

  auto [command_tx, command_rx] = base::unbounded_channel<CastSessionCommand>();
  auto [media_tx, media_rx] = base::byte_budget_channel<castwire::MediaReply>(limits.media_reply_bytes);
  auto [app_tx, app_rx] = base::byte_budget_channel<CastAppMessage>(limits.app_message_bytes);
  auto [ended_tx, ended_rx] = base::oneshot<CastSessionEnd>();

  auto io = std::make_shared<IoThread>();
  io->link = std::move(*link);
  io->session_id = application->session_id;
  io->transport_id = application->transport_id;
  io->commands = std::move(command_rx);
  io->media_tx = std::move(media_tx);
  io->app_tx = std::move(app_tx);
  io->ended_tx = std::move(ended_tx);
  io->waker = *waker;
  io->limits = limits;

  auto shared = std::make_shared<detail::CastSessionShared>();
  shared->tx = std::move(command_tx);
  shared->waker = *waker;
  shared->stop_limit = limits.stop;

  base::spawn_thread([io = std::move(io)]() mutable { cast_session_io_loop(std::move(io)); }).detach();

  CastSession session;
  session.commands.shared_ = std::move(shared);
  session.commands.transport_id_ = application->transport_id;
  session.transport_id = application->transport_id;
  session.media_replies = std::move(media_rx);
  session.app_messages = std::move(app_rx);
  session.ended = std::move(ended_rx);
  return session;
}

}  // namespace core
