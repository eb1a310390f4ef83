// The daemon side's owner of the one Cast Streaming sender of a mirroring
// session. StreamSenderHandle::create builds the sender through the flat
// interface (caststream/caststream.h) and turns everything the sender
// reports through its four callbacks into SenderEvent values on an unbounded
// queue. The handle is shared by the session's threads; when the last holder
// lets go, the sender is destroyed first and the callback context (the only
// sending end of the event queue) freed second, so the queue closes once its
// reader has drained it.
//
// The streaming side admits one sender per process. The handle keeps that
// rule for its callers: create waits, for a bounded time, until the sender
// of an earlier session has been destroyed (it may still be shutting down on
// another thread after a stop or a failed start).
//
//   auto created = StreamSenderHandle::create(host, "sender-0", transport_id, params);
//   created->handle->negotiate();
//   while (auto event = created->events.blocking_recv()) { ... }
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/channel.h"
#include "base/error.h"
#include "caststream/caststream.h"

namespace core {

// What the streaming sender is offered: size, bit rate and frame rate.
// fps_numerator must be 0 or more and fps_denominator 1 or more.
struct VideoParams {
  int32_t width = 0;
  int32_t height = 0;
  int32_t max_bitrate_bps = 0;
  int32_t fps_numerator = 0;
  int32_t fps_denominator = 1;
};

// One callback invocation of the streaming sender.
struct SenderEvent {
  // An outgoing session message for the receiver application.
  struct Message {
    std::string destination_id;
    std::string body;
    bool operator==(const Message&) const = default;
  };
  // The ANSWER was applied; frames are accepted from now on.
  struct Negotiated {
    bool operator==(const Negotiated&) const = default;
  };
  // An error text of the streaming session.
  struct Error {
    std::string text;
    bool operator==(const Error&) const = default;
  };
  // The receiver lost the picture.
  struct PictureLost {
    bool operator==(const PictureLost&) const = default;
  };
  // The session refused the receiver's reply to the OFFER; it will not
  // negotiate any more.
  struct NegotiationFailed {
    std::string reason;
    bool operator==(const NegotiationFailed&) const = default;
  };
  std::variant<Message, Negotiated, Error, PictureLost, NegotiationFailed> value;
  bool operator==(const SenderEvent&) const = default;
};

// The flat interface's functions. The service uses flat_sender_api(); tests
// put a scripted library in its place.
struct StreamSenderApi {
  decltype(&vorlacast_caststream_sender_create) create;
  decltype(&vorlacast_caststream_sender_set_negotiation_failed_fn) set_negotiation_failed_fn;
  decltype(&vorlacast_caststream_sender_negotiate) negotiate;
  decltype(&vorlacast_caststream_sender_on_message) on_message;
  decltype(&vorlacast_caststream_sender_enqueue_frame) enqueue_frame;
  decltype(&vorlacast_caststream_sender_needs_keyframe) needs_keyframe;
  decltype(&vorlacast_caststream_sender_bandwidth) bandwidth;
  decltype(&vorlacast_caststream_sender_destroy) destroy;
};
const StreamSenderApi& flat_sender_api();

// How long create waits for the previous sender to be destroyed.
inline constexpr std::chrono::milliseconds kPreviousSenderWait{5000};

namespace detail {
struct SenderCallbackContext;
}

class StreamSenderHandle {
 public:
  struct Created {
    std::shared_ptr<StreamSenderHandle> handle;
    base::Receiver<SenderEvent> events;
  };

  // Creates the sender; blocks the calling thread until the streaming
  // session is built, and before that for at most `previous_sender_wait`
  // while an earlier sender still exists. Failures: "previous Cast Streaming
  // session is still shutting down"; "vorlacast_caststream_sender_create
  // failed (invalid remote_ip?)" (nothing is left behind, the queue closed).
  static base::Result<Created> create(std::string_view remote_ip, std::string_view source_id,
                                      std::string_view receiver_id, VideoParams params,
                                      const StreamSenderApi& api = flat_sender_api(),
                                      std::chrono::milliseconds previous_sender_wait = kPreviousSenderWait);

  // Destroys the sender (blocking until its threads are joined), then frees
  // the callback context, which closes the event queue.
  ~StreamSenderHandle();
  StreamSenderHandle(const StreamSenderHandle&) = delete;
  StreamSenderHandle& operator=(const StreamSenderHandle&) = delete;

  // The flat interface's operations; each may be called from any thread.
  void negotiate() const;
  void on_message(std::string_view source_id, std::string_view namespace_, std::string_view body) const;
  // False while the session is not negotiated (the frame is dropped).
  bool enqueue_frame(std::span<const uint8_t> data, bool key_frame, uint64_t capture_time_us) const;
  bool needs_keyframe() const;
  // Bits per second; 2000000 until the sender's first estimate.
  int32_t bandwidth() const;

 private:
  StreamSenderHandle(const StreamSenderApi& api, std::unique_ptr<detail::SenderCallbackContext> context,
                     CastStreamSender* handle);

  const StreamSenderApi api_;
  std::unique_ptr<detail::SenderCallbackContext> context_;
  CastStreamSender* handle_;
};

// The callbacks given to the sender; user_data is the callback context.
// Each only pushes one event (texts decoded as UTF-8, invalid bytes replaced
// by U+FFFD); an event whose queue has no reader is dropped.
void on_sender_message(void* user_data, const char* destination_id, size_t destination_id_len,
                       const char* message_namespace, size_t namespace_len, const char* body,
                       size_t body_len) noexcept;
void on_sender_negotiated(void* user_data) noexcept;
void on_sender_error(void* user_data, const char* text, size_t text_len) noexcept;
void on_sender_picture_lost(void* user_data) noexcept;
void on_sender_negotiation_failed(void* user_data, const char* reason, size_t reason_len) noexcept;

}  // namespace core
