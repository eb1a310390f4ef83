#include <gtest/gtest.h>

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

std::optional<CastDevice> found(const std::optional<CastDiscoveryEvent>& ev) {
  if (!ev) return std::nullopt;
  if (const auto* f = std::get_if<CastDiscoveryEvent::Found>(&*ev)) return f->device;
  return std::nullopt;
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
  EXPECT_FALSE(tracker.on_removed({kCastServiceType, "A._googlecast._tcp.local."}));
  EXPECT_FALSE(tracker.on_removed({kCastServiceType, "Never._googlecast._tcp.local."}));

  // Every re-resolution is announced again.
  base::testing::LogCapture logs;
  auto first = found(tracker.on_resolved(service({"10.0.0.1"}), t0));
  auto again = found(tracker.on_resolved(service({"10.0.0.1"}), t0 + 1s));
  ASSERT_TRUE(first && again);
  EXPECT_EQ(*first, *again);
  EXPECT_TRUE(logs.contains({"DEBUG vorlacast_core::discovery: cast device found device=CastDevice {id: \"abc\", "
                             "name: \"cc-1.local.\", model: \"Chromecast\", host: \"10.0.0.1\", port: 8009}"}));

  // Two instances with the same id: either removal loses that id.
  ASSERT_TRUE(found(tracker.on_resolved(service({"10.0.0.2"}, {{"id", "abc"}}, "B._googlecast._tcp.local."), t0)));
  auto lost = tracker.on_removed({kCastServiceType, "B._googlecast._tcp.local."});
  ASSERT_TRUE(lost);
  EXPECT_EQ(std::get<CastDiscoveryEvent::Lost>(*lost).id, "abc");
  lost = tracker.on_removed({kCastServiceType, "TV._googlecast._tcp.local."});
  ASSERT_TRUE(lost);
  EXPECT_EQ(std::get<CastDiscoveryEvent::Lost>(*lost).id, "abc");
  EXPECT_TRUE(logs.contains({"DEBUG vorlacast_core::discovery: cast device lost id=abc"}));
  // Its addresses went with it: a later resolve starts from scratch.
  EXPECT_EQ(found(tracker.on_resolved(service({"2001:db8::1"}), t0 + 2s))->host, "2001:db8::1");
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
