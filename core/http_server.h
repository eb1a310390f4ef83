// The HLS output directory of a DLNA session and the HTTP server that hands
// its playlist and segments to the renderer (libmicrohttpd, 8 worker
// threads). Every request must carry the server's random path token:
//
//   http://<address>:<port>/<token>/playlist.m3u8
//
// Requests are answered from the canonical root only (no way out through
// "..", absolute parts or symbolic links), with byte ranges, and logged
// under vorlacast_core::http_server with the token written as <token>.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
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

struct HlsServerOptions {
  // Worker threads; each serves the connections it accepted.
  unsigned threads = 8;
  // A connection without progress for this long is closed (whole seconds).
  std::chrono::seconds idle_timeout{30};
};

// One running server. Move-only; stopping (or destroying) it closes the
// listening socket and every connection and joins the workers, so its token
// stops working with it.
class HlsServer {
 public:
  // Serves `root` (canonicalised) on `bind_address` ("a.b.c.d:port", port 0
  // for one the system chooses). Fails with "failed to canonicalize HLS root
  // {}" or "failed to bind HTTP server on {}".
  static base::Result<HlsServer> start(const std::filesystem::path& root, std::string_view bind_address,
                                       const HlsServerOptions& options = {});

  HlsServer();
  HlsServer(HlsServer&&) noexcept;
  HlsServer& operator=(HlsServer&&) noexcept;
  ~HlsServer();

  // 32 lower-case hexadecimal digits.
  const std::string& token() const;
  const asio::ip::tcp::endpoint& local_addr() const;
  bool running() const { return impl_ != nullptr; }

  // Blocks until the workers have ended; a second call does nothing.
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
