// The handle behind the flat interface: owns the session's Environment, its
// MessagePortBridge and its MirroringSenderSession, all of which live on the
// task-runner thread, and keeps the few values the caller reads from its own
// threads as atomics.
#ifndef CASTSTREAM_CAST_STREAM_SENDER_H_
#define CASTSTREAM_CAST_STREAM_SENDER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "castkit/util/log_limiter.h"
#include "castkit/cast/streaming/public/environment.h"
#include "castkit/cast/streaming/rtp_time.h"
#include "castkit/platform/api/task_runner.h"
#include "caststream/caststream.h"
#include "caststream/message_port_bridge.h"
#include "caststream/mirroring_sender_session.h"

struct CastStreamSender {
  static constexpr int32_t kInitialBandwidthBps = 2000000;
  static constexpr std::chrono::milliseconds kPollInterval{100};

  // Owned by the task-runner thread (written by the create and destroy
  // tasks while their caller waits).
  std::unique_ptr<castkit::Environment> environment;
  std::unique_ptr<vorlacast_caststream::MessagePortBridge> bridge;
  std::unique_ptr<vorlacast_caststream::MirroringSenderSession> session;
  castkit::TaskRunner* task_runner = nullptr;

  // Task-runner thread only.
  bool has_start_time = false;
  uint64_t start_capture_time_us = 0;
  // RTP timestamp of the last frame the media sender accepted.
  std::optional<castkit::cast::RtpTime> last_accepted_rtp_timestamp;
  // Set when a frame was refused or dropped: until a key frame is accepted,
  // frames that depend on earlier ones are dropped too.
  bool recovering_from_drop = false;
  castkit::LogLimiter refusal_log_limiter;

  // Set by a caller's thread when a frame could not be copied (no memory):
  // the enqueue task then drops dependent frames until a key frame.
  std::atomic<bool> frame_lost_before_posting{false};

  // Read from any thread.
  std::atomic<bool> negotiated{false};
  std::atomic<bool> key_frame_wanted{true};
  std::atomic<int32_t> bandwidth_estimate_bps{kInitialBandwidthBps};

  void* user_data = nullptr;
  vorlacast_caststream_negotiated_fn on_negotiated = nullptr;
  vorlacast_caststream_error_fn on_error = nullptr;
  vorlacast_caststream_picture_lost_fn on_picture_lost = nullptr;
  // Task-runner thread only: set by a posted task of its setter.
  vorlacast_caststream_negotiation_failed_fn on_negotiation_failed = nullptr;

  void SchedulePoll();
  void Poll();
  void EnqueueFrame(std::shared_ptr<const std::vector<uint8_t>> data, bool key_frame,
                    uint64_t capture_time_us);
  // Deletes the session, the bridge and the environment, in this order.
  // Task-runner thread.
  void TearDown() noexcept;
  // A frame was lost on its way to the media sender; until a key frame is
  // accepted, the frames that depend on it are dropped too. Never throws.
  void DropFrame(const char* reason) noexcept;
};

#endif  // CASTSTREAM_CAST_STREAM_SENDER_H_
