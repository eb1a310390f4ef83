// MessageManager: the one object that touches a receiver's stream. It writes
// RawMessage records as CastMessage frames, reads frames back, parks messages
// a waiting request did not want and hands out request ids.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "castwire/error.h"
#include "castwire/stream.h"

namespace castwire {

// Frames announcing a longer body are refused without allocating it.
inline constexpr uint32_t kMaxFrameBody = 1024 * 1024;

// A wait for a reply parks the messages it does not want; it gives up when it
// has parked this many, or when the parked messages would hold more than
// kMaxParkedBytes (a receiver could otherwise make one wait hold a gigabyte).
inline constexpr size_t kMaxParkedPerWait = 1024;
inline constexpr size_t kMaxParkedBytes = 4 * 1024 * 1024;

struct RawPayload {
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct Binary {
    std::vector<uint8_t> bytes;
    bool operator==(const Binary&) const = default;
  };
  std::variant<Text, Binary> value;

  static RawPayload text(std::string t) { return {Text{std::move(t)}}; }
  static RawPayload binary(std::vector<uint8_t> b) { return {Binary{std::move(b)}}; }
  const std::string* as_text() const {
    const auto* t = std::get_if<Text>(&value);
    return t ? &t->text : nullptr;
  }
  bool operator==(const RawPayload&) const = default;
};

struct RawMessage {
  RawPayload payload;
  std::string namespace_;
  std::string source;
  std::string destination;
  bool operator==(const RawMessage&) const = default;
};

// The memory a message holds, as the parking budget counts it.
size_t held_bytes(const RawMessage& message);

// Replaces the values of secret members ("aesKey", "aesIvMask") of a JSON
// text, for log lines.
std::string redact_secrets(std::string_view json);

class MessageManager {
 public:
  explicit MessageManager(std::unique_ptr<ByteStream> stream);

  Result<void> send(const RawMessage& message);
  // Reads one frame from the stream; never looks at the parked messages.
  Result<RawMessage> read();
  // The oldest parked message, else one read from the stream.
  Result<RawMessage> receive();
  // Reads one frame if its first byte is already there, else returns nothing
  // without waiting. A frame once started is read to its end, within the
  // frame time limit.
  Result<std::optional<RawMessage>> try_read();
  void park(RawMessage message);
  // Parks a message that a wait for a reply does not want, within the
  // budget above; `parked_by_wait` counts what this wait has parked. Past
  // either bound the message is dropped and the wait is to fail with the
  // error returned.
  Result<void> park_unrelated(RawMessage message, size_t& parked_by_wait);
  // 1, 2, 3, …; after 4294967295 comes 1 again (0 is never handed out: it is
  // what unsolicited statuses carry).
  uint32_t generate_request_id();
  // Sets the next id to hand out (0 is skipped as usual). For tests of the wrap.
  void restart_request_ids_at(uint32_t next);

  // Bounds every following blocking send and read until it is changed; no
  // value: no bound.
  void set_deadline(Deadline deadline);
  // The time a frame whose first byte has arrived may take to complete in try_read.
  void set_frame_time_limit(std::optional<std::chrono::milliseconds> limit);

  bool has_parked() const;
  // What the parked messages hold, by held_bytes.
  size_t parked_bytes() const;
  bool has_buffered_input() const;
  int fd() const;

 private:
  Result<RawMessage> read_locked(bool probe, bool* nothing);
  Result<void> fill(uint8_t* buf, size_t n, size_t& got, Deadline deadline, bool probe, bool* nothing);

  mutable std::mutex buffer_lock_;
  std::deque<RawMessage> parked_;
  size_t parked_bytes_ = 0;

  mutable std::mutex stream_lock_;
  std::unique_ptr<ByteStream> stream_;
  // After a broken write or a read that failed inside a frame the stream is
  // out of step: every later send and read is refused.
  bool broken_ = false;
  Deadline deadline_;
  std::optional<std::chrono::milliseconds> frame_time_limit_;

  std::mutex counter_lock_;
  uint32_t next_request_id_ = 1;
};

}  // namespace castwire
