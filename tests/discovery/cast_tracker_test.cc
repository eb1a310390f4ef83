#include <gtest/gtest.h>

#include <map>

#include "core/discovery.h"
#include "tests/base/log_capture.h"

namespace core {
namespace {

using namespace std::chrono_literals;
using mdns::ScopedAddress;
using mdns::ServiceRemoved;
using mdns::ServiceResolved;
using mdns::TimePoint;
using mdns::TxtProperty;

const TimePoint t0 = TimePoint{} + 10000s;

ServiceResolved service(std::vector<std::string> ips, std::vector<TxtProperty> props = {{"id", "abc"}},
                        std::string fullname = "TV._googlecast._tcp.local.", uint16_t port = 8009) {
  ServiceResolved s;
  s.service_type = kCastServiceType;
  s.fullname = std::move(fullname);
  s.host = "cc-1.local.";
  s.port = port;
  for (const auto& ip : ips) s.addresses.push_back({asio::ip::make_address(ip), 2});
  s.properties = std::move(props);
  return s;
}

// The device of the last Found among the events.
std::optional<CastDevice> found(const std::vector<CastDiscoveryEvent>& events) {
  std::optional<CastDevice> out;
  for (const auto& ev : events) {
    if (const auto* f = std::get_if<CastDiscoveryEvent::Found>(&ev)) out = f->device;
  }
  return out;
}

TEST(CastDeviceTracker, AddressChoiceOfOneReport) {
  struct Case {
    std::vector<std::string> ips;
    const char* host;  // nullptr: skipped
  } cases[] = {
      {{"fe80::1", "2001:db8::1", "10.0.0.5"}, "10.0.0.5"},
      {{"fe80::1", "2001:db8::1"}, "2001:db8::1"},
      {{"fe80::1"}, "fe80::1"},
      {{"10.0.0.9", "10.0.0.10"}, "10.0.0.10"},  // tie on time: byte order of the text
      {{"192.168.1.20", "192.168.1.3"}, "192.168.1.20"},
      {{"2001:db8::b", "2001:db8::a"}, "2001:db8::a"},
      {{"127.0.0.1", "fe80::2"}, "fe80::2"},
      {{"127.0.0.1", "0.0.0.0", "224.0.0.251", "255.255.255.255", "::1", "::", "ff02::fb", "::ffff:127.0.0.1"},
       nullptr},
  };
  for (const auto& c : cases) {
    CastDeviceTracker tracker;
    auto d = found(tracker.on_resolved(service(c.ips), t0));
    if (!c.host) {
      EXPECT_FALSE(d) << c.ips.front();
    } else {
      ASSERT_TRUE(d) << c.host;
      EXPECT_EQ(d->host, c.host);
    }
  }
}

TEST(CastDeviceTracker, AddressesAgeOverFiveMinutes) {
  CastDeviceTracker tracker;
  EXPECT_EQ(found(tracker.on_resolved(service({"10.0.0.1"}), t0))->host, "10.0.0.1");
  // Later reports without the IPv4 address: it stays preferred for 299 s.
  EXPECT_EQ(found(tracker.on_resolved(service({"2001:db8::5"}), t0 + 10s))->host, "10.0.0.1");
  EXPECT_EQ(found(tracker.on_resolved(service({"2001:db8::5"}), t0 + 299s + 999ms))->host, "10.0.0.1");
  EXPECT_EQ(found(tracker.on_resolved(service({"2001:db8::5"}), t0 + 300s))->host, "2001:db8::5");
  // Reported again, it is chosen again.
  EXPECT_EQ(found(tracker.on_resolved(service({"10.0.0.1"}), t0 + 400s))->host, "10.0.0.1");
  // Newer reports come first: of two IPv4 addresses the newer one wins.
  EXPECT_EQ(found(tracker.on_resolved(service({"10.0.0.2"}), t0 + 401s))->host, "10.0.0.2");
  // A report stamped after now counts as fresh.
  EXPECT_EQ(found(tracker.on_resolved(service({"2001:db8::7"}), t0 + 100s))->host, "10.0.0.2");
}

TEST(CastDeviceTracker, StaleAddressesAloneAreNotUsable) {
  base::testing::LogCapture logs;
  CastDeviceTracker tracker;
  ASSERT_TRUE(found(tracker.on_resolved(service({"10.0.0.1"}), t0)));
  // An instance whose only report is older than five minutes and that now
  // reports a loopback address only.
  EXPECT_FALSE(found(tracker.on_resolved(service({"127.0.0.1"}), t0 + 301s)));
  EXPECT_TRUE(logs.contains({"WARN", "vorlacast_core::discovery", "cast device resolved with no usable addresses, skipping",
                             "id=abc"}));
}

TEST(CastDeviceTracker, TxtKeys) {
  struct Case {
    std::vector<TxtProperty> props;
    const char* id;  // nullptr: skipped
    const char* name;
    const char* model;
  } cases[] = {
      {{{"id", "abc"}, {"fn", "Living"}, {"md", "Nest Hub"}}, "abc", "Living", "Nest Hub"},
      {{{"ID", "abc"}, {"Fn", "Upper"}, {"MD", "M"}}, "abc", "Upper", "M"},
      {{{"id", "abc"}}, "abc", "cc-1.local.", "Chromecast"},
      {{{"id", "abc"}, {"fn", ""}, {"md", std::nullopt}}, "abc", "", ""},
      {{{"id", "abc"}, {"fn", std::string("\xff\xfe")}}, "abc", "", "Chromecast"},
      {{{"id", "first"}, {"ID", "second"}, {"fn", "a"}, {"fn", "b"}}, "first", "a", "Chromecast"},
      {{{"fn", "x"}}, nullptr, "", ""},
      {{{"id", ""}}, nullptr, "", ""},
      {{{"id", std::nullopt}}, nullptr, "", ""},
      {{{"id", std::string("\xc3\x28")}}, nullptr, "", ""},
  };
  for (const auto& c : cases) {
    base::testing::LogCapture logs;
    CastDeviceTracker tracker;
    auto d = found(tracker.on_resolved(service({"10.0.0.1"}, c.props), t0));
    if (!c.id) {
      EXPECT_FALSE(d);
      EXPECT_TRUE(logs.contains({"WARN", "cast device missing id= TXT record, skipping",
                                 "fullname=TV._googlecast._tcp.local."}));
      continue;
    }
    ASSERT_TRUE(d) << c.id;
    EXPECT_EQ(d->id, c.id);
    EXPECT_EQ(d->name, c.name);
    EXPECT_EQ(d->model, c.model);
    EXPECT_EQ(d->port, 8009);
  }
}

TEST(CastDeviceTracker, RemovalAndRepeats) {
  CastDeviceTracker tracker;
  // Never produced a device: nothing to say on removal.
  tracker.on_resolved(service({"10.0.0.1"}, {{"fn", "no id"}}, "A._googlecast._tcp.local."), t0);
  EXPECT_TRUE(tracker.on_removed({kCastServiceType, "A._googlecast._tcp.local."}).empty());
  EXPECT_TRUE(tracker.on_removed({kCastServiceType, "Never._googlecast._tcp.local."}).empty());

  // Every re-resolution is announced again.
  base::testing::LogCapture logs;
  auto first = found(tracker.on_resolved(service({"10.0.0.1"}), t0));
  auto again = found(tracker.on_resolved(service({"10.0.0.1"}), t0 + 1s));
  ASSERT_TRUE(first && again);
  EXPECT_EQ(*first, *again);
  EXPECT_TRUE(logs.contains({"DEBUG vorlacast_core::discovery: cast device found device=CastDevice {id: \"abc\", "
                             "name: \"cc-1.local.\", model: \"Chromecast\", host: \"10.0.0.1\", port: 8009}"}));

  // Two instances with the same id share one device: removing one announces
  // the other again, removing the last one loses the id.
  ASSERT_TRUE(found(tracker.on_resolved(service({"10.0.0.2"}, {{"id", "abc"}}, "B._googlecast._tcp.local."), t0)));
  auto back = found(tracker.on_removed({kCastServiceType, "B._googlecast._tcp.local."}));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->host, "10.0.0.1");
  auto lost = tracker.on_removed({kCastServiceType, "TV._googlecast._tcp.local."});
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(std::get<CastDiscoveryEvent::Lost>(lost[0]).id, "abc");
  EXPECT_TRUE(logs.contains({"DEBUG vorlacast_core::discovery: cast device lost id=abc"}));
  // Its addresses went with it: a later resolve starts from scratch.
  EXPECT_EQ(found(tracker.on_resolved(service({"2001:db8::1"}), t0 + 2s))->host, "2001:db8::1");
}

// Events as short texts: "found <id>@<host>" or "lost <id>".
std::vector<std::string> texts(const std::vector<CastDiscoveryEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (const auto* f = std::get_if<CastDiscoveryEvent::Found>(&e)) {
      out.push_back("found " + f->device.id + "@" + f->device.host);
    } else {
      out.push_back("lost " + std::get<CastDiscoveryEvent::Lost>(e).id);
    }
  }
  return out;
}

// What the main loop keeps: one device per id.
void keep_list(std::map<std::string, CastDevice>& list, const std::vector<CastDiscoveryEvent>& events) {
  for (const auto& e : events) {
    if (const auto* f = std::get_if<CastDiscoveryEvent::Found>(&e)) {
      list[f->device.id] = f->device;
    } else {
      list.erase(std::get<CastDiscoveryEvent::Lost>(e).id);
    }
  }
}

TEST(CastDeviceTracker, IdChangesAndSharedIds) {
  struct Step {
    const char* instance;
    const char* id;  // nullptr: the instance is removed
    const char* ip;
    std::vector<std::string> events;
  } steps[] = {
      {"A", "x", "10.0.0.1", {"found x@10.0.0.1"}},
      {"A", "x", "10.0.0.1", {"found x@10.0.0.1"}},
      // A new id: the old one goes before the new one comes.
      {"A", "y", "10.0.0.1", {"lost x", "found y@10.0.0.1"}},
      {"B", "y", "10.0.0.2", {"found y@10.0.0.2"}},
      // A gives y up while B still carries it: B's device is announced again.
      {"A", "z", "10.0.0.1", {"found y@10.0.0.2", "found z@10.0.0.1"}},
      {"B", nullptr, "", {"lost y"}},
      {"C", "z", "10.0.0.3", {"found z@10.0.0.3"}},
      {"D", "z", "10.0.0.4", {"found z@10.0.0.4"}},
      // The most recent other announcement of z comes back.
      {"D", nullptr, "", {"found z@10.0.0.3"}},
      {"C", nullptr, "", {"found z@10.0.0.1"}},
      {"A", nullptr, "", {"lost z"}},
      {"A", nullptr, "", {}},
  };
  CastDeviceTracker tracker;
  std::map<std::string, CastDevice> list;
  int n = 0;
  for (const auto& step : steps) {
    const std::string fullname = std::string(step.instance) + "._googlecast._tcp.local.";
    auto events = step.id ? tracker.on_resolved(service({step.ip}, {{"id", step.id}}, fullname), t0 + std::chrono::seconds(n))
                          : tracker.on_removed({kCastServiceType, fullname});
    EXPECT_EQ(texts(events), step.events) << "step " << n;
    keep_list(list, events);
    ++n;
  }
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(tracker.id_count(), 0u);
}

// One instance re-announced with a new id again and again: the device list
// downstream holds one device all along.
TEST(CastDeviceTracker, IdChurnKeepsOneDevice) {
  CastDeviceTracker tracker;
  std::map<std::string, CastDevice> list;
  size_t largest = 0;
  for (int i = 0; i < 20000; ++i) {
    auto events = tracker.on_resolved(service({"10.0.0.1"}, {{"id", "churn" + std::to_string(i)}}), t0);
    ASSERT_EQ(events.size(), i == 0 ? 1u : 2u);
    keep_list(list, events);
    largest = std::max(largest, list.size());
  }
  EXPECT_EQ(largest, 1u);
  EXPECT_EQ(list.begin()->first, "churn19999");
  EXPECT_EQ(tracker.id_count(), 1u);
}

TEST(CastDeviceTracker, DistinctIdsAreCapped) {
  base::testing::LogCapture logs;
  CastDeviceTracker::Limits limits;
  limits.max_ids = 3;
  CastDeviceTracker tracker(limits);
  auto resolve = [&](int instance, const std::string& id) {
    return tracker.on_resolved(
        service({"10.0.0.1"}, {{"id", id}}, "I" + std::to_string(instance) + "._googlecast._tcp.local."), t0);
  };
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(found(resolve(i, "id" + std::to_string(i))));
  // New ids past the cap are refused, one WARN and the rest at DEBUG.
  for (int i = 3; i < 20; ++i) EXPECT_TRUE(resolve(i, "id" + std::to_string(i)).empty());
  // An id already announced is still taken by another instance.
  EXPECT_TRUE(found(resolve(50, "id0")));
  EXPECT_EQ(tracker.id_count(), 3u);
  int warnings = 0;
  for (const auto& line : logs.taken()) {
    warnings += line.find("WARN") != std::string::npos && line.find("too many cast devices, skipping") != std::string::npos;
  }
  EXPECT_EQ(warnings, 1);
  EXPECT_TRUE(logs.contains({"DEBUG", "too many cast devices, skipping", "id=id19", "repeats=16"}));
  // Once an id is lost there is room again.
  EXPECT_EQ(texts(tracker.on_removed({kCastServiceType, "I1._googlecast._tcp.local."})),
            std::vector<std::string>{"lost id1"});
  EXPECT_TRUE(found(resolve(7, "id7")));
}

TEST(CastDeviceTracker, AddressBookIsBounded) {
  CastDeviceTracker tracker({300s, 4});
  for (int i = 0; i < 50; ++i) {
    auto name = "I" + std::to_string(i) + "._googlecast._tcp.local.";
    ASSERT_TRUE(found(tracker.on_resolved(service({"10.0.0.1"}, {{"id", "x"}}, name), t0 + std::chrono::seconds(i))));
    EXPECT_LE(tracker.fullname_count(), 4u);
  }
  // Everything older than five minutes is pruned at the next resolve.
  tracker.on_resolved(service({"10.0.0.1"}, {{"id", "x"}}, "Z._googlecast._tcp.local."), t0 + 1000s);
  EXPECT_EQ(tracker.fullname_count(), 1u);
}

TEST(CastDevice, DebugFormsAndEquality) {
  CastDevice d{"abc", "Living \"TV\"\n\\", "Chromecast", "10.0.0.2", 8009};
  EXPECT_EQ(debug_form(d),
            "CastDevice {id: \"abc\", name: \"Living \\\"TV\\\"\\n\\\\\", model: \"Chromecast\", host: \"10.0.0.2\", "
            "port: 8009}");
  EXPECT_EQ(debug_form(DlnaDevice{"Test \"TV\" <1>\x1b", "http://10.77.0.2:49494/description.xml"}),
            "DlnaDevice {friendly_name: \"Test \\\"TV\\\" <1>\\u{1b}\", url: \"http://10.77.0.2:49494/description.xml\"}");
  CastDevice other = d.clone();
  EXPECT_EQ(other, d);
  other.port = 8010;
  EXPECT_NE(other, d);  // a port change is a different record
}

}  // namespace
}  // namespace core
