// Renderer discovery against hostile or faulty SSDP peers: a scripted
// responder with its own description servers in the peer namespace answers
// the real search from the host namespace, and each test checks the bound
// the service keeps.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/base/log_capture.h"
#include "tests/discovery/peer_fixture.h"

namespace core {
namespace {

using namespace peer_testing;

// A TCP listener of this host on 0.0.0.0, as a local service would have one;
// it only counts the connections that reach it.
class LocalService {
 public:
  LocalService() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 16);
  }
  ~LocalService() { ::close(fd_); }
  int port() const { return port_; }
  int connections() {
    for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0;) {
      ::close(c);
      ++accepted_;
    }
    return accepted_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  int accepted_ = 0;
};

class HostileSsdpTest : public PeerTest {
 protected:
  void SetUp() override {
    PeerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    require_python();
  }

  // Starts the responder with `steps` and waits until it listens; its output
  // (searches and description requests) goes to `log`.
  pid_t respond(const std::vector<std::string>& steps, const std::string& log) {
    const auto script = (net.dir() / (log + ".script")).string();
    {
      std::ofstream out(script);
      for (const auto& s : steps) out << s << "\n";
    }
    const pid_t pid = net.spawn_in_peer(
        {"/usr/bin/python3", discovery_testing::source_dir() + "/tests/peers/discovery/ssdp_responder.py", script},
        log);
    EXPECT_TRUE(net.wait_for_text(log, "ready", 10s)) << log_of(log);
    return pid;
  }
  void add_peer_address(const std::string& cidr) {
    ASSERT_EQ(discovery_testing::run({"ip", "-n", net.peer(), "addr", "add", cidr, "dev", "eth0"}), 0);
  }
  // One search with the shipped timing, then an hour's pause.
  void search_once() {
    DlnaDiscoveryOptions options;
    options.pause = std::chrono::hours(1);
    dlna.emplace(DlnaDiscovery::start(*runtime, options));
  }
  void stop_search() {
    if (dlna) dlna->task.abort();
    dlna.reset();
  }
};

// What the capture holds, for failure messages.
std::string logged() {
  std::string all;
  for (const auto& line : base::testing::LogCapture::taken()) all += line + "\n";
  return all;
}

size_t founds(const std::vector<DlnaDiscoveryEvent>& events, const std::string& prefix) {
  size_t n = 0;
  for (const auto& e : events) {
    const auto* f = std::get_if<DlnaDiscoveryEvent::Found>(&e);
    n += f && f->device.url.starts_with(prefix);
  }
  return n;
}

// Junk answers and description servers that trickle or never answer come
// before the renderer's answer; it is found all the same, quickly, well
// before the search's 10 s.
TEST_F(HostileSsdpTest, JunkAndSlowAnswersDoNotHideTheRenderer) {
  struct Case {
    const char* what;
    std::vector<std::string> before;  // steps before the renderer's answer
  } cases[] = {
      {"64 bare answers", {"junk 64"}},
      {"two trickling servers",
       {"http 8201 trickle", "http 8202 trickle", "answer http://10.77.0.2:8201/d.xml",
        "answer http://10.77.0.2:8202/d.xml"}},
      {"a server that never answers", {"http 8203 silent", "answer http://10.77.0.2:8203/d.xml"}},
      {"all of them",
       {"junk 64", "http 8201 trickle", "http 8202 trickle", "http 8203 silent", "answer http://10.77.0.2:8201/d.xml",
        "answer http://10.77.0.2:8202/d.xml", "answer http://10.77.0.2:8203/d.xml", "junk 64"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto log = "ssdp" + std::to_string(n++) + ".log";
    auto steps = c.before;
    steps.push_back("http 8200 good Renderer");
    steps.push_back("answer http://10.77.0.2:8200/description.xml");
    const pid_t responder = respond(steps, log);
    const auto started = std::chrono::steady_clock::now();
    search_once();
    Events<DlnaDiscoveryEvent> events(dlna->events);
    auto found = events.wait(dlna_found("http://10.77.0.2:8200/description.xml"), 9s);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(found) << log_of(log);
    std::cout << c.what << ": renderer found after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    EXPECT_LT(took, 5s);
    // The slow servers were asked too, side by side with the renderer.
    for (const char* port : {"8201", "8202", "8203"}) {
      const bool answered = std::any_of(c.before.begin(), c.before.end(), [&](const std::string& step) {
        return step.starts_with("answer") && step.find(port) != std::string::npos;
      });
      if (answered) {
        EXPECT_TRUE(net.wait_for_text(log, std::string("GET ") + port, 3s)) << port;
      }
    }
    stop_search();
    net.stop(responder);
  }
}

// Servers that trickle or never answer cannot hold a search past its
// deadline: searches follow one another at most every longest search plus
// the pause.
TEST_F(HostileSsdpTest, SlowServersCannotHoldTheSearchOpen) {
  respond({"http 8240 trickle", "http 8241 silent", "answer http://10.77.0.2:8240/d.xml",
           "answer http://10.77.0.2:8241/d.xml"},
          "hold.log");
  DlnaDiscoveryOptions options;
  options.answer_wait = 1s;
  options.max_search = 3s;
  options.pause = 500ms;
  dlna.emplace(DlnaDiscovery::start(*runtime, options));
  ASSERT_TRUE(net.wait_for_text("hold.log", "search from", 10s));
  const auto first = std::chrono::steady_clock::now();
  const auto end = first + 20s;
  while (count_in("hold.log", "search from") < 3 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(50ms);
  const auto two_rounds = std::chrono::steady_clock::now() - first;
  EXPECT_GE(count_in("hold.log", "search from"), 3u);
  std::cout << "two searches with two slow servers took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(two_rounds).count() << " ms\n";
  // Two rounds of at most 3 s + 0.5 s, with room for a loaded machine; the
  // fetch time limit alone (5 s each, one after the other) would need 20 s.
  EXPECT_LT(two_rounds, 12s);
}

// A renderer that answers three times per search is fetched once per
// search at most, and once it is known never again.
TEST_F(HostileSsdpTest, KnownUrlIsNotFetchedAgain) {
  const std::string url = "http://10.77.0.2:8210/description.xml";
  respond({"http 8210 good Renderer", "answer " + url, "answer " + url, "answer " + url}, "known.log");
  DlnaDiscoveryOptions options;
  options.answer_wait = 500ms;
  options.pause = 300ms;
  dlna.emplace(DlnaDiscovery::start(*runtime, options));
  Events<DlnaDiscoveryEvent> events(dlna->events);
  ASSERT_TRUE(events.wait(dlna_found(url), 10s));
  ASSERT_TRUE(net.wait_for_text("known.log", "search from", 10s));
  const auto end = std::chrono::steady_clock::now() + 15s;
  while (count_in("known.log", "search from") < 4 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(100ms);
  EXPECT_GE(count_in("known.log", "search from"), 4u);
  EXPECT_EQ(count_in("known.log", "GET 8210"), 1u) << log_of("known.log");
  EXPECT_EQ(events.seen().size(), 1u);  // found once, never lost
}

// One address that names a hundred description URLs gets a few of them
// fetched; the renderer at another address is found.
TEST_F(HostileSsdpTest, OneAddressGetsOnlyAFewUrls) {
  add_peer_address("10.77.0.3/24");
  std::vector<std::string> steps = {"http 8220 good Many", "http 8221 good Real"};
  for (int i = 0; i < 100; ++i) steps.push_back("answer http://10.77.0.2:8220/r" + std::to_string(i) + ".xml");
  steps.push_back("from 10.77.0.3");
  steps.push_back("answer http://10.77.0.3:8221/description.xml");
  respond(steps, "many.log");
  search_once();
  Events<DlnaDiscoveryEvent> events(dlna->events);
  EXPECT_TRUE(events.wait(dlna_found("http://10.77.0.3:8221/description.xml"), 10s)) << log_of("many.log");
  std::this_thread::sleep_for(4s);  // the rest of the search
  EXPECT_LE(count_in("many.log", "GET 8220"), 4u);
  EXPECT_LE(founds(events.seen(), "http://10.77.0.2:8220/"), 4u);
}

// The description is fetched only from the address the answer came from:
// never from this host (a local service on 0.0.0.0), another host, or a
// link-local address, whatever the LOCATION says.
TEST_F(HostileSsdpTest, DescriptionIsFetchedOnlyFromTheAnsweringAddress) {
  base::testing::LogCapture logs("vorlacast_core=debug");
  LocalService local;  // in the host namespace, on every address
  add_peer_address("10.77.0.3/24");
  const auto here = "http://10.77.0.1:" + std::to_string(local.port());
  respond({"http 8230 good Renderer", "answer " + here + "/d.xml", "answer http://10.77.0.3:8230/other.xml",
           "answer http://169.254.1.1:8230/d.xml", "answer http://10.77.0.2:8230/real.xml"},
          "aim.log");
  search_once();
  Events<DlnaDiscoveryEvent> events(dlna->events);
  EXPECT_TRUE(events.wait(dlna_found("http://10.77.0.2:8230/real.xml"), 10s)) << log_of("aim.log") << logged();
  std::this_thread::sleep_for(4s);  // the rest of the search
  EXPECT_EQ(local.connections(), 0);
  EXPECT_EQ(count_in("aim.log", "GET 8230"), 1u) << log_of("aim.log");
  EXPECT_EQ(events.seen().size(), 1u);
  stop_search();

  // An answer from this host's own address, naming that address.
  FakeSsdpPeer self;
  self.rebind(asio::ip::make_address_v4("10.77.0.1"));
  dlna.emplace(DlnaDiscovery::start(*runtime, self.options(1s, 3s, 1h)));
  asio::ip::udp::endpoint searcher;
  self.receive(searcher);
  const std::string answer = "HTTP/1.1 200 OK\r\nLOCATION: " + here + "/d.xml\r\n\r\n";
  self.socket.send_to(asio::buffer(answer), searcher);
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(local.connections(), 0);
  EXPECT_TRUE(logs.contains({"failed to resolve a discovered UPnP device, skipping", "refused to connect to 10.77.0.1"}));
}

}  // namespace
}  // namespace core
