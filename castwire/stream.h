// The byte stream under a link: a TLS client stream over TCP for a receiver,
// or a plain socket (tests, fuzzing). Every wait honours a deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "castwire/error.h"

namespace castwire {

using Clock = std::chrono::steady_clock;
// No value: wait without limit.
using Deadline = std::optional<Clock::time_point>;

struct IoOutcome {
  enum class Kind { Data, End, TimedOut, Failed };
  Kind kind;
  size_t bytes = 0;
  std::string error;  // Failed
};

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads at most `n` bytes; waits until at least one byte has arrived, the
  // stream has ended, an error occurs or the deadline passes. A deadline that
  // has passed makes it a probe that never waits.
  virtual IoOutcome read_some(uint8_t* buf, size_t n, Deadline deadline) = 0;
  // Writes some of the bytes (at least one unless it fails or times out).
  virtual IoOutcome write_some(const uint8_t* buf, size_t n, Deadline deadline) = 0;
  // True when bytes are buffered inside the stream and can be read without
  // touching the socket.
  virtual bool has_buffered_input() const = 0;
  // The socket, for waiting on it beside other descriptors.
  virtual int fd() const = 0;
};

// A stream over a connected socket without TLS. Takes ownership of `fd` and
// makes it non-blocking.
std::unique_ptr<ByteStream> make_plain_stream(int fd);

struct TlsConnectOptions {
  // Per resolved address.
  std::chrono::milliseconds connect_timeout{10000};
};

// Resolves and connects to host:port and puts a TLS client session on the
// socket. The handshake runs on the stream's first use. The receiver's
// certificate is accepted without verification (receivers present
// self-signed ones); the handshake signature is still checked against it.
Result<std::unique_ptr<ByteStream>> connect_tls(std::string_view host, uint16_t port,
                                                const TlsConnectOptions& options = {});

// True when `host` is an IPv4 or IPv6 address text or a valid DNS name.
bool is_valid_server_name(std::string_view host);

}  // namespace castwire
