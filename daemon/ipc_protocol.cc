#include "daemon/ipc_protocol.h"

#include <fmt/format.h>

#include "base/text.h"
#include "base/utf8.h"

namespace vorlacastd {

namespace {

using json = nlohmann::json;

// The DOM builder of the JSON library, plus two things it does not do: it
// notices a repeated "id", "method" or "params" member of the top-level
// object, and it keeps the parse error message instead of throwing.
class RequestSax : public nlohmann::detail::json_sax_dom_parser<json> {
  using Base = nlohmann::detail::json_sax_dom_parser<json>;

 public:
  explicit RequestSax(json& root) : Base(root, false) {}

  bool start_object(std::size_t len) {
    if (depth_ == 0) top_is_object_ = true;
    ++depth_;
    return Base::start_object(len);
  }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool start_array(std::size_t len) {
    ++depth_;
    return Base::start_array(len);
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  bool key(std::string& name) {
    if (top_is_object_ && depth_ == 1) {
      unsigned bit = name == "id" ? 1u : name == "method" ? 2u : name == "params" ? 4u : 0u;
      if (bit != 0) {
        if (seen_ & bit) duplicate_ = name;
        seen_ |= bit;
      }
    }
    return Base::key(name);
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& last_token, const Exception& ex) {
    error_ = ex.what();
    return Base::parse_error(position, last_token, ex);
  }

  const std::string& error() const { return error_; }
  const std::optional<std::string>& duplicate() const { return duplicate_; }

 private:
  int depth_ = 0;
  bool top_is_object_ = false;
  unsigned seen_ = 0;
  std::optional<std::string> duplicate_;
  std::string error_;
};

base::Result<uint64_t> read_id(const json& id) {
  if (!id.is_number_unsigned()) return base::fail("\"id\" is not an unsigned 64-bit integer");
  return id.get<uint64_t>();
}

base::Result<std::string> read_method(const json& method) {
  if (!method.is_string()) return base::fail("\"method\" is not a string");
  return method.get<std::string>();
}

base::Result<ClientRequest> from_parts(const json& id, const json& method, json params) {
  auto id_value = read_id(id);
  if (!id_value) return tl::unexpected(id_value.error());
  auto method_value = read_method(method);
  if (!method_value) return tl::unexpected(method_value.error());
  return ClientRequest{*id_value, std::move(*method_value), std::move(params)};
}

void write_json_string(std::string& out, std::string_view text) { out += json_text(json(text)); }

}  // namespace

bool is_blank_line(std::string_view line) { return base::utf8::trim(line).empty(); }

base::Result<ClientRequest> parse_client_request(std::string_view line) {
  // The whole line must be the value: the JSON reader would stop at a NUL
  // byte and skip a byte-order mark.
  if (auto stray = base::stray_json_bytes(line)) return base::fail(fmt::format("the line holds {}", *stray));
  json root;
  RequestSax sax(root);
  bool ok = false;
  try {
    ok = json::sax_parse(line.begin(), line.end(), &sax, nlohmann::detail::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    return base::fail(std::string(e.what()));
  }
  if (!ok) return base::fail(sax.error().empty() ? std::string("invalid JSON") : sax.error());
  if (sax.duplicate()) return base::fail(fmt::format("duplicate field `{}`", *sax.duplicate()));

  if (root.is_object()) {
    auto id = root.find("id");
    if (id == root.end()) return base::fail("missing field `id`");
    auto method = root.find("method");
    if (method == root.end()) return base::fail("missing field `method`");
    auto params = root.find("params");
    return from_parts(*id, *method, params == root.end() ? json() : std::move(*params));
  }
  if (root.is_array()) {
    if (root.size() < 2 || root.size() > 3)
      return base::fail(fmt::format("a request array has 2 or 3 elements, not {}", root.size()));
    return from_parts(root[0], root[1], root.size() == 3 ? std::move(root[2]) : json());
  }
  return base::fail("a request is a JSON object or array");
}

std::string server_message_line(const ServerMessage& message) {
  std::string out;
  if (const auto* event = std::get_if<EventMessage>(&message)) {
    out.reserve(64 + event->event.size());
    out += R"({"type":"event","event":)";
    write_json_string(out, event->event);
    out += R"(,"data":)";
    out += json_text(event->data);
  } else {
    const auto& response = std::get<ResponseMessage>(message);
    out.reserve(64);
    out += R"({"type":"response","id":)";
    out += std::to_string(response.id);
    if (response.result) {
      out += R"(,"result":)";
      out += json_text(*response.result);
    }
    if (response.error) {
      out += R"(,"error":)";
      write_json_string(out, *response.error);
    }
  }
  out += "}\n";
  return out;
}

OutgoingLine outgoing_line(const ServerMessage& message) {
  return std::make_shared<const std::string>(server_message_line(message));
}

void LineSplitter::append(std::string_view bytes) {
  if (start_ > 0 && start_ == buffer_.size()) {
    buffer_.clear();
    scan_ = start_ = 0;
  } else if (start_ > 64 * 1024 && start_ * 2 > buffer_.size()) {
    buffer_.erase(0, start_);
    scan_ -= start_;
    start_ = 0;
  }
  buffer_.append(bytes);
}

base::Result<std::string> LineSplitter::take(size_t end, size_t next_start, bool ended_by_lf) {
  size_t stop = end;
  if (ended_by_lf && stop > start_ && buffer_[stop - 1] == '\r') --stop;
  std::string_view line(buffer_.data() + start_, stop - start_);
  start_ = scan_ = next_start;
  if (line.size() > max_line_) return base::fail(fmt::format("request line longer than {} bytes", max_line_));
  if (!base::utf8::is_valid(line)) return base::fail("stream did not contain valid UTF-8");
  return std::string(line);
}

base::Result<std::optional<std::string>> LineSplitter::next() {
  size_t lf = buffer_.find('\n', scan_);
  if (lf == std::string::npos) {
    scan_ = buffer_.size();
    // A partial line may still lose a trailing carriage return: allow one byte.
    if (buffer_.size() - start_ > max_line_ + 1)
      return base::fail(fmt::format("request line longer than {} bytes", max_line_));
    return std::optional<std::string>();
  }
  auto line = take(lf, lf + 1, true);
  if (!line) return tl::unexpected(line.error());
  return std::optional<std::string>(std::move(*line));
}

base::Result<std::optional<std::string>> LineSplitter::finish() {
  if (start_ >= buffer_.size()) return std::optional<std::string>();
  auto line = take(buffer_.size(), buffer_.size(), false);
  if (!line) return tl::unexpected(line.error());
  return std::optional<std::string>(std::move(*line));
}

}  // namespace vorlacastd
