#include "caststream/cast_stream_sender.h"

#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <string_view>

#include "castkit/cast/streaming/public/frame_id.h"
#include "castkit/platform/base/ip_address.h"
#include "castkit/platform/impl/platform_client_posix.h"
#include "castkit/util/logging.h"

using castkit::Clock;
using castkit::IPAddress;
using castkit::IPEndpoint;
using castkit::TaskRunner;
using castkit::cast::EnqueueFrameResult;
using castkit::cast::FrameDependency;
using castkit::cast::FrameId;
using castkit::cast::MediaFrame;
using castkit::cast::RtpTime;
using vorlacast_caststream::MessagePortBridge;
using vorlacast_caststream::MirroringSenderSession;
using vorlacast_caststream::SessionCallbacks;
using vorlacast_caststream::VideoParams;

namespace {

constexpr Clock::duration kNetworkingLoopTimeout = std::chrono::microseconds(50000);

// No frame the media sender could carry comes near this; larger ones are
// dropped without being copied.
constexpr uint64_t kMaxFrameSize = 96u * 1024 * 1024;

// The streaming platform is process-wide: one sender at a time.
std::mutex g_sender_mutex;
bool g_sender_exists = false;

bool AcquireSenderSlot() {
  std::lock_guard<std::mutex> lock(g_sender_mutex);
  if (g_sender_exists) {
    return false;
  }
  g_sender_exists = true;
  return true;
}

void ReleaseSenderSlot() {
  std::lock_guard<std::mutex> lock(g_sender_mutex);
  g_sender_exists = false;
}

std::string CopyText(const char* data, size_t size) {
  return size == 0 ? std::string() : std::string(data, size);
}

// Media can only go to one host: refuse the unspecified address and the
// group addresses.
bool IsUnicastAddress(const IPAddress& address) {
  if (!address) {
    return false;
  }
  const auto bytes = address.bytes();
  if (address.IsV4()) {
    const bool multicast = bytes[0] >= 224 && bytes[0] <= 239;
    const bool broadcast = bytes[0] == 255 && bytes[1] == 255 && bytes[2] == 255 && bytes[3] == 255;
    return !multicast && !broadcast;
  }
  return bytes[0] != 0xff;
}

IPEndpoint AnyEndpointOfFamily(const IPAddress& remote) {
  if (remote.IsV6()) {
    const std::array<uint8_t, 16> zeros{};
    return IPEndpoint{IPAddress(IPAddress::kV6, zeros), 0};
  }
  return IPEndpoint{};
}

const char* RefusalText(EnqueueFrameResult result) {
  switch (result) {
    case EnqueueFrameResult::kOk:
      return "accepted";
    case EnqueueFrameResult::kPayloadTooLarge:
      return "payload too large";
    case EnqueueFrameResult::kFrameIdSpanExceeded:
      return "too many frames ahead of the receiver's checkpoint";
    case EnqueueFrameResult::kTooMuchMediaInFlight:
      return "too much media in flight";
  }
  return "unknown result";
}

// Forwarders handed to the session; user_data is the handle.
void ForwardNegotiated(void* user_data) {
  auto* handle = static_cast<CastStreamSender*>(user_data);
  handle->negotiated.store(true);
  if (handle->on_negotiated) {
    handle->on_negotiated(handle->user_data);
  }
}

void ForwardError(void* user_data, const char* text, size_t text_len) {
  auto* handle = static_cast<CastStreamSender*>(user_data);
  if (handle->on_error) {
    handle->on_error(handle->user_data, text, text_len);
  }
}

void ForwardPictureLost(void* user_data) {
  auto* handle = static_cast<CastStreamSender*>(user_data);
  if (handle->on_picture_lost) {
    handle->on_picture_lost(handle->user_data);
  }
}

// Posts |f| and waits until it has run.
template <typename F>
void RunAndWait(TaskRunner& task_runner, F&& f) {
  TaskRunner::Task task(std::forward<F>(f));
  std::future<void> done = task.get_future();
  task_runner.PostPackagedTask(std::move(task));
  done.wait();
}

}  // namespace

void CastStreamSender::SchedulePoll() {
  task_runner->PostTaskWithDelay([this] { Poll(); }, kPollInterval);
}

void CastStreamSender::Poll() {
  if (!session) {
    return;  // torn down
  }
  if (castkit::cast::Sender* sender = session->sender()) {
    key_frame_wanted.store(sender->NeedsKeyFrame() || recovering_from_drop);
    const int32_t estimate = session->ComputeNetworkBandwidth();
    if (estimate > 0) {
      bandwidth_estimate_bps.store(estimate);
    }
  }
  SchedulePoll();
}

void CastStreamSender::DropFrame(const char* reason) {
  recovering_from_drop = true;
  key_frame_wanted.store(true);
  int64_t suppressed = 0;
  if (refusal_log_limiter.ShouldLog(Clock::now(), &suppressed)) {
    CK_LOG_WARN << "Frame dropped (" << reason << "); waiting for a key frame"
                << CK_SUPPRESSED_SUFFIX(suppressed);
  }
}

void CastStreamSender::EnqueueFrame(std::shared_ptr<const std::vector<uint8_t>> data,
                                    bool key_frame, uint64_t capture_time_us) {
  if (!session) {
    return;
  }
  castkit::cast::Sender* sender = session->sender();
  if (!sender) {
    return;
  }
  if (!has_start_time) {
    has_start_time = true;
    start_capture_time_us = capture_time_us;
  }
  if (!data || data->empty()) {
    DropFrame(data ? "frame without bytes" : "frame too large");
    return;
  }
  if (recovering_from_drop && !key_frame) {
    return;  // it depends on a frame the receiver never gets
  }

  const FrameId frame_id = sender->GetNextFrameId();
  CK_CHECK(!frame_id.is_null());
  FrameId referenced = frame_id;
  if (!key_frame && frame_id != FrameId::first()) {
    referenced = frame_id - 1;
  }
  const auto since_start =
      Clock::duration(static_cast<int64_t>(capture_time_us - start_capture_time_us));
  const RtpTime rtp_timestamp =
      castkit::cast::DurationToTicks(since_start, sender->config().rtp_timebase);
  if (frame_id != FrameId::first() && last_accepted_rtp_timestamp.has_value() &&
      rtp_timestamp <= *last_accepted_rtp_timestamp) {
    DropFrame("capture time does not rise");
    return;
  }

  const MediaFrame frame(key_frame ? FrameDependency::kKeyFrame : FrameDependency::kDependent,
                         frame_id, referenced, rtp_timestamp, Clock::now(),
                         std::chrono::milliseconds(0), std::span<const uint8_t>(*data));
  const EnqueueFrameResult result = sender->EnqueueFrame(frame);
  if (result != EnqueueFrameResult::kOk) {
    DropFrame(RefusalText(result));
    return;
  }
  last_accepted_rtp_timestamp = rtp_timestamp;
  if (key_frame) {
    recovering_from_drop = false;
  }
}

extern "C" {

CastStreamSender* vorlacast_caststream_sender_create(
    const char* remote_ip, size_t remote_ip_len, const char* source_id, size_t source_id_len,
    const char* receiver_id, size_t receiver_id_len, int32_t width, int32_t height,
    int32_t max_bitrate_bps, int32_t fps_numerator, int32_t fps_denominator, void* user_data,
    vorlacast_caststream_send_fn send_fn, vorlacast_caststream_negotiated_fn negotiated_fn,
    vorlacast_caststream_error_fn error_fn, vorlacast_caststream_picture_lost_fn picture_lost_fn) {
  castkit::ErrorOr<IPAddress> parsed =
      IPAddress::Parse(std::string_view(remote_ip_len ? remote_ip : "", remote_ip_len));
  if (parsed.is_error() || !IsUnicastAddress(parsed.value())) {
    return nullptr;
  }
  if (fps_numerator < 0 || fps_denominator < 1 || send_fn == nullptr || source_id_len == 0) {
    return nullptr;
  }
  if (!AcquireSenderSlot()) {
    return nullptr;
  }

  auto* handle = new CastStreamSender();
  handle->user_data = user_data;
  handle->on_negotiated = negotiated_fn;
  handle->on_error = error_fn;
  handle->on_picture_lost = picture_lost_fn;

  castkit::PlatformClientPosix::Create(kNetworkingLoopTimeout);
  TaskRunner& task_runner = castkit::PlatformClientPosix::GetInstance()->GetTaskRunner();
  handle->task_runner = &task_runner;

  const IPAddress remote_address = parsed.value();
  const VideoParams video_params{width, height, max_bitrate_bps, fps_numerator, fps_denominator};
  const SessionCallbacks callbacks{handle, &ForwardNegotiated, &ForwardError, &ForwardPictureLost};
  std::string source = CopyText(source_id, source_id_len);
  std::string receiver = CopyText(receiver_id, receiver_id_len);
  bool built = false;

  RunAndWait(task_runner, [&] {
    handle->environment = std::make_unique<castkit::Environment>(
        &Clock::now, task_runner, AnyEndpointOfFamily(remote_address));
    if (!handle->environment->HasBoundSocket()) {
      handle->environment.reset();
      return;
    }
    handle->bridge = std::make_unique<MessagePortBridge>(user_data, send_fn);
    handle->session = std::make_unique<MirroringSenderSession>(
        *handle->environment, *handle->bridge, remote_address, std::move(source),
        std::move(receiver), video_params, callbacks);
    built = true;
  });

  if (!built) {
    castkit::PlatformClientPosix::ShutDown();
    delete handle;
    ReleaseSenderSlot();
    return nullptr;
  }
  return handle;
}

void vorlacast_caststream_sender_negotiate(CastStreamSender* sender) {
  CK_CHECK(sender);
  sender->task_runner->PostTask([sender] {
    if (!sender->session) {
      return;
    }
    sender->session->Negotiate();
    sender->SchedulePoll();
  });
}

void vorlacast_caststream_sender_on_message(CastStreamSender* sender, const char* source_id,
                                            size_t source_id_len, const char* message_namespace,
                                            size_t namespace_len, const char* body,
                                            size_t body_len) {
  CK_CHECK(sender);
  sender->task_runner->PostTask(
      [sender, source = CopyText(source_id, source_id_len),
       ns = CopyText(message_namespace, namespace_len), text = CopyText(body, body_len)] {
        if (sender->bridge) {
          sender->bridge->DeliverMessage(source, ns, text);
        }
      });
}

int32_t vorlacast_caststream_sender_enqueue_frame(CastStreamSender* sender, const uint8_t* data,
                                                  uint64_t size, int32_t key_frame,
                                                  uint64_t capture_time_us) {
  CK_CHECK(sender);
  if (!sender->negotiated.load()) {
    return -1;
  }
  std::shared_ptr<const std::vector<uint8_t>> bytes;
  if (size <= kMaxFrameSize && (data != nullptr || size == 0)) {
    bytes = std::make_shared<const std::vector<uint8_t>>(data, data + size);
  }
  sender->task_runner->PostTask([sender, bytes = std::move(bytes), key = key_frame != 0,
                                 capture_time_us] {
    sender->EnqueueFrame(bytes, key, capture_time_us);
  });
  return 0;
}

int32_t vorlacast_caststream_sender_needs_keyframe(const CastStreamSender* sender) {
  CK_CHECK(sender);
  return sender->key_frame_wanted.load() ? 1 : 0;
}

int32_t vorlacast_caststream_sender_bandwidth(const CastStreamSender* sender) {
  CK_CHECK(sender);
  return sender->bandwidth_estimate_bps.load();
}

void vorlacast_caststream_sender_destroy(CastStreamSender* sender) {
  if (sender == nullptr) {
    return;
  }
  RunAndWait(*sender->task_runner, [sender] {
    sender->session.reset();
    sender->bridge.reset();
    sender->environment.reset();
  });
  castkit::PlatformClientPosix::ShutDown();
  delete sender;
  ReleaseSenderSlot();
}

}  // extern "C"
