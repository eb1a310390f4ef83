// Mirroring to a Cast receiver: the start that runs inside the actor, and
// the session threads that carry it afterwards.
//
// A running session has three threads of its own besides the encode bus
// watcher: the frame pump (encoded frames from the pipeline's app sink into
// the streaming sender, key-frame requests, the encoder's bit rate), the
// session pump (the sender's events to the Cast session and the negotiated
// flag) and the webrtc message forwarder (the receiver application's
// messages to the sender). The pumps and the forwarder hold the streaming
// sender; the actor's session record holds the pipeline, the Cast session's
// command side, the portal capture and the threads' join handles.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio.hpp>

#include "base/channel.h"
#include "base/error.h"
#include "core/capture/portal.h"
#include "core/cast_sender.h"
#include "core/devices.h"
#include "core/pipeline.h"
#include "core/stream_sender.h"
#include "daemon/mirror.h"

namespace vorlacastd {

// The receiver application that plays a Cast Streaming session.
inline constexpr const char* kMirroringAppId = "0F5096E8";
// The sender's id in every streaming session message.
inline constexpr const char* kStreamSourceId = "sender-0";
inline constexpr const char* kWebrtcNamespace = "urn:x-cast:com.google.cast.webrtc";
// What the streaming sender is offered.
inline constexpr core::VideoParams kCastVideoParams{1920, 1080, 8000000, 30, 1};
// The longest wait for the ANSWER, and how often the flag is looked at.
inline constexpr std::chrono::milliseconds kAnswerWait{10000};
inline constexpr std::chrono::milliseconds kNegotiatedCheck{50};
// Encoder bit rates: share of the estimate, bounds, and the least time
// between two changes.
inline constexpr double kEncoderShareOfEstimate = 0.85;
inline constexpr uint32_t kMinEncoderKbps = 500;
inline constexpr uint32_t kMaxEncoderKbps = 8000;  // the offered maximum
inline constexpr std::chrono::seconds kBitrateChangeInterval{1};
// A session whose pipeline has delivered no frame for this long says so,
// once; the frame pump looks again after each wait of kFramePullWait.
inline constexpr std::chrono::seconds kNoFrameWarning{10};
inline constexpr std::chrono::milliseconds kFramePullWait{1000};

// What the start does at each step that reaches outside: the service's
// own (service_cast_start_steps) or a test's. The blocking ones run on the
// runtime's blocking pool, where an exception becomes a failure.
struct CastStartSteps {
  std::function<asio::awaitable<base::Result<core::PortalCapture>>()> open_portal;
  std::function<asio::awaitable<base::Result<void>>(core::PortalCapture)> close_portal;
  std::function<base::Result<core::CastPipeline>(uint32_t node_id)> build_pipeline;
  // Blocking.
  std::function<base::Result<void>(const core::ElementRef& pipeline, GstState state)> set_pipeline_state;
  // Blocking: connect, launch the mirroring application, open its channel.
  std::function<base::Result<core::CastSession>(const core::CastDevice& device)> connect_app;
  // Blocking: may wait for the sender of an earlier session to be gone.
  std::function<base::Result<core::StreamSenderHandle::Created>(const std::string& host,
                                                                const std::string& transport_id)>
      create_sender;
  // Blocking: stops the receiver application and ends the control session.
  std::function<base::Result<void>(const core::CastCommandSide& session)> stop_session;
};
CastStartSteps service_cast_start_steps();

asio::awaitable<base::Result<std::shared_ptr<MirrorSession>>> cast_mirror_start(
    core::CastDevice device, SessionEndNotice notice, CastStartSteps steps = service_cast_start_steps());

// The encoder's bit rate (kbit/s) for a bandwidth estimate in bits per
// second: 85 % of it, within [500, 8000].
uint32_t encoder_bitrate_kbps(int32_t bandwidth_bps);

// What the session pump has learnt of the OFFER/ANSWER exchange, for the
// start to read: nothing yet, negotiated, or refused with a reason.
class NegotiationState {
 public:
  void set_negotiated();
  void set_failed(std::string reason);
  bool negotiated() const;
  std::optional<std::string> failure() const;

 private:
  mutable std::mutex mutex_;
  bool negotiated_ = false;
  std::optional<std::string> failure_;
};

enum class NegotiationOutcome { Negotiated, Failed, TimedOut };

// Waits, yielding to the runtime every `period`, until the negotiation is
// settled or `deadline` has passed; the state is looked at once more at the
// deadline.
asio::awaitable<NegotiationOutcome> await_negotiated(const NegotiationState& state,
                                                     std::chrono::steady_clock::time_point deadline,
                                                     std::chrono::milliseconds period = kNegotiatedCheck);

// Where the frame pump takes its frames from.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // Blocks for the next access unit; nothing at the end of the stream.
  virtual base::Result<std::optional<core::EncodedFrame>> pull() = 0;
  // Like pull, waiting at most `wait`: a wait that ends without a frame or
  // the end of the stream sets `timed_out`. By default it waits as pull does.
  virtual base::Result<std::optional<core::EncodedFrame>> pull_within(std::chrono::milliseconds wait,
                                                                      bool& timed_out) {
    (void)wait;
    timed_out = false;
    return pull();
  }
  // Asks the encoder for a key frame.
  virtual void request_key_frame() = 0;
  virtual void set_bitrate_kbps(uint32_t kbps) = 0;
  // The frame's capture time on the monotonic clock, in microseconds, from
  // its presentation time; nothing when that cannot be told.
  virtual std::optional<uint64_t> capture_time_us(const core::EncodedFrame& frame) = 0;
};

// The Cast encode pipeline's app sink and encoder as a frame source.
std::unique_ptr<FrameSource> pipeline_frame_source(core::ElementRef appsink, core::ElementRef venc);

// Capture times handed to the sender: the frame's own when known, else the
// monotonic clock's reading, and always later than the one before (by at
// least one tick of the 90 kHz RTP clock), so they never run backwards.
class CaptureTimes {
 public:
  uint64_t next(std::optional<uint64_t> frame_time_us, uint64_t now_us);

 private:
  std::optional<uint64_t> last_;
};

// The one end notice of a session, shared by the frame pump and the
// forwarder: whichever ends first tells the actor; never blocks.
class SessionEndOnce {
 public:
  explicit SessionEndOnce(SessionEndNotice notice);
  void send() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

// Thread bodies. Each releases what it holds (the sender last among them)
// before it ends; the frame pump and the forwarder then send the session's
// end notice.
void frame_pump(std::string device_name, std::unique_ptr<FrameSource> source,
                std::shared_ptr<core::StreamSenderHandle> sender, SessionEndOnce end,
                SteadyNow now = &std::chrono::steady_clock::now);
// The streaming session's errors are logged rate-limited: a receiver can
// cause them at will.
void session_pump(base::Receiver<core::SenderEvent> events, core::CastCommandSide session,
                  std::shared_ptr<NegotiationState> negotiation);
void webrtc_message_forwarder(base::Receiver<core::CastAppMessage> messages,
                              base::OneshotReceiver<core::CastSessionEnd> ended,
                              std::shared_ptr<core::StreamSenderHandle> sender, SessionEndOnce end);

}  // namespace vorlacastd
