#include "castwire/message_manager.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "castwire/cast_message.h"

namespace castwire {
namespace {

constexpr const char* kTarget = "castwire::message_manager";
constexpr const char* kBrokenText = "the connection to the receiver is out of step after an earlier failure";
constexpr const char* kEndText = "failed to fill whole buffer";
constexpr size_t kReadChunk = 64 * 1024;

// What a received message may show of each of its texts in the debug line:
// every message the receiver sends in earnest fits, a flood of megabyte
// frames does not fill the log.
constexpr size_t kReceivedTextLimit = 4096;

std::string debug_for_log(const CastMessage& m) {
  if (!m.payload_utf8) return m.debug_text();
  CastMessage copy = m;
  copy.payload_utf8 = redact_secrets(*m.payload_utf8);
  return copy.debug_text();
}

// The debug text of a received message with every text the receiver chose
// cut to kReceivedTextLimit bytes, and binary values to a quarter of that
// (each byte takes up to five characters).
std::string received_for_log(const CastMessage& m) {
  CastMessage copy = m;
  if (copy.payload_utf8) copy.payload_utf8 = redact_secrets(*copy.payload_utf8);
  for (auto* text : {&copy.source_id, &copy.destination_id, &copy.namespace_, &copy.payload_utf8}) {
    if (*text) *text = base::cut_text(**text, kReceivedTextLimit);
  }
  if (copy.payload_binary && copy.payload_binary->size() > kReceivedTextLimit / 4) {
    copy.payload_binary->resize(kReceivedTextLimit / 4);
  }
  for (auto& f : copy.unknown_fields) f.bytes = base::cut_text(f.bytes, kReceivedTextLimit);
  return copy.debug_text();
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the JSON string token that starts at `i` (one past its closing quote).
size_t string_end(std::string_view s, size_t i) {
  size_t j = i + 1;
  while (j < s.size() && s[j] != '"') j += s[j] == '\\' ? 2 : 1;
  return std::min(j + 1, s.size());
}

}  // namespace

size_t held_bytes(const RawMessage& message) {
  size_t payload = std::visit([](const auto& p) -> size_t {
    if constexpr (requires { p.text; }) {
      return p.text.size();
    } else {
      return p.bytes.size();
    }
  }, message.payload.value);
  return sizeof(RawMessage) + payload + message.namespace_.size() + message.source.size() + message.destination.size();
}

std::string redact_secrets(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  size_t i = 0;
  while (i < json.size()) {
    if (json[i] != '"') {
      out += json[i++];
      continue;
    }
    size_t end = string_end(json, i);
    std::string_view token = json.substr(i, end - i);
    out += token;
    i = end;
    if (token != "\"aesKey\"" && token != "\"aesIvMask\"") continue;
    size_t k = i;
    while (k < json.size() && is_blank(json[k])) ++k;
    if (k >= json.size() || json[k] != ':') continue;
    ++k;
    while (k < json.size() && is_blank(json[k])) ++k;
    size_t v = k;
    if (v < json.size() && json[v] == '"') {
      v = string_end(json, v);
    } else {
      while (v < json.size() && json[v] != ',' && json[v] != '}' && json[v] != ']') ++v;
    }
    out += json.substr(i, k - i);
    out += "\"<redacted>\"";
    i = v;
  }
  return out;
}

MessageManager::MessageManager(std::unique_ptr<ByteStream> stream) : stream_(std::move(stream)) {}

Result<void> MessageManager::send(const RawMessage& message) {
  CastMessage m;
  m.protocol_version = static_cast<int32_t>(ProtocolVersion::CASTV2_1_0);
  m.source_id = message.source;
  m.destination_id = message.destination;
  m.namespace_ = message.namespace_;
  if (const auto* t = std::get_if<RawPayload::Text>(&message.payload.value)) {
    m.payload_type = static_cast<int32_t>(PayloadType::STRING);
    m.payload_utf8 = t->text;
  } else {
    const auto& b = std::get<RawPayload::Binary>(message.payload.value).bytes;
    m.payload_type = static_cast<int32_t>(PayloadType::BINARY);
    m.payload_binary = std::string(b.begin(), b.end());
  }
  auto body = m.encode();
  if (!body) return fail(ChannelError::protobuf(body.error().text));
  auto prefix = encode_length_prefix(static_cast<uint32_t>(body->size()));

  std::lock_guard lock(stream_lock_);
  if (broken_) return fail(ChannelError::io(kBrokenText));
  const std::pair<const uint8_t*, size_t> parts[] = {{prefix.data(), prefix.size()}, {body->data(), body->size()}};
  for (auto [data, size] : parts) {
    size_t done = 0;
    while (done < size) {
      auto r = stream_->write_some(data + done, size - done, deadline_);
      if (r.kind == IoOutcome::Kind::Data) {
        done += r.bytes;
        continue;
      }
      // Whatever part went out, the stream is no longer in step.
      broken_ = true;
      if (r.kind == IoOutcome::Kind::TimedOut) return fail(ChannelError::io("timed out writing to the receiver"));
      if (r.kind == IoOutcome::Kind::End) return fail(ChannelError::io("failed to write whole buffer"));
      return fail(ChannelError::io(r.error));
    }
  }
  if (base::log::enabled(base::log::Level::Debug, kTarget)) {
    LOG_DEBUG(kTarget, fmt::format("Message sent: {}", debug_for_log(m)));
  }
  return {};
}

Result<void> MessageManager::fill(uint8_t* buf, size_t n, size_t& got, Deadline deadline, bool probe,
                                  bool* nothing) {
  while (got < n) {
    Deadline d = probe ? Deadline(Clock::now()) : deadline;
    auto r = stream_->read_some(buf + got, n - got, d);
    switch (r.kind) {
      case IoOutcome::Kind::Data:
        got += r.bytes;
        break;
      case IoOutcome::Kind::End:
        return fail(ChannelError::io(kEndText));
      case IoOutcome::Kind::TimedOut:
        if (probe) {
          *nothing = true;
          return {};
        }
        return fail(ChannelError::io("timed out reading from the receiver"));
      case IoOutcome::Kind::Failed:
        return fail(ChannelError::io(r.error));
    }
  }
  return {};
}

// Reads one whole frame. With `probe`, sets *nothing and returns when not a
// single byte of a frame is available; once a byte has arrived the rest must
// arrive within the frame time limit.
Result<RawMessage> MessageManager::read_locked(bool probe, bool* nothing) {
  if (broken_) return fail(ChannelError::io(kBrokenText));
  uint8_t prefix[4];
  size_t got = 0;
  bool none = false;
  // The first byte decides whether a frame has started.
  if (auto r = fill(prefix, 1, got, deadline_, probe, &none); !r) return fail(r.error());
  if (none) {
    *nothing = true;
    return fail(ChannelError::io("no frame available"));
  }
  Deadline rest = deadline_;
  if (probe && frame_time_limit_) rest = Clock::now() + *frame_time_limit_;

  auto broken = [&](ChannelError e) {
    broken_ = true;
    return fail(std::move(e));
  };
  if (auto r = fill(prefix, 4, got, rest, false, nullptr); !r) return broken(r.error());
  uint32_t length =
      (uint32_t{prefix[0]} << 24) | (uint32_t{prefix[1]} << 16) | (uint32_t{prefix[2]} << 8) | uint32_t{prefix[3]};
  if (length > kMaxFrameBody) {
    return broken(
        ChannelError::io(fmt::format("frame length {} exceeds the limit of {} bytes", length, kMaxFrameBody)));
  }
  // The buffer grows as bytes arrive, so an announced length costs nothing by itself.
  std::vector<uint8_t> body;
  size_t have = 0;
  while (have < length) {
    size_t want = std::min<size_t>(length - have, kReadChunk);
    body.resize(have + want);
    size_t chunk = 0;
    if (auto r = fill(body.data() + have, want, chunk, rest, false, nullptr); !r) return broken(r.error());
    have += chunk;
  }
  auto decoded = CastMessage::decode(body);
  if (!decoded) return fail(ChannelError::protobuf(decoded.error().text));
  CastMessage& m = *decoded;
  if (base::log::enabled(base::log::Level::Debug, kTarget)) {
    LOG_DEBUG(kTarget, fmt::format("Message received: {}", received_for_log(m)));
  }
  RawMessage out;
  out.namespace_ = std::move(*m.namespace_);
  out.source = std::move(*m.source_id);
  out.destination = std::move(*m.destination_id);
  if (*m.payload_type == static_cast<int32_t>(PayloadType::BINARY)) {
    std::string b = m.payload_binary.value_or("");
    out.payload = RawPayload::binary(std::vector<uint8_t>(b.begin(), b.end()));
  } else {
    out.payload = RawPayload::text(m.payload_utf8.value_or(""));
  }
  return out;
}

Result<RawMessage> MessageManager::read() {
  std::lock_guard lock(stream_lock_);
  return read_locked(false, nullptr);
}

Result<std::optional<RawMessage>> MessageManager::try_read() {
  std::lock_guard lock(stream_lock_);
  bool nothing = false;
  auto r = read_locked(true, &nothing);
  if (nothing) return std::optional<RawMessage>();
  if (!r) return fail(r.error());
  return std::optional<RawMessage>(std::move(*r));
}

Result<RawMessage> MessageManager::receive() {
  std::lock_guard lock(buffer_lock_);
  if (!parked_.empty()) {
    RawMessage m = std::move(parked_.front());
    parked_.pop_front();
    parked_bytes_ -= held_bytes(m);
    return m;
  }
  return read();
}

void MessageManager::park(RawMessage message) {
  std::lock_guard lock(buffer_lock_);
  parked_bytes_ += held_bytes(message);
  parked_.push_back(std::move(message));
}

Result<void> MessageManager::park_unrelated(RawMessage message, size_t& parked_by_wait) {
  if (++parked_by_wait > kMaxParkedPerWait) {
    return fail(ChannelError::internal("too many unrelated messages while waiting for the receiver's reply"));
  }
  std::lock_guard lock(buffer_lock_);
  const size_t size = held_bytes(message);
  if (parked_bytes_ + size > kMaxParkedBytes) {
    return fail(ChannelError::internal(fmt::format(
        "unrelated messages while waiting for the receiver's reply would hold more than {} bytes", kMaxParkedBytes)));
  }
  parked_bytes_ += size;
  parked_.push_back(std::move(message));
  return {};
}

uint32_t MessageManager::generate_request_id() {
  std::lock_guard lock(counter_lock_);
  uint32_t id = next_request_id_;
  next_request_id_ = next_request_id_ == UINT32_MAX ? 1 : next_request_id_ + 1;
  return id;
}

void MessageManager::restart_request_ids_at(uint32_t next) {
  std::lock_guard lock(counter_lock_);
  next_request_id_ = next == 0 ? 1 : next;
}

void MessageManager::set_deadline(Deadline deadline) {
  std::lock_guard lock(stream_lock_);
  deadline_ = deadline;
}

void MessageManager::set_frame_time_limit(std::optional<std::chrono::milliseconds> limit) {
  std::lock_guard lock(stream_lock_);
  frame_time_limit_ = limit;
}

bool MessageManager::has_parked() const {
  std::lock_guard lock(buffer_lock_);
  return !parked_.empty();
}

size_t MessageManager::parked_bytes() const {
  std::lock_guard lock(buffer_lock_);
  return parked_bytes_;
}

bool MessageManager::has_buffered_input() const {
  std::lock_guard lock(stream_lock_);
  return stream_->has_buffered_input();
}

int MessageManager::fd() const {
  std::lock_guard lock(stream_lock_);
  return stream_->fd();
}

}  // namespace castwire
