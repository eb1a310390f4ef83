// Discovery against real peers in network namespaces made by the test:
// avahi-daemon + avahi-publish, gmediarender, and a scripted mDNS responder.
// The code under test runs in the host namespace (the test thread enters it
// before building the runtime, so every worker thread is there too).
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "tests/base/log_capture.h"
#include "tests/discovery/peer_fixture.h"

namespace core {
namespace {

using namespace peer_testing;

TEST_F(PeerTest, AvahiReceiversAreFoundWithTheirFieldsAndLost) {
  if (!have("avahi-daemon") || !have("avahi-publish") || !have("dbus-daemon"))
    PEER_UNAVAILABLE("avahi-daemon, avahi-utils or dbus not installed");
  const auto dir = net.dir().string();
  const pid_t avahi =
      net.spawn({"sh", discovery_testing::source_dir() + "/tests/peers/discovery/avahi-peer", net.peer(), dir},
                "avahi.log");
  ASSERT_TRUE(net.wait_for_text("avahi.log", "Server startup complete", 10s))
      << discovery_testing::read_file(dir + "/avahi.log");
  if (auto pid = std::atoi(discovery_testing::read_file(dir + "/dbus.pid").c_str())) net.adopt(pid);

  start_cast();
  Events<CastDiscoveryEvent> events(cast->events);
  auto publish = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"nsenter", "-t", std::to_string(avahi), "-m", "-n", "avahi-publish"});
    return net.spawn(args, "publish.log");
  };
  const pid_t tv = publish({"-s", "Test TV", "_googlecast._tcp", "8009", "id=abc", "fn=Living", "md=Model"});
  publish({"-s", "Upper Case", "_googlecast._tcp", "8010", "ID=up1", "FN=Shouting", "flag"});
  publish({"-a", "-R", "cast2.local", "10.77.0.77"});
  publish({"-a", "-R", "cast2.local", "fd00::77"});
  publish({"-s", "-H", "cast2.local", "Dual", "_googlecast._tcp", "8011", "id=dual", "fn=Dual"});
  publish({"-s", "No Id", "_googlecast._tcp", "8012", "fn=nobody"});

  // A device may be announced before all its addresses arrived; wait for the
  // announcement with the expected host.
  auto get = [&](const std::string& id, const std::string& host) -> CastDevice {
    auto e = events.wait(
        [&](const CastDiscoveryEvent& ev) {
          const auto* f = std::get_if<CastDiscoveryEvent::Found>(&ev);
          return f && f->device.id == id && f->device.host == host;
        },
        10s);
    EXPECT_TRUE(e) << "no Found for " << id << "; publish log:\n"
                   << discovery_testing::read_file(dir + "/publish.log");
    return e ? std::get<CastDiscoveryEvent::Found>(*e).device : CastDevice{};
  };
  EXPECT_EQ(get("abc", "10.77.0.2"), (CastDevice{"abc", "Living", "Model", "10.77.0.2", 8009}));
  EXPECT_EQ(get("up1", "10.77.0.2"), (CastDevice{"up1", "Shouting", "Chromecast", "10.77.0.2", 8010}));
  EXPECT_EQ(get("dual", "10.77.0.77"), (CastDevice{"dual", "Dual", "Chromecast", "10.77.0.77", 8011}));
  for (const auto& e : events.seen()) {
    if (const auto* f = std::get_if<CastDiscoveryEvent::Found>(&e)) {
      EXPECT_NE(f->device.name, "nobody");
    }
  }

  // Ending the publisher makes avahi send goodbyes.
  net.stop(tv);
  EXPECT_TRUE(events.wait(cast_lost("abc"), 5s)) << "receiver not lost after its publisher ended";
  for (const auto& e : events.seen()) EXPECT_FALSE(cast_lost("up1")(e));
}

TEST_F(PeerTest, ScriptedResponderFaultsAndPortChangeWithoutGoodbye) {
  if (!std::filesystem::exists("/usr/bin/python3")) PEER_UNAVAILABLE("no /usr/bin/python3");
  start_cast();
  Events<CastDiscoveryEvent> events(cast->events);
  std::this_thread::sleep_for(1s);  // the browser joins the group on eth0
  const auto script = (net.dir() / "responder.script").string();
  {
    std::ofstream out(script);
    out << "# junk, a pointer loop, a name running past the end\n"
        << "send 00\n"
        << "send 000084000000000100000000c00c000100010000000a000401020304\n"
        << "send 00008400000000010000000005616263\n"
        << "announce Dup%20Keys dup.local. 10.77.0.2 8009 120 id=dup1 ID=dup2 fn=First FN=Second flag\n"
        << "sleep 1.5\n"
        << "announce Dup%20Keys dup.local. 10.77.0.2 9000 120 id=dup1 ID=dup2 fn=First FN=Second flag\n";
  }
  const pid_t responder = net.spawn_in_peer(
      {"/usr/bin/python3", discovery_testing::source_dir() + "/tests/peers/discovery/mdns_responder.py", script},
      "responder.log");
  ASSERT_GT(responder, 0);
  auto first = events.wait(cast_found("dup1"), 10s);
  ASSERT_TRUE(first) << discovery_testing::read_file((net.dir() / "responder.log").string());
  EXPECT_EQ(std::get<CastDiscoveryEvent::Found>(*first).device,
            (CastDevice{"dup1", "First", "Chromecast", "10.77.0.2", 8009}));
  auto moved = events.wait(
      [](const CastDiscoveryEvent& e) {
        const auto* f = std::get_if<CastDiscoveryEvent::Found>(&e);
        return f && f->device.port == 9000;
      },
      10s);
  ASSERT_TRUE(moved) << "port change not reported";
  EXPECT_EQ(std::get<CastDiscoveryEvent::Found>(*moved).device.id, "dup1");
}

TEST_F(PeerTest, GmediarenderIsFoundLostAndFoundAgainOnANewPort) {
  if (!have("gmediarender")) PEER_UNAVAILABLE("gmediarender not installed");
  pid_t gmr = start_renderer(49494);
  ASSERT_GT(gmr, 0);

  // With an hour between searches, a Found can only come from the first one.
  {
    DlnaDiscoveryOptions options;
    options.pause = std::chrono::hours(1);
    dlna.emplace(DlnaDiscovery::start(*runtime, options));
    Events<DlnaDiscoveryEvent> events(dlna->events);
    auto e = events.wait(dlna_found("http://10.77.0.2:49494/description.xml"), 15s);
    ASSERT_TRUE(e) << "renderer not found in the first search";
    EXPECT_EQ(std::get<DlnaDiscoveryEvent::Found>(*e).device.friendly_name, "Test \"TV\" <1>");
    dlna->task.abort();
    dlna.reset();
  }

  DlnaDiscoveryOptions options;
  options.answer_wait = 1500ms;
  options.pause = 1s;
  dlna.emplace(DlnaDiscovery::start(*runtime, options));
  Events<DlnaDiscoveryEvent> events(dlna->events);
  ASSERT_TRUE(events.wait(dlna_found("http://10.77.0.2:49494/description.xml"), 10s));
  net.stop(gmr);
  auto lost = events.wait(
      [](const DlnaDiscoveryEvent& e) {
        const auto* l = std::get_if<DlnaDiscoveryEvent::Lost>(&e);
        return l && l->url == "http://10.77.0.2:49494/description.xml";
      },
      20s);
  EXPECT_TRUE(lost) << "renderer not lost after it ended";
  gmr = start_renderer(49495);
  EXPECT_TRUE(events.wait(dlna_found("http://10.77.0.2:49495/description.xml"), 20s));
  // Announced once per URL.
  int found = 0;
  for (const auto& e : events.seen()) found += std::holds_alternative<DlnaDiscoveryEvent::Found>(e);
  EXPECT_EQ(found, 2);
}


TEST_F(PeerTest, CastDiscoveryStartFailsWhenThePortIsTaken) {
  // A socket without SO_REUSEADDR on the port makes the bind fail.
  asio::io_context io;
  asio::ip::udp::socket holder(io, asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0));
  CastDiscoveryOptions options;
  options.browser.port = holder.local_endpoint().port();
  auto d = CastDiscovery::start(runtime->io_context(), options);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().outermost(), "failed to start mDNS daemon");
  EXPECT_GE(d.error().chain().size(), 2u);
}

// A fake renderer on the host namespace's loopback: it checks the request and
// answers it with a flood, with locations that must all be refused. Every
// answer is read and refused; one warning, the rest at debug.
TEST_F(PeerTest, SsdpSearchRefusesLoopbackLocationsWithOneWarning) {
  base::testing::LogCapture logs("vorlacast_core=debug");
  FakeSsdpPeer peer;
  auto& fake = peer.socket;
  dlna.emplace(DlnaDiscovery::start(*runtime, peer.options(2s, 4s, 1h)));

  asio::ip::udp::endpoint searcher;
  EXPECT_EQ(peer.receive(searcher), dlna::ssdp_search_request(dlna::kAvTransportSearchTarget, 3));
  const std::string answer =
      "HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:service:AVTransport:1\r\n"
      "LOCATION: http://127.0.0.1:9/description.xml\r\n\r\n";
  for (int i = 0; i < 100; ++i) fake.send_to(asio::buffer(answer), searcher);
  auto refusals = [&](const char* level) {
    int count = 0;
    for (const auto& line : logs.taken()) {
      count += line.find("failed to resolve a discovered UPnP device, skipping") != std::string::npos &&
               line.find(level) != std::string::npos;
    }
    return count;
  };
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (refusals("") < 100 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(refusals(""), 100);
  EXPECT_EQ(refusals("WARN"), 1);
  EXPECT_TRUE(logs.contains({"WARN", "vorlacast_core::dlna::discovery", "loopback"}));
  EXPECT_TRUE(logs.contains({"DEBUG", "vorlacast_core::dlna::discovery", "repeats=99"}));
  EXPECT_FALSE(dlna->events.try_recv());
}

TEST_F(PeerTest, SsdpSearchThatCannotBeSentIsRepeated) {
  base::testing::LogCapture logs("vorlacast_core=debug");
  DlnaDiscoveryOptions options;
  options.destination = asio::ip::udp::endpoint(asio::ip::make_address("::1"), 1900);  // not for an IPv4 socket
  options.pause = 200ms;
  dlna.emplace(DlnaDiscovery::start(*runtime, options));
  const auto end = std::chrono::steady_clock::now() + 10s;
  auto failures = [&] {
    int count = 0;
    for (const auto& line : logs.taken()) {
      count += line.find("SSDP search for AVTransport devices failed") != std::string::npos;
    }
    return count;
  };
  while (failures() < 2 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  EXPECT_GE(failures(), 2);
  EXPECT_TRUE(logs.contains({"WARN", "vorlacast_core::dlna::discovery", "error="}));
}


// A user service often starts before the network is up: the browser must pick
// up an interface that appears later and query on it.
TEST_F(PeerTest, InterfaceThatComesUpLaterIsUsed) {
  if (!have("avahi-daemon") || !have("avahi-publish") || !have("dbus-daemon"))
    PEER_UNAVAILABLE("avahi-daemon, avahi-utils or dbus not installed");
  const auto dir = net.dir().string();
  const pid_t avahi =
      net.spawn({"sh", discovery_testing::source_dir() + "/tests/peers/discovery/avahi-peer", net.peer(), dir},
                "avahi.log");
  ASSERT_TRUE(net.wait_for_text("avahi.log", "Server startup complete", 10s));
  if (auto pid = std::atoi(discovery_testing::read_file(dir + "/dbus.pid").c_str())) net.adopt(pid);
  net.spawn({"nsenter", "-t", std::to_string(avahi), "-m", "-n", "avahi-publish", "-s", "Late TV", "_googlecast._tcp",
             "8009", "id=late"},
            "publish.log");
  ASSERT_TRUE(net.wait_for_text("publish.log", "Established", 10s));

  ASSERT_EQ(discovery_testing::run({"ip", "-n", net.host(), "link", "set", "eth0", "down"}), 0);
  start_cast();
  Events<CastDiscoveryEvent> events(cast->events);
  EXPECT_FALSE(events.wait(cast_found("late"), 1500ms));
  ASSERT_EQ(discovery_testing::run({"ip", "-n", net.host(), "link", "set", "eth0", "up"}), 0);
  ASSERT_EQ(discovery_testing::run({"ip", "-n", net.host(), "route", "replace", "224.0.0.0/4", "dev", "eth0"}), 0);
  EXPECT_TRUE(events.wait(cast_found("late"), 15s)) << "not found after eth0 came up";
  // An interface that goes down takes what was learnt on it along.
  ASSERT_EQ(discovery_testing::run({"ip", "-n", net.host(), "link", "set", "eth0", "down"}), 0);
  EXPECT_TRUE(events.wait(cast_lost("late"), 10s)) << "not lost after eth0 went down";
}

// Well-formed answers that keep coming cannot hold a search open: it ends
// after its longest duration and the next request follows the pause.
TEST_F(PeerTest, SsdpSearchEndsAfterItsLongestDuration) {
  FakeSsdpPeer peer;
  auto& fake = peer.socket;
  dlna.emplace(DlnaDiscovery::start(*runtime, peer.options(3s, 1500ms, 500ms)));

  asio::ip::udp::endpoint searcher;
  peer.receive(searcher);
  const auto first = std::chrono::steady_clock::now();
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    // Its fetch is refused at once: the answer came from elsewhere.
    const std::string answer = "HTTP/1.1 200 OK\r\nLOCATION: http://192.0.2.1:9/d.xml\r\n\r\n";
    asio::error_code ec;
    while (!done) {
      fake.send_to(asio::buffer(answer), searcher, 0, ec);
      std::this_thread::sleep_for(200ms);
    }
  });
  // The next request comes from a fresh socket.
  asio::ip::udp::endpoint second;
  do {
    peer.receive(second);
  } while (second == searcher);
  const auto gap = std::chrono::steady_clock::now() - first;
  done = true;
  trickle.join();
  EXPECT_GE(gap, 1500ms);
  EXPECT_LT(gap, 6s);
}

}  // namespace
}  // namespace core
