// The Cast mirroring start driven through its failures: a real control
// session against the fake receiver, a scripted streaming sender, a small
// real pipeline, and a portal and pipeline state changes the test records.
// Every failure after the receiver application was launched must undo what
// the start opened: the Cast session stopped (the application with it), the
// pipeline set to NULL, the portal session closed and the streaming sender
// released, so the next start can make its own.
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/runtime.h"
#include "core/pipeline_launch.h"
#include "daemon/cast_mirror.h"
#include "tests/base/log_capture.h"
#include "tests/daemon/cast_test_support.h"
#include "tests/peers/fake_cast_receiver/fake_cast_receiver.h"
#include "tests/stream_sender/fake_flat_sender.h"

namespace vorlacastd {
namespace {

using namespace std::chrono_literals;
using cast_testing::eventually;
using cast_testing::fast_limits;
using fake_cast::FakeCastReceiver;
using vorlacast_test::FakeFlatSender;

constexpr const char* kLaunch = "videotestsrc ! identity name=venc ! appsink name=appsink";



// What the scripted steps did, in order.
class StepLog {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  size_t count(const std::string& entry) const {
    auto all = entries();
    return static_cast<size_t>(std::count(all.begin(), all.end(), entry));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

// The start's steps over the test's peers; the flags script the faults.
struct Rig {
  FakeCastReceiver receiver;
  FakeFlatSender flat;
  std::shared_ptr<StepLog> log = std::make_shared<StepLog>();
  std::unique_ptr<base::Runtime> runtime;
  std::atomic<bool> refuse_playing{false};
  std::atomic<bool> create_throws{false};
  std::atomic<bool> stop_throws{false};
  std::chrono::milliseconds previous_sender_wait = 300ms;

  Rig() {
    gst_init(nullptr, nullptr);
    auto built = base::Runtime::build(2);
    EXPECT_TRUE(built);
    runtime = std::move(*built);
  }

  core::CastDevice device() const { return core::CastDevice{"tv-1", "Test TV", "Model", "127.0.0.1", receiver.port()}; }

  CastStartSteps steps() {
    CastStartSteps s;
    auto log = this->log;
    s.open_portal = [log]() -> asio::awaitable<base::Result<core::PortalCapture>> {
      log->add("portal opened");
      co_return core::PortalCapture();
    };
    s.close_portal = [log](core::PortalCapture) -> asio::awaitable<base::Result<void>> {
      log->add("portal closed");
      co_return base::Result<void>();
    };
    s.build_pipeline = [](uint32_t) { return core::pipeline_launch::cast_pipeline_from_launch(kLaunch); };
    s.set_pipeline_state = [this, log](const core::ElementRef&, GstState state) -> base::Result<void> {
      log->add(std::string("pipeline ") + gst_element_state_get_name(state));
      if (state == GST_STATE_PLAYING && refuse_playing) return base::fail("state change refused");
      // The pipeline itself stays in NULL: its app sink then reports the
      // end of the stream at once, which ends a frame pump.
      return base::Result<void>();
    };
    s.connect_app = [](const core::CastDevice& device) {
      return core::CastSession::open(device.name, device.host, device.port, castwire::CastApp::custom(kMirroringAppId),
                                     fast_limits());
    };
    s.create_sender = [this, log](const std::string& host, const std::string& transport) {
      log->add("create sender");
      if (create_throws) throw std::runtime_error("sender exploded");
      return core::StreamSenderHandle::create(host, kStreamSourceId, transport, kCastVideoParams,
                                              FakeFlatSender::api(), previous_sender_wait);
    };
    s.stop_session = [this, log](const core::CastCommandSide& session) {
      log->add("session stopped");
      auto stopped = session.stop();
      if (stop_throws) throw std::runtime_error("stop exploded");
      return stopped;
    };
    return s;
  }

  base::Result<std::shared_ptr<MirrorSession>> start() {
    auto [ended_tx, ended_rx] = base::unbounded_channel<SessionEnded>();
    ended = std::move(ended_rx);
    return runtime->block_on(cast_mirror_start(device(), SessionEndNotice(ended_tx, 1), steps()));
  }

  bool application_stopped() {
    return eventually([&] {
      for (const auto& m : receiver.received()) {
        if (m.json.isObject() && m.json["type"].asString() == "STOP") return true;
      }
      return false;
    });
  }

  base::Receiver<SessionEnded> ended;
};

// Fires a callback of the scripted sender once the OFFER has been asked for.
std::thread answer_when_offered(FakeFlatSender& flat, std::function<void(FakeFlatSender&)> answer) {
  return std::thread([&flat, answer = std::move(answer)] {
    if (flat.wait_call("negotiate", 10s)) answer(flat);
  });
}

TEST(CastMirrorStart, FailuresAfterTheLaunchUndoEverything) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> script;
    std::function<void(FakeFlatSender&)> answer;  // null: the start fails before the OFFER
    std::string error;                            // outermost context
    std::string cause;                            // somewhere in the long form
    bool sender_made;
    std::chrono::milliseconds within;             // generous bound on the start's time
  };
  const std::string refusal = "Receiver sent an invalid or unexpected ANSWER response";
  std::shared_ptr<core::StreamSenderHandle> previous;
  const std::vector<Case> cases = {
      {"the sender cannot be made", [](Rig& r) { r.flat.refuse_create = true; }, nullptr,
       "failed to start the Cast Streaming session", "vorlacast_caststream_sender_create failed (invalid remote_ip?)",
       false, 10s},
      {"the previous sender is still shutting down",
       [&previous](Rig& r) {
         auto held = core::StreamSenderHandle::create("127.0.0.1", kStreamSourceId, "web-1", kCastVideoParams,
                                                      FakeFlatSender::api(), 0ms);
         ASSERT_TRUE(held);
         previous = std::move(held->handle);
         r.log->add("previous sender held");
       },
       nullptr, "failed to start the Cast Streaming session", "previous Cast Streaming session is still shutting down",
       false, 10s},
      {"making the sender throws", [](Rig& r) { r.create_throws = true; }, nullptr,
       "failed to start the Cast Streaming session", "sender exploded", false, 10s},
      {"the ANSWER is refused", nullptr,
       [refusal](FakeFlatSender& f) { f.fire_negotiation_failed(refusal); },
       "the ANSWER from Test TV was rejected: " + refusal, "", true, 3s},
      {"PLAYING is refused", [](Rig& r) { r.refuse_playing = true; },
       [](FakeFlatSender& f) { f.fire_negotiated(); }, "failed to start the encode pipeline", "", true, 10s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    if (c.script) c.script(rig);
    std::thread answerer;
    if (c.answer) answerer = answer_when_offered(rig.flat, c.answer);
    const auto began = std::chrono::steady_clock::now();
    auto started = rig.start();
    const auto took = std::chrono::steady_clock::now() - began;
    if (answerer.joinable()) answerer.join();

    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().outermost(), c.error);
    EXPECT_NE(started.error().long_form().find(c.cause), std::string::npos) << started.error().long_form();
    EXPECT_LT(took, c.within);

    // The undo: application stopped, pipeline to NULL, portal closed, once each.
    EXPECT_EQ(rig.log->count("session stopped"), 1u) << testing::PrintToString(rig.log->entries());
    EXPECT_TRUE(rig.application_stopped());
    EXPECT_TRUE(rig.receiver.wait_closed());
    EXPECT_EQ(rig.log->count("pipeline NULL"), 1u) << testing::PrintToString(rig.log->entries());
    EXPECT_EQ(rig.log->count("portal closed"), 1u) << testing::PrintToString(rig.log->entries());

    // The sender of this start is released; nothing of it holds the slot.
    previous.reset();
    EXPECT_TRUE(eventually([&] { return rig.flat.live() == 0; }));
    // Every sender made during the case was destroyed.
    const auto calls = rig.flat.call_names();
    const auto made = std::count(calls.begin(), calls.end(), std::string("create")) - (rig.flat.refuse_create ? 1 : 0);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), std::string("destroy returns")), made)
        << testing::PrintToString(calls);
    EXPECT_EQ(made > (c.name == std::string("the previous sender is still shutting down") ? 1 : 0), c.sender_made)
        << testing::PrintToString(calls);
    rig.flat.refuse_create = false;
    auto next = core::StreamSenderHandle::create("127.0.0.1", kStreamSourceId, "web-9", kCastVideoParams,
                                                 FakeFlatSender::api(), 2000ms);
    EXPECT_TRUE(next) << next.error().long_form();
  }
}

// A stop step that throws is a failed step, not a success: the teardown
// reports it, and the steps after it still run.
TEST(CastMirrorStart, AStopThatThrowsIsAFailedTeardownStep) {
  Rig rig;
  std::thread answerer = answer_when_offered(rig.flat, [](FakeFlatSender& f) { f.fire_negotiated(); });
  auto started = rig.start();
  answerer.join();
  ASSERT_TRUE(started) << started.error().long_form();
  rig.stop_throws = true;
  auto steps = (*started)->teardown_steps();
  started->reset();
  std::vector<std::string> failed;
  for (auto& step : steps) {
    auto result = rig.runtime->block_on(step.run());
    if (!result) failed.push_back(step.failure_message + ": " + result.error().long_form());
  }
  ASSERT_EQ(failed.size(), 1u) << testing::PrintToString(failed);
  EXPECT_NE(failed[0].find("failed to cleanly stop the cast session"), std::string::npos) << failed[0];
  EXPECT_NE(failed[0].find("stop exploded"), std::string::npos) << failed[0];
  EXPECT_EQ(rig.log->count("portal closed"), 1u);
  EXPECT_TRUE(eventually([&] { return rig.flat.live() == 0; }));
}

}  // namespace
}  // namespace vorlacastd
