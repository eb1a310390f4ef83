// The daemon actor with fake session starters, a recording bus publisher and
// a recording event sink: what each command answers, and the order of what
// it publishes and pushes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/runtime.h"
#include "daemon/daemon.h"
#include "daemon/ipc.h"
#include "tests/base/log_capture.h"

namespace vorlacastd {
namespace {

using namespace std::chrono_literals;

// Everything the actor publishes and pushes, in the order it happened.
class Timeline {
 public:
  void add(std::string entry) {
    std::lock_guard lk(mu_);
    entries_.push_back(std::move(entry));
    changed_.notify_all();
  }
  std::vector<std::string> entries() const {
    std::lock_guard lk(mu_);
    return entries_;
  }
  bool wait_for_size(size_t n, std::chrono::milliseconds limit = 5s) const {
    std::unique_lock lk(mu_);
    return changed_.wait_for(lk, limit, [&] { return entries_.size() >= n; });
  }
  void clear() {
    std::lock_guard lk(mu_);
    entries_.clear();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<std::string> entries_;
};

class RecordingPublisher final : public BusPublisher {
 public:
  explicit RecordingPublisher(Timeline& t) : t_(t) {}
  void device_found(std::string_view id, std::string_view, std::string_view, DeviceProtocol) override {
    t_.add("bus device_found " + std::string(id));
  }
  void mirroring_started(std::string_view id, std::string_view name, DeviceProtocol protocol) override {
    if (throw_on_started) throw std::runtime_error("bus exploded");
    t_.add("bus started " + std::string(id) + " " + std::string(name) + " " + std::string(protocol_text(protocol)));
  }
  void mirroring_failed(std::string_view id, std::string_view error) override {
    t_.add("bus failed " + std::string(id) + " " + std::string(error));
  }
  void mirroring_stopped() override { t_.add("bus stopped"); }

  std::atomic<bool> throw_on_started{false};

 private:
  Timeline& t_;
};

class RecordingSink final : public IpcEventSink {
 public:
  explicit RecordingSink(Timeline& t) : t_(t) {}
  void send(EventMessage event) override {
    if (throw_on_device_list && event.event == "device_list_changed") throw std::runtime_error("sink exploded");
    t_.add("ipc " + event.event + " " + json_text(event.data));
  }

  std::atomic<bool> throw_on_device_list{false};

 private:
  Timeline& t_;
};

// How a fake session's teardown step behaves. The two last ones run until
// the test lets them go: one waits without holding its thread, the other
// blocks its thread (and says so).
enum class StepMode { Ok, Fail, Hang, WaitForRelease, BlockUntilRelease };

// Lets the WaitForRelease and BlockUntilRelease steps end.
struct Release {
  std::atomic<bool> released{false};
};

class FakeSession final : public MirrorSession {
 public:
  FakeSession(Timeline& t, std::string name, std::vector<StepMode> steps, std::shared_ptr<Release> release)
      : t_(t), name_(std::move(name)), steps_(std::move(steps)), release_(std::move(release)) {}

  std::vector<TeardownStep> teardown_steps() override {
    if (throw_in_teardown) throw std::runtime_error("teardown exploded");
    std::vector<TeardownStep> out;
    for (size_t i = 0; i < steps_.size(); ++i) {
      // A step owns what it needs: it may outlive the session.
      out.push_back(TeardownStep{"vorlacastd::cast_mirror", "step failed",
                                 [t = &t_, name = name_, release = release_, i, mode = steps_[i]]() {
                                   return run(*t, name, release, i, mode);
                                 },
                                 steps_[i] == StepMode::BlockUntilRelease});
    }
    if (extra_step) out.push_back(std::move(*extra_step));
    return out;
  }

  std::optional<TeardownStep> extra_step;
  std::atomic<bool> throw_in_teardown{false};

 private:
  static asio::awaitable<base::Result<void>> run(Timeline& t, std::string name, std::shared_ptr<Release> release,
                                                 size_t i, StepMode mode) {
    const std::string step = "step " + name + " " + std::to_string(i);
    t.add(step);
    if (mode == StepMode::Fail) co_return base::fail(base::Error("inner").context("outer"));
    if (mode == StepMode::Hang) {
      asio::steady_timer forever(co_await asio::this_coro::executor, 1h);
      co_await forever.async_wait(asio::use_awaitable);
    }
    if (mode == StepMode::WaitForRelease) {
      asio::steady_timer tick(co_await asio::this_coro::executor);
      while (!release->released) {
        tick.expires_after(5ms);
        co_await tick.async_wait(asio::use_awaitable);
      }
      t.add(step + " ended");
    }
    if (mode == StepMode::BlockUntilRelease) {
      while (!release->released) std::this_thread::sleep_for(5ms);
      t.add(step + " ended");
    }
    co_return base::Result<void>();
  }

  Timeline& t_;
  std::string name_;
  std::vector<StepMode> steps_;
  std::shared_ptr<Release> release_;
};

// Starts fake sessions, or fails as told; keeps every end notice it handed out.
class FakeStarter final : public MirrorStarter {
 public:
  explicit FakeStarter(Timeline& t) : t_(t) {}

  asio::awaitable<base::Result<std::shared_ptr<MirrorSession>>> cast_mirror_start(core::CastDevice device,
                                                                                 SessionEndNotice notice) override {
    return start("cast " + device.id, std::move(notice));
  }
  asio::awaitable<base::Result<std::shared_ptr<MirrorSession>>> dlna_mirror_start(core::DlnaDevice device,
                                                                                 SessionEndNotice notice) override {
    return start("dlna " + device.url, std::move(notice));
  }

  std::mutex mu;
  std::optional<base::Error> fail_with;
  std::vector<StepMode> steps{StepMode::Ok, StepMode::Ok};
  std::vector<SessionEndNotice> notices;
  std::vector<std::shared_ptr<FakeSession>> sessions;
  std::function<void(FakeSession&)> prepare;
  std::shared_ptr<Release> release = std::make_shared<Release>();

 private:
  asio::awaitable<base::Result<std::shared_ptr<MirrorSession>>> start(std::string what, SessionEndNotice notice) {
    std::lock_guard lk(mu);
    t_.add("start " + what);
    notices.push_back(notice);
    if (fail_with) co_return base::fail(*fail_with);
    auto session = std::make_shared<FakeSession>(t_, std::to_string(notices.size()), steps, release);
    if (prepare) prepare(*session);
    sessions.push_back(session);
    co_return std::shared_ptr<MirrorSession>(session);
  }

  Timeline& t_;
};

class ActorTest : public testing::Test {
 protected:
  void SetUp() override {
    auto rt = base::Runtime::build(workers);
    ASSERT_TRUE(rt.has_value());
    runtime = std::move(*rt);
    starter = std::make_shared<FakeStarter>(timeline);
    publisher = std::make_shared<RecordingPublisher>(timeline);
    sink = std::make_shared<RecordingSink>(timeline);
    auto [tx, rx] = base::bounded_channel<DaemonCommand>(kCommandQueueCapacity);
    commands = tx;
    DaemonContext context{publisher, sink, starter, 300ms, 1500ms};
    actor = runtime->spawn(daemon_actor_run(std::move(context), std::move(rx)));
  }

  void TearDown() override {
    // Steps left running end before the runtime goes (a blocking one would
    // hold its destruction).
    starter->release->released = true;
    commands = CommandSender();
    runtime.reset();
  }

  // One request through the same path an IPC client takes; the response line.
  std::string request(const std::string& line) {
    auto parsed = parse_client_request(line);
    EXPECT_TRUE(parsed.has_value());
    auto response = runtime->block_on(ipc_handle_request(*parsed, commands));
    std::string text = server_message_line(response);
    text.pop_back();
    return text;
  }

  void send(DaemonCommand command) { ASSERT_TRUE(commands.blocking_send(std::move(command)).has_value()); }

  // Sends a command that nobody answers and waits until the actor took every
  // command before it (a GetState round trip).
  void sync() { request(R"({"id":0,"method":"get_state"})"); }

  void add_cast(const std::string& id, const std::string& name = "TV") {
    send(CastDeviceFound{core::CastDevice{id, name, "Model", "10.0.0.9", 8009}});
  }
  void add_dlna(const std::string& url, const std::string& name = "Renderer") {
    send(DlnaDeviceFound{core::DlnaDevice{name, url}});
  }

  size_t workers = 4;
  Timeline timeline;
  std::unique_ptr<base::Runtime> runtime;
  std::shared_ptr<FakeStarter> starter;
  std::shared_ptr<RecordingPublisher> publisher;
  std::shared_ptr<RecordingSink> sink;
  CommandSender commands;
  base::TaskHandle actor;
};

TEST_F(ActorTest, DeviceCommandsPushTheListEveryTime) {
  add_cast("a");
  add_cast("a");  // unchanged: pushed all the same
  add_dlna("http://r/1");
  send(CastDeviceLost{"never-seen"});
  send(DlnaDeviceLost{"http://r/1"});
  sync();
  EXPECT_EQ(timeline.entries(),
            (std::vector<std::string>{
                R"(ipc device_list_changed [{"id":"a","model":"Model","name":"TV","protocol":"cast"}])",
                R"(ipc device_list_changed [{"id":"a","model":"Model","name":"TV","protocol":"cast"}])",
                R"(ipc device_list_changed [{"id":"a","model":"Model","name":"TV","protocol":"cast"},)"
                R"({"id":"http://r/1","model":"DLNA renderer","name":"Renderer","protocol":"dlna"}])",
                R"(ipc device_list_changed [{"id":"a","model":"Model","name":"TV","protocol":"cast"},)"
                R"({"id":"http://r/1","model":"DLNA renderer","name":"Renderer","protocol":"dlna"}])",
                R"(ipc device_list_changed [{"id":"a","model":"Model","name":"TV","protocol":"cast"}])",
            }));
  EXPECT_EQ(request(R"({"id":9,"method":"list_devices"})"),
            R"({"type":"response","id":9,"result":[{"id":"a","model":"Model","name":"TV","protocol":"cast"}]})");
}

TEST_F(ActorTest, RefusalsAnswerAndPublishNothing) {
  EXPECT_EQ(request(R"({"id":1,"method":"start_cast","params":{"device_id":"nope"}})"),
            R"({"type":"response","id":1,"error":"unknown device id \"nope\""})");
  add_cast("a");
  ASSERT_EQ(request(R"({"id":2,"method":"start_cast","params":{"device_id":"a"}})"),
            R"({"type":"response","id":2,"result":null})");
  timeline.clear();
  EXPECT_EQ(request(R"({"id":3,"method":"start_cast","params":{"device_id":"a"}})"),
            R"({"type":"response","id":3,"error":"already casting -- stop the current session first"})");
  EXPECT_EQ(request(R"({"id":4,"method":"start_cast","params":{"device_id":"nope"}})"),
            R"({"type":"response","id":4,"error":"already casting -- stop the current session first"})");
  EXPECT_TRUE(timeline.entries().empty());
}

TEST_F(ActorTest, FailedStartPublishesFailureOnlyAndStaysIdle) {
  add_dlna("http://r/1");
  sync();
  timeline.clear();
  starter->fail_with = base::Error("no route").context("failed to open the portal");
  EXPECT_EQ(request(R"({"id":1,"method":"start_cast","params":{"device_id":"http://r/1"}})"),
            R"({"type":"response","id":1,"error":"failed to open the portal"})");
  EXPECT_EQ(timeline.entries(), (std::vector<std::string>{"start dlna http://r/1",
                                                          "bus failed http://r/1 failed to open the portal"}));
  EXPECT_EQ(request(R"({"id":2,"method":"get_state"})"), R"({"type":"response","id":2,"result":{"state":"idle"}})");
}

// The journal tells why casting failed: the whole error chain at WARN, on
// either road, while the client and the bus get the outermost context.
TEST_F(ActorTest, FailedStartIsLoggedWithItsWholeChain) {
  struct Case {
    const char* name;
    std::string device_id;
    base::Error error;
    std::vector<std::string> parts;
  };
  add_cast("tv", "Living TV");
  add_dlna("http://r/1", "Renderer");
  sync();
  const std::vector<Case> cases = {
      {"cast", "tv",
       base::Error("connection refused").context("failed to connect and launch the Mirroring receiver"),
       {" WARN vorlacastd: failed to start mirroring", "device=Living TV", "protocol=cast",
        "failed to connect and launch the Mirroring receiver", "connection refused"}},
      {"dlna", "http://r/1",
       base::Error("playlist.m3u8 lists 0 segments").context("encode pipeline never produced playable HLS segments"),
       {" WARN vorlacastd: failed to start mirroring", "device=Renderer", "protocol=dlna",
        "encode pipeline never produced playable HLS segments", "playlist.m3u8 lists 0 segments"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::LogCapture logs("info");
    starter->fail_with = c.error;
    EXPECT_EQ(request(R"({"id":1,"method":"start_cast","params":{"device_id":")" + c.device_id + R"("}})"),
              R"({"type":"response","id":1,"error":")" + c.error.outermost() + R"("})");
    std::vector<std::string> lines = logs.taken();
    ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
    for (const auto& part : c.parts) EXPECT_NE(lines[0].find(part), std::string::npos) << part << "\n" << lines[0];
  }
}

// A session ended by a stop request leaves a line in the journal, like one
// that ends on its own; a stop while idle has nothing to tell.
TEST_F(ActorTest, StopOfASessionIsLogged) {
  add_cast("tv");
  ASSERT_EQ(request(R"({"id":1,"method":"start_cast","params":{"device_id":"tv"}})"),
            R"({"type":"response","id":1,"result":null})");
  {
    base::testing::LogCapture logs("info");
    ASSERT_EQ(request(R"({"id":2,"method":"stop_cast"})"), R"({"type":"response","id":2,"result":null})");
    auto lines = logs.taken();
    ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
    EXPECT_NE(lines[0].find(" INFO vorlacastd::daemon: mirror session stopped on request, returning to idle"),
              std::string::npos)
        << lines[0];
  }
  base::testing::LogCapture logs("info");
  ASSERT_EQ(request(R"({"id":3,"method":"stop_cast"})"), R"({"type":"response","id":3,"result":null})");
  EXPECT_TRUE(logs.taken().empty()) << testing::PrintToString(logs.taken());
}

TEST_F(ActorTest, StartThenStop) {
  add_cast("dev", "Living \"TV\"");
  add_dlna("dev");  // the same id among renderers: the Cast receiver wins
  sync();
  timeline.clear();
  EXPECT_EQ(request(R"({"id":1,"method":"start_cast","params":{"device_id":"dev"}})"),
            R"({"type":"response","id":1,"result":null})");
  EXPECT_EQ(request(R"({"id":2,"method":"get_state"})"),
            R"({"type":"response","id":2,"result":{"device_id":"dev","device_name":"Living \"TV\"","protocol":"cast","state":"casting"}})");
  EXPECT_EQ(request(R"({"id":3,"method":"stop_cast"})"), R"({"type":"response","id":3,"result":null})");
  EXPECT_EQ(timeline.entries(),
            (std::vector<std::string>{
                "start cast dev",
                R"(ipc state_changed {"device_id":"dev","device_name":"Living \"TV\"","protocol":"cast","state":"casting"})",
                "bus started dev Living \"TV\" cast",
                "step 1 0",
                "step 1 1",
                "bus stopped",
                R"(ipc state_changed {"state":"idle"})",
            }));
}

TEST_F(ActorTest, StopWhileIdlePushesIdleStateAndPublishesNothing) {
  EXPECT_EQ(request(R"({"id":1,"method":"stop_cast"})"), R"({"type":"response","id":1,"result":null})");
  EXPECT_EQ(timeline.entries(), (std::vector<std::string>{R"(ipc state_changed {"state":"idle"})"}));
}

TEST_F(ActorTest, SessionThatEndsOnItsOwn) {
  add_dlna("http://r/1", "Renderer");
  ASSERT_EQ(request(R"({"id":1,"method":"start_cast","params":{"device_id":"http://r/1"}})"),
            R"({"type":"response","id":1,"result":null})");
  timeline.clear();
  base::testing::LogCapture logs;
  starter->notices.back().send();
  ASSERT_TRUE(timeline.wait_for_size(4));
  EXPECT_EQ(timeline.entries(), (std::vector<std::string>{"step 1 0", "step 1 1",
                                                          R"(ipc state_changed {"state":"idle"})", "bus stopped"}));
  // A second notice of the same session reaches an idle actor: no effect,
  // and no log line either.
  starter->notices.back().send();
  sync();
  EXPECT_EQ(timeline.entries().size(), 4u);
  auto lines = logs.taken();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" INFO vorlacastd::daemon: mirror session ended on its own, returning to idle"),
            std::string::npos)
      << lines[0];
  // A following start works like the first.
  EXPECT_EQ(request(R"({"id":2,"method":"start_cast","params":{"device_id":"http://r/1"}})"),
            R"({"type":"response","id":2,"result":null})");
}

TEST_F(ActorTest, LateNoticeOfAnOlderSessionDoesNotEndTheCurrentOne) {
  add_cast("a");
  ASSERT_EQ(request(R"({"id":1,"method":"start_cast","params":{"device_id":"a"}})"),
            R"({"type":"response","id":1,"result":null})");
  ASSERT_EQ(request(R"({"id":2,"method":"stop_cast"})"), R"({"type":"response","id":2,"result":null})");
  ASSERT_EQ(request(R"({"id":3,"method":"start_cast","params":{"device_id":"a"}})"),
            R"({"type":"response","id":3,"result":null})");
  timeline.clear();
  ASSERT_EQ(starter->notices.size(), 2u);
  starter->notices.front().send();  // the first session's pump, late
  sync();
  sync();
  EXPECT_TRUE(timeline.entries().empty());
  EXPECT_EQ(request(R"({"id":4,"method":"get_state"})"),
            R"({"type":"response","id":4,"result":{"device_id":"a","device_name":"TV","protocol":"cast","state":"casting"}})");
  // The current session's own notice still ends it.
  starter->notices.back().send();
  ASSERT_TRUE(timeline.wait_for_size(4));
  EXPECT_EQ(timeline.entries()[2], R"(ipc state_changed {"state":"idle"})");
}

TEST_F(ActorTest, FailingAndHangingTeardownStepsDoNotStopTheTeardown) {
  starter->steps = {StepMode::Fail, StepMode::Hang, StepMode::Ok};
  add_cast("a");
  ASSERT_EQ(request(R"({"id":1,"method":"start_cast","params":{"device_id":"a"}})"),
            R"({"type":"response","id":1,"result":null})");
  timeline.clear();
  base::testing::LogCapture logs;
  // The hanging step is given up after the step limit (300 ms here).
  EXPECT_EQ(request(R"({"id":2,"method":"stop_cast"})"), R"({"type":"response","id":2,"result":null})");
  EXPECT_EQ(timeline.entries(), (std::vector<std::string>{"step 1 0", "step 1 1", "step 1 2", "bus stopped",
                                                          R"(ipc state_changed {"state":"idle"})"}));
  // Each failed step is one WARN line with the whole error in `error`.
  EXPECT_TRUE(logs.contains({" WARN vorlacastd::cast_mirror: step failed error=outer", "Caused by:", "inner"}));
  EXPECT_TRUE(logs.contains({" WARN vorlacastd::cast_mirror: step failed error=timed out after 300 ms"}));
}

// The frame pump's last act is the end notice; the teardown joins the pump.
// With the command queue full at that moment, the notice must not block the
// pump, or the join (and with it the actor) would wait forever.
TEST_F(ActorTest, EndNoticeWithAFullQueueCannotDeadlockTheTeardown) {
  std::promise<void> join_started;
  std::promise<void> queue_full;
  std::shared_future<void> queue_full_future = queue_full.get_future().share();
  std::atomic<bool> joined{false};
  std::thread pump;

  starter->steps = {};
  starter->prepare = [&](FakeSession& session) {
    SessionEndNotice notice = starter->notices.back();
    pump = std::thread([notice, queue_full_future] {
      queue_full_future.wait();
      notice.send();  // the pump's last act
    });
    session.extra_step = TeardownStep{
        "vorlacastd::cast_mirror", "mirror session pump thread join task panicked",
        [&, this]() -> asio::awaitable<base::Result<void>> {
          join_started.set_value();
          co_await runtime->spawn_blocking([&] {
            pump.join();
            joined = true;
            return true;
          });
          co_return base::Result<void>();
        }};
  };
  add_cast("a");
  ASSERT_EQ(request(R"({"id":1,"method":"start_cast","params":{"device_id":"a"}})"),
            R"({"type":"response","id":1,"result":null})");

  auto [reply_tx, reply_rx] = base::oneshot<CommandResult>();
  send(StopCast{std::move(reply_tx)});
  join_started.get_future().wait();
  for (size_t i = 0; i < kCommandQueueCapacity; ++i) send(CastDeviceLost{"x"});
  EXPECT_FALSE(commands.try_send(CastDeviceLost{"x"}).has_value());  // the queue is full now
  queue_full.set_value();

  auto reply = reply_rx.blocking_recv();
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->has_value());
  EXPECT_TRUE(joined.load());  // the join finished inside its time limit
  sync();
  auto entries = timeline.entries();
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "bus stopped"), 1);
  EXPECT_EQ(request(R"({"id":2,"method":"get_state"})"), R"({"type":"response","id":2,"result":{"state":"idle"}})");
}

TEST_F(ActorTest, StoppedActorAndDroppedReplyBecomeErrorTexts) {
  // A queue whose receiver is gone: the actor has stopped.
  auto [tx, rx] = base::bounded_channel<DaemonCommand>(1);
  { auto gone = std::move(rx); }
  auto response = runtime->block_on(ipc_handle_request(ClientRequest{5, "get_state", nullptr}, tx));
  EXPECT_EQ(server_message_line(response), "{\"type\":\"response\",\"id\":5,\"error\":\"daemon actor has stopped\"}\n");

  // A receiver that takes the command and drops its reply channel.
  auto [tx2, rx2] = base::bounded_channel<DaemonCommand>(1);
  std::thread dropper([rx = std::move(rx2)]() mutable { (void)rx.blocking_recv(); });
  response = runtime->block_on(ipc_handle_request(ClientRequest{6, "stop_cast", nullptr}, tx2));
  dropper.join();
  EXPECT_EQ(server_message_line(response),
            "{\"type\":\"response\",\"id\":6,\"error\":\"daemon actor dropped the reply\"}\n");
}

TEST_F(ActorTest, MethodAndParameterErrorsNeverReachTheActor) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"id":4,"method":"Get_State"})", R"({"type":"response","id":4,"error":"unknown method \"Get_State\""})"},
      {R"({"id":5,"method":"start_cast"})",
       R"({"type":"response","id":5,"error":"start_cast requires a string \"device_id\" param"})"},
      {R"({"id":5,"method":"start_cast","params":{"device_id":7}})",
       R"({"type":"response","id":5,"error":"start_cast requires a string \"device_id\" param"})"},
      {R"({"id":5,"method":"start_cast","params":["a"]})",
       R"({"type":"response","id":5,"error":"start_cast requires a string \"device_id\" param"})"},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(request(line), expected);
  EXPECT_TRUE(timeline.entries().empty());
}

// A teardown step that outlives its time is left running; the next start
// waits for it (up to a bound), so two sessions never overlap, and fails
// with a clear text when it keeps running.
TEST_F(ActorTest, AStartWaitsForTheStepsOfThePreviousTeardown) {
  struct Case {
    const char* what;
    bool released_in_time;  // the lingering step ends while the start waits
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"the step ends while the start waits", true, R"({"type":"response","id":3,"result":null})"},
      {"the step outlives the start's wait", false,
       R"({"type":"response","id":3,"error":"the previous mirroring session is still shutting down -- try again later"})"},
  };
  add_cast("a");
  sync();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    starter->release = std::make_shared<Release>();
    starter->steps = {StepMode::WaitForRelease, StepMode::Ok};
    ASSERT_EQ(request(R"({"id":1,"method":"start_cast","params":{"device_id":"a"}})"),
              R"({"type":"response","id":1,"result":null})");
    // The stop answers once the step's time is up; the step runs on.
    ASSERT_EQ(request(R"({"id":2,"method":"stop_cast"})"), R"({"type":"response","id":2,"result":null})");
    timeline.clear();
    const std::string lingering = "step " + std::to_string(starter->sessions.size()) + " 0 ended";
    std::thread release;
    if (c.released_in_time) {
      release = std::thread([&, r = starter->release] {
        // Once the start is surely waiting: a get_state sent after it is
        // only answered when the start is over, so this is about timing
        // alone and never decides the outcome.
        std::this_thread::sleep_for(200ms);
        r->released = true;
      });
    }
    EXPECT_EQ(request(R"({"id":3,"method":"start_cast","params":{"device_id":"a"}})"), c.answer);
    if (release.joinable()) release.join();
    auto entries = timeline.entries();
    auto ended = std::find(entries.begin(), entries.end(), lingering);
    auto started = std::find_if(entries.begin(), entries.end(), [](const std::string& e) { return e.starts_with("start "); });
    if (c.released_in_time) {
      ASSERT_NE(ended, entries.end());
      ASSERT_NE(started, entries.end());
      EXPECT_LT(ended, started) << "the new session started while the old one's step still ran";
    } else {
      EXPECT_EQ(started, entries.end()) << "a refused start ran the starter";
      // A refusal publishes nothing, like the other refusals.
      EXPECT_EQ(std::count_if(entries.begin(), entries.end(), [](const std::string& e) { return e.starts_with("bus "); }), 0);
      starter->release->released = true;
      // Once the step has ended the device can be started again.
      EXPECT_TRUE(timeline.wait_for_size(entries.size() + 1));
      EXPECT_EQ(request(R"({"id":4,"method":"start_cast","params":{"device_id":"a"}})"),
                R"({"type":"response","id":4,"result":null})");
    }
    ASSERT_EQ(request(R"({"id":5,"method":"stop_cast"})"), R"({"type":"response","id":5,"result":null})");
  }
}

// With a single worker, a step that blocks its thread must not run on it:
// the actor answers the stop once the step's time is up and goes on
// answering while the step still blocks.
class OneWorkerActorTest : public ActorTest {
 protected:
  OneWorkerActorTest() { workers = 1; }
};

TEST_F(OneWorkerActorTest, ABlockingStepRunsOffTheWorkers) {
  starter->steps = {StepMode::BlockUntilRelease};
  add_cast("a");
  ASSERT_EQ(request(R"({"id":1,"method":"start_cast","params":{"device_id":"a"}})"),
            R"({"type":"response","id":1,"result":null})");
  // A generous limit: the answer comes after the 300 ms step limit, or never
  // if the step holds the only worker.
  auto stop = std::async(std::launch::async, [this] { return request(R"({"id":2,"method":"stop_cast"})"); });
  const bool answered = stop.wait_for(30s) == std::future_status::ready;
  if (!answered) starter->release->released = true;  // unwedges a failing run
  ASSERT_TRUE(answered) << "the blocking step held the actor's worker";
  EXPECT_EQ(stop.get(), R"({"type":"response","id":2,"result":null})");
  EXPECT_EQ(request(R"({"id":3,"method":"get_state"})"), R"({"type":"response","id":3,"result":{"state":"idle"}})");
  starter->release->released = true;
  EXPECT_EQ(request(R"({"id":4,"method":"start_cast","params":{"device_id":"a"}})"),
            R"({"type":"response","id":4,"result":null})");
}

// An exception in the middle of a command or an end notice: the actor logs
// it, answers a pending start or stop with an error, drops a session the
// command was starting or ending, and goes on with the next command.
TEST_F(ActorTest, AnExceptionInACommandIsAnsweredAndTheActorGoesOn) {
  struct Fault {
    const char* what;
    bool casting_before;
    std::function<void(FakeStarter&, RecordingPublisher&, RecordingSink&)> arm;
    std::string line;      // the request that runs into the fault; "" for the session's end notice
    std::string answer;    // "" when none comes
    std::string command;   // as logged
    std::string state;     // get_state's result afterwards
  };
  const std::string idle = R"({"state":"idle"})";
  const std::string casting = R"({"device_id":"a","device_name":"TV","protocol":"cast","state":"casting"})";
  const std::vector<Fault> faults = {
      {"the session's teardown throws during a stop", true,
       [](FakeStarter& s, RecordingPublisher&, RecordingSink&) { s.sessions.back()->throw_in_teardown = true; }, R"({"id":2,"method":"stop_cast"})",
       R"({"type":"response","id":2,"error":"the daemon failed to handle the request: teardown exploded"})",
       "StopCast", idle},
      {"publishing the started session throws", false, [](FakeStarter&, RecordingPublisher& p, RecordingSink&) { p.throw_on_started = true; },
       R"({"id":2,"method":"start_cast","params":{"device_id":"a"}})",
       R"({"type":"response","id":2,"error":"the daemon failed to handle the request: bus exploded"})",
       "StartCast", idle},
      {"pushing the device list throws", true, [](FakeStarter&, RecordingPublisher&, RecordingSink& k) { k.throw_on_device_list = true; },
       R"({"id":2,"method":"list_devices"})", "", "CastDeviceFound", casting},
      {"the teardown of a session that ended on its own throws", true,
       [](FakeStarter& s, RecordingPublisher&, RecordingSink&) { s.sessions.back()->throw_in_teardown = true; }, "", "", "SessionEnded", idle},
  };
  add_cast("a");
  sync();
  for (const auto& f : faults) {
    SCOPED_TRACE(f.what);
    if (f.casting_before) {
      ASSERT_EQ(request(R"({"id":1,"method":"start_cast","params":{"device_id":"a"}})"),
                R"({"type":"response","id":1,"result":null})");
    }
    base::testing::LogCapture logs;
    f.arm(*starter, *publisher, *sink);
    if (f.line.empty()) {
      starter->notices.back().send();
      // The notice comes on its own queue: a request sent after it may still
      // be handled first, so the checks below wait until it has been handled.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!logs.contains({"daemon command failed unexpectedly", "command=SessionEnded"}) &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    } else if (f.command == "CastDeviceFound") {
      add_cast("a");  // the device command is the one that throws; the request follows it
      EXPECT_EQ(request(f.line),
                R"({"type":"response","id":2,"result":[{"id":"a","model":"Model","name":"TV","protocol":"cast"}]})");
    } else {
      EXPECT_EQ(request(f.line), f.answer);
    }
    // The actor is still there, in a state that matches what runs.
    EXPECT_EQ(request(R"({"id":7,"method":"get_state"})"), R"({"type":"response","id":7,"result":)" + f.state + "}");
    EXPECT_TRUE(logs.contains({" ERROR vorlacastd::daemon: daemon command failed unexpectedly", "command=" + f.command}))
        << testing::PrintToString(logs.taken());
    publisher->throw_on_started = false;
    sink->throw_on_device_list = false;
    // A dropped session is gone for good: the next start and stop work.
    ASSERT_EQ(request(R"({"id":8,"method":"stop_cast"})"), R"({"type":"response","id":8,"result":null})");
    EXPECT_EQ(request(R"({"id":9,"method":"start_cast","params":{"device_id":"a"}})"),
              R"({"type":"response","id":9,"result":null})");
    ASSERT_EQ(request(R"({"id":10,"method":"stop_cast"})"), R"({"type":"response","id":10,"result":null})");
  }
}

}  // namespace
}  // namespace vorlacastd
