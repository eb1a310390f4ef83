// Fixture of the discovery tests that run against peers in network
// namespaces (see tests/peers/discovery/README.md).
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/log.h"
#include "base/runtime.h"
#include "core/discovery.h"
#include "core/dlna/discovery.h"
#include "tests/discovery/test_network.h"
#include "tests/support/peer_required.h"

namespace core {

inline void PrintTo(const CastDevice& d, std::ostream* os) { *os << debug_form(d); }

namespace peer_testing {

using namespace std::chrono_literals;
using discovery_testing::TestNetwork;

inline bool have(const char* program) {
  return discovery_testing::run({"sh", "-c", std::string("command -v ") + program + " >/dev/null"}) == 0;
}

// Collects the events of a queue; wait() returns the first of the events
// seen so far (from index `from` on) that matches, waiting for more while
// none does.
template <typename Event>
class Events {
 public:
  explicit Events(base::Receiver<Event>& rx) : rx_(rx) {}

  template <typename Pred>
  std::optional<Event> wait(Pred pred, std::chrono::milliseconds limit, size_t from = 0) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (size_t i = from; i < seen_.size(); ++i) {
        if (pred(seen_[i])) return seen_[i];
      }
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      const size_t before = seen_.size();
      while (auto e = rx_.try_recv()) seen_.push_back(std::move(*e));
      if (seen_.size() == before) std::this_thread::sleep_for(20ms);
    }
  }
  const std::vector<Event>& seen() {
    while (auto e = rx_.try_recv()) seen_.push_back(std::move(*e));
    return seen_;
  }

 private:
  base::Receiver<Event>& rx_;
  std::vector<Event> seen_;
};

inline auto cast_found(const std::string& id) {
  return [id](const CastDiscoveryEvent& e) {
    const auto* f = std::get_if<CastDiscoveryEvent::Found>(&e);
    return f && f->device.id == id;
  };
}
inline auto cast_lost(const std::string& id) {
  return [id](const CastDiscoveryEvent& e) {
    const auto* l = std::get_if<CastDiscoveryEvent::Lost>(&e);
    return l && l->id == id;
  };
}

class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = net.setup()) PEER_UNAVAILABLE(*why);
    base::log::init_with("vorlacast_core=debug", false, nullptr);
    ASSERT_TRUE(net.enter_host());
    auto rt = base::Runtime::build(2);
    ASSERT_TRUE(rt);
    runtime = std::move(*rt);
  }
  void TearDown() override {
    cast.reset();
    if (dlna) dlna->task.abort();
    dlna.reset();
    runtime.reset();
  }

  void start_cast(CastDiscoveryOptions options = {}) {
    options.browser.interface_check_interval = 500ms;
    auto d = CastDiscovery::start(runtime->io_context(), options);
    ASSERT_TRUE(d) << d.error().long_form();
    cast.emplace(std::move(*d));
  }

  // For the tests with a scripted peer: Debian's Python runs it.
  void require_python() {
    if (!std::filesystem::exists("/usr/bin/python3")) PEER_UNAVAILABLE("no /usr/bin/python3");
  }
  // What a peer wrote to `log` (a file in the test's directory), and how
  // often `text` occurs in it.
  std::string log_of(const std::string& log) { return discovery_testing::read_file((net.dir() / log).string()); }
  size_t count_in(const std::string& log, const std::string& text) {
    const auto all = log_of(log);
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }

  // gmediarender in the peer namespace, once it is ready; -1 when it is not.
  pid_t start_renderer(int port) {
    const auto dir = net.dir().string();
    const auto log = "gmr" + std::to_string(port) + ".log";
    const pid_t pid = net.spawn_in_peer(
        {"gmediarender", "-I", "eth0", "-p", std::to_string(port), "-u",
         "6b3f1c2e-0000-4000-8000-0000000" + std::to_string(port), "-f", "Test \"TV\" <1>",
         "--gstout-videosink=fakesink", "--gstout-audiosink=fakesink", "--logfile=" + dir + "/" + log},
        "gmr.out");
    if (pid < 0) return -1;
    if (!net.wait_for_text(log, "Ready for rendering", 15s) && !net.wait_for_text("gmr.out", "Ready for rendering", 1s))
      return -1;
    return pid;
  }

  TestNetwork net;
  std::unique_ptr<base::Runtime> runtime;
  std::optional<CastDiscovery> cast;
  std::optional<DlnaDiscovery> dlna;
};

inline auto dlna_found(const std::string& url) {
  return [url](const DlnaDiscoveryEvent& e) {
    const auto* f = std::get_if<DlnaDiscoveryEvent::Found>(&e);
    return f && f->device.url == url;
  };
}

// A fake renderer that the search is aimed at (on the host namespace's
// loopback unless rebound); its receives give up after 10 s so a broken
// search cannot hang a test.
struct FakeSsdpPeer {
  asio::io_context io;
  asio::ip::udp::socket socket{io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)};

  FakeSsdpPeer() { set_timeout(); }

  // Moves the peer to `address` (one of the host namespace's own).
  void rebind(const asio::ip::address_v4& address) {
    socket.close();
    socket.open(asio::ip::udp::v4());
    socket.bind(asio::ip::udp::endpoint(address, 0));
    set_timeout();
  }

  // Search options aimed at this peer.
  DlnaDiscoveryOptions options(std::chrono::milliseconds answer_wait, std::chrono::milliseconds max_search,
                               std::chrono::milliseconds pause) {
    DlnaDiscoveryOptions o;
    o.destination = socket.local_endpoint();
    o.answer_wait = answer_wait;
    o.max_search = max_search;
    o.pause = pause;
    return o;
  }

  // The next search request and where it came from.
  std::string receive(asio::ip::udp::endpoint& from) {
    char buf[2048];
    const size_t n = socket.receive_from(asio::buffer(buf), from);
    return std::string(buf, n);
  }

 private:
  void set_timeout() {
    timeval tv{10, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
};

}  // namespace peer_testing
}  // namespace core
