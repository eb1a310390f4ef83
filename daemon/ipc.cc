#include "daemon/ipc.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "base/log.h"
#include "base/private_dir.h"
#include "base/runtime.h"
#include "base/text.h"
#include "base/utf8.h"

namespace vorlacastd {

namespace {

constexpr const char* kTarget = "vorlacastd::ipc";
using asio::local::stream_protocol;
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// How much of a malformed request the debug line shows: a client chooses
// the line, up to a mebibyte of it.
constexpr size_t kLoggedLineBytes = 128;
constexpr size_t kLoggedErrorBytes = 256;

// Shuts the connection's socket down from any task (through a descriptor of
// its own, so no socket object is shared between tasks).
class ConnectionControl {
 public:
  explicit ConnectionControl(int fd) : fd_(::fcntl(fd, F_DUPFD_CLOEXEC, 0)) {}
  ~ConnectionControl() {
    if (fd_ >= 0) ::close(fd_);
  }
  ConnectionControl(const ConnectionControl&) = delete;
  ConnectionControl& operator=(const ConnectionControl&) = delete;

  bool ok() const { return fd_ >= 0; }
  void shutdown() const { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
};

template <typename Reply, typename MakeCommand>
asio::awaitable<tl::expected<Reply, std::string>> ask_actor(CommandSender& commands, MakeCommand make) {
  auto [reply_tx, reply_rx] = base::oneshot<Reply>();
  auto sent = co_await commands.send(DaemonCommand(make(std::move(reply_tx))));
  if (!sent) co_return tl::unexpected<std::string>("daemon actor has stopped");
  std::optional<Reply> reply = co_await reply_rx.recv();
  if (!reply) co_return tl::unexpected<std::string>("daemon actor dropped the reply");
  co_return std::move(*reply);
}

ResponseMessage error_response(uint64_t id, std::string text) {
  return ResponseMessage{id, std::nullopt, std::move(text)};
}
ResponseMessage result_response(uint64_t id, nlohmann::json value) {
  return ResponseMessage{id, std::move(value), std::nullopt};
}

ResponseMessage from_command_result(uint64_t id, const tl::expected<CommandResult, std::string>& reply) {
  if (!reply) return error_response(id, reply.error());
  if (!*reply) return error_response(id, reply->error());
  return result_response(id, nullptr);
}

// The bytes that one connection's outgoing queue holds. The lines of pushed
// events are shared with other connections, but a connection that holds one
// keeps it alive, so each counts here in full.
class QueuedBytes {
 public:
  // Counts `n` more bytes; false (and nothing counted) when that would pass
  // the budget. A line that alone is larger than the budget still goes
  // when the queue holds nothing else.
  bool take(size_t n) {
    size_t held = held_.load();
    do {
      if (held > 0 && held + n > kMaxQueuedBytes) return false;
    } while (!held_.compare_exchange_weak(held, held + n));
    return true;
  }
  void give_back(size_t n) { held_.fetch_sub(n); }
  size_t held() const { return held_.load(); }

 private:
  std::atomic<size_t> held_{0};
};

// One connection's outgoing queue, shared by the reader and the forwarder
// (which put lines on it) and the writer (which takes them off).
struct Outgoing {
  base::Sender<OutgoingLine> queue;
  std::shared_ptr<QueuedBytes> bytes;
};

enum class Queued { Ok, Closed, OverBudget };

Queued enqueue(const Outgoing& out, OutgoingLine line) {
  const size_t n = line->size();
  if (out.queue.is_closed()) return Queued::Closed;
  if (!out.bytes->take(n)) return Queued::OverBudget;
  if (!out.queue.try_send(std::move(line))) {
    out.bytes->give_back(n);
    return out.queue.is_closed() ? Queued::Closed : Queued::OverBudget;
  }
  return Queued::Ok;
}

// A client whose lines pile up has stopped reading: it is closed, so that
// it cannot make the service hold ever more for it.
void close_slow_client(const ConnectionControl& control, const QueuedBytes& bytes) {
  LOG_DEBUG(kTarget, "IPC client is not reading, closing its connection",
            base::log::field("queued_bytes", bytes.held()));
  control.shutdown();
}

asio::awaitable<void> ipc_connection_writer(stream_protocol::socket write_half, base::Receiver<OutgoingLine> queue,
                                            std::shared_ptr<QueuedBytes> bytes, base::OneshotSender<bool> finished) {
  // Lines are written straight away while the socket takes them; only what
  // it refuses waits for room through the event loop (a completion there is
  // a hop through the scheduler, and usually a worker wake-up).
  asio::error_code setup_ec;
  write_half.non_blocking(true, setup_ec);
  for (;;) {
    std::optional<OutgoingLine> next = co_await queue.recv();
    if (!next) break;
    const std::string& line = **next;
    size_t done = 0;
    if (!setup_ec) {
      asio::error_code ec;
      done = write_half.write_some(asio::buffer(line), ec);
      if (ec && ec != asio::error::would_block && ec != asio::error::try_again) break;
    }
    if (done < line.size()) {
      auto [ec, written] = co_await asio::async_write(write_half, asio::buffer(line) + done, kAsTuple);
      if (ec || written != line.size() - done) break;
    }
    bytes->give_back(line.size());
  }
  // Refuse further lines, then let the peer see the end of the stream.
  queue.close();
  asio::error_code ignored;
  write_half.shutdown(stream_protocol::socket::shutdown_send, ignored);
  write_half.close(ignored);
  (void)std::move(finished).send(true);
}

asio::awaitable<void> ipc_event_forwarder(base::BroadcastReceiver<OutgoingLine> events, Outgoing out,
                                          base::OneshotReceiver<bool> stop,
                                          std::shared_ptr<ConnectionControl> control) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    auto next = co_await (events.recv() || stop.recv());
    if (next.index() == 1) co_return;
    auto& event = std::get<0>(next);
    if (!event) co_return;
    switch (enqueue(out, std::move(*event))) {
      case Queued::Ok:
        break;
      case Queued::Closed:
        co_return;
      case Queued::OverBudget:
        close_slow_client(*control, *out.bytes);
        co_return;
    }
  }
}

// The body of a connection; success at the end of the stream.
asio::awaitable<base::Result<void>> ipc_connection_reader(stream_protocol::socket stream, CommandSender commands,
                                                          base::BroadcastReceiver<OutgoingLine> events) {
  auto control = std::make_shared<ConnectionControl>(stream.native_handle());
  asio::error_code ec;
  int write_fd = ::fcntl(stream.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (write_fd < 0 || !control->ok()) {
    int err = errno;
    if (write_fd >= 0) ::close(write_fd);
    co_return base::fail(base::Error::from_errno(err).context("failed to set up the IPC connection"));
  }
  stream_protocol::socket write_half(stream.get_executor());
  write_half.assign(stream_protocol(), write_fd, ec);
  if (ec) {
    ::close(write_fd);
    co_return base::fail(base::Error(ec.message()).context("failed to set up the IPC connection"));
  }

  auto [queue_tx, queue_rx] = base::bounded_channel<OutgoingLine>(kMaxQueuedLines);
  Outgoing out{std::move(queue_tx), std::make_shared<QueuedBytes>()};
  auto [writer_done_tx, writer_done_rx] = base::oneshot<bool>();
  auto [stop_tx, stop_rx] = base::oneshot<bool>();
  auto& runtime = base::Runtime::current();
  runtime.spawn(ipc_connection_writer(std::move(write_half), std::move(queue_rx), out.bytes, std::move(writer_done_tx)));
  runtime.spawn(ipc_event_forwarder(std::move(events), out, std::move(stop_rx), control));

  base::Result<void> outcome;
  LineSplitter splitter;
  std::vector<char> buffer(8192);
  bool reading = true;
  while (reading) {
    auto [read_ec, n] = co_await stream.async_read_some(asio::buffer(buffer), kAsTuple);
    const bool at_end = read_ec == asio::error::eof;
    if (read_ec && !at_end) {
      outcome = base::fail(base::Error(read_ec.message()));
      break;
    }
    if (!at_end) splitter.append(std::string_view(buffer.data(), n));
    for (;;) {
      auto line = at_end ? splitter.finish() : splitter.next();
      if (!line) {
        outcome = base::fail(line.error());
        reading = false;
        break;
      }
      if (!*line) break;
      if (!is_blank_line(**line)) {
        auto request = parse_client_request(**line);
        if (!request) {
          LOG_DEBUG(kTarget, "malformed IPC request, ignoring",
                    base::log::field("error", base::cut_text(request.error().outermost(), kLoggedErrorBytes)),
                    base::log::field("line", base::cut_text(**line, kLoggedLineBytes)));
        } else {
          ResponseMessage response = co_await ipc_handle_request(std::move(*request), commands);
          Queued queued = enqueue(out, outgoing_line(ServerMessage(std::move(response))));
          if (queued != Queued::Ok) {
            if (queued == Queued::OverBudget) close_slow_client(*control, *out.bytes);
            reading = false;
            break;
          }
        }
      }
      if (at_end) break;
    }
    if (at_end) break;
  }

  (void)std::move(stop_tx).send(true);
  out.queue = base::Sender<OutgoingLine>();
  (void)co_await writer_done_rx.recv();
  stream.close(ec);
  co_return outcome;
}

asio::awaitable<void> ipc_connection_task(stream_protocol::socket stream, CommandSender commands,
                                          base::BroadcastReceiver<OutgoingLine> events) {
  auto result = co_await ipc_connection_reader(std::move(stream), std::move(commands), std::move(events));
  if (!result) LOG_DEBUG(kTarget, "IPC connection ended", base::log::field("error", result.error().outermost()));
}

bool peer_is_us(stream_protocol::socket& socket) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

bool is_passing_accept_error(const asio::error_code& ec) {
  if (ec == asio::error::connection_aborted || ec == asio::error::interrupted || ec == asio::error::no_memory ||
      ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::would_block ||
      ec == asio::error::try_again)
    return true;
  return ec.category() == asio::system_category() && (ec.value() == ENFILE || ec.value() == EPROTO);
}

}  // namespace

base::Result<std::string> ipc_socket_path() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (dir == nullptr || *dir == '\0' || !base::utf8::is_valid(dir)) return base::fail("XDG_RUNTIME_DIR is not set");
  std::string path(dir);
  if (path.back() != '/') path += '/';
  path += "vorlacast/vorlacastd.sock";
  return path;
}

asio::awaitable<ResponseMessage> ipc_handle_request(ClientRequest request, CommandSender commands) {
  const uint64_t id = request.id;
  if (request.method == "get_state") {
    auto reply = co_await ask_actor<StateInfo>(commands, [](auto tx) { return GetState{std::move(tx)}; });
    co_return reply ? result_response(id, state_info_to_json(*reply)) : error_response(id, reply.error());
  }
  if (request.method == "list_devices") {
    auto reply =
        co_await ask_actor<std::vector<DeviceInfo>>(commands, [](auto tx) { return ListDevices{std::move(tx)}; });
    co_return reply ? result_response(id, device_infos_to_json(*reply)) : error_response(id, reply.error());
  }
  if (request.method == "start_cast") {
    const nlohmann::json& params = request.params;
    auto device_id = params.is_object() ? params.find("device_id") : params.end();
    if (!params.is_object() || device_id == params.end() || !device_id->is_string())
      co_return error_response(id, "start_cast requires a string \"device_id\" param");
    std::string wanted = device_id->get<std::string>();
    auto reply = co_await ask_actor<CommandResult>(
        commands, [&wanted](auto tx) { return StartCast{std::move(wanted), std::move(tx)}; });
    co_return from_command_result(id, reply);
  }
  if (request.method == "stop_cast") {
    auto reply = co_await ask_actor<CommandResult>(commands, [](auto tx) { return StopCast{std::move(tx)}; });
    co_return from_command_result(id, reply);
  }
  co_return error_response(id, fmt::format("unknown method \"{}\"", request.method));
}

base::Result<stream_protocol::acceptor> ipc_bind(const std::string& path, const asio::any_io_executor& executor) {
  const size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // The directory may sit where other users can write: it is used only when
  // it is ours alone (made 0700 when missing).
  std::error_code absolute_ec;
  const auto dir_path = std::filesystem::absolute(dir.empty() ? std::filesystem::path(".") : std::filesystem::path(dir),
                                                  absolute_ec);
  auto opened = absolute_ec ? base::Result<base::UniqueFd>(base::fail(base::Error(absolute_ec.message())))
                            : base::open_private_dir(dir_path);
  if (!opened) return base::fail(std::move(opened.error()).context(fmt::format("failed to create socket dir {}", dir)));

  // Only a socket left behind by an earlier run is removed; any other kind
  // of file at the path makes the bind fail.
  struct stat st {};
  if (::fstatat(opened->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode))
    ::unlinkat(opened->get(), name.c_str(), 0);

  const std::string bind_context = fmt::format("failed to bind {}", path);
  if (path.size() >= sizeof(sockaddr_un{}.sun_path))
    return base::fail(base::Error("path must be shorter than SUN_LEN").context(bind_context));

  stream_protocol::acceptor acceptor(executor);
  asio::error_code ec;
  acceptor.open(stream_protocol(), ec);
  if (!ec) acceptor.bind(stream_protocol::endpoint(path), ec);
  if (ec) return base::fail(base::Error(ec.message()).context(bind_context));
  // Connections are refused until listen(), so nobody reaches the socket
  // before its mode is set.
  if (::chmod(path.c_str(), 0600) != 0) return base::fail(base::Error::from_errno(errno).context(bind_context));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::fail(base::Error(ec.message()).context(bind_context));
  return acceptor;
}

asio::awaitable<base::Error> ipc_accept_loop(stream_protocol::acceptor acceptor, CommandSender commands,
                                             base::BroadcastSender<OutgoingLine> events) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, stream] = co_await acceptor.async_accept(kAsTuple);
    if (ec) {
      if (is_passing_accept_error(ec)) {
        LOG_WARN(kTarget, "failed to accept IPC connection, retrying",
                 base::log::field("error", base::Error(ec.message())));
        asio::steady_timer pause(executor, std::chrono::milliseconds(100));
        co_await pause.async_wait(kAsTuple);
        continue;
      }
      co_return base::Error(ec.message()).context("failed to accept IPC connection");
    }
    if (!peer_is_us(stream)) {
      LOG_WARN(kTarget, "refusing IPC connection from another user");
      continue;
    }
    base::Runtime::current().spawn(ipc_connection_task(std::move(stream), commands, events.subscribe()));
  }
}

asio::awaitable<void> ipc_server(CommandSender commands, base::BroadcastSender<OutgoingLine> events) {
  base::Error failure("");
  if (auto path = ipc_socket_path(); !path) {
    failure = path.error();
  } else if (auto acceptor = ipc_bind(*path, co_await asio::this_coro::executor); !acceptor) {
    failure = acceptor.error();
  } else {
    LOG_INFO(kTarget, "IPC socket listening", base::log::field("path", *path));
    failure = co_await ipc_accept_loop(std::move(*acceptor), std::move(commands), std::move(events));
  }
  LOG_ERROR("vorlacastd", "IPC server ended unexpectedly", base::log::field("error", failure));
}

}  // namespace vorlacastd
