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
// info, the rest at debug). Only GET and HEAD are served (405 otherwise); a
// NUL in the request line is a bad request (400). Connections come from the
// renderer alone, a few at a time (see HlsServerOptions).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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
// UPnP requests) and its memory flat.
struct HlsServerOptions {
  // Worker threads; each serves the connections it accepted.
  unsigned threads = 8;
  // A connection without progress for this long is closed (whole seconds).
  std::chrono::seconds idle_timeout{30};
  // The head of a request (request line and headers) must be complete
  // within this time of the connection's start or of the previous answer
  // on it; otherwise the connection is closed. A renderer sends its head in
  // one go and asks for the playlist every target duration (2 s), so 5 s
  // only ever cuts a peer that trickles its head or sits on an idle
  // connection, and the renderer simply connects again.
  std::chrono::seconds head_timeout{5};
  // Connections open at once from one address. A renderer uses one or two
  // (playlist and segment), a few more while it seeks or reconnects; 8
  // leaves it room and keeps one host to 8 descriptors.
  unsigned per_address_limit = 8;
  // Connections open at once in total: room for four such hosts when the
  // renderer's address is not known (see `start`). With an open file per
  // answer being sent, the server holds at most about 2 x 32 descriptors
  // plus its workers' own (one epoll and one wake-up descriptor each),
  // under 90 of the 1,024. libmicrohttpd divides it among the workers
  // (4 each).
  unsigned connection_limit = 32;
};

// One running server. Move-only; stopping (or destroying) it closes the
// listening socket and every connection and joins the workers, so its token
// stops working with it.
class HlsServer {
 public:
  // Serves `root` (canonicalised) on `bind_address` ("a.b.c.d:port", port 0
  // for one the system chooses) to `peer` alone: a connection from any
  // other address is closed as soon as it is accepted. Without a peer (a
  // renderer whose IPv4 address is not known) every address is served,
  // within the limits of `options`. Fails with "failed to canonicalize HLS
  // root {}" or "failed to bind HTTP server on {}".
  static base::Result<HlsServer> start(const std::filesystem::path& root, std::string_view bind_address,
                                       const std::optional<asio::ip::address_v4>& peer,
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
