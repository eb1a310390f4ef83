#include "caststream/cast_stream_sender.h"

#include <cstring>
#include <exception>
#include <future>
#include <new>
#include <thread>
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

void ForwardNegotiationFailed(void* user_data, const char* text, size_t text_len) {
  auto* handle = static_cast<CastStreamSender*>(user_data);
  if (handle->on_negotiation_failed) {
    handle->on_negotiation_failed(handle->user_data, text, text_len);
  } else if (handle->on_error) {
    handle->on_error(handle->user_data, text, text_len);
  }
}

void ForwardPictureLost(void* user_data) {
  auto* handle = static_cast<CastStreamSender*>(user_data);
  if (handle->on_picture_lost) {
    handle->on_picture_lost(handle->user_data);
  }
}

// Writes one ERROR line about a failure that ended a unit of work; a failure
// of the log line itself is dropped.
void LogFailure(const char* what, const std::exception* e) noexcept {
  try {
    CK_LOG_ERROR << what << " failed: " << (e ? e->what() : "unknown exception");
  } catch (...) {
  }
}

// Runs |f| and returns its result, or |on_failure| when it throws: no
// exception leaves a function of the flat interface or a posted task.
template <typename R, typename F>
R Guarded(const char* what, R on_failure, F&& f) noexcept {
  try {
    return f();
  } catch (const std::exception& e) {
    LogFailure(what, &e);
  } catch (...) {
    LogFailure(what, nullptr);
  }
  return on_failure;
}

template <typename F>
void Guarded(const char* what, F&& f) noexcept {
  Guarded(what, 0, [&] {
    f();
    return 0;
  });
}

// Posts |f| and waits until it has run. Throws only when the task could not
// be posted (then it never runs).
template <typename F>
void RunAndWait(TaskRunner& task_runner, F&& f) {
  TaskRunner::Task task(std::forward<F>(f));
  std::future<void> done = task.get_future();
  task_runner.PostPackagedTask(std::move(task));
  done.wait();
}

}  // namespace

void CastStreamSender::SchedulePoll() {
  task_runner->PostTaskWithDelay([this] { Guarded("Bandwidth and key-frame poll", [this] { Poll(); }); },
                                 kPollInterval);
}

void CastStreamSender::Poll() {
  if (!session) {
    return;  // torn down
  }
  if (castkit::cast::Sender* sender = session->sender()) {
    key_frame_wanted.store(sender->NeedsKeyFrame() || recovering_from_drop ||
                           frame_lost_before_posting.load());
    const int32_t estimate = session->ComputeNetworkBandwidth();
    if (estimate > 0) {
      bandwidth_estimate_bps.store(estimate);
    }
  }
  SchedulePoll();
}

void CastStreamSender::DropFrame(const char* reason) noexcept {
  recovering_from_drop = true;
  key_frame_wanted.store(true);
  int64_t suppressed = 0;
  if (refusal_log_limiter.ShouldLog(Clock::now(), &suppressed)) {
    Guarded("Logging a dropped frame", [&] {
      CK_LOG_WARN << "Frame dropped (" << reason << "); waiting for a key frame"
                  << CK_SUPPRESSED_SUFFIX(suppressed);
    });
  }
}

void CastStreamSender::TearDown() noexcept {
  // Destructors do not throw; the order is the one the session needs.
  session.reset();
  bridge.reset();
  environment.reset();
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
  if (frame_lost_before_posting.exchange(false)) {
    DropFrame("frame could not be copied");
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

namespace {

CastStreamSender* CreateSender(const char* remote_ip, size_t remote_ip_len, const char* source_id,
                               size_t source_id_len, const char* receiver_id,
                               size_t receiver_id_len, const VideoParams& video_params,
                               void* user_data, vorlacast_caststream_send_fn send_fn,
                               vorlacast_caststream_negotiated_fn negotiated_fn,
                               vorlacast_caststream_error_fn error_fn,
                               vorlacast_caststream_picture_lost_fn picture_lost_fn) {
  castkit::ErrorOr<IPAddress> parsed =
      IPAddress::Parse(std::string_view(remote_ip_len ? remote_ip : "", remote_ip_len));
  if (parsed.is_error() || !IsUnicastAddress(parsed.value())) {
    return nullptr;
  }
  if (video_params.fps_numerator < 0 || video_params.fps_denominator < 1 || send_fn == nullptr ||
      source_id_len == 0) {
    return nullptr;
  }
  const IPAddress remote_address = parsed.value();
  std::string source = CopyText(source_id, source_id_len);
  std::string receiver = CopyText(receiver_id, receiver_id_len);

  if (!AcquireSenderSlot()) {
    return nullptr;
  }
  std::unique_ptr<CastStreamSender> handle;
  try {
    handle = std::make_unique<CastStreamSender>();
    castkit::PlatformClientPosix::Create(kNetworkingLoopTimeout);
  } catch (...) {
    ReleaseSenderSlot();
    throw;
  }
  handle->user_data = user_data;
  handle->on_negotiated = negotiated_fn;
  handle->on_error = error_fn;
  handle->on_picture_lost = picture_lost_fn;
  TaskRunner& task_runner = castkit::PlatformClientPosix::GetInstance()->GetTaskRunner();
  handle->task_runner = &task_runner;

  // From here on the platform runs: every way out that is not a built
  // session tears down on the task-runner thread and stops the platform.
  const SessionCallbacks callbacks{handle.get(), &ForwardNegotiated, &ForwardError,
                                   &ForwardPictureLost, &ForwardNegotiationFailed};
  bool built = false;
  try {
    RunAndWait(task_runner, [&] {
      try {
        handle->environment = std::make_unique<castkit::Environment>(
            &Clock::now, task_runner, AnyEndpointOfFamily(remote_address));
        if (!handle->environment->HasBoundSocket()) {
          handle->TearDown();
          return;
        }
        handle->bridge = std::make_unique<MessagePortBridge>(user_data, send_fn);
        handle->session = std::make_unique<MirroringSenderSession>(
            *handle->environment, *handle->bridge, remote_address, std::move(source),
            std::move(receiver), video_params, callbacks);
        built = true;
      } catch (const std::exception& e) {
        // What was built goes here, on its own thread, while the platform
        // that its socket is registered with still runs.
        handle->TearDown();
        LogFailure("Building the streaming session", &e);
      }
    });
  } catch (const std::exception& e) {
    LogFailure("Posting the session's creation", &e);  // it never ran
  }
  if (!built) {
    castkit::PlatformClientPosix::ShutDown();
    handle.reset();
    ReleaseSenderSlot();
    return nullptr;
  }
  return handle.release();
}

}  // namespace

extern "C" {

CastStreamSender* vorlacast_caststream_sender_create(
    const char* remote_ip, size_t remote_ip_len, const char* source_id, size_t source_id_len,
    const char* receiver_id, size_t receiver_id_len, int32_t width, int32_t height,
    int32_t max_bitrate_bps, int32_t fps_numerator, int32_t fps_denominator, void* user_data,
    vorlacast_caststream_send_fn send_fn, vorlacast_caststream_negotiated_fn negotiated_fn,
    vorlacast_caststream_error_fn error_fn, vorlacast_caststream_picture_lost_fn picture_lost_fn) {
  const VideoParams video_params{width, height, max_bitrate_bps, fps_numerator, fps_denominator};
  return Guarded("vorlacast_caststream_sender_create", static_cast<CastStreamSender*>(nullptr),
                 [&] {
                   return CreateSender(remote_ip, remote_ip_len, source_id, source_id_len,
                                       receiver_id, receiver_id_len, video_params, user_data,
                                       send_fn, negotiated_fn, error_fn, picture_lost_fn);
                 });
}

void vorlacast_caststream_sender_set_negotiation_failed_fn(
    CastStreamSender* sender, vorlacast_caststream_negotiation_failed_fn negotiation_failed_fn) {
  CK_CHECK(sender);
  Guarded("vorlacast_caststream_sender_set_negotiation_failed_fn", [sender, negotiation_failed_fn] {
    // Set on the task-runner thread, which alone reads it: in order with
    // the negotiation and with every report of the session.
    sender->task_runner->PostTask(
        [sender, negotiation_failed_fn] { sender->on_negotiation_failed = negotiation_failed_fn; });
  });
}

void vorlacast_caststream_sender_negotiate(CastStreamSender* sender) {
  CK_CHECK(sender);
  Guarded("vorlacast_caststream_sender_negotiate", [sender] {
    sender->task_runner->PostTask([sender] {
      Guarded("Negotiation", [sender] {
        if (!sender->session) {
          return;
        }
        sender->session->Negotiate();
        sender->SchedulePoll();
      });
    });
  });
}

void vorlacast_caststream_sender_on_message(CastStreamSender* sender, const char* source_id,
                                            size_t source_id_len, const char* message_namespace,
                                            size_t namespace_len, const char* body,
                                            size_t body_len) {
  CK_CHECK(sender);
  Guarded("vorlacast_caststream_sender_on_message", [&] {
    sender->task_runner->PostTask(
        [sender, source = CopyText(source_id, source_id_len),
         ns = CopyText(message_namespace, namespace_len), text = CopyText(body, body_len)] {
          Guarded("Delivering a session message", [&] {
            if (sender->bridge) {
              sender->bridge->DeliverMessage(source, ns, text);
            }
          });
        });
  });
}

int32_t vorlacast_caststream_sender_enqueue_frame(CastStreamSender* sender, const uint8_t* data,
                                                  uint64_t size, int32_t key_frame,
                                                  uint64_t capture_time_us) {
  CK_CHECK(sender);
  if (!sender->negotiated.load()) {
    return -1;
  }
  const int32_t result = Guarded("vorlacast_caststream_sender_enqueue_frame", -1, [&] {
    std::shared_ptr<const std::vector<uint8_t>> bytes;
    if (size <= kMaxFrameSize && (data != nullptr || size == 0)) {
      bytes = std::make_shared<const std::vector<uint8_t>>(data, data + size);
    }
    sender->task_runner->PostTask([sender, bytes = std::move(bytes), key = key_frame != 0,
                                   capture_time_us] {
      try {
        sender->EnqueueFrame(bytes, key, capture_time_us);
      } catch (const std::exception& e) {
        LogFailure("Enqueueing a frame", &e);
        sender->DropFrame("no memory to send it");
      }
    });
    return 0;
  });
  if (result != 0) {
    // The frame is lost before it reached the task-runner thread: ask for a
    // key frame now, and let the next enqueue task drop what depends on it.
    sender->frame_lost_before_posting.store(true);
    sender->key_frame_wanted.store(true);
  }
  return result;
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
  // The teardown must run on the task-runner thread before the platform
  // stops; posting it needs a little memory, so a failure is retried.
  constexpr int kAttempts = 500;
  for (int attempt = 1;; ++attempt) {
    try {
      RunAndWait(*sender->task_runner, [sender] { sender->TearDown(); });
      break;
    } catch (const std::exception& e) {
      LogFailure("Posting the session's teardown", &e);
      CK_CHECK_LT(attempt, kAttempts) << "cannot tear the streaming session down";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  Guarded("Stopping the streaming platform", [sender] {
    castkit::PlatformClientPosix::ShutDown();
    delete sender;
    ReleaseSenderSlot();
  });
}

}  // extern "C"
