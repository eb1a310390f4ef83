// The HTTP server of a DLNA session, which hands the playlist and segments
// of its HLS output directory to the renderer (libmicrohttpd, 8 worker
// threads). Every request must carry the server's random path token:
//
//   http://<address>:<port>/<token>/playlist.m3u8
//
// Requests are answered from the canonical root only (no way out through
// "..", absolute parts or symbolic links), with byte ranges, straight from
// the file's descriptor, and logged under vorlacast_core::http_server with
// the token written as <token> (the first line of each kind in a while at
// info, the rest at debug). GET and HEAD are served, OPTIONS (a browser
// player's preflight) is answered with 204 and the CORS headers, anything
// else gets 405; a NUL in the request line is a bad request (400).
// Connections come from the renderer alone, a few at a time (see
// HlsServerOptions); every connection refused is logged at warn (the first
// of each rule in a while, the rest at debug) with the address and the
// rule:
//
//   HLS connection from 192.168.1.10 refused: only the renderer (192.168.1.11) is served
//   HLS connection from 192.168.1.11 refused: 16 connections from that address are open (the limit)
//   HLS connection from 192.168.1.11 refused: 64 connections are open in all (the limit)
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address_v4.hpp>
#include <asio/ip/tcp.hpp>

#include "base/error.h"

namespace core {

// A byte range of a file, both ends inclusive.
struct ByteRange {
  uint64_t first = 0;
  uint64_t last = 0;
  bool operator==(const ByteRange&) const = default;
};

// What a Range header value asks of a file of `length` bytes.
struct RangeRequest {
  enum Kind { Whole, Partial, Unsatisfiable } kind = Whole;
  ByteRange range;  // for Partial
  bool operator==(const RangeRequest&) const = default;
};
// Only one "bytes=" range is honoured; anything else (a list, another unit,
// garbage, an empty file) is the whole file.
RangeRequest parse_range(std::string_view value, uint64_t length);

// What one server may hold. A DLNA session's server serves one renderer, and
// any host on the LAN can reach its port: these limits keep what a host can
// make it hold far inside a user service's descriptor budget (usually 1,024,
// shared with the encode pipeline, the portal's PipeWire stream and the
// UPnP requests) and its memory flat, and leave a real player room.
struct HlsServerOptions {
  // Worker threads; each serves the connections it accepted.
  unsigned threads = 8;
  // A connection without progress for this long is closed (whole seconds).
  std::chrono::seconds idle_timeout{30};
  // The head of a request (request line and headers) must be complete
  // within this time of the connection's start or of the previous answer
  // on it; otherwise the connection is closed. A renderer sends its head in
  // one go and asks for the playlist every target duration (2 s). A
  // connection whose peer sent nothing since its last head (or since it
  // opened) is an idle keep-alive one, which players leave open as a
  // matter of course: it is closed too (the player simply connects again),
  // but logged at debug only; one whose head began and did not end in time
  // is logged at info.
  std::chrono::seconds head_timeout{5};
  // Connections open at once from one address. A renderer uses one or two
  // (playlist and segment), a player that opens a connection per request
  // while older ones linger in keep-alive a dozen or so, and more while it
  // seeks or reconnects; 16 leaves it room and keeps one host to 16
  // connections.
  unsigned per_address_limit = 16;
  // Connections open at once in total: room for four such hosts when the
  // renderer's address is not known (see `start`). Descriptors at this
  // limit: 64 connections, one open file per answer being sent (at most
  // 64), the listening socket, and the workers' own (an epoll and a
  // wake-up descriptor each, 16 for 8 workers): 145 of the 1,024, as
  // measured on loopback with 64 clients that do not read a large segment
  // (dlna_http_server_test, DescriptorsAtTheConnectionLimit).
  unsigned connection_limit = 64;
};

// One running server. Move-only; stopping (or destroying) it closes the
// listening socket and every connection and joins the workers, so its token
// stops working with it.
class HlsServer {
 public:
  // Serves `root` (canonicalised) on `bind_address` ("a.b.c.d:port", port 0
  // for one the system chooses) to the addresses in `renderer` alone (every
  // IPv4 address known for the renderer): a connection from any other
  // address is closed as soon as it is accepted. With none (a renderer
  // whose IPv4 address is not known) every address is served, within the
  // limits of `options`. Fails with "failed to canonicalize HLS root {}" or
  // "failed to bind HTTP server on {}".
  static base::Result<HlsServer> start(const std::filesystem::path& root, std::string_view bind_address,
                                       const std::vector<asio::ip::address_v4>& renderer,
                                       const HlsServerOptions& options = {});

  HlsServer();
  HlsServer(HlsServer&&) noexcept;
  HlsServer& operator=(HlsServer&&) noexcept;
  ~HlsServer();

  // 32 lower-case hexadecimal digits.
  const std::string& token() const;
  const asio::ip::tcp::endpoint& local_addr() const;
  bool running() const { return impl_ != nullptr; }

  // Stops accepting, closes every connection at once (whatever its state)
  // and blocks until the workers have ended; a second call does nothing.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "http://{address}:{port}/{token}/{file}".
std::string hls_url(const HlsServer& server, const asio::ip::address_v4& address, std::string_view file);

// `text` with every occurrence of the server's token replaced by "<token>",
// for log lines.
std::string redact_token(std::string_view text, std::string_view token);

}  // namespace core
