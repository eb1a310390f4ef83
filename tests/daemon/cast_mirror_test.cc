// The Cast session's frame pump over a scripted frame source and a scripted
// streaming sender, with a clock the script moves: key-frame requests, the
// encoder's bit rate and when it changes, capture times that never run
// backwards, frames refused before negotiation, and how the pump ends (what
// it releases before its one end notice). Also the negotiation wait and the
// session's single end notice.
#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "base/runtime.h"
#include "daemon/cast_mirror.h"
#include "tests/base/log_capture.h"
#include "tests/stream_sender/fake_flat_sender.h"

namespace vorlacastd {
namespace {

using namespace std::chrono_literals;
using base::testing::LogCapture;
using vorlacast_test::FakeFlatSender;
using Clock = std::chrono::steady_clock;

// A clock the frame source moves to each frame's arrival time.
struct ScriptClock {
  std::atomic<int64_t> now_us{1'000'000'000};
  Clock::time_point now() const { return Clock::time_point(std::chrono::microseconds(now_us.load())); }
};

// One step of the scripted pipeline: a frame arriving at `at` (since the
// pump started), an error, or the end of the stream.
struct Step {
  std::chrono::milliseconds at{0};
  bool key = false;
  bool has_pts = false;
  uint64_t pts_us = 0;
  std::optional<std::string> error;
  bool quiet = false;  // no frame at all until `at`
};

Step frame(std::chrono::milliseconds at, bool key = false) { return Step{at, key, false, 0, std::nullopt}; }
Step stamped(std::chrono::milliseconds at, bool key, uint64_t pts_us) { return Step{at, key, true, pts_us, std::nullopt}; }
Step failure(std::chrono::milliseconds at, std::string error) { return Step{at, false, false, 0, std::move(error)}; }
Step quiet_until(std::chrono::milliseconds at) { return Step{at, false, false, 0, std::nullopt, true}; }

// What the pump did to the source, for the test to read afterwards.
struct SourceRecord {
  std::mutex mutex;
  std::vector<size_t> key_requests;                        // index of the frame pulled last
  std::vector<std::pair<int64_t, uint32_t>> bitrates;      // (ms since start, kbps)
  std::atomic<bool> released{false};
};

// PTS-based capture times are the PTS plus this offset (to tell them from
// the clock's readings); a PTS of 1 cannot be mapped.
constexpr uint64_t kPtsOffsetUs = 7'000'000'000;

class ScriptedSource final : public FrameSource {
 public:
  ScriptedSource(std::deque<Step> steps, ScriptClock& clock, std::shared_ptr<SourceRecord> record)
      : steps_(std::move(steps)), clock_(clock), start_us_(clock.now_us.load()), record_(std::move(record)) {}
  ~ScriptedSource() override { record_->released = true; }

  base::Result<std::optional<core::EncodedFrame>> pull() override {
    if (steps_.empty()) return std::optional<core::EncodedFrame>();
    Step step = steps_.front();
    steps_.pop_front();
    clock_.now_us = start_us_ + std::chrono::duration_cast<std::chrono::microseconds>(step.at).count();
    if (step.error) return base::fail(base::Error("inner cause").context(*step.error));
    ++pulled_;
    core::EncodedFrame frame;
    frame.data = {0, 0, 0, 1, static_cast<uint8_t>(step.key ? 0x65 : 0x41), static_cast<uint8_t>(pulled_)};
    frame.key_frame = step.key;
    frame.has_pts = step.has_pts;
    frame.pts_us = step.pts_us;
    return std::optional<core::EncodedFrame>(std::move(frame));
  }
  // A quiet step lets each wait run out (the clock moves by the wait) until
  // its time has come.
  base::Result<std::optional<core::EncodedFrame>> pull_within(std::chrono::milliseconds wait,
                                                              bool& timed_out) override {
    timed_out = false;
    if (steps_.empty() || !steps_.front().quiet) return pull();
    const int64_t until = start_us_ + std::chrono::duration_cast<std::chrono::microseconds>(steps_.front().at).count();
    const int64_t next =
        std::min(clock_.now_us.load() + std::chrono::duration_cast<std::chrono::microseconds>(wait).count(), until);
    clock_.now_us = next;
    if (next >= until) steps_.pop_front();
    timed_out = true;
    return std::optional<core::EncodedFrame>();
  }
  void request_key_frame() override {
    std::lock_guard lock(record_->mutex);
    record_->key_requests.push_back(pulled_ - 1);
  }
  void set_bitrate_kbps(uint32_t kbps) override {
    std::lock_guard lock(record_->mutex);
    record_->bitrates.emplace_back((clock_.now_us.load() - start_us_) / 1000, kbps);
  }
  std::optional<uint64_t> capture_time_us(const core::EncodedFrame& frame) override {
    if (frame.pts_us == 1) return std::nullopt;
    return frame.pts_us + kPtsOffsetUs;
  }

 private:
  std::deque<Step> steps_;
  ScriptClock& clock_;
  const int64_t start_us_;
  size_t pulled_ = 0;
  std::shared_ptr<SourceRecord> record_;
};

// One frame pump run to its end over a script.
struct PumpRun {
  FakeFlatSender fake;
  ScriptClock clock;
  std::shared_ptr<SourceRecord> record = std::make_shared<SourceRecord>();
  std::vector<SessionEnded> notices;
  std::vector<std::string> calls_at_notice;

  void run(std::deque<Step> steps) {
    auto created = core::StreamSenderHandle::create("10.77.0.2", kStreamSourceId, "web-5", kCastVideoParams,
                                                    FakeFlatSender::api(), 0ms);
    ASSERT_TRUE(created);
    auto [ended_tx, ended_rx] = base::unbounded_channel<SessionEnded>();
    SessionEndOnce end(SessionEndNotice(ended_tx, 7));
    auto source = std::make_unique<ScriptedSource>(std::move(steps), clock, record);
    std::thread pump([&, source = std::move(source), sender = std::move(created->handle)]() mutable {
      frame_pump("Living Room", std::move(source), std::move(sender), end, [this] { return clock.now(); });
    });
    // The notice comes only after the pump let go of the sender and source.
    auto first = ended_rx.blocking_recv();
    ASSERT_TRUE(first);
    notices.push_back(*first);
    calls_at_notice = fake.call_names();
    EXPECT_TRUE(record->released.load());
    pump.join();
    { auto gone = std::move(ended_tx); }
    { auto gone = std::move(end); }
    while (auto more = ended_rx.try_recv()) notices.push_back(*more);
  }
};

TEST(CastMirror, EncoderBitrateIsEightyFivePercentOfTheEstimateWithinBounds) {
  const std::vector<std::pair<int32_t, uint32_t>> cases = {
      {8000000, 6800}, {2000000, 1700}, {588235, 500}, {588236, 500}, {300000, 500}, {0, 500}, {-1000, 500},
      {1000000, 850},  {9411764, 7999}, {9411765, 8000}, {20000000, 8000}, {INT32_MAX, 8000},
  };
  for (auto [bps, kbps] : cases) EXPECT_EQ(encoder_bitrate_kbps(bps), kbps) << bps;
}

TEST(CastMirror, CaptureTimesNeverRunBackwards) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::optional<uint64_t>, uint64_t>> inputs;  // (frame time, clock)
    std::vector<uint64_t> expected;
  };
  const std::vector<Case> cases = {
      {"frame times as they are", {{1000, 5}, {34333, 6}, {67666, 7}}, {1000, 34333, 67666}},
      {"no frame time: the clock", {{std::nullopt, 500000}, {std::nullopt, 533333}}, {500000, 533333}},
      // A frame without a time, stamped late, then frames whose own times
      // lie before that stamp: each still comes after the one before.
      {"mixed", {{100000, 0}, {std::nullopt, 200000}, {133333, 210000}, {300000, 220000}},
       {100000, 200000, 200012, 300000}},
      {"equal times", {{5000, 0}, {5000, 0}, {5000, 0}}, {5000, 5012, 5024}},
      {"a time from before", {{9000000, 0}, {1, 0}}, {9000000, 9000012}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureTimes times;
    std::vector<uint64_t> got;
    for (auto [frame, clock] : c.inputs) got.push_back(times.next(frame, clock));
    EXPECT_EQ(got, c.expected);
  }
}

TEST(CastMirror, FramePumpAsksForAKeyFrameForEveryDeltaFrameWhileTheSenderWantsOne) {
  PumpRun run;
  run.fake.negotiated = true;
  run.fake.keyframe_wanted = 1;
  run.run({frame(0ms, true), frame(33ms), frame(66ms), frame(100ms, true), frame(133ms)});
  std::lock_guard lock(run.record->mutex);
  // Frames 1, 2 and 4 are delta frames; the key frames ask nothing.
  EXPECT_EQ(run.record->key_requests, (std::vector<size_t>{1, 2, 4}));
  // Every frame is still handed to the sender.
  EXPECT_EQ(run.fake.frames().size(), 5u);
}

TEST(CastMirror, FramePumpAsksNothingWhileTheSenderWantsNoKeyFrame) {
  PumpRun run;
  run.fake.negotiated = true;
  run.fake.keyframe_wanted = 0;
  run.run({frame(0ms, true), frame(33ms), frame(66ms)});
  std::lock_guard lock(run.record->mutex);
  EXPECT_TRUE(run.record->key_requests.empty());
}

TEST(CastMirror, FramePumpChangesTheBitrateAtMostOncePerWholeSecond) {
  PumpRun run;
  run.fake.negotiated = true;
  run.fake.bandwidth_bps = 300000;
  // The first change comes with the first frame a whole second after the
  // start; 999 ms later is not yet a second.
  run.run({frame(500ms), frame(999ms), frame(1000ms), frame(1500ms), frame(1999ms), frame(2000ms), frame(2998ms),
           frame(3000ms)});
  std::lock_guard lock(run.record->mutex);
  EXPECT_EQ(run.record->bitrates,
            (std::vector<std::pair<int64_t, uint32_t>>{{1000, 500}, {2000, 500}, {3000, 500}}));
}

TEST(CastMirror, FramePumpFollowsTheEstimateUpToTheOfferedMaximum) {
  struct Case {
    int32_t estimate;
    uint32_t kbps;
  };
  for (const Case c : {Case{2000000, 1700}, Case{8000000, 6800}, Case{50000000, 8000}, Case{100000, 500}}) {
    PumpRun run;
    run.fake.negotiated = true;
    run.fake.bandwidth_bps = c.estimate;
    run.run({frame(0ms), frame(1000ms)});
    std::lock_guard lock(run.record->mutex);
    ASSERT_EQ(run.record->bitrates.size(), 1u) << c.estimate;
    EXPECT_EQ(run.record->bitrates[0].second, c.kbps) << c.estimate;
  }
}

TEST(CastMirror, FramesRefusedBeforeNegotiationAreDroppedButTheBitrateStepRuns) {
  LogCapture logs("vorlacastd::cast_mirror=debug");
  PumpRun run;
  run.fake.negotiated = false;
  run.run({frame(0ms, true), frame(1000ms)});
  EXPECT_TRUE(run.fake.frames().empty());
  for (const auto& call : run.fake.call_names()) EXPECT_NE(call, "enqueue_frame");  // never retried
  EXPECT_TRUE(LogCapture::contains({"DEBUG vorlacastd::cast_mirror: dropped a frame (not negotiated yet or backpressure)",
                                    "error=frame not enqueued (session not negotiated yet)"}));
  std::lock_guard lock(run.record->mutex);
  EXPECT_EQ(run.record->bitrates, (std::vector<std::pair<int64_t, uint32_t>>{{1000, 1700}}));
}

TEST(CastMirror, FramePumpStampsCaptureTimesFromPtsOrTheClock) {
  PumpRun run;
  run.fake.negotiated = true;
  run.run({
      stamped(0ms, true, 1000),      // PTS mapped
      frame(33ms),                   // no PTS: the clock
      stamped(66ms, false, 1),       // a PTS that cannot be mapped: the clock
      stamped(100ms, false, 100000), // mapped
  });
  auto frames = run.fake.frames();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].capture_time_us, 1000 + kPtsOffsetUs);
  EXPECT_EQ(frames[1].capture_time_us, 1000 + kPtsOffsetUs + 12);  // the clock lies before it
  EXPECT_EQ(frames[2].capture_time_us, 1000 + kPtsOffsetUs + 24);
  EXPECT_EQ(frames[3].capture_time_us, 100000 + kPtsOffsetUs);
  // Without any PTS the clock's readings go through as they are.
  PumpRun clock_only;
  clock_only.fake.negotiated = true;
  const int64_t t0 = clock_only.clock.now_us.load();
  clock_only.run({frame(0ms, true), frame(33ms), frame(66ms)});
  auto stamped = clock_only.fake.frames();
  ASSERT_EQ(stamped.size(), 3u);
  EXPECT_EQ(stamped[0].capture_time_us, static_cast<uint64_t>(t0));
  EXPECT_EQ(stamped[1].capture_time_us, static_cast<uint64_t>(t0 + 33000));
  EXPECT_EQ(stamped[2].capture_time_us, static_cast<uint64_t>(t0 + 66000));
}

TEST(CastMirror, FramePumpEndsWithOneNoticeAfterReleasingTheSender) {
  struct Case {
    const char* name;
    std::deque<Step> steps;
    bool warns;
  };
  const std::vector<Case> cases = {
      {"end of stream", {frame(0ms, true), frame(33ms)}, false},
      {"pull error", {frame(0ms, true), failure(33ms, "failed to pull a sample")}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs("vorlacastd::cast_mirror=warn");
    PumpRun run;
    run.fake.negotiated = true;
    run.run(c.steps);
    ASSERT_EQ(run.notices.size(), 1u);
    EXPECT_EQ(run.notices[0].generation, 7u);
    // The sender was destroyed on the pump's thread before the notice left.
    ASSERT_FALSE(run.calls_at_notice.empty());
    EXPECT_EQ(run.calls_at_notice.back(), "destroy returns");
    EXPECT_EQ(LogCapture::contains({"WARN vorlacastd::cast_mirror: frame pump ended with an error",
                                    "device=Living Room", "error=failed to pull a sample"}),
              c.warns);
    // The error field holds the outermost context alone.
    EXPECT_FALSE(LogCapture::contains({"inner cause"}));
  }
}

// A screen that stops sending leaves the receiver black with nothing in
// the journal: ten seconds without a frame are told once per session.
TEST(CastMirror, FramePumpWarnsOnceWhenThePipelineProducesNoFrameForTenSeconds) {
  struct Case {
    const char* name;
    std::deque<Step> steps;
    size_t warnings;
  };
  const std::vector<Case> cases = {
      {"no frame from the start", {quiet_until(12000ms)}, 1},
      {"a gap just short of ten seconds", {frame(0ms, true), quiet_until(9900ms), frame(9900ms)}, 0},
      {"frames, then silence", {frame(0ms, true), frame(33ms), quiet_until(10600ms)}, 1},
      {"two long gaps", {quiet_until(11000ms), frame(11000ms, true), quiet_until(23000ms)}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs("info");
    PumpRun run;
    run.fake.negotiated = true;
    run.run(c.steps);
    size_t warnings = 0;
    for (const auto& line : LogCapture::taken()) {
      if (line.find("WARN vorlacastd::cast_mirror: the encode pipeline has produced no frame for 10 s") !=
          std::string::npos) {
        ++warnings;
        EXPECT_NE(line.find("device=Living Room"), std::string::npos) << line;
      }
    }
    EXPECT_EQ(warnings, c.warnings) << testing::PrintToString(LogCapture::taken());
    EXPECT_EQ(run.notices.size(), 1u);
  }
}

TEST(CastMirror, ASessionSendsOneEndNoticeHoweverManyEndsReportIt) {
  auto [tx, rx] = base::unbounded_channel<SessionEnded>();
  SessionEndOnce end(SessionEndNotice(tx, 3));
  SessionEndOnce copy = end;
  std::thread a([end] { end.send(); });
  std::thread b([copy] { copy.send(); });
  a.join();
  b.join();
  end.send();
  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->generation, 3u);
  EXPECT_FALSE(rx.try_recv());
}

TEST(CastMirror, TheNegotiationWaitSeesAFlagSetJustBeforeTheDeadline) {
  auto runtime = base::Runtime::build(2);
  ASSERT_TRUE(runtime);
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> set_after;  // nothing: never set
    bool refused;                                          // set as refused rather than negotiated
    NegotiationOutcome expected;
  };
  // With a 50 ms period and a 120 ms deadline the state is looked at after
  // 0, 50 and 100 ms, then at the deadline: a state set at 110 ms is seen.
  const std::vector<Case> cases = {
      {"set before the wait", 0ms, false, NegotiationOutcome::Negotiated},
      {"set within the last period", 110ms, false, NegotiationOutcome::Negotiated},
      {"refused within the last period", 110ms, true, NegotiationOutcome::Failed},
      {"never set", std::nullopt, false, NegotiationOutcome::TimedOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NegotiationState state;
    auto settle = [&] { c.refused ? state.set_failed("refused") : state.set_negotiated(); };
    const auto start = Clock::now();
    const auto deadline = start + 120ms;
    std::thread setter;
    if (c.set_after) {
      if (*c.set_after == 0ms) {
        settle();
      } else {
        setter = std::thread([&, at = start + *c.set_after] {
          std::this_thread::sleep_until(at);
          settle();
        });
      }
    }
    const NegotiationOutcome got = (*runtime)->block_on(await_negotiated(state, deadline, 50ms));
    const auto waited = Clock::now() - start;
    if (setter.joinable()) setter.join();
    EXPECT_EQ(got, c.expected);
    if (c.expected == NegotiationOutcome::TimedOut) {
      // Gives up at the deadline, at most one period later (generous bound).
      EXPECT_GE(waited, 120ms);
      EXPECT_LT(waited, 120ms + 2s);
    }
  }
}

}  // namespace
}  // namespace vorlacastd
