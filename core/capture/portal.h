// Screen capture through the desktop portal's ScreenCast interface (GDBus):
// CreateSession, SelectSources and Start, each one portal request awaited
// through its Response signal, give the PipeWire node id of the screen or
// window the user picked. The portal's restore token is kept in a private
// file so that a later start can restore the choice without asking again.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <asio.hpp>

#include "base/error.h"

typedef struct _GError GError;

namespace core {

namespace detail {
struct PortalSession;  // the session-bus connection and the session's object path
}

// Time limits of the portal client; the defaults are the shipped values.
struct PortalLimits {
  // Longest wait for one request's Response signal. Generous: a person may
  // still be choosing a screen in the picker.
  std::chrono::milliseconds response{120000};
  // Longest wait for opening the session-bus connection and for the reply
  // of one method call (the request calls, the version read, Close).
  std::chrono::milliseconds call{25000};
};

// One open screen capture. Move-only. Released without portal_close, it
// still closes its portal session (a Close sent without waiting for the
// reply), so a failed start never leaves the screen shared.
class PortalCapture {
 public:
  PortalCapture() = default;
  PortalCapture(std::shared_ptr<detail::PortalSession> session, uint32_t node_id);
  PortalCapture(PortalCapture&&) noexcept;
  PortalCapture& operator=(PortalCapture&&) noexcept;
  PortalCapture(const PortalCapture&) = delete;
  PortalCapture& operator=(const PortalCapture&) = delete;
  ~PortalCapture();

  // PipeWire node id of the first stream the portal returned.
  uint32_t node_id() const { return node_id_; }
  // False for a moved-from or default capture.
  bool is_open() const { return session_ != nullptr; }

 private:
  friend asio::awaitable<base::Result<void>> portal_close(PortalCapture capture);
  std::shared_ptr<detail::PortalSession> session_;
  uint32_t node_id_ = 0;
};

// Opens a capture. Suspends the calling task until the portal has answered
// every request; the blocking D-Bus work runs on the runtime's blocking pool.
// A request left without a Response (past `limits.response`, or because the
// connection closed) fails with a context that says so, never as a refusal
// or a cancellation.
// The limits are taken by value: the operation may start after the caller's
// full expression has ended.
asio::awaitable<base::Result<PortalCapture>> portal_open(PortalLimits limits = {});

// Closes the capture's portal session and waits for the reply.
asio::awaitable<base::Result<void>> portal_close(PortalCapture capture);

// $XDG_CACHE_HOME/vorlacast/portal-restore-token, else under the home
// directory ($HOME, or the password database when HOME is unset or empty):
// never a shared or relative directory. Empty when no home directory can be
// found at all; then no token is read or written.
std::filesystem::path portal_token_path();

// The error of a portal step: `context` outermost, the portal client's error
// (a D-Bus error as "<name>: <message>") as its cause.
base::Error portal_error_context(const GError* error, std::string context);

}  // namespace core
