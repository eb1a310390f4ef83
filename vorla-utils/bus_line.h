// The bus's line format: one compact JSON text per line, members sorted
// byte-wise at every level, terminated by "\n". Building lines never throws;
// reading them never throws and never recurses without bound.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorla-utils/vorla_client.h"

namespace vorla {

// Deepest nesting of arrays and objects a received line may have.
inline constexpr size_t kMaxJsonDepth = 128;
// Longest received line (without its line feed); longer lines are skipped.
inline constexpr size_t kMaxLineBytes = 1 << 20;

// Compact JSON with sorted members; invalid UTF-8 in strings becomes U+FFFD.
// Empty only when memory runs out.
std::string dump_compact(const nlohmann::json& value);

// The publish request line for `topic`, including its final "\n". Texts that
// are not valid UTF-8 are written with U+FFFD in their place.
std::string make_emit_line(std::string_view source, std::string_view topic, const nlohmann::json& data);

// The subscribe request line, including its final "\n".
std::string make_subscribe_line(std::string_view filter);

// True when `text` nests arrays and objects deeper than `limit` (strings
// are skipped, so brackets inside them do not count).
bool nests_deeper_than(std::string_view text, size_t limit);

// What a received line turned out to be.
struct ParsedLine {
  enum class Kind {
    Event,        // `event` holds the event
    Ignored,      // blank, not one JSON value with blanks around it (a NUL byte, a
                  // byte-order mark, anything after the value), not an object, no
                  // string "event", too deep
    InvalidUtf8,  // ends the connection
  };
  Kind kind = Kind::Ignored;
  std::optional<BusEvent> event;
};

// Reads one received line. `line` is the text up to the line feed; a final
// "\r" is removed when `had_line_feed`.
ParsedLine parse_bus_line(std::string_view line, bool had_line_feed = true);

// Cuts a byte stream into lines. A line longer than kMaxLineBytes is
// dropped up to its line feed and reported as skipped.
class LineSplitter {
 public:
  struct Line {
    std::string_view text;  // without the "\n"
    bool had_line_feed;
    bool skipped;  // too long: `text` is empty
  };
  // Returns false from the callback to stop early (the rest of the chunk is
  // dropped).
  using Sink = std::function<bool(const Line&)>;

  // Feeds bytes; calls `sink` for every completed line. Returns false when
  // the sink asked to stop.
  bool feed(std::string_view bytes, const Sink& sink);
  // End of stream: a last piece without a line feed is a line too.
  bool finish(const Sink& sink);

  size_t pending_bytes() const { return pending_.size(); }

 private:
  std::string pending_;
  bool discarding_ = false;
};

}  // namespace vorla
