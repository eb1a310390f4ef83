// Publishing and subscribing against a fake bus daemon on a Unix socket.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/peers/fake_bus/fake_bus.h"
#include "tests/support/peer_required.h"
#include "tests/vorla-utils/scoped_env.h"
#include "vorla-utils/bus_line.h"
#include "vorla-utils/vorla_client.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using vorla_test::ScopedEnv;

constexpr uid_t kNobody = 65534;

// Runs `f` on another thread and says whether it returned within `limit`:
// a guard against hanging for ever, not a speed check. A call that hangs is
// left behind on its detached thread so that the test can fail and go on.
template <typename F>
bool returns_within(std::chrono::seconds limit, F f) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([done, f = std::move(f)]() mutable {
    f();
    done->set_value();
  }).detach();
  return finished.wait_for(limit) == std::future_status::ready;
}

// Points the configuration lookup at the fake bus: a home without a
// configuration file and the bus's runtime directory.
class BusEnv {
 public:
  explicit BusEnv(const fake_bus::FakeBus& bus) {
    env_.set("HOME", bus.runtime_dir().native());
    env_.set("XDG_RUNTIME_DIR", bus.runtime_dir().native());
  }

 private:
  ScopedEnv env_;
};

// ------------------------------------------------------------ publishing

struct EmitCase {
  const char* name;
  std::string topic;
  json data;
  std::string line;
};

TEST(Emit, WritesOneSortedCompactLinePerEvent) {
  fake_bus::FakeBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  BusEnv env(bus);
  const vorla::VorlaClient client{"cast"};

  json unordered = json::object();
  unordered["protocol"] = "cast";
  unordered["name"] = "Living Room";
  unordered["model"] = "Chromecast";
  unordered["id"] = "abc-123";

  const EmitCase cases[] = {
      {"empty data", "vorla.cast.mirroring_stopped", json::object(),
       R"({"id":"0","method":"emit","params":{"data":{},"event":"vorla.cast.mirroring_stopped",)"
       R"("kind":"vorla.cast.mirroring_stopped","source":"cast"}})"
       "\n"},
      {"members sorted whatever the insertion order", "vorla.cast.device_found", unordered,
       R"({"id":"0","method":"emit","params":{"data":{"id":"abc-123","model":"Chromecast","name":"Living Room",)"
       R"("protocol":"cast"},"event":"vorla.cast.device_found","kind":"vorla.cast.device_found","source":"cast"}})"
       "\n"},
      {"escaping keeps the request on one line", "vorla.cast.mirroring_failed",
       json{{"error", "bad \"x\"\\\nline\r\t\b\f\x01\x1f\x7f /\xC3\xA9"}, {"device_id", "d"}},
       R"({"id":"0","method":"emit","params":{"data":{"device_id":"d","error":"bad \"x\"\\\nline\r\t\b\f\u0001\u001f)"
       "\x7f /\xC3\xA9"
       R"("},"event":"vorla.cast.mirroring_failed","kind":"vorla.cast.mirroring_failed","source":"cast"}})"
       "\n"},
      {"invalid UTF-8 replaced", "vorla.cast.device_found", json{{"name", "a\xFF" "b"}},
       R"({"id":"0","method":"emit","params":{"data":{"name":"a)"
       "\xEF\xBF\xBD"
       R"(b"},"event":"vorla.cast.device_found","kind":"vorla.cast.device_found","source":"cast"}})"
       "\n"},
      {"nested members sorted byte-wise", "vorla.cast.x",
       json{{"b", json{{"z", 1}, {"a", nullptr}}}, {"B", true}, {"a", -2.5}},
       R"({"id":"0","method":"emit","params":{"data":{"B":true,"a":-2.5,"b":{"a":null,"z":1}},"event":"vorla.cast.x",)"
       R"("kind":"vorla.cast.x","source":"cast"}})"
       "\n"},
      {"bare namespace passes the guard", "vorla.cast.", json::object(),
       R"({"id":"0","method":"emit","params":{"data":{},"event":"vorla.cast.","kind":"vorla.cast.","source":"cast"}})"
       "\n"},
  };
  size_t index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client.emit(c.topic, c.data);
    ASSERT_TRUE(bus.wait_for_client_close(index));
    EXPECT_EQ(bus.received(index), c.line);
    ++index;
  }
}

TEST(Emit, RefusesTopicsOutsideItsNamespaceWithOneLineOnStandardError) {
  fake_bus::FakeBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  BusEnv env(bus);
  const vorla::VorlaClient client{"cast"};
  struct Refused {
    std::string topic;
    std::string printed;
  };
  const Refused cases[] = {
      {"vorla.cast", "vorla.cast"},     {"vorla.castle.x", "vorla.castle.x"},
      {"vorla.Cast.x", "vorla.Cast.x"}, {"other.cast.x", "other.cast.x"},
      {"", ""},                         {"vorla.cast\xFF", "vorla.cast\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic);
    testing::internal::CaptureStderr();
    client.emit(c.topic, json{{"k", "v"}});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "vorla-client: refusing to emit '" + c.printed + "' outside the 'cast' namespace\n");
  }
  // Nothing reached the bus: the first connection it sees is this publish.
  client.emit("vorla.cast.ok", json::object());
  ASSERT_TRUE(bus.wait_for_client_close(0));
  EXPECT_NE(bus.received(0).find("\"event\":\"vorla.cast.ok\""), std::string::npos);
  EXPECT_EQ(bus.connection_count(), 1u);
}

TEST(Emit, MissingBusLosesTheEventSilently) {
  fake_bus::FakeBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  BusEnv env(bus);
  ScopedEnv dir;
  dir.set("XDG_RUNTIME_DIR", (bus.runtime_dir() / "elsewhere").native());
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  EXPECT_TRUE(returns_within(10s, [] { vorla::VorlaClient{"cast"}.emit("vorla.cast.x", json::object()); }));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(bus.connection_count(), 0u);
}

TEST(Emit, GivesUpWhenTheBusNeverAcceptsAndItsQueueIsFull) {
  fake_bus::FakeBus bus({.accept = false, .backlog = 0});
  ASSERT_TRUE(bus.ok()) << bus.error();
  BusEnv env(bus);
  // Fill the listen queue with one connection nobody accepts.
  int filler = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, bus.socket_path().c_str());
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << std::strerror(errno);
  EXPECT_TRUE(returns_within(10s, [] { vorla::VorlaClient{"cast"}.emit("vorla.cast.x", json::object()); }));
  ::close(filler);
}

TEST(Emit, GivesUpWhenTheBusNeverReads) {
  fake_bus::FakeBus bus({.read = false});
  ASSERT_TRUE(bus.ok()) << bus.error();
  BusEnv env(bus);
  // Far more than the socket buffers hold: the send time-out has to end it.
  json data{{"error", std::string(8 << 20, 'x')}};
  EXPECT_TRUE(returns_within(20s, [data] { vorla::VorlaClient{"cast"}.emit("vorla.cast.x", data); }));
  EXPECT_EQ(bus.connection_count(), 1u);
}

TEST(Emit, RefusesABusListeningUnderAnotherUser) {
  if (::geteuid() == kNobody) PEER_UNAVAILABLE("running as the other user; needs root to listen as that user");
  fake_bus::FakeBus bus({.listen_uid = kNobody});
  if (!bus.ok()) PEER_UNAVAILABLE("needs root to listen as another user: " + bus.error());
  BusEnv env(bus);
  vorla::VorlaClient{"cast"}.emit("vorla.cast.x", json::object());
  ASSERT_TRUE(bus.wait_for_client_close(0));
  EXPECT_EQ(bus.received(0), "");
}

// ----------------------------------------------------------- subscribing

// What the subscriber thread did, shared with it (it may outlive a test's
// locals): handler calls, back-off pauses and path lookups.
struct Probe {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<vorla::BusEvent> events;
  std::vector<std::chrono::milliseconds> sleeps;
  size_t free_sleeps = 0;  // pauses that return at once; later ones wait
  bool quit = false;
  bool handler_dropped = false;
  size_t lookups = 0;
  std::vector<std::filesystem::path> paths;  // answer of lookup i (the last one repeats)

  template <typename Pred>
  bool wait(Pred pred, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, pred);
  }
  void allow_sleeps(size_t n) {
    std::lock_guard lock(mutex);
    free_sleeps += n;
    changed.notify_all();
  }
};

// Marks the handler as dropped when the thread lets go of it.
struct DropMark {
  std::shared_ptr<Probe> probe;
  ~DropMark() {
    std::lock_guard lock(probe->mutex);
    probe->handler_dropped = true;
    probe->changed.notify_all();
  }
};

const std::string kSubscribeLine =
    R"({"id":"sub","method":"events.subscribe","params":{"filter":"vorla.command.cast.**"}})";

class Subscriber : public ::testing::Test {
 protected:
  void TearDown() override {
    subscription_ = vorla::Subscription();
    if (!started_) return;
    {
      std::lock_guard lock(probe_->mutex);
      probe_->quit = true;
      probe_->changed.notify_all();
    }
    EXPECT_TRUE(probe_->wait([&] { return probe_->handler_dropped; })) << "the subscriber thread did not end";
  }

  // Starts a subscription whose pauses are recorded (and held unless
  // allowed) and whose path lookups answer from `paths`.
  void start(std::vector<std::filesystem::path> paths, bool real_sleep = false, bool throwing_handler = false) {
    started_ = true;
    probe_->paths = std::move(paths);
    std::shared_ptr<DropMark> mark(new DropMark{probe_});
    auto handler = [probe = probe_, mark, throwing_handler](vorla::BusEvent event) {
      if (throwing_handler && event.event == "throw") throw std::runtime_error("handler failed");
      std::lock_guard lock(probe->mutex);
      probe->events.push_back(std::move(event));
      probe->changed.notify_all();
    };
    mark.reset();  // the handler holds the only reference now
    vorla::SubscriberHooks hooks;
    hooks.resolve_socket_path = [probe = probe_]() {
      std::lock_guard lock(probe->mutex);
      size_t i = std::min(probe->lookups, probe->paths.size() - 1);
      ++probe->lookups;
      probe->changed.notify_all();
      return probe->paths[i];
    };
    if (!real_sleep) {
      hooks.sleep = [probe = probe_](std::chrono::milliseconds d) {
        std::unique_lock lock(probe->mutex);
        probe->sleeps.push_back(d);
        probe->changed.notify_all();
        probe->changed.wait(lock, [&] { return probe->free_sleeps > 0 || probe->quit; });
        if (probe->free_sleeps > 0) --probe->free_sleeps;
      };
    }
    subscription_ = vorla::subscribe_events("vorla.command.cast.**", std::move(handler), std::move(hooks));
  }

  std::vector<std::chrono::milliseconds> sleeps() {
    std::lock_guard lock(probe_->mutex);
    return probe_->sleeps;
  }
  bool wait_for_sleeps(size_t n) {
    return probe_->wait([&] { return probe_->sleeps.size() >= n; });
  }

  std::shared_ptr<Probe> probe_ = std::make_shared<Probe>();
  vorla::Subscription subscription_;
  bool started_ = false;
};

TEST(Backoff, DoublesFromHalfASecondUpTo32Seconds) {
  EXPECT_EQ(vorla::backoff_delay(0), 500ms);
  EXPECT_EQ(vorla::backoff_delay(1), 1s);
  EXPECT_EQ(vorla::backoff_delay(5), 16s);
  EXPECT_EQ(vorla::backoff_delay(6), 32s);
  EXPECT_EQ(vorla::backoff_delay(7), 32s);
  EXPECT_EQ(vorla::backoff_delay(UINT32_MAX), 32s);
}

TEST_F(Subscriber, BacksOffExponentiallyWhileTheBusIsAbsent) {
  start({"/nonexistent/vorla/vorlad.sock"});
  probe_->allow_sleeps(8);
  ASSERT_TRUE(wait_for_sleeps(9));
  const std::vector<std::chrono::milliseconds> expected = {1s, 2s, 4s, 8s, 16s, 32s, 32s, 32s, 32s};
  EXPECT_EQ(sleeps(), expected);
}

TEST_F(Subscriber, SendsTheSubscribeLineOnEveryConnection) {
  fake_bus::FakeBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  start({bus.socket_path()});
  ASSERT_TRUE(bus.wait_for_lines(0, 1));
  EXPECT_EQ(bus.received(0), kSubscribeLine + "\n");
  bus.close_connection(0);
  ASSERT_TRUE(wait_for_sleeps(1));
  EXPECT_EQ(sleeps()[0], 500ms);  // a clean end of stream
  probe_->allow_sleeps(1);
  ASSERT_TRUE(bus.wait_for_lines(1, 1));
  EXPECT_EQ(bus.received(1), kSubscribeLine + "\n");
}

TEST_F(Subscriber, OnlyACleanEndResetsTheFailureCount) {
  fake_bus::FakeBus bus({.read = false});
  ASSERT_TRUE(bus.ok()) << bus.error();
  const std::filesystem::path absent = bus.runtime_dir() / "absent.sock";
  start({absent, absent, absent, bus.socket_path()});
  probe_->allow_sleeps(3);
  ASSERT_TRUE(bus.wait_for_connections(1));
  // Closing with our subscribe line unread is a read error on the client's side.
  bus.reset_connection(0);
  ASSERT_TRUE(wait_for_sleeps(4));
  probe_->allow_sleeps(1);
  ASSERT_TRUE(bus.wait_for_connections(2));
  bus.close_connection(1);
  ASSERT_TRUE(wait_for_sleeps(5));
  const std::vector<std::chrono::milliseconds> expected = {1s, 2s, 4s, 8s, 500ms};
  EXPECT_EQ(sleeps(), expected);
}

TEST_F(Subscriber, HandsOnlyEventLinesToTheHandlerInOrder) {
  fake_bus::FakeBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  start({bus.socket_path()});
  ASSERT_TRUE(bus.wait_for_lines(0, 1));
  // Pieces deliberately cut through lines.
  const std::vector<std::string> pieces = {
      R"({"id":"sub","result":"ok"})" "\n",
      R"({"event":"vorla.command.cast.stop"})" "\n",
      "\n   \n",
      "plain text\n[1,2]\n",
      R"({"event":"vorla.command.cast.start","data":{"device_id":"d)",
      R"(1"},"timestamp":42})" "\r\n",
      R"({"event":5})" "\n" R"({"event":"x"} trailing)" "\n",
      "{\"event\":\"deep\",\"data\":" + std::string(200, '[') + std::string(200, ']') + "}\n",
      std::string(vorla::kMaxLineBytes + 10, ' ') + R"({"event":"too long"})" "\n",
      R"({"event":"vorla.command.cast.restart","timestamp":-3})" "\n",
  };
  for (const auto& p : pieces) ASSERT_TRUE(bus.push(0, p));
  ASSERT_TRUE(probe_->wait([&] { return probe_->events.size() >= 3; }));

  std::lock_guard lock(probe_->mutex);
  ASSERT_EQ(probe_->events.size(), 3u);
  EXPECT_EQ(probe_->events[0], (vorla::BusEvent{"vorla.command.cast.stop", 0, nullptr}));
  EXPECT_EQ(probe_->events[1], (vorla::BusEvent{"vorla.command.cast.start", 42, json{{"device_id", "d1"}}}));
  EXPECT_EQ(probe_->events[2], (vorla::BusEvent{"vorla.command.cast.restart", 0, nullptr}));
  EXPECT_TRUE(probe_->sleeps.empty());  // the connection is still up
}

TEST_F(Subscriber, InvalidUtf8EndsTheConnectionAsAFailure) {
  fake_bus::FakeBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  start({bus.socket_path()});
  ASSERT_TRUE(bus.wait_for_lines(0, 1));
  ASSERT_TRUE(bus.push(0, "{\"event\":\"before\"}\n{\"event\":\"bad\xFF\"}\n{\"event\":\"after\"}\n"));
  ASSERT_TRUE(wait_for_sleeps(1));
  EXPECT_EQ(sleeps()[0], 1s);
  EXPECT_TRUE(bus.wait_for_client_close(0));
  std::lock_guard lock(probe_->mutex);
  ASSERT_EQ(probe_->events.size(), 1u);
  EXPECT_EQ(probe_->events[0].event, "before");
}

TEST_F(Subscriber, AThrowingHandlerSkipsOnlyThatEvent) {
  fake_bus::FakeBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  start({bus.socket_path()}, /*real_sleep=*/false, /*throwing_handler=*/true);
  ASSERT_TRUE(bus.wait_for_lines(0, 1));
  ASSERT_TRUE(bus.push(0, "{\"event\":\"throw\"}\n{\"event\":\"next\"}\n"));
  ASSERT_TRUE(probe_->wait([&] { return !probe_->events.empty(); }));
  std::lock_guard lock(probe_->mutex);
  EXPECT_EQ(probe_->events[0].event, "next");
  EXPECT_TRUE(probe_->sleeps.empty());
}

TEST_F(Subscriber, ReconnectsHalfASecondAfterACleanEnd) {
  fake_bus::FakeBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  start({bus.socket_path()}, /*real_sleep=*/true);
  ASSERT_TRUE(bus.wait_for_lines(0, 1));
  const auto closed_at = std::chrono::steady_clock::now();
  bus.close_connection(0);
  ASSERT_TRUE(bus.wait_for_lines(1, 1));
  EXPECT_GE(std::chrono::steady_clock::now() - closed_at, 500ms);
  EXPECT_EQ(bus.received(1), kSubscribeLine + "\n");
}

TEST_F(Subscriber, DestroyingEndsALiveConnectionWithoutPausing) {
  fake_bus::FakeBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  start({bus.socket_path()});
  ASSERT_TRUE(bus.wait_for_lines(0, 1));
  subscription_ = vorla::Subscription();
  EXPECT_TRUE(probe_->wait([&] { return probe_->handler_dropped; }));
  EXPECT_TRUE(bus.wait_for_client_close(0));
  EXPECT_TRUE(sleeps().empty());
  EXPECT_EQ(bus.connection_count(), 1u);
}

TEST_F(Subscriber, StopDuringABackOffEndsWhenThePauseIsOver) {
  start({"/nonexistent/vorla/vorlad.sock"});
  ASSERT_TRUE(wait_for_sleeps(1));
  subscription_.stop();
  {
    std::lock_guard lock(probe_->mutex);
    EXPECT_FALSE(probe_->handler_dropped);  // still in its pause
  }
  probe_->allow_sleeps(1);
  EXPECT_TRUE(probe_->wait([&] { return probe_->handler_dropped; }));
  std::lock_guard lock(probe_->mutex);
  EXPECT_EQ(probe_->lookups, 1u);  // no further attempt after the pause
}

TEST_F(Subscriber, RefusesABusListeningUnderAnotherUser) {
  if (::geteuid() == kNobody) PEER_UNAVAILABLE("running as the other user; needs root to listen as that user");
  fake_bus::FakeBus bus({.listen_uid = kNobody});
  if (!bus.ok()) PEER_UNAVAILABLE("needs root to listen as another user: " + bus.error());
  start({bus.socket_path()});
  ASSERT_TRUE(wait_for_sleeps(1));
  EXPECT_EQ(sleeps()[0], 1s);
  EXPECT_TRUE(bus.wait_for_client_close(0));
  EXPECT_EQ(bus.received(0), "");
}

}  // namespace
