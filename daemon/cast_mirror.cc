#include "daemon/cast_mirror.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gst/video/video.h>

#include "base/log.h"
#include "base/runtime.h"
#include "base/text.h"
#include "base/thread.h"
#include "core/capture/portal.h"
#include "core/peer_log.h"
#include "daemon/mirror_steps.h"

namespace vorlacastd {

namespace {

constexpr const char* kTarget = "vorlacastd::cast_mirror";

uint64_t micros(std::chrono::steady_clock::time_point t) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count());
}

// The app sink and encoder of a running Cast pipeline.
class PipelineFrameSource final : public FrameSource {
 public:
  PipelineFrameSource(core::ElementRef appsink, core::ElementRef venc)
      : appsink_(std::move(appsink)), venc_(std::move(venc)) {}

  base::Result<std::optional<core::EncodedFrame>> pull() override { return core::pull_encoded_frame(appsink_); }

  base::Result<std::optional<core::EncodedFrame>> pull_within(std::chrono::milliseconds wait,
                                                              bool& timed_out) override {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
    return core::try_pull_encoded_frame(appsink_, static_cast<uint64_t>(std::max<int64_t>(ns, 0)), timed_out);
  }

  void request_key_frame() override {
    // Sent to the sink, the event travels upstream to the encoder.
    GstEvent* event = gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0);
    gst_element_send_event(appsink_.get(), event);
  }

  void set_bitrate_kbps(uint32_t kbps) override { core::set_encoder_bitrate(venc_, kbps); }

  std::optional<uint64_t> capture_time_us(const core::EncodedFrame& frame) override {
    if (!frame.has_pts) return std::nullopt;
    // The PTS is on the stream's segment (an encoder may shift it); its
    // running time plus the base time is the pipeline clock's time at
    // capture, and the clock's distance to the monotonic clock puts that on
    // the monotonic scale.
    const std::optional<GstClockTime> running_time = running_time_of(frame.pts_us * 1000);
    if (!running_time) return std::nullopt;
    GstClock* clock = gst_element_get_clock(appsink_.get());
    if (clock == nullptr) return std::nullopt;
    const GstClockTime clock_now = gst_clock_get_time(clock);
    gst_object_unref(clock);
    const GstClockTime base_time = gst_element_get_base_time(appsink_.get());
    if (!GST_CLOCK_TIME_IS_VALID(clock_now) || !GST_CLOCK_TIME_IS_VALID(base_time)) return std::nullopt;
    const int64_t monotonic_now_ns = g_get_monotonic_time() * 1000;
    const int64_t capture_ns = static_cast<int64_t>(*running_time) + static_cast<int64_t>(base_time) -
                               static_cast<int64_t>(clock_now) + monotonic_now_ns;
    if (capture_ns < 0) return std::nullopt;
    return static_cast<uint64_t>(capture_ns / 1000);
  }

 private:
  // The running time of a PTS on the segment the app sink is playing.
  std::optional<GstClockTime> running_time_of(GstClockTime pts) const {
    GstPad* pad = gst_element_get_static_pad(appsink_.get(), "sink");
    if (pad == nullptr) return std::nullopt;
    GstEvent* event = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
    gst_object_unref(pad);
    if (event == nullptr) return std::nullopt;
    const GstSegment* segment = nullptr;
    gst_event_parse_segment(event, &segment);
    const guint64 running_time =
        segment && segment->format == GST_FORMAT_TIME ? gst_segment_to_running_time(segment, GST_FORMAT_TIME, pts)
                                                      : GST_CLOCK_TIME_NONE;
    gst_event_unref(event);
    if (!GST_CLOCK_TIME_IS_VALID(running_time)) return std::nullopt;
    return running_time;
  }

  core::ElementRef appsink_;
  core::ElementRef venc_;
};

const char* end_reason_text(core::CastSessionEnd::Reason reason) {
  switch (reason) {
    case core::CastSessionEnd::Reason::Stopped:
      return "stopped";
    case core::CastSessionEnd::Reason::ReceiveFailed:
      return "receive failed";
    case core::CastSessionEnd::Reason::PongFailed:
      return "heartbeat answer failed";
    case core::CastSessionEnd::Reason::ReceiverClosed:
      return "receiver closed the application connection";
    case core::CastSessionEnd::Reason::Released:
      return "released";
  }
  return "unknown";
}


// What a start has opened so far, undone in reverse when it fails: the Cast
// session stopped (within the session's stop limit), the pipeline to NULL,
// its bus watcher told to end, the portal session closed. Failures on the
// way are dropped.
struct StartUndo {
  explicit StartUndo(const CastStartSteps& s) : steps(s) {}
  const CastStartSteps& steps;
  std::optional<core::CastCommandSide> session;
  core::ElementRef pipeline;
  core::BusWatchStop bus_stop;
  std::optional<core::PortalCapture> capture;

  asio::awaitable<void> run() {
    if (session) {
      auto stop = [stop_session = steps.stop_session, side = *session] { return stop_session(side); };
      (void)co_await on_blocking_pool(std::move(stop));
      session.reset();
    }
    if (pipeline) (void)co_await stop_pipeline_step(std::exchange(pipeline, core::ElementRef()), bus_stop,
                                                    steps.set_pipeline_state);
    if (bus_stop) bus_stop->store(true);
    if (capture) {
      auto open = std::make_shared<core::PortalCapture>(std::move(*capture));
      capture.reset();
      (void)co_await close_portal_step(std::move(open), steps.close_portal);
    }
  }
};

// Teardown steps; each owns what it needs, so a step left behind after its
// time is up keeps nothing of the actor's alive but itself.
asio::awaitable<base::Result<void>> stop_session_step(
    std::function<base::Result<void>(const core::CastCommandSide&)> stop_session, core::CastCommandSide session) {
  auto stop = [stop_session = std::move(stop_session), session = std::move(session)] { return stop_session(session); };
  co_return co_await on_blocking_pool(std::move(stop));
}

asio::awaitable<base::Result<void>> join_step(std::shared_ptr<base::JoinHandle> thread) {
  auto join = [thread]() -> base::Result<void> {
    thread->join();
    return base::Result<void>();
  };
  co_return co_await on_blocking_pool(std::move(join));
}

class CastMirrorSession final : public MirrorSession {
 public:
  explicit CastMirrorSession(CastStartSteps s) : steps(std::move(s)) {}

  CastStartSteps steps;
  core::CastCommandSide session;
  // webrtc_message_forwarder, session_pump, frame_pump, in start order.
  std::vector<base::JoinHandle> threads;
  core::ElementRef pipeline;
  core::BusWatchStop bus_stop;
  std::optional<core::PortalCapture> capture;

  std::vector<TeardownStep> teardown_steps() override {
    std::vector<TeardownStep> steps_out;
    steps_out.push_back({kTarget, "failed to stop the encode pipeline cleanly",
                         [set_state = steps.set_pipeline_state, pipeline = pipeline, bus_stop = bus_stop] {
                           return stop_pipeline_step(pipeline, bus_stop, set_state);
                         }});
    steps_out.push_back({kTarget, "failed to cleanly stop the cast session",
                         [stop = steps.stop_session, session = session] { return stop_session_step(stop, session); }});
    if (capture) {
      auto shared = std::make_shared<core::PortalCapture>(std::move(*capture));
      capture.reset();
      steps_out.push_back({kTarget, "failed to cleanly close the portal capture session",
                           [close = steps.close_portal, shared] { return close_portal_step(shared, close); }});
    }
    for (auto& thread : threads) {
      auto shared = std::make_shared<base::JoinHandle>(std::move(thread));
      steps_out.push_back(
          {kTarget, "mirror session pump thread join task panicked", [shared] { return join_step(shared); }});
    }
    threads.clear();
    pipeline = core::ElementRef();
    return steps_out;
  }
};

using StartResult = base::Result<std::shared_ptr<MirrorSession>>;

// Starts a plain thread running `body`, which may own move-only values; the
// body moves them out into the thread function it calls.
template <typename F>
base::JoinHandle spawn_owning(F body) {
  auto shared = std::make_shared<F>(std::move(body));
  return base::spawn_thread([shared] { (*shared)(); });
}

}  // namespace

uint32_t encoder_bitrate_kbps(int32_t bandwidth_bps) {
  const double kbps = static_cast<double>(bandwidth_bps) * kEncoderShareOfEstimate / 1000.0;
  return static_cast<uint32_t>(std::clamp(kbps, static_cast<double>(kMinEncoderKbps), static_cast<double>(kMaxEncoderKbps)));
}

void NegotiationState::set_negotiated() {
  std::lock_guard lock(mutex_);
  negotiated_ = true;
}

void NegotiationState::set_failed(std::string reason) {
  std::lock_guard lock(mutex_);
  if (!failure_) failure_ = std::move(reason);
}

bool NegotiationState::negotiated() const {
  std::lock_guard lock(mutex_);
  return negotiated_;
}

std::optional<std::string> NegotiationState::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

asio::awaitable<NegotiationOutcome> await_negotiated(const NegotiationState& state,
                                                     std::chrono::steady_clock::time_point deadline,
                                                     std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto settled = [&state]() -> std::optional<NegotiationOutcome> {
    if (state.negotiated()) return NegotiationOutcome::Negotiated;
    if (state.failure()) return NegotiationOutcome::Failed;
    return std::nullopt;
  };
  for (;;) {
    if (auto outcome = settled()) co_return *outcome;
    if (std::chrono::steady_clock::now() >= deadline) co_return settled().value_or(NegotiationOutcome::TimedOut);
    timer.expires_after(period);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

CastStartSteps service_cast_start_steps() {
  CastStartSteps steps;
  steps.open_portal = [] { return core::portal_open(); };
  steps.close_portal = [](core::PortalCapture capture) { return core::portal_close(std::move(capture)); };
  steps.build_pipeline = [](uint32_t node_id) { return core::build_cast_pipeline(node_id); };
  steps.set_pipeline_state = [](const core::ElementRef& pipeline, GstState state) {
    return core::set_pipeline_state(pipeline, state);
  };
  steps.connect_app = [](const core::CastDevice& device) {
    return core::CastSession::open(device, castwire::CastApp::custom(kMirroringAppId));
  };
  steps.create_sender = [](const std::string& host, const std::string& transport_id) {
    return core::StreamSenderHandle::create(host, kStreamSourceId, transport_id, kCastVideoParams);
  };
  steps.stop_session = [](const core::CastCommandSide& session) { return session.stop(); };
  return steps;
}

std::unique_ptr<FrameSource> pipeline_frame_source(core::ElementRef appsink, core::ElementRef venc) {
  return std::make_unique<PipelineFrameSource>(std::move(appsink), std::move(venc));
}

uint64_t CaptureTimes::next(std::optional<uint64_t> frame_time_us, uint64_t now_us) {
  // One tick of the 90 kHz RTP clock is 11.1 us.
  constexpr uint64_t kLeastStep = 12;
  uint64_t t = frame_time_us.value_or(now_us);
  if (last_ && t < *last_ + kLeastStep) t = *last_ + kLeastStep;
  last_ = t;
  return t;
}

struct SessionEndOnce::State {
  explicit State(SessionEndNotice n) : notice(std::move(n)) {}
  SessionEndNotice notice;
  std::atomic<bool> sent{false};
};

SessionEndOnce::SessionEndOnce(SessionEndNotice notice) : state_(std::make_shared<State>(std::move(notice))) {}

void SessionEndOnce::send() const {
  if (!state_->sent.exchange(true)) state_->notice.send();
}

void frame_pump(std::string device_name, std::unique_ptr<FrameSource> source,
                std::shared_ptr<core::StreamSenderHandle> sender, SessionEndOnce end, SteadyNow now) {
  auto last_change = now();
  uint32_t last_kbps = 0;
  CaptureTimes capture_times;
  // A screen that sends nothing leaves the receiver black: said once, so a
  // user can see it.
  auto last_frame_at = now();
  bool stall_told = false;
  for (;;) {
    bool timed_out = false;
    auto pulled = source->pull_within(kFramePullWait, timed_out);
    if (!pulled) {
      LOG_WARN(kTarget, "frame pump ended with an error", base::log::field("device", device_name),
               base::log::field("error", pulled.error().outermost()));
      break;
    }
    if (timed_out) {
      const auto stalled = now() - last_frame_at;
      if (!stall_told && stalled >= kNoFrameWarning) {
        stall_told = true;
        LOG_WARN(kTarget, "the encode pipeline has produced no frame for 10 s; the receiver shows nothing",
                 base::log::field("device", device_name),
                 base::log::field("stalled_ms",
                                  std::chrono::duration_cast<std::chrono::milliseconds>(stalled).count()));
      }
      continue;
    }
    if (!*pulled) break;  // end of stream
    last_frame_at = now();
    const core::EncodedFrame& frame = **pulled;

    // Asked again for every delta frame while the sender still wants one.
    if (!frame.key_frame && sender->needs_keyframe()) source->request_key_frame();

    const std::optional<uint64_t> frame_time = frame.has_pts ? source->capture_time_us(frame) : std::nullopt;
    const uint64_t capture_us = capture_times.next(frame_time, micros(now()));
    if (!sender->enqueue_frame(frame.data, frame.key_frame, capture_us)) {
      LOG_DEBUG(kTarget, "dropped a frame (not negotiated yet or backpressure)",
                base::log::field("error", "frame not enqueued (session not negotiated yet)"));
    } else {
      LOG_TRACE(kTarget, "frame enqueued", base::log::field("capture_us", capture_us), base::log::field("age_us", micros(now()) - capture_us),
                base::log::field("key", frame.key_frame), base::log::field("bytes", frame.data.size()));
    }

    if (now() - last_change >= kBitrateChangeInterval) {
      const int32_t estimate = sender->bandwidth();
      const uint32_t kbps = encoder_bitrate_kbps(estimate);
      source->set_bitrate_kbps(kbps);
      if (kbps != last_kbps) {
        LOG_DEBUG(kTarget, "encoder bit rate set", base::log::field("kbps", kbps),
                  base::log::field("estimate_bps", estimate));
        last_kbps = kbps;
      }
      last_change = now();
    }
  }
  // Release first (the sender is destroyed here when this was its last
  // holder), then tell the actor; the notice never blocks.
  source.reset();
  sender.reset();
  end.send();
}

void session_pump(base::Receiver<core::SenderEvent> events, core::CastCommandSide session,
                  std::shared_ptr<NegotiationState> negotiation) {
  // A receiver can send malformed messages as fast as the link carries
  // them: the first error of a window is a warning, the rest are counted.
  core::PeerLogLimit error_log;
  while (auto event = events.blocking_recv()) {
    if (auto* message = std::get_if<core::SenderEvent::Message>(&event->value)) {
      // Always to the application's transport id, the sender's receiver id.
      auto sent = session.send_raw_message(kWebrtcNamespace, message->body);
      if (!sent) {
        LOG_WARN(kTarget, "failed to send Cast Streaming message", base::log::field("error", sent.error().outermost()));
      }
    } else if (std::holds_alternative<core::SenderEvent::Negotiated>(event->value)) {
      negotiation->set_negotiated();
    } else if (auto* error = std::get_if<core::SenderEvent::Error>(&event->value)) {
      LOG_WARN_LIMITED(error_log, core::PeerLogLimit::Clock::now(), kTarget, "Cast Streaming error",
                       base::log::peer_field("message", error->text));
    } else if (auto* refused = std::get_if<core::SenderEvent::NegotiationFailed>(&event->value)) {
      // The start fails on it and logs it.
      negotiation->set_failed(refused->reason);
    } else {
      LOG_DEBUG(kTarget, "receiver reported picture loss");
    }
  }
}

void webrtc_message_forwarder(base::Receiver<core::CastAppMessage> messages,
                              base::OneshotReceiver<core::CastSessionEnd> ended,
                              std::shared_ptr<core::StreamSenderHandle> sender, SessionEndOnce end) {
  while (auto message = messages.blocking_recv()) {
    if (message->namespace_ == kWebrtcNamespace) sender->on_message(message->source_id, message->namespace_, message->payload);
  }
  // The Cast session's io thread has ended.
  { auto released = std::move(messages); }
  sender.reset();
  if (auto why = ended.blocking_recv()) {
    if (why->reason != core::CastSessionEnd::Reason::Stopped) {
      LOG_INFO(kTarget, "Cast control session ended", base::log::field("reason", end_reason_text(why->reason)),
               base::log::field("error", why->detail));
    }
  }
  // Whatever ended the io thread ends the mirroring session.
  end.send();
}

asio::awaitable<StartResult> cast_mirror_start(core::CastDevice device, SessionEndNotice notice,
                                               CastStartSteps steps) {
  StartUndo undo(steps);

  // 1. The screen.
  auto capture = co_await steps.open_portal();
  if (!capture) co_return base::fail(std::move(capture.error()).context("failed to start portal screen capture"));
  const uint32_t node_id = capture->node_id();
  undo.capture.emplace(std::move(*capture));

  // 2. The encode pipeline, in the NULL state until negotiated.
  auto built = steps.build_pipeline(node_id);
  if (!built) {
    co_await undo.run();
    co_return base::fail(std::move(built.error()).context("failed to build the encode pipeline"));
  }
  core::CastPipeline pipeline = std::move(*built);
  undo.pipeline = pipeline.pipeline;

  // 3. Its bus watcher, detached at once.
  undo.bus_stop = std::make_shared<std::atomic<bool>>(false);
  spawn_owning([p = pipeline.pipeline, stop = undo.bus_stop]() mutable {
    core::encode_bus_watcher(std::move(p), std::move(stop));
  }).detach();

  // 4. Connect and launch the receiver application on the blocking pool. A
  // job that throws comes back from the pool as an empty optional, never as
  // a session: that is the panic.
  auto connect_app = [connect = steps.connect_app, device]() -> std::optional<base::Result<core::CastSession>> {
    return connect(device);
  };
  auto opened = co_await base::Runtime::current().spawn_blocking(std::move(connect_app));
  if (!opened || !*opened) {
    co_await undo.run();
    if (!opened) co_return base::fail(base::Error("the blocking task ended abnormally").context("connect_app task panicked"));
    co_return base::fail(std::move(opened->error()).context("failed to connect and launch the Mirroring receiver"));
  }
  core::CastSession session = std::move(**opened);
  undo.session = session.commands;

  // 5. The streaming sender; waits for the sender of an earlier session to
  // be gone, so it runs on the blocking pool too.
  auto create_sender = [create = steps.create_sender, host = device.host, transport = session.transport_id] {
    return create(host, transport);
  };
  auto created = co_await on_blocking_pool(std::move(create_sender));
  if (!created) {
    co_await undo.run();
    co_return base::fail(std::move(created.error()).context("failed to start the Cast Streaming session"));
  }
  // 6. The start's own reference.
  std::shared_ptr<core::StreamSenderHandle> sender = std::move(created->handle);
  SessionEndOnce end(std::move(notice));

  // 7. The forwarder: application messages into the sender.
  std::vector<base::JoinHandle> threads;
  threads.push_back(spawn_owning([messages = std::move(session.app_messages), ended = std::move(session.ended),
                                  sender, end]() mutable {
    webrtc_message_forwarder(std::move(messages), std::move(ended), std::move(sender), std::move(end));
  }));

  // 8, 9. The negotiation's state and the session pump.
  auto negotiation = std::make_shared<NegotiationState>();
  threads.push_back(spawn_owning([events = std::move(created->events), side = session.commands,
                                  negotiation]() mutable {
    session_pump(std::move(events), std::move(side), std::move(negotiation));
  }));

  // 10, 11. The OFFER.
  LOG_INFO(kTarget, "sending Cast Streaming OFFER", base::log::field("device", device.name));
  sender->negotiate();

  // 12. The ANSWER: applied, refused (no use waiting on), or none in time.
  const auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
  const NegotiationOutcome outcome = co_await await_negotiated(*negotiation, deadline);
  std::optional<base::Error> failure;
  if (outcome == NegotiationOutcome::Failed) {
    failure = base::Error(fmt::format("the ANSWER from {} was rejected: {}", device.name,
                                      base::cut_text(negotiation->failure().value_or(""), base::log::kPeerTextLimit)));
  } else if (outcome == NegotiationOutcome::TimedOut) {
    failure = base::Error(fmt::format("never received an ANSWER from {} (negotiation timed out)", device.name));
  } else {
    // 14. Frames flow from here on.
    auto playing = co_await set_state_blocking(pipeline.pipeline, GST_STATE_PLAYING, steps.set_pipeline_state);
    if (!playing) failure = base::Error("failed to start the encode pipeline");
  }
  if (failure) {
    // The threads run on detached; the stopped Cast session ends the
    // forwarder, whose release destroys the sender, which ends the pump.
    for (auto& t : threads) t.detach();
    sender.reset();
    co_await undo.run();
    co_return base::fail(std::move(*failure));
  }

  // 15. The frame pump.
  LOG_INFO(kTarget, "mirroring started", base::log::field("device", device.name));
  threads.push_back(spawn_owning([name = device.name,
                                  source = pipeline_frame_source(pipeline.appsink, pipeline.venc),
                                  sender = std::move(sender), end]() mutable {
    frame_pump(std::move(name), std::move(source), std::move(sender), std::move(end));
  }));

  auto running = std::make_shared<CastMirrorSession>(std::move(steps));
  running->session = session.commands;
  running->threads = std::move(threads);
  running->pipeline = std::move(pipeline.pipeline);
  running->bus_stop = std::move(undo.bus_stop);
  running->capture = std::move(undo.capture);
  undo.capture.reset();
  // The media replies are not read by mirroring: released with `session`.
  co_return StartResult(std::move(running));
}

}  // namespace vorlacastd
