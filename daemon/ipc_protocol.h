// The local control protocol: newline-delimited JSON over a Unix socket.
// This header holds the pure parts: cutting the byte stream into lines,
// reading a request and writing the exact text of an outgoing message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "daemon/records.h"

namespace vorlacastd {

// Longest request line a client may send (line feed and carriage return not
// counted); a longer one ends the connection.
inline constexpr size_t kMaxRequestLine = 1024 * 1024;

// One request line: {"id":N,"method":"...","params":...} or [N,"...",params].
struct ClientRequest {
  uint64_t id = 0;
  std::string method;
  nlohmann::json params;  // null when absent

  bool operator==(const ClientRequest&) const = default;
};

// True for an empty line or one made of Unicode white space only (such lines
// are skipped). `line` must be valid UTF-8.
bool is_blank_line(std::string_view line);

// Reads one request line. The error text is what the connection logs.
base::Result<ClientRequest> parse_client_request(std::string_view line);

// The compact JSON text of a message followed by one line feed. The outer
// object has a fixed member order; nested objects have sorted keys.
std::string server_message_line(const ServerMessage& message);

// One outgoing line (text and line feed), written once: an event's line is
// shared by every connection that sends it, not copied per client.
using OutgoingLine = std::shared_ptr<const std::string>;
OutgoingLine outgoing_line(const ServerMessage& message);

// Cuts a byte stream into lines. A line ends at a line feed, which is
// removed together with one carriage return directly before it.
class LineSplitter {
 public:
  explicit LineSplitter(size_t max_line = kMaxRequestLine) : max_line_(max_line) {}

  void append(std::string_view bytes);

  // The next complete line; nullopt when no full line is buffered yet. Fails
  // once a line (complete or still growing) is longer than the limit, or a
  // line is not valid UTF-8.
  base::Result<std::optional<std::string>> next();

  // At the end of the stream: the unterminated last line, if any bytes are
  // left (checked like `next`).
  base::Result<std::optional<std::string>> finish();

 private:
  base::Result<std::string> take(size_t end, size_t next_start, bool ended_by_lf);

  size_t max_line_;
  std::string buffer_;
  size_t start_ = 0;  // first byte of the current line
  size_t scan_ = 0;   // bytes before this offset hold no line feed
};

}  // namespace vorlacastd
