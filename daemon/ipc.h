// The local control socket: $XDG_RUNTIME_DIR/vorlacast/vorlacastd.sock, one
// JSON request per line in, responses and pushed events out.
#pragma once

#include <string>

#include <asio.hpp>

#include "base/channel.h"
#include "base/error.h"
#include "daemon/commands.h"
#include "daemon/ipc_protocol.h"
#include "daemon/records.h"

namespace vorlacastd {

// A client that stops reading is closed once its connection's outgoing queue
// would hold more lines than kMaxQueuedLines or, beyond its first line, more
// bytes than kMaxQueuedBytes.
inline constexpr size_t kMaxQueuedLines = 1024;
inline constexpr size_t kMaxQueuedBytes = 4 * 1024 * 1024;

// "<XDG_RUNTIME_DIR>/vorlacast/vorlacastd.sock"; fails with "XDG_RUNTIME_DIR
// is not set" when the variable is unset, empty or not valid UTF-8.
base::Result<std::string> ipc_socket_path();

// Answers one request through the actor (waiting for room in its queue and
// for its reply).
asio::awaitable<ResponseMessage> ipc_handle_request(ClientRequest request, CommandSender commands);

// Creates the socket's directory (0700), replaces a stale socket file, binds
// (socket mode 0600) and listens.
base::Result<asio::local::stream_protocol::acceptor> ipc_bind(const std::string& path,
                                                              const asio::any_io_executor& executor);

// Accepts and serves connections on a bound socket; returns only on a
// failure that ends the server.
asio::awaitable<base::Error> ipc_accept_loop(asio::local::stream_protocol::acceptor acceptor, CommandSender commands,
                                             base::BroadcastSender<OutgoingLine> events);

// The server task: binds at ipc_socket_path() and serves. When it fails it
// logs "IPC server ended unexpectedly" and ends; the rest of the service
// runs on without it.
asio::awaitable<void> ipc_server(CommandSender commands, base::BroadcastSender<OutgoingLine> events);

}  // namespace vorlacastd
