#include "core/capture/portal.h"

#include <exception>
#include <utility>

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
constexpr const char* kCloseFailed = "failed to close the portal screencast session";

// Source types MONITOR (1) and WINDOW (2).
constexpr guint32 kSourceTypes = 3;
// EMBEDDED: the pointer is drawn into the video.
constexpr guint32 kCursorEmbedded = 2;
// Keep the permission until it is revoked.
constexpr guint32 kPersistUntilRevoked = 2;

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
    const gchar* handle_path = nullptr;
    if (!g_variant_lookup(answer.results.get(), "session_handle", "&s", &handle_path) &&
        !g_variant_lookup(answer.results.get(), "session_handle", "&o", &handle_path)) {
      handle_path = nullptr;
    }
    if (handle_path == nullptr || !g_variant_is_object_path(handle_path)) {
      return base::fail(client_error(portal_bus::kBadAnswer, "the portal's answer carries no session handle",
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
      return base::fail(
          guard.close_then(portal_error_context(answer.response_error.get(), kSelectDenied), limits.call));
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
      return base::fail(
          guard.close_then(portal_error_context(answer.response_error.get(), kStartCancelled), limits.call));
    }
    results = std::move(answer.results);
  }

  // The token first: it is worth keeping even when no stream came with it.
  const gchar* new_token = nullptr;
  if (g_variant_lookup(results.get(), "restore_token", "&s", &new_token)) {
    (void)restore_token::save(token_path, new_token);
  }

  VariantPtr streams(g_variant_lookup_value(results.get(), "streams", G_VARIANT_TYPE("a(ua{sv})")));
  if (!streams || g_variant_n_children(streams.get()) == 0) {
    return base::fail(guard.close_then(base::Error(kZeroStreams), limits.call));
  }
  guint32 node_id = 0;
  VariantPtr first(g_variant_get_child_value(streams.get(), 0));
  g_variant_get_child(first.get(), 0, "u", &node_id);
  return PortalCapture(guard.release(), node_id);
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
