#include "core/capture/portal_bus.h"

#include "core/capture/portal_bus_stream.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

namespace core::portal_bus {
namespace {

// How often a Response wait looks whether its connection has closed.
constexpr std::chrono::milliseconds kClosedCheck{100};

// The kept connection. Only session_bus() and forget_session_bus() touch it.
std::mutex kept_mutex;
GDBusConnection* kept = nullptr;

// Pushes a fresh main context as the calling thread's default for the
// lifetime of the object, so that callbacks of what is started meanwhile
// run only when this thread iterates it.
class PrivateContext {
 public:
  PrivateContext() : ctx_(g_main_context_new()) { g_main_context_push_thread_default(ctx_); }
  ~PrivateContext() {
    g_main_context_pop_thread_default(ctx_);
    g_main_context_unref(ctx_);
  }
  PrivateContext(const PrivateContext&) = delete;
  PrivateContext& operator=(const PrivateContext&) = delete;

  GMainContext* get() const { return ctx_; }
  void iterate() { g_main_context_iteration(ctx_, TRUE); }

  // A flag that turns true once `limit` has passed while this context is
  // iterated; the timer goes with the object.
  class Timer {
   public:
    Timer(PrivateContext& ctx, std::chrono::milliseconds limit)
        : source_(g_timeout_source_new(static_cast<guint>(std::max<int64_t>(0, limit.count())))) {
      g_source_set_callback(source_, &Timer::fire, &expired_, nullptr);
      g_source_attach(source_, ctx.get());
    }
    ~Timer() {
      g_source_destroy(source_);
      g_source_unref(source_);
    }
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    bool expired() const { return expired_; }

   private:
    static gboolean fire(gpointer flag) {
      *static_cast<bool*>(flag) = true;
      return G_SOURCE_REMOVE;
    }
    GSource* source_;
    bool expired_ = false;
  };

 private:
  GMainContext* ctx_;
};

// One step of opening a connection, finished by its callback.
struct Connecting {
  GIOStream* socket = nullptr;
  GDBusConnection* connection = nullptr;
  GError* error = nullptr;
  bool done = false;
};

void on_socket(GObject*, GAsyncResult* result, gpointer data) {
  auto* c = static_cast<Connecting*>(data);
  c->socket = g_dbus_address_get_stream_finish(result, nullptr, &c->error);
  c->done = true;
}

void on_connected(GObject*, GAsyncResult* result, gpointer data) {
  auto* c = static_cast<Connecting*>(data);
  c->connection = g_dbus_connection_new_finish(result, &c->error);
  c->done = true;
}

// The bus's authentication, done here rather than by GDBus: GDBus offers
// EXTERNAL only on a socket it reads itself, and it must read through the
// bounded stream. EXTERNAL with the uid, as the bus takes the credentials
// from the socket; the first byte is the credentials byte.
//
// No descriptor passing: the sign-in never sends NEGOTIATE_UNIX_FD, so the
// bus delivers no file descriptor on this connection, and the bounded stream
// reads bytes only (it would not carry the ancillary data a descriptor
// comes in). No call the service makes on it returns one today (the portal
// hands out a PipeWire node id, not a remote). A call that does, such as the
// portal's OpenPipeWireRemote, needs both first: the negotiation here and a
// stream that receives descriptors with its bytes.
bool authenticate(GIOStream* socket, std::chrono::milliseconds limit, GError** error) {
  GSocket* raw = G_IS_SOCKET_CONNECTION(socket) ? g_socket_connection_get_socket(G_SOCKET_CONNECTION(socket)) : nullptr;
  if (raw != nullptr) g_socket_set_timeout(raw, static_cast<guint>(std::max<int64_t>(1, (limit.count() + 999) / 1000)));
  std::string uid = std::to_string(::getuid());
  std::string hello = std::string(1, '\0') + "AUTH EXTERNAL ";
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char ch : uid) {
    hello += kHex[ch >> 4];
    hello += kHex[ch & 15];
  }
  hello += "\r\n";
  GOutputStream* out = g_io_stream_get_output_stream(socket);
  GInputStream* in = g_io_stream_get_input_stream(socket);
  if (!g_output_stream_write_all(out, hello.data(), hello.size(), nullptr, nullptr, error)) return false;
  // The answer line, one byte at a time: nothing after it may be taken.
  std::string line;
  while (line.size() < 512 && (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0)) {
    char ch = 0;
    gssize n = g_input_stream_read(in, &ch, 1, nullptr, error);
    if (n < 0) return false;
    if (n == 0) {
      g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED, "the session bus closed the connection");
      return false;
    }
    line += ch;
  }
  if (line.rfind("OK ", 0) != 0) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    gchar* shown = g_utf8_make_valid(line.substr(0, 128).c_str(), -1);
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "the session bus refused authentication: %s", shown);
    g_free(shown);
    return false;
  }
  static constexpr char kBegin[] = "BEGIN\r\n";
  if (!g_output_stream_write_all(out, kBegin, sizeof kBegin - 1, nullptr, nullptr, error)) return false;
  if (raw != nullptr) g_socket_set_timeout(raw, 0);
  return true;
}

// Opens a new connection to the session bus, given up once `limit` passed:
// the socket, the authentication, then GDBus on the bounded stream (which
// says Hello).
GDBusConnection* connect(std::chrono::milliseconds limit, GError** error) {
  const auto end = std::chrono::steady_clock::now() + limit;
  auto left = [&] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
  };
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error);
  if (address == nullptr) return nullptr;
  PrivateContext ctx;
  // Runs one asynchronous step until its callback; GIO's steps honour the
  // cancellable, so the callback comes soon after a cancel.
  auto run = [&](Connecting& c, auto start) {
    GCancellable* cancel = g_cancellable_new();
    start(cancel);
    bool timed_out = false;
    {
      PrivateContext::Timer timer(ctx, left());
      while (!c.done) {
        if (timer.expired() && !timed_out) {
          timed_out = true;
          g_cancellable_cancel(cancel);
        }
        ctx.iterate();
      }
    }
    g_object_unref(cancel);
    if (timed_out && c.error != nullptr) {
      g_clear_error(&c.error);
      g_set_error_literal(&c.error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "the session bus did not answer in time");
    }
  };

  Connecting opened;
  run(opened, [&](GCancellable* cancel) { g_dbus_address_get_stream(address, cancel, &on_socket, &opened); });
  g_free(address);
  if (opened.socket == nullptr) {
    g_propagate_error(error, opened.error);
    return nullptr;
  }
  GError* auth_error = nullptr;
  if (!authenticate(opened.socket, left(), &auth_error)) {
    if (g_error_matches(auth_error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
      g_clear_error(&auth_error);
      g_set_error_literal(&auth_error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "the session bus did not answer in time");
    }
    g_io_stream_close(opened.socket, nullptr, nullptr);
    g_object_unref(opened.socket);
    g_propagate_error(error, auth_error);
    return nullptr;
  }
  GIOStream* bounded = bounded_stream_new(opened.socket, kMaxMessageBytes);
  g_object_unref(opened.socket);
  Connecting connected;
  run(connected, [&](GCancellable* cancel) {
    g_dbus_connection_new(bounded, nullptr, G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION, nullptr, cancel,
                          &on_connected, &connected);
  });
  if (connected.connection == nullptr) g_io_stream_close(bounded, nullptr, nullptr);
  g_object_unref(bounded);
  if (connected.error != nullptr) g_propagate_error(error, connected.error);
  return connected.connection;
}

// State of one Response wait, shared with the signal subscription (which
// may let go of it only after the wait has ended).
struct ResponseWait {
  bool answered = false;
  guint32 code = 0;
  GVariant* results = nullptr;
  GError* bad = nullptr;
  bool released = false;
  ~ResponseWait() {
    if (results != nullptr) g_variant_unref(results);
    if (bad != nullptr) g_error_free(bad);
  }
};
using WaitRef = std::shared_ptr<ResponseWait>;

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                 gpointer data) {
  ResponseWait& w = **static_cast<WaitRef*>(data);
  if (w.answered) return;
  w.answered = true;
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) {
    w.bad = g_error_new(error_quark(), kBadAnswer, "the portal's Response has the type %s, not (ua{sv})",
                        g_variant_get_type_string(parameters));
    return;
  }
  g_variant_get(parameters, "(u@a{sv})", &w.code, &w.results);
}

void release_wait(gpointer data) {
  auto* ref = static_cast<WaitRef*>(data);
  (*ref)->released = true;
  delete ref;
}

ErrorPtr response_error(guint32 code) {
  switch (code) {
    case 1:
      return ErrorPtr(g_error_new(error_quark(), kResponseNotSuccess,
                                  "the request was cancelled by the user (portal response 1)"));
    case 2:
      return ErrorPtr(g_error_new(error_quark(), kResponseNotSuccess,
                                  "the request was ended in some other way (portal response 2)"));
    default:
      return ErrorPtr(g_error_new(error_quark(), kResponseNotSuccess, "the portal answered with response code %u", code));
  }
}

}  // namespace

GQuark error_quark() { return g_quark_from_static_string("vorlacast-portal-client-error"); }

int timeout_ms(std::chrono::milliseconds limit) {
  return static_cast<int>(std::clamp<int64_t>(limit.count(), 1, G_MAXINT));
}

ConnectionPtr session_bus(std::chrono::milliseconds limit, GError** error) {
  std::lock_guard lk(kept_mutex);
  if (kept != nullptr && g_dbus_connection_is_closed(kept)) {
    g_object_unref(kept);
    kept = nullptr;
  }
  if (kept == nullptr) {
    kept = connect(limit, error);
    if (kept == nullptr) return nullptr;
  }
  return ConnectionPtr(static_cast<GDBusConnection*>(g_object_ref(kept)));
}

void forget_session_bus(GDBusConnection* dead) {
  std::lock_guard lk(kept_mutex);
  if (kept != nullptr && kept == dead) {
    g_object_unref(kept);
    kept = nullptr;
  }
}

std::string fresh_token() {
  static std::atomic<uint64_t> counter{0};
  return "vorlacast" + std::to_string(++counter);
}

namespace {

// The caller's unique name as one object-path element: ":1.42" -> "1_42".
std::string sender_element(GDBusConnection* connection) {
  const gchar* unique = g_dbus_connection_get_unique_name(connection);
  std::string sender = unique ? unique : "";
  if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
  std::replace(sender.begin(), sender.end(), '.', '_');
  return sender;
}

}  // namespace

std::string request_path(GDBusConnection* connection, const std::string& handle_token) {
  return std::string(kRequestRoot) + "/" + sender_element(connection) + "/" + handle_token;
}

std::string session_path(GDBusConnection* connection, const std::string& session_handle_token) {
  return std::string(kSessionRoot) + "/" + sender_element(connection) + "/" + session_handle_token;
}

Answer request(GDBusConnection* connection, const char* method, GVariant* args, const std::string& handle_token,
               std::chrono::milliseconds call_limit, std::chrono::milliseconds response_limit) {
  Answer answer;
  PrivateContext ctx;
  auto wait = std::make_shared<ResponseWait>();
  // Subscribed before the call, so that a Response sent at once is not missed.
  const std::string path = request_path(connection, handle_token);
  guint subscription =
      g_dbus_connection_signal_subscribe(connection, kPortalName, kRequest, "Response", path.c_str(), nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, &on_response, new WaitRef(wait), &release_wait);
  GError* raw = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection, kPortalName, kPortalPath, kScreenCast, method, args,
                                                G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms(call_limit),
                                                nullptr, &raw);
  if (reply == nullptr) {
    answer.call_error.reset(raw);
  } else {
    g_variant_unref(reply);
    PrivateContext::Timer timer(ctx, response_limit);
    // A connection that closes (the bus went, or a message was refused)
    // never brings the Response: look at it now and then.
    GSource* tick = g_timeout_source_new(kClosedCheck.count());
    g_source_set_callback(tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
    g_source_attach(tick, ctx.get());
    bool closed = false;
    while (!wait->answered && !timer.expired() && !(closed = g_dbus_connection_is_closed(connection))) ctx.iterate();
    g_source_destroy(tick);
    g_source_unref(tick);
    if (!wait->answered && closed) {
      const auto why = bounded_stream_failure(g_dbus_connection_get_stream(connection));
      answer.response_error.reset(g_error_new(error_quark(), kConnectionLost,
                                              "the session bus connection closed before the portal answered%s%s",
                                              why ? ": " : "", why ? why->c_str() : ""));
    } else if (!wait->answered) {
      answer.response_error.reset(g_error_new_literal(error_quark(), kNoAnswer, "the portal did not answer in time"));
    } else if (wait->bad != nullptr) {
      answer.response_error.reset(std::exchange(wait->bad, nullptr));
    } else if (wait->code != 0) {
      answer.response_error = response_error(wait->code);
    } else {
      answer.results.reset(std::exchange(wait->results, nullptr));
    }
  }
  g_dbus_connection_signal_unsubscribe(connection, subscription);
  // The subscription lets go of its state through this context: run that
  // now rather than leave it queued on a context nobody iterates.
  while (!wait->released && g_main_context_iteration(ctx.get(), FALSE)) {
  }
  return answer;
}

ErrorPtr close_session(GDBusConnection* connection, const std::string& session_path, std::chrono::milliseconds limit) {
  GError* raw = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection, kPortalName, session_path.c_str(), kSession, "Close",
                                                nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, timeout_ms(limit), nullptr,
                                                &raw);
  if (reply != nullptr) g_variant_unref(reply);
  return ErrorPtr(raw);
}

void close_session_no_reply(GDBusConnection* connection, const std::string& session_path) {
  GDBusMessage* message = g_dbus_message_new_method_call(kPortalName, session_path.c_str(), kSession, "Close");
  g_dbus_message_set_flags(message, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
  g_dbus_connection_send_message(connection, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
  g_object_unref(message);
}

}  // namespace core::portal_bus
