// The DLNA session's own logic: counting playlist segments, waiting for
// them, the transport-state poll against the scripted fake renderer, and
// starts that fail at each step giving back what they opened, as does the
// teardown of a session whose renderer never answers the Stop.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gst/gst.h>

#include <gtest/gtest.h>

#include "base/runtime.h"
#include "daemon/dlna_mirror.h"
#include "tests/base/log_capture.h"
#include "tests/dlna/renderer_network.h"
#include "tests/peers/fake_portal/fake_portal.h"
#include "tests/peers/fake_renderer/fake_renderer.h"
#include "tests/support/peer_required.h"
#include "tests/vorla-utils/scoped_env.h"

namespace vorlacastd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

TEST(DlnaMirror, CountsPlaylistSegments) {
  const std::pair<std::string, size_t> cases[] = {
      {"#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\nsegment00000.ts\n#EXTINF:2.0,\nsegment00001.ts\n", 2},
      {"#EXTM3U\r\n#EXTINF:2.0,\r\nsegment00000.ts\r\n#EXTINF:2.0,\r\nsegment00001.ts\r\n#EXTINF:1.9,\r\nx.ts\r\n", 3},
      {"#EXTINF:2.0,", 1},
      {" #EXTINF:2.0,\nx#EXTINF\n#extinf:2.0,\n#EXT-X-ENDLIST\n", 0},
      {"#EXTINF\n#EXTINF\n#EXTINF\n#EXTINF\n", 4},
      {"", 0},
  };
  for (const auto& [text, count] : cases) EXPECT_EQ(count_playlist_segments(text), count) << text;
}

// Runs a coroutine on a runtime of its own and returns its value.
template <typename T>
T run(asio::awaitable<T> task) {
  auto runtime = base::Runtime::build(2);
  EXPECT_TRUE(runtime);
  return (*runtime)->block_on(std::move(task));
}

class PlaylistWait : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vorlacast-playlist-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(PlaylistWait, ReturnsOnceEnoughSegmentsAreListed) {
  const auto playlist = dir_ / "playlist.m3u8";
  // The playlist appears late and grows, as a sink writes it.
  std::thread writer([&] {
    std::this_thread::sleep_for(100ms);
    std::string text = "#EXTM3U\r\n";
    for (int i = 0; i < 3; ++i) {
      text += "#EXTINF:2.0,\r\nsegment0000" + std::to_string(i) + ".ts\r\n";
      std::ofstream(playlist.string() + ".tmp") << text;
      fs::rename(playlist.string() + ".tmp", playlist);
      std::this_thread::sleep_for(60ms);
    }
  });
  const auto before = std::chrono::steady_clock::now();
  auto r = run(wait_for_segments(playlist, 3, 20ms, 10s));
  writer.join();
  EXPECT_TRUE(r) << r.error().long_form();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

TEST_F(PlaylistWait, FailsAtTheLimit) {
  const auto playlist = dir_ / "playlist.m3u8";
  std::ofstream(playlist) << "#EXTM3U\n#EXTINF:2.0,\na.ts\n#EXTINF:2.0,\nb.ts\n";
  const auto before = std::chrono::steady_clock::now();
  auto two = run(wait_for_segments(playlist, 3, 50ms, 1s));
  EXPECT_GE(std::chrono::steady_clock::now() - before, 1s);
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().chain(),
            (std::vector<std::string>{"encode pipeline never produced playable HLS segments",
                                      "HLS playlist at " + playlist.string() +
                                          " never accumulated 3 segments within 1s — the encode pipeline may not be "
                                          "producing output (check for a GStreamer error above)"}));
  // A missing file is no error by itself: the wait goes on to the limit.
  auto missing = run(wait_for_segments(dir_ / "absent.m3u8", 3, 50ms, 300ms));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().chain()[1].find("never accumulated 3 segments within 300ms"), std::string::npos);
}

// What one poll run did: whether it sent the end notice, and its log.
struct PollOutcome {
  bool ended = false;
  std::vector<std::string> log;
};

// The renderer runs in a network namespace of its own; the poll in this
// test's host namespace.
class TransportPoll : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = net_.setup()) PEER_UNAVAILABLE(*why);
  }
  std::optional<std::string> start_renderer(const json& script = json::object()) {
    return renderer_.start(script, vorlacast_test::kRendererAddress, net_.peer_wrapper());
  }
  core::dlna::AvTransportService service() const {
    return {renderer_.description_url(), "id", renderer_.control_url(),
            asio::ip::make_address(vorlacast_test::kRendererAddress)};
  }
  // Polls the renderer with the script until the poll ends or `limit`.
  PollOutcome poll(const json& script, std::chrono::milliseconds limit = 10s, TransportPollOptions options = {}) {
    PollOutcome out;
    if (auto why = start_renderer(script)) {
      ADD_FAILURE() << *why;
      return out;
    }
    base::testing::LogCapture logs("vorlacastd::dlna_mirror=debug");
    auto runtime = base::Runtime::build(2);
    auto [tx, rx] = base::unbounded_channel<SessionEnded>();
    const auto service = this->service();
    options.period = 50ms;
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto task = (*runtime)->spawn(transport_state_poll(service, "Fake TV", SessionEndNotice(tx, 7), ended, options));
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!task.finished() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(task.finished());
    if (auto n = rx.try_recv()) {
      out.ended = true;
      EXPECT_EQ(n->generation, 7u);
    }
    out.log = logs.taken();
    return out;
  }
  static bool has(const PollOutcome& o, std::initializer_list<std::string_view> parts) {
    for (const auto& line : o.log) {
      bool all = true;
      for (auto p : parts) all = all && line.find(p) != std::string::npos;
      if (all) return true;
    }
    return false;
  }
  vorlacast_test::RendererNetwork net_;
  vorlacast_test::FakeRendererProcess renderer_;
};

TEST_F(TransportPoll, StateSequences) {
  struct Case {
    const char* what;
    json states;
    const char* end_state;
    size_t polls;
  };
  const Case cases[] = {
      {"playing, paused, in transition and empty keep it going",
       json::parse(R"(["PLAYING", "PAUSED_PLAYBACK", "TRANSITIONING", "", "STOPPED"])"), "STOPPED", 5},
      {"no media", json::parse(R"(["NO_MEDIA_PRESENT"])"), "NO_MEDIA_PRESENT", 1},
      {"exact bytes only", json::parse(R"(["stopped", "STOPPED ", "Stopped", "NO_MEDIA", "STOPPED"])"), "STOPPED", 5},
  };
  for (const auto& c : cases) {
    renderer_.stop();
    auto o = poll(json{{"states", c.states}});
    EXPECT_TRUE(o.ended) << c.what;
    EXPECT_TRUE(has(o, {" INFO ", "DLNA renderer ended playback on its own", "device=Fake TV",
                        std::string("state=") + c.end_state}))
        << c.what;
    EXPECT_EQ(renderer_.actions(), std::vector<std::string>(c.polls, "GetTransportInfo")) << c.what;
  }
}

TEST_F(TransportPoll, AnswersThatEndTheSessionAsGone) {
  struct Case {
    const char* what;
    json script;
    const char* error;
  };
  const Case cases[] = {
      {"no CurrentTransportState", json::parse(R"({"states": ["PLAYING", null]})"),
       "error=GetTransportInfo response had no CurrentTransportState"},
      {"a fault", json::parse(R"({"actions": {"GetTransportInfo": [{"fault": [718, "Invalid InstanceID"]}]}})"),
       "error=GetTransportInfo failed"},
      {"an HTTP error", json::parse(R"({"actions": {"GetTransportInfo": [{"status": 503, "body": ""}]}})"),
       "error=GetTransportInfo failed"},
      {"a hang", json::parse(R"({"actions": {"GetTransportInfo": [{"hang": true}]}})"), "error=GetTransportInfo failed"},
  };
  for (const auto& c : cases) {
    renderer_.stop();
    TransportPollOptions options;
    options.http.timeout = 300ms;
    auto o = poll(c.script, 10s, options);
    EXPECT_TRUE(o.ended) << c.what;
    EXPECT_TRUE(has(o, {" WARN ", "DLNA transport state poll failed, treating renderer as gone", "device=Fake TV",
                        c.error}))
        << c.what;
  }
}

TEST_F(TransportPoll, ARendererThatWentAwayEndsIt) {
  if (auto why = start_renderer()) PEER_UNAVAILABLE(*why);
  base::testing::LogCapture logs("vorlacastd::dlna_mirror=debug");
  auto runtime = base::Runtime::build(2);
  auto [tx, rx] = base::unbounded_channel<SessionEnded>();
  const auto service = this->service();
  TransportPollOptions options;
  options.period = 100ms;
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto task = (*runtime)->spawn(transport_state_poll(service, "TV", SessionEndNotice(tx, 1), ended, options));
  std::this_thread::sleep_for(350ms);
  EXPECT_FALSE(task.finished());
  renderer_.stop();
  const auto gone = std::chrono::steady_clock::now();
  while (!task.finished() && std::chrono::steady_clock::now() < gone + 10s) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(task.finished());
  EXPECT_TRUE(rx.try_recv());
  EXPECT_TRUE(logs.contains({"DLNA transport state poll failed, treating renderer as gone", "device=TV"}));
}

// A teardown while a request is out: the poll ends without an end notice,
// even though the request comes back afterwards.
TEST_F(TransportPoll, CancelledWhileARequestIsOut) {
  if (auto why = start_renderer(json::parse(R"({"actions": {"GetTransportInfo": [{"hang": true}]}})")))
    PEER_UNAVAILABLE(*why);
  auto runtime = base::Runtime::build(2);
  auto [tx, rx] = base::unbounded_channel<SessionEnded>();
  const auto service = this->service();
  TransportPollOptions options;
  options.period = 20ms;
  options.http.timeout = 1s;
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto task = (*runtime)->spawn(transport_state_poll(service, "TV", SessionEndNotice(tx, 1), ended, options));
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (renderer_.actions().empty() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(renderer_.actions().size(), 1u);
  ended->store(true);
  task.abort();
  while (!task.finished() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(task.finished());
  EXPECT_FALSE(rx.try_recv());
}

// A start that fails after the portal opened closes the portal session.
TEST(DlnaMirrorStart, EarlyFailureClosesThePortalSession) {
  fake_portal::FakePortal portal;
  if (auto why = portal.unavailable()) PEER_UNAVAILABLE(*why);
  const auto home = fs::temp_directory_path() / ("vorlacast-dlna-home-" + std::to_string(getpid()));
  fs::create_directories(home);
  vorla_test::ScopedEnv env;
  env.set("DBUS_SESSION_BUS_ADDRESS", portal.address());
  env.set("XDG_CACHE_HOME", (home / "cache").string());
  std::ofstream(home / "file") << "x";
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::string(""), "XDG_RUNTIME_DIR is not set"},
      {std::nullopt, "XDG_RUNTIME_DIR is not set"},
      {(home / "file").string(), "failed to create HLS output dir " + (home / "file").string() + "/vorlacast/dlna-mirror-" +
                                    std::to_string(getpid())},
  };
  for (const auto& [runtime_dir, error] : cases) {
    portal.set_script(json::object());
    env.set("XDG_RUNTIME_DIR", runtime_dir);
    auto [tx, rx] = base::unbounded_channel<SessionEnded>();
    auto r = run(dlna_mirror_start(core::DlnaDevice{"TV", "http://10.77.0.2:49494/description.xml"},
                                   SessionEndNotice(tx, 1)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().outermost(), error);
    EXPECT_EQ(portal.calls("Start").size(), 1u);
    EXPECT_EQ(portal.wait_for_calls("Close", 1).size(), 1u) << error;
  }

  // A portal that refuses fails the start with its own context.
  portal.set_script(json::parse(R"({"Start": {"response": 1}})"));
  auto [tx, rx] = base::unbounded_channel<SessionEnded>();
  auto refused = run(dlna_mirror_start(core::DlnaDevice{"TV", "http://10.77.0.2/d.xml"}, SessionEndNotice(tx, 1)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().outermost(), "failed to start portal screen capture");
  fs::remove_all(home);
}

// ---- the start's failures and the teardown, through the real start

// Listening TCP sockets of the calling thread's network namespace.
size_t tcp_listeners() {
  std::ifstream in("/proc/thread-self/net/tcp");
  std::string line;
  std::getline(in, line);  // the header
  size_t count = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state == "0A") ++count;
  }
  return count;
}

// A description with `levels` embedded devices, each inside the one before,
// and no AVTransport service.
std::string deeply_nested_description(size_t levels) {
  std::string xml = "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
                    "<friendlyName>Deep</friendlyName>";
  for (size_t i = 0; i < levels; ++i) xml += "<deviceList><device>";
  for (size_t i = 0; i < levels; ++i) xml += "</device></deviceList>";
  return xml + "</device></root>";
}

// The start against the fake portal and the scripted fake renderer (in a
// network namespace), with a stand-in pipeline that writes a playlist of
// three segments when asked to, so every later step runs for real.
class DlnaStart : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = net_.setup()) PEER_UNAVAILABLE(*why);
    if (auto why = portal_.unavailable()) PEER_UNAVAILABLE(*why);
    gst_init(nullptr, nullptr);
    home_ = fs::temp_directory_path() / ("vorlacast-dlna-start-" + std::to_string(getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_ / "run");
    ::chmod((home_ / "run").c_str(), 0700);
    env_.set("DBUS_SESSION_BUS_ADDRESS", portal_.address());
    env_.set("XDG_RUNTIME_DIR", (home_ / "run").string());
    env_.set("XDG_CACHE_HOME", (home_ / "cache").string());
    output_ = home_ / "run" / "vorlacast" / ("dlna-mirror-" + std::to_string(getpid()));
  }
  void TearDown() override {
    renderer_.stop();
    fs::remove_all(home_);
  }

  // The steps of the start, the pipeline a stand-in kept in `pipeline_`.
  DlnaStartSteps steps(bool write_playlist) {
    DlnaStartSteps out;
    out.build_pipeline = [this, write_playlist](uint32_t, const fs::path& dir) -> base::Result<core::ElementRef> {
      if (write_playlist) {
        std::ofstream(dir / "playlist.m3u8") << "#EXTM3U\n#EXTINF:2.0,\na.ts\n#EXTINF:2.0,\nb.ts\n#EXTINF:2.0,\nc.ts\n";
        std::ofstream(dir / "a.ts") << "segment";
      }
      core::ElementRef pipeline(gst_parse_launch("videotestsrc is-live=true ! fakesink", nullptr));
      pipeline_ = pipeline;
      return pipeline;
    };
    return out;
  }
  GstState pipeline_state() const {
    GstState state = GST_STATE_VOID_PENDING;
    gst_element_get_state(pipeline_.get(), &state, nullptr, 0);
    return state;
  }
  core::DlnaDevice device() const { return core::DlnaDevice{"Fake TV", renderer_.description_url()}; }

  vorlacast_test::RendererNetwork net_;
  fake_portal::FakePortal portal_;
  vorlacast_test::FakeRendererProcess renderer_;
  vorla_test::ScopedEnv env_;
  fs::path home_, output_;
  core::ElementRef pipeline_;
};

TEST_F(DlnaStart, EveryFailureGivesBackWhatTheStartOpened) {
  struct Case {
    const char* what;
    json renderer;
    bool write_playlist;
    std::function<void(DlnaStartSteps&)> change;
    std::string error;
    std::vector<std::string> actions;  // the renderer's, in order
  };
  const Case cases[] = {
      {"no LAN address", json::object(), true,
       [](DlnaStartSteps& s) {
         s.lan_address = [](const std::optional<asio::ip::address_v4>&) -> base::Result<asio::ip::address_v4> {
           return base::fail("no LAN-reachable IPv4 address found");
         };
       },
       "failed to determine this machine's LAN-reachable IP", {}},
      {"the server cannot bind (an address that is not this host's)", json::object(), true,
       [](DlnaStartSteps& s) {
         s.lan_address = [](const std::optional<asio::ip::address_v4>&) -> base::Result<asio::ip::address_v4> {
           return asio::ip::make_address_v4("10.77.0.99");
         };
       },
       "failed to start the HLS HTTP server", {}},
      {"no segments in time", json::object(), false,
       [](DlnaStartSteps& s) { s.segment_wait_limit = std::chrono::milliseconds(300); },
       "encode pipeline never produced playable HLS segments", {}},
      {"a description 24,000 devices deep", json{{"description", deeply_nested_description(24000)}}, true, nullptr,
       "failed to connect to the DLNA renderer", {}},
      {"Play refused after the stream was loaded",
       json::parse(R"({"actions": {"Play": [{"fault": [701, "Transition not available"]}]}})"), true, nullptr,
       "renderer rejected the stream load", {"SetAVTransportURI", "Play", "Stop"}},
  };
  for (const auto& c : cases) {
    renderer_.stop();
    if (auto why = renderer_.start(c.renderer, vorlacast_test::kRendererAddress, net_.peer_wrapper()))
      PEER_UNAVAILABLE(*why);
    portal_.set_script(json::object());
    pipeline_ = core::ElementRef();
    auto start_steps = steps(c.write_playlist);
    if (c.change) c.change(start_steps);
    auto [tx, rx] = base::unbounded_channel<SessionEnded>();
    auto r = run(dlna_mirror_start(device(), SessionEndNotice(tx, 1), start_steps));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().outermost(), c.error) << c.what << ": " << r.error().long_form();
    // Undone: the portal session closed, the pipeline stopped, no server
    // listening, the output directory gone, the renderer stopped when it
    // had been given the stream.
    EXPECT_EQ(portal_.wait_for_calls("Close", 1).size(), 1u) << c.what;
    ASSERT_TRUE(pipeline_) << c.what;
    EXPECT_EQ(pipeline_state(), GST_STATE_NULL) << c.what;
    EXPECT_EQ(tcp_listeners(), 0u) << c.what;
    EXPECT_FALSE(fs::exists(fs::symlink_status(output_))) << c.what;
    EXPECT_EQ(renderer_.actions(), c.actions) << c.what;
  }
}

// Each teardown step awaited for `limit` at most, as the actor does: one
// that outlives it is left running.
void tear_down_with_limit(base::Runtime& runtime, MirrorSession& session, std::chrono::milliseconds limit) {
  for (auto& step : session.teardown_steps()) {
    auto task = runtime.spawn([](TeardownStep s) -> asio::awaitable<void> { (void)co_await s.run(); }(step));
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!task.finished() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  }
}

TEST_F(DlnaStart, ARendererThatNeverAnswersTheStopStillLosesItsStream) {
  if (auto why = renderer_.start(json::parse(R"({"actions": {"Stop": [{"hang": true}]}})"),
                                 vorlacast_test::kRendererAddress, net_.peer_wrapper()))
    PEER_UNAVAILABLE(*why);
  auto runtime = base::Runtime::build(2);
  ASSERT_TRUE(runtime);
  auto [tx, rx] = base::unbounded_channel<SessionEnded>();
  auto started = (*runtime)->block_on(dlna_mirror_start(device(), SessionEndNotice(tx, 1), steps(true)));
  ASSERT_TRUE(started) << started.error().long_form();
  EXPECT_EQ(tcp_listeners(), 1u);
  EXPECT_TRUE(fs::is_directory(output_));

  tear_down_with_limit(**runtime, **started, 1s);
  EXPECT_EQ(renderer_.actions(), (std::vector<std::string>{"SetAVTransportURI", "Play", "Stop"}));
  EXPECT_EQ(pipeline_state(), GST_STATE_NULL);
  EXPECT_EQ(portal_.wait_for_calls("Close", 1).size(), 1u);
  EXPECT_EQ(tcp_listeners(), 0u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(output_)));
  // The Stop left hanging ends with the renderer.
  renderer_.stop();
}

}  // namespace
}  // namespace vorlacastd
