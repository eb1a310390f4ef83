// Cast receiver discovery against hostile or failing mDNS peers: a scripted
// responder in the peer namespace plays each behaviour at the real browser
// in the host namespace, and each test checks the bound the service keeps.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "tests/discovery/peer_fixture.h"

namespace core {
namespace {

using namespace peer_testing;

// Resident memory of this process in bytes.
size_t resident_bytes() {
  std::ifstream in("/proc/self/statm");
  size_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

class HostileMdnsTest : public PeerTest {
 protected:
  void SetUp() override {
    PeerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    require_python();
  }

  // Plays `steps` from the scripted responder in the peer namespace; its
  // output (and every query it received) goes to `log`.
  pid_t respond(const std::vector<std::string>& steps, const std::string& log, bool answer = false) {
    const auto script = (net.dir() / (log + ".script")).string();
    {
      std::ofstream out(script);
      for (const auto& s : steps) out << s << "\n";
    }
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     discovery_testing::source_dir() + "/tests/peers/discovery/mdns_responder.py"};
    if (answer) argv.push_back("--answer");
    argv.push_back(script);
    return net.spawn_in_peer(argv, log);
  }
  bool played(const std::string& log, std::chrono::milliseconds limit = 30s) {
    return net.wait_for_text(log, "done", limit);
  }
  // The browser joins the group on eth0 shortly after it starts.
  void start_browsing(CastDiscoveryOptions options = {}) {
    start_cast(options);
    std::this_thread::sleep_for(1s);
  }
};

std::string announce(const std::string& instance, const std::string& id, const std::string& ttl = "4500/120",
                     const std::string& host = "cc-1.local.", int port = 8009) {
  return "announce " + instance + " " + host + " 10.77.0.2 " + std::to_string(port) + " " + ttl + " id=" + id +
         " fn=" + instance;
}

// What the main loop keeps: one device per id, with the largest size seen.
struct DeviceList {
  std::map<std::string, CastDevice> devices;
  size_t largest = 0;
  void apply(const std::vector<CastDiscoveryEvent>& events) {
    devices.clear();
    largest = 0;
    for (const auto& e : events) {
      if (const auto* f = std::get_if<CastDiscoveryEvent::Found>(&e)) {
        devices[f->device.id] = f->device;
      } else {
        devices.erase(std::get<CastDiscoveryEvent::Lost>(e).id);
      }
      largest = std::max(largest, devices.size());
    }
  }
};

// One instance re-announced with a new id 20,000 times: each old id is lost
// before the new one is found, so the list holds one device all along.
TEST_F(HostileMdnsTest, IdChurnKeepsTheDeviceListAtOneDevice) {
  start_browsing();
  Events<CastDiscoveryEvent> events(cast->events);
  const size_t rss_before = resident_bytes();
  std::vector<std::string> steps;
  for (int i = 0; i < 20000; ++i) steps.push_back(announce("Churn", "churn" + std::to_string(i)));
  steps.push_back("sleep 1");
  steps.push_back(announce("Churn", "final"));
  respond(steps, "churn.log");
  ASSERT_TRUE(played("churn.log", 60s)) << log_of("churn.log");
  ASSERT_TRUE(events.wait(cast_found("final"), 10s));
  std::this_thread::sleep_for(500ms);
  DeviceList list;
  list.apply(events.seen());
  const size_t rss_after = resident_bytes();
  EXPECT_EQ(list.largest, 1u);
  ASSERT_EQ(list.devices.size(), 1u);
  EXPECT_EQ(list.devices.begin()->first, "final");
  size_t founds = 0;
  for (const auto& e : events.seen()) founds += std::holds_alternative<CastDiscoveryEvent::Found>(e);
  std::cout << "id churn: " << founds << " devices announced, list at most " << list.largest
            << ", resident memory grew by " << (rss_after > rss_before ? (rss_after - rss_before) >> 10 : 0)
            << " KiB\n";
  // Generous: the events kept by this test alone are a few MiB.
  EXPECT_LT(rss_after, rss_before + (64u << 20));
}

// Floods of records with the largest TTL, 4,200 records in 8 datagrams, sent
// while a receiver is listed: it stays listed, and a receiver announced after
// the flood is found.
TEST_F(HostileMdnsTest, RecordFloodsDoNotHideReceivers) {
  for (const std::string kind : {"a", "srv", "ptr"}) {
    SCOPED_TRACE(kind);
    start_browsing();
    Events<CastDiscoveryEvent> events(cast->events);
    const auto log = "flood-" + kind + ".log";
    respond({announce("Real", "real"), "sleep 1", "flood " + kind + " 4200 525", "sleep 2",
             announce("After", "after", "4500/120", "cc-2.local.", 8010)},
            log);
    ASSERT_TRUE(played(log)) << log_of(log);
    EXPECT_TRUE(events.wait(cast_found("after"), 10s));
    EXPECT_TRUE(events.wait(cast_found("real"), 1s));
    std::this_thread::sleep_for(1s);
    for (const auto& e : events.seen()) EXPECT_FALSE(cast_lost("real")(e));
    cast.reset();
  }
}

// The browser never asks for unicast answers: an answer aimed at the host's
// own address (from port 5353, as a host on another subnet could send it) is
// not believed; the same answer to the group is.
TEST_F(HostileMdnsTest, OnlyAnswersToTheGroupAreBelieved) {
  struct Case {
    const char* to;
    bool listed;
  } cases[] = {{"10.77.0.1", false}, {"group", true}};
  start_browsing();
  Events<CastDiscoveryEvent> events(cast->events);
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = std::string("to-") + c.to;
    const auto log = "to" + std::to_string(n++) + ".log";
    respond({std::string("to ") + c.to, announce("Target" + std::to_string(n), id)}, log);
    ASSERT_TRUE(played(log)) << log_of(log);
    EXPECT_EQ(events.wait(cast_found(id), c.listed ? 10s : 3s).has_value(), c.listed) << c.to;
  }
}

// A receiver that loses power sends no goodbye. With avahi's lifetimes (PTR
// 4,500 s, SRV 120 s; here SRV 4 s so the test is quick) it is dropped once
// its SRV record expires unanswered; one that keeps answering stays.
TEST_F(HostileMdnsTest, SilentReceiverIsDroppedWhenItsSrvRecordExpires) {
  start_browsing();
  Events<CastDiscoveryEvent> events(cast->events);
  std::vector<std::string> alive;
  for (int i = 0; i < 12; ++i) {
    alive.push_back(announce("Alive", "alive", "4500/4", "cc-2.local.", 8010));
    alive.push_back("sleep 1");
  }
  respond(alive, "alive.log");
  respond({announce("Silent", "silent", "4500/4")}, "silent.log");
  ASSERT_TRUE(events.wait(cast_found("silent"), 10s));
  const auto found_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(events.wait(cast_lost("silent"), 20s)) << "a silent receiver stayed listed";
  const auto after = std::chrono::steady_clock::now() - found_at;
  std::cout << "silent receiver dropped "
            << std::chrono::duration_cast<std::chrono::milliseconds>(after).count() << " ms after it was found\n";
  // Its refresh queries were asked before it went.
  EXPECT_GE(count_in("silent.log", "query Silent._googlecast._tcp.local. 33"), 1u);
  ASSERT_TRUE(played("alive.log"));
  for (const auto& e : events.seen()) EXPECT_FALSE(cast_lost("alive")(e));
}

// Two instances announce one id: when one goes, the other is announced
// again instead of the id being lost; when the last goes, it is lost.
TEST_F(HostileMdnsTest, SharedIdOutlivesOneOfItsInstances) {
  start_browsing();
  Events<CastDiscoveryEvent> events(cast->events);
  respond({announce("First", "shared", "4500/120", "cc-1.local.", 8009), "sleep 1",
           announce("Second", "shared", "4500/120", "cc-2.local.", 8010), "sleep 1",
           "goodbye Second cc-2.local. 10.77.0.2 8010", "sleep 3", "goodbye First cc-1.local. 10.77.0.2 8009"},
          "shared.log");
  auto port_found = [](uint16_t port) {
    return [port](const CastDiscoveryEvent& e) {
      const auto* f = std::get_if<CastDiscoveryEvent::Found>(&e);
      return f && f->device.id == "shared" && f->device.port == port;
    };
  };
  ASSERT_TRUE(events.wait(port_found(8010), 10s));
  const size_t second_at = events.seen().size();
  // Second said goodbye: First is announced again, nothing is lost.
  ASSERT_TRUE(events.wait(port_found(8009), 10s, second_at));
  ASSERT_TRUE(events.wait(cast_lost("shared"), 10s, second_at));
  ASSERT_TRUE(played("shared.log"));
  DeviceList list;
  list.apply(events.seen());
  EXPECT_TRUE(list.devices.empty());
  size_t lost = 0;
  for (const auto& e : events.seen()) lost += cast_lost("shared")(e);
  EXPECT_EQ(lost, 1u);
}

// A changed address set or a carrier that went and came back counts as a new
// interface: what was learnt there is flushed and the browse query is sent
// again at once, not after the query interval (an hour here). Another
// address within an IPv6 prefix already there (as privacy addresses come
// every day) changes nothing.
TEST_F(HostileMdnsTest, InterfaceChangesRestartTheQueries) {
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> commands;
    bool new_network;
    // How long each command's effect stands before the next: the interface
    // check polls, so a carrier gone for less than a check can go unseen on
    // a busy machine.
    std::chrono::seconds hold = std::chrono::seconds(1);
  } cases[] = {
      {"IPv4 address added", {{"ip", "-n", "HOST", "addr", "add", "10.77.0.5/24", "dev", "eth0"}}, true},
      {"IPv6 prefix added", {{"ip", "-n", "HOST", "addr", "add", "fd00:77::5/64", "dev", "eth0", "nodad"}}, true},
      {"address within that prefix added",
       {{"ip", "-n", "HOST", "addr", "add", "fd00:77::6/64", "dev", "eth0", "nodad"}},
       false},
      {"carrier lost and back",
       {{"ip", "-n", "PEER", "link", "set", "eth0", "down"},
        {"ip", "-n", "PEER", "link", "set", "eth0", "up"},
        {"ip", "-n", "PEER", "route", "replace", "224.0.0.0/4", "dev", "eth0"}},
       true,
       std::chrono::seconds(3)},
  };
  CastDiscoveryOptions options;
  options.browser.first_query_interval = std::chrono::hours(1);
  start_browsing(options);
  Events<CastDiscoveryEvent> events(cast->events);
  respond({announce("Moving", "moving")}, "moving.log", /*answer=*/true);
  ASSERT_TRUE(events.wait(cast_found("moving"), 10s));
  const std::string ptr_query = "query _googlecast._tcp.local. 12";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t queries = count_in("moving.log", ptr_query);
    const size_t seen = events.seen().size();
    const auto changed_at = std::chrono::steady_clock::now();
    for (auto command : c.commands) {
      for (auto& word : command) {
        if (word == "HOST") word = net.host();
        if (word == "PEER") word = net.peer();
      }
      ASSERT_EQ(discovery_testing::run(command), 0);
      std::this_thread::sleep_for(c.hold);
    }
    if (!c.new_network) {
      // Several interface checks later: nothing flushed, nothing asked.
      std::this_thread::sleep_for(2s);
      EXPECT_EQ(events.seen().size(), seen);
      EXPECT_EQ(count_in("moving.log", ptr_query), queries);
      continue;
    }
    EXPECT_TRUE(events.wait(cast_lost("moving"), 10s, seen)) << "records not flushed";
    EXPECT_TRUE(events.wait(cast_found("moving"), 10s, seen)) << "not found again";
    EXPECT_GT(count_in("moving.log", ptr_query), queries);
    std::cout << c.what << ": found again "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - changed_at)
                     .count()
              << " ms after the change began\n";
  }
}

}  // namespace
}  // namespace core
