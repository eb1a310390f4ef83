// GCC 12 takes the strings of an event that try_send hands back for
// uninitialized once it has inlined the queue; they are not.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "core/stream_sender.h"

#include <condition_variable>
#include <mutex>

#include "base/utf8.h"

namespace core {

namespace detail {

// Owns the only sending end of the event queue; its address is the
// callbacks' user_data.
struct SenderCallbackContext {
  base::Sender<SenderEvent> events;
};

}  // namespace detail

namespace {

// The streaming side admits one sender per process: whether one exists,
// from the start of its create to the end of its release.
struct SenderSlot {
  std::mutex mutex;
  std::condition_variable released;
  bool taken = false;
};

SenderSlot& sender_slot() {
  static SenderSlot slot;
  return slot;
}

bool take_sender_slot(std::chrono::milliseconds wait) {
  SenderSlot& slot = sender_slot();
  std::unique_lock lock(slot.mutex);
  if (!slot.released.wait_for(lock, wait, [&] { return !slot.taken; })) return false;
  slot.taken = true;
  return true;
}

void release_sender_slot() {
  SenderSlot& slot = sender_slot();
  {
    std::lock_guard lock(slot.mutex);
    slot.taken = false;
  }
  slot.released.notify_all();
}

std::string text_of(const char* data, size_t size) {
  if (data == nullptr || size == 0) return {};
  return base::utf8::lossy(std::string_view(data, size));
}

// Pushes one event; nothing fails back into the streaming side.
template <typename Make>
void push(void* user_data, Make make) noexcept {
  try {
    auto* context = static_cast<detail::SenderCallbackContext*>(user_data);
    if (context == nullptr) return;
    // A queue whose reader has gone refuses the event; it is dropped.
    (void)context->events.try_send(SenderEvent{make()});
  } catch (...) {
    // Out of memory while copying a text: the event is lost.
  }
}

}  // namespace

void on_sender_message(void* user_data, const char* destination_id, size_t destination_id_len, const char*, size_t,
                       const char* body, size_t body_len) noexcept {
  push(user_data, [&] {
    return SenderEvent::Message{text_of(destination_id, destination_id_len), text_of(body, body_len)};
  });
}

void on_sender_negotiated(void* user_data) noexcept {
  push(user_data, [] { return SenderEvent::Negotiated{}; });
}

void on_sender_error(void* user_data, const char* text, size_t text_len) noexcept {
  push(user_data, [&] { return SenderEvent::Error{text_of(text, text_len)}; });
}

void on_sender_picture_lost(void* user_data) noexcept {
  push(user_data, [] { return SenderEvent::PictureLost{}; });
}

void on_sender_negotiation_failed(void* user_data, const char* reason, size_t reason_len) noexcept {
  push(user_data, [&] { return SenderEvent::NegotiationFailed{text_of(reason, reason_len)}; });
}

const StreamSenderApi& flat_sender_api() {
  static const StreamSenderApi api{
      &vorlacast_caststream_sender_create,         &vorlacast_caststream_sender_set_negotiation_failed_fn,
      &vorlacast_caststream_sender_negotiate,
      &vorlacast_caststream_sender_on_message,     &vorlacast_caststream_sender_enqueue_frame,
      &vorlacast_caststream_sender_needs_keyframe, &vorlacast_caststream_sender_bandwidth,
      &vorlacast_caststream_sender_destroy,
  };
  return api;
}

base::Result<StreamSenderHandle::Created> StreamSenderHandle::create(std::string_view remote_ip,
                                                                     std::string_view source_id,
                                                                     std::string_view receiver_id, VideoParams params,
                                                                     const StreamSenderApi& api,
                                                                     std::chrono::milliseconds previous_sender_wait) {
  if (!take_sender_slot(previous_sender_wait)) {
    return base::fail("previous Cast Streaming session is still shutting down");
  }
  auto [events_tx, events_rx] = base::unbounded_channel<SenderEvent>();
  auto context = std::make_unique<detail::SenderCallbackContext>();
  context->events = std::move(events_tx);
  CastStreamSender* handle =
      api.create(remote_ip.data(), remote_ip.size(), source_id.data(), source_id.size(), receiver_id.data(),
                 receiver_id.size(), params.width, params.height, params.max_bitrate_bps, params.fps_numerator,
                 params.fps_denominator, context.get(), &on_sender_message, &on_sender_negotiated, &on_sender_error,
                 &on_sender_picture_lost);
  if (handle == nullptr) {
    context.reset();
    release_sender_slot();
    return base::fail("vorlacast_caststream_sender_create failed (invalid remote_ip?)");
  }
  // Before anyone can negotiate: a refused ANSWER then ends the start at
  // once instead of reading as one more error of the session.
  api.set_negotiation_failed_fn(handle, &on_sender_negotiation_failed);
  std::shared_ptr<StreamSenderHandle> shared(new StreamSenderHandle(api, std::move(context), handle));
  return Created{std::move(shared), std::move(events_rx)};
}

StreamSenderHandle::StreamSenderHandle(const StreamSenderApi& api,
                                       std::unique_ptr<detail::SenderCallbackContext> context,
                                       CastStreamSender* handle)
    : api_(api), context_(std::move(context)), handle_(handle) {}

StreamSenderHandle::~StreamSenderHandle() {
  // No callback runs once destroy has returned, so the context the callbacks
  // write into is freed only then.
  api_.destroy(handle_);
  context_.reset();
  release_sender_slot();
}

void StreamSenderHandle::negotiate() const { api_.negotiate(handle_); }

void StreamSenderHandle::on_message(std::string_view source_id, std::string_view namespace_,
                                    std::string_view body) const {
  api_.on_message(handle_, source_id.data(), source_id.size(), namespace_.data(), namespace_.size(), body.data(),
                  body.size());
}

bool StreamSenderHandle::enqueue_frame(std::span<const uint8_t> data, bool key_frame,
                                       uint64_t capture_time_us) const {
  return api_.enqueue_frame(handle_, data.data(), data.size(), key_frame ? 1 : 0, capture_time_us) == 0;
}

bool StreamSenderHandle::needs_keyframe() const { return api_.needs_keyframe(handle_) != 0; }

int32_t StreamSenderHandle::bandwidth() const { return api_.bandwidth(handle_); }

}  // namespace core
