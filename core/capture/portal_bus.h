// The portal client's D-Bus side: the kept session-bus connection and one
// portal request (subscribe to the Response signal of the request object
// that the handle token names, call, wait for the signal). Blocking: run it
// on the blocking pool, never on a runtime worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <gio/gio.h>

namespace core::portal_bus {

inline constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
inline constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
inline constexpr const char* kSession = "org.freedesktop.portal.Session";
inline constexpr const char* kRequest = "org.freedesktop.portal.Request";
inline constexpr const char* kRequestRoot = "/org/freedesktop/portal/desktop/request";
inline constexpr const char* kSessionRoot = "/org/freedesktop/portal/desktop/session";

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

struct ObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
using ConnectionPtr = std::unique_ptr<GDBusConnection, ObjectUnref>;

// Errors the portal client makes itself (not from D-Bus).
GQuark error_quark();
enum ClientError : int {
  kResponseNotSuccess = 1,  // the Response carried a code other than 0
  kNoAnswer = 2,            // no Response within the limit
  kBadAnswer = 3,           // a Response or reply of the wrong shape
  kConnectionLost = 4,      // the connection closed while waiting for a Response
};

// The process's session-bus connection: opened on first use (bounded by
// `limit`) and kept; a connection that has closed is replaced. It reads the
// bus through a bounded stream (portal_bus_stream.h): a message larger than
// kMaxMessageBytes closes it.
ConnectionPtr session_bus(std::chrono::milliseconds limit, GError** error);
// Drops the kept connection when it is `dead` (it closed under us).
void forget_session_bus(GDBusConnection* dead);

// A fresh handle token: unique in the process, a valid object-path element.
std::string fresh_token();

// The request object a handle token names for this connection's sender.
std::string request_path(GDBusConnection* connection, const std::string& handle_token);
// The session object a session handle token names for this connection's
// sender: where the portal makes the session CreateSession asked for.
std::string session_path(GDBusConnection* connection, const std::string& session_handle_token);

// What one portal request gave: exactly one of the three is set.
struct Answer {
  VariantPtr results;        // a{sv} of a successful Response
  ErrorPtr call_error;       // the method call itself failed
  ErrorPtr response_error;   // a Response other than success, or none in time
};

// Calls `method` of the ScreenCast interface with `args` (a floating tuple,
// consumed) whose options carry `handle_token`, and waits for the request's
// Response for at most `response_limit`.
Answer request(GDBusConnection* connection, const char* method, GVariant* args, const std::string& handle_token,
               std::chrono::milliseconds call_limit, std::chrono::milliseconds response_limit);

// Calls Close on a portal session and waits for the reply.
ErrorPtr close_session(GDBusConnection* connection, const std::string& session_path, std::chrono::milliseconds limit);
// Sends Close on a portal session without waiting for a reply.
void close_session_no_reply(GDBusConnection* connection, const std::string& session_path);

// Milliseconds for a GDBus time-out argument.
int timeout_ms(std::chrono::milliseconds limit);

}  // namespace core::portal_bus
