#include "core/capture/portal.h"

#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <gio/gio.h>

#include "base/runtime.h"
#include "core/capture/portal_bus.h"
#include "core/capture/restore_token.h"

namespace core {

namespace detail {

// An open portal session: the connection it was made on (one reference) and
// its object path. `closed` is set once a Close has been sent and answered
// (or failed), so that releasing the capture does not send another.
struct PortalSession {
  portal_bus::ConnectionPtr connection;
  std::string path;
  bool closed = false;
};

}  // namespace detail

namespace {

using portal_bus::ErrorPtr;
using portal_bus::VariantPtr;

constexpr const char* kConnectFailed = "failed to connect to the ScreenCast portal (is xdg-desktop-portal running?)";
constexpr const char* kCreateFailed = "failed to create a portal screencast session";
constexpr const char* kSelectSendFailed = "failed to send SelectSources to the portal";
constexpr const char* kSelectDenied = "SelectSources request was denied or cancelled";
constexpr const char* kStartSendFailed = "failed to send Start to the portal";
constexpr const char* kStartCancelled = "screen cast was cancelled (user closed the portal picker)";
constexpr const char* kZeroStreams = "portal returned zero streams";
constexpr const char* kNoUsableStream = "portal returned no usable stream";
constexpr const char* kCloseFailed = "failed to close the portal screencast session";

// Source types MONITOR (1) and WINDOW (2).
constexpr guint32 kSourceTypes = 3;
// EMBEDDED: the pointer is drawn into the video.
constexpr guint32 kCursorEmbedded = 2;
// Keep the permission until it is revoked.
constexpr guint32 kPersistUntilRevoked = 2;
// PipeWire's "no id": as a node id it makes the PipeWire source take the
// default video source instead of the screen the portal named.
constexpr guint32 kNoNode = 0xFFFFFFFF;

base::Error client_error(int code, const char* message, const char* context) {
  ErrorPtr e(g_error_new_literal(portal_bus::error_quark(), code, message));
  return portal_error_context(e.get(), context);
}

// Reads the interface's "version" property: the first exchange with the
// portal, so that a missing portal shows here.
ErrorPtr read_version(GDBusConnection* connection, std::chrono::milliseconds limit) {
  GError* raw = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection, portal_bus::kPortalName, portal_bus::kPortalPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", portal_bus::kScreenCast, "version"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
      portal_bus::timeout_ms(limit), nullptr, &raw);
  if (reply != nullptr) g_variant_unref(reply);
  return ErrorPtr(raw);
}

// The connection to use, checked by the version read. A kept connection
// found closed by that read is replaced once.
base::Result<portal_bus::ConnectionPtr> connect_portal(const PortalLimits& limits) {
  for (int attempt = 0;; ++attempt) {
    GError* raw = nullptr;
    auto connection = portal_bus::session_bus(limits.call, &raw);
    if (!connection) {
      ErrorPtr e(raw);
      return base::fail(portal_error_context(e.get(), kConnectFailed));
    }
    ErrorPtr e = read_version(connection.get(), limits.call);
    if (!e) return connection;
    if (attempt == 0 && g_error_matches(e.get(), G_IO_ERROR, G_IO_ERROR_CLOSED)) {
      portal_bus::forget_session_bus(connection.get());
      continue;
    }
    return base::fail(portal_error_context(e.get(), kConnectFailed));
  }
}

// Closes the session on every way out of a failed open: awaited on the
// paths that return an error, without waiting on any other (an exception).
class SessionGuard {
 public:
  explicit SessionGuard(std::shared_ptr<detail::PortalSession> session) : session_(std::move(session)) {}
  ~SessionGuard() {
    if (session_ && !session_->closed) portal_bus::close_session_no_reply(session_->connection.get(), session_->path);
  }
  SessionGuard(const SessionGuard&) = delete;
  SessionGuard& operator=(const SessionGuard&) = delete;

  // Closes and waits; a failure of the close is ignored.
  base::Error close_then(base::Error error, std::chrono::milliseconds limit) {
    (void)portal_bus::close_session(session_->connection.get(), session_->path, limit);
    session_->closed = true;
    return error;
  }
  std::shared_ptr<detail::PortalSession> release() { return std::move(session_); }

 private:
  std::shared_ptr<detail::PortalSession> session_;
};

// "120", "0.3": the response limit in seconds for an error text.
std::string seconds(std::chrono::milliseconds limit) {
  return fmt::format("{:g}", static_cast<double>(limit.count()) / 1000.0);
}

// The context of a request that got no usable Response: a time-out or a
// lost connection is what the caller is told, never that someone refused
// or cancelled. Nothing when the portal did answer (and refused).
std::optional<std::string> unanswered_context(const GError* error, const char* method, const PortalLimits& limits) {
  if (error == nullptr || error->domain != portal_bus::error_quark()) return std::nullopt;
  if (error->code == portal_bus::kNoAnswer) {
    if (std::string_view(method) == "Start") {
      return fmt::format("the portal did not answer Start in time (no choice in the portal picker within {} s)",
                         seconds(limits.response));
    }
    return fmt::format("the portal did not answer {} in time ({} s)", method, seconds(limits.response));
  }
  if (error->code == portal_bus::kConnectionLost) {
    return fmt::format("the portal's answer to {} could not be read", method);
  }
  return std::nullopt;
}

// What a successful Start gives: the restore token, if any, and the node id
// of the first stream, if there is one. The results are walked entry by
// entry and only the first stream is looked at, however many the portal
// listed: nothing here copies or flattens the list (a lookup with a "&s"
// format would serialise the whole dictionary).
struct StartResults {
  std::optional<std::string> restore_token;
  std::optional<guint32> first_node;
};

StartResults read_start_results(GVariant* results) {
  StartResults out;
  const gsize entries = g_variant_n_children(results);
  for (gsize i = 0; i < entries; ++i) {
    VariantPtr entry(g_variant_get_child_value(results, i));
    VariantPtr key(g_variant_get_child_value(entry.get(), 0));
    VariantPtr boxed(g_variant_get_child_value(entry.get(), 1));
    VariantPtr value(g_variant_get_variant(boxed.get()));
    const std::string_view name = g_variant_get_string(key.get(), nullptr);
    if (name == "restore_token" && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING)) {
      gsize length = 0;
      const gchar* text = g_variant_get_string(value.get(), &length);
      out.restore_token = std::string(text, length);
    } else if (name == "streams" && g_variant_is_of_type(value.get(), G_VARIANT_TYPE("a(ua{sv})")) &&
               g_variant_n_children(value.get()) > 0) {
      VariantPtr first(g_variant_get_child_value(value.get(), 0));
      VariantPtr node(g_variant_get_child_value(first.get(), 0));
      out.first_node = g_variant_get_uint32(node.get());
    }
  }
  return out;
}

base::Result<PortalCapture> open_blocking(const PortalLimits& limits) {
  auto connected = connect_portal(limits);
  if (!connected) return base::fail(std::move(connected.error()));
  GDBusConnection* connection = connected->get();

  std::string session_path;
  {
    const std::string handle = portal_bus::fresh_token();
    const std::string session_token = portal_bus::fresh_token();
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(handle.c_str()));
    g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(session_token.c_str()));
    auto answer = portal_bus::request(connection, "CreateSession", g_variant_new("(a{sv})", &options), handle,
                                      limits.call, limits.response);
    if (answer.call_error) return base::fail(portal_error_context(answer.call_error.get(), kCreateFailed));
    if (answer.response_error) return base::fail(portal_error_context(answer.response_error.get(), kCreateFailed));
    // Older portals send the handle as a string, newer ones may send a path.
    VariantPtr handle_value(g_variant_lookup_value(answer.results.get(), "session_handle", nullptr));
    const gchar* handle_path = nullptr;
    if (handle_value && (g_variant_is_of_type(handle_value.get(), G_VARIANT_TYPE_STRING) ||
                         g_variant_is_of_type(handle_value.get(), G_VARIANT_TYPE_OBJECT_PATH))) {
      handle_path = g_variant_get_string(handle_value.get(), nullptr);
    }
    if (handle_path == nullptr || !g_variant_is_object_path(handle_path)) {
      // The portal answered with success, so it made a session, but its
      // handle cannot be used. The session is where the portal makes every
      // session: named by our own token under our own sender, a path that
      // only this connection's sessions can have. Close that one.
      (void)portal_bus::close_session(connection, portal_bus::session_path(connection, session_token), limits.call);
      return base::fail(client_error(portal_bus::kBadAnswer,
                                     handle_path == nullptr ? "the portal's answer carries no session handle"
                                                            : "the portal's session handle is not an object path",
                                     kCreateFailed));
    }
    session_path = handle_path;
  }
  auto session = std::make_shared<detail::PortalSession>();
  session->connection = std::move(*connected);
  session->path = session_path;
  SessionGuard guard(session);

  const auto token_path = portal_token_path();
  const auto token = restore_token::read(token_path);
  {
    const std::string handle = portal_bus::fresh_token();
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(handle.c_str()));
    g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(kSourceTypes));
    g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(FALSE));
    g_variant_builder_add(&options, "{sv}", "cursor_mode", g_variant_new_uint32(kCursorEmbedded));
    // A token D-Bus cannot carry as a string (an inner NUL) counts as none.
    if (token && g_utf8_validate(token->data(), static_cast<gssize>(token->size()), nullptr)) {
      g_variant_builder_add(&options, "{sv}", "restore_token", g_variant_new_string(token->c_str()));
    }
    g_variant_builder_add(&options, "{sv}", "persist_mode", g_variant_new_uint32(kPersistUntilRevoked));
    auto answer = portal_bus::request(connection, "SelectSources",
                                      g_variant_new("(oa{sv})", session_path.c_str(), &options), handle, limits.call,
                                      limits.response);
    if (answer.call_error) {
      return base::fail(guard.close_then(portal_error_context(answer.call_error.get(), kSelectSendFailed), limits.call));
    }
    if (answer.response_error) {
      const std::string context =
          unanswered_context(answer.response_error.get(), "SelectSources", limits).value_or(kSelectDenied);
      return base::fail(
          guard.close_then(portal_error_context(answer.response_error.get(), context), limits.call));
    }
  }

  VariantPtr results;
  {
    const std::string handle = portal_bus::fresh_token();
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(handle.c_str()));
    auto answer = portal_bus::request(connection, "Start",
                                      g_variant_new("(osa{sv})", session_path.c_str(), "", &options), handle,
                                      limits.call, limits.response);
    if (answer.call_error) {
      return base::fail(guard.close_then(portal_error_context(answer.call_error.get(), kStartSendFailed), limits.call));
    }
    if (answer.response_error) {
      const std::string context =
          unanswered_context(answer.response_error.get(), "Start", limits).value_or(kStartCancelled);
      return base::fail(
          guard.close_then(portal_error_context(answer.response_error.get(), context), limits.call));
    }
    results = std::move(answer.results);
  }

  StartResults started = read_start_results(results.get());
  results.reset();  // the rest of the answer is not kept

  // The token first: it is worth keeping even when no stream came with it.
  if (started.restore_token) (void)restore_token::save(token_path, *started.restore_token);

  if (!started.first_node) return base::fail(guard.close_then(base::Error(kZeroStreams), limits.call));
  if (*started.first_node == kNoNode) {
    base::Error error = base::Error(fmt::format("the first stream's node id is {}, which names no node",
                                                *started.first_node))
                            .context(kNoUsableStream);
    return base::fail(guard.close_then(std::move(error), limits.call));
  }
  return PortalCapture(guard.release(), *started.first_node);
}

base::Result<PortalCapture> open_caught(const PortalLimits& limits) {
  try {
    return open_blocking(limits);
  } catch (const std::exception& e) {
    return base::fail(base::Error(e.what()).context(kCreateFailed));
  }
}

}  // namespace

PortalCapture::PortalCapture(std::shared_ptr<detail::PortalSession> session, uint32_t node_id)
    : session_(std::move(session)), node_id_(node_id) {}

PortalCapture::PortalCapture(PortalCapture&& other) noexcept
    : session_(std::move(other.session_)), node_id_(std::exchange(other.node_id_, 0)) {}

PortalCapture& PortalCapture::operator=(PortalCapture&& other) noexcept {
  if (this != &other) {
    PortalCapture released(std::move(*this));  // closes what this held
    session_ = std::move(other.session_);
    node_id_ = std::exchange(other.node_id_, 0);
  }
  return *this;
}

PortalCapture::~PortalCapture() {
  if (session_ && !session_->closed) {
    portal_bus::close_session_no_reply(session_->connection.get(), session_->path);
    session_->closed = true;
  }
}

base::Error portal_error_context(const GError* error, std::string context) {
  std::string cause;
  if (error == nullptr) {
    cause = "unknown portal client error";
  } else if (g_dbus_error_is_remote_error(error)) {
    gchar* name = g_dbus_error_get_remote_error(error);
    GError* copy = g_error_copy(error);
    g_dbus_error_strip_remote_error(copy);
    cause = std::string(name ? name : "") + ": " + copy->message;
    g_error_free(copy);
    g_free(name);
  } else {
    cause = error->message;
  }
  return base::Error(std::move(cause)).context(std::move(context));
}

asio::awaitable<base::Result<PortalCapture>> portal_open(PortalLimits limits) {
  auto job = [limits] { return open_caught(limits); };
  auto opened = co_await base::Runtime::current().spawn_blocking(std::move(job));
  co_return std::move(opened);
}

asio::awaitable<base::Result<void>> portal_close(PortalCapture capture) {
  auto session = std::move(capture.session_);
  if (!session) co_return base::fail(base::Error("the capture is not open").context(kCloseFailed));
  auto job = [session]() -> base::Result<void> {
    ErrorPtr e = portal_bus::close_session(session->connection.get(), session->path, PortalLimits{}.call);
    session->closed = true;
    if (e) return base::fail(portal_error_context(e.get(), kCloseFailed));
    return {};
  };
  auto closed = co_await base::Runtime::current().spawn_blocking(std::move(job));
  co_return closed;
}

}  // namespace core
