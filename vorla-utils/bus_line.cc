#include "vorla-utils/bus_line.h"

#include "base/text.h"
#include "base/utf8.h"

namespace vorla {

std::string dump_compact(const nlohmann::json& value) {
  try {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (...) {
    return std::string();
  }
}

namespace {

// One request line: {"id":..,"method":..,"params":..} with sorted keys and a
// line feed; empty when it cannot be written.
std::string request_line(std::string_view id, std::string_view method, nlohmann::json params) {
  try {
    nlohmann::json request = nlohmann::json::object();
    request["id"] = id;
    request["method"] = method;
    request["params"] = std::move(params);
    std::string line = dump_compact(request);
    if (line.empty()) return line;
    line.push_back('\n');
    return line;
  } catch (...) {
    return std::string();
  }
}

}  // namespace

std::string make_emit_line(std::string_view source, std::string_view topic, const nlohmann::json& data) {
  try {
    const std::string topic_text = base::utf8::lossy(topic);
    nlohmann::json params = nlohmann::json::object();
    params["data"] = data;
    params["event"] = topic_text;
    params["kind"] = topic_text;
    params["source"] = base::utf8::lossy(source);
    return request_line("0", "emit", std::move(params));
  } catch (...) {
    return std::string();
  }
}

std::string make_subscribe_line(std::string_view filter) {
  try {
    nlohmann::json params = nlohmann::json::object();
    params["filter"] = base::utf8::lossy(filter);
    return request_line("sub", "events.subscribe", std::move(params));
  } catch (...) {
    return std::string();
  }
}

bool nests_deeper_than(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > limit) return true;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

namespace {

uint64_t timestamp_of(const nlohmann::json& object) {
  auto it = object.find("timestamp");
  if (it == object.end() || !it->is_number_unsigned()) return 0;
  return it->get<uint64_t>();
}

}  // namespace

ParsedLine parse_bus_line(std::string_view line, bool had_line_feed) {
  ParsedLine result;
  if (!base::utf8::is_valid(line)) {
    result.kind = ParsedLine::Kind::InvalidUtf8;
    return result;
  }
  if (had_line_feed && line.ends_with('\r')) line.remove_suffix(1);
  if (base::utf8::trim(line).empty()) return result;
  // The whole line must be the value: the JSON reader would stop at a NUL
  // byte and skip a byte-order mark.
  if (base::stray_json_bytes(line)) return result;
  // The reader builds values without recursion, but a line nested deeper
  // than the limit is not an event for us either way.
  if (nests_deeper_than(line, kMaxJsonDepth)) return result;
  try {
    nlohmann::json value = nlohmann::json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
    if (!value.is_object()) return result;
    auto event = value.find("event");
    if (event == value.end() || !event->is_string()) return result;
    BusEvent out;
    out.event = event->get<std::string>();
    out.timestamp = timestamp_of(value);
    if (auto data = value.find("data"); data != value.end()) out.data = std::move(*data);
    result.kind = ParsedLine::Kind::Event;
    result.event = std::move(out);
  } catch (...) {
    // Out of memory while reading one line: treat it as not an event.
    result = ParsedLine{};
  }
  return result;
}

bool LineSplitter::feed(std::string_view bytes, const Sink& sink) {
  while (!bytes.empty()) {
    size_t nl = bytes.find('\n');
    std::string_view piece = bytes.substr(0, nl);
    if (discarding_) {
      if (nl == std::string_view::npos) return true;
      discarding_ = false;
      bytes.remove_prefix(nl + 1);
      if (!sink(Line{std::string_view(), true, true})) return false;
      continue;
    }
    if (pending_.size() + piece.size() > kMaxLineBytes) {
      pending_.clear();
      pending_.shrink_to_fit();
      if (nl == std::string_view::npos) {
        discarding_ = true;
        return true;
      }
      bytes.remove_prefix(nl + 1);
      if (!sink(Line{std::string_view(), true, true})) return false;
      continue;
    }
    if (nl == std::string_view::npos) {
      pending_.append(piece);
      return true;
    }
    bytes.remove_prefix(nl + 1);
    bool go_on;
    if (pending_.empty()) {
      go_on = sink(Line{piece, true, false});
    } else {
      pending_.append(piece);
      go_on = sink(Line{pending_, true, false});
      pending_.clear();
    }
    if (!go_on) return false;
  }
  return true;
}

bool LineSplitter::finish(const Sink& sink) {
  if (discarding_) {
    discarding_ = false;
    return sink(Line{std::string_view(), false, true});
  }
  if (pending_.empty()) return true;
  std::string last = std::move(pending_);
  pending_.clear();
  return sink(Line{last, false, false});
}

}  // namespace vorla
