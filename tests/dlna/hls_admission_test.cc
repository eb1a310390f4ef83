// Which connections the HLS server takes (core/hls_admission.h): the
// renderer's addresses, the limits per address and in all, and the places
// of connections kept exact however they end, a connection admitted and
// never started included.
#include <thread>

#include <gtest/gtest.h>

#include "core/hls_admission.h"

namespace core {
namespace {

using asio::ip::make_address_v4;

asio::ip::address_v4 ip(const char* text) { return make_address_v4(text); }

TEST(HlsAdmission, RulesInOrder) {
  struct Step {
    const char* from;
    std::optional<HlsRefusal> refusal;
  };
  struct Case {
    const char* name;
    std::vector<asio::ip::address_v4> renderer;
    unsigned per_address, in_all;
    std::vector<Step> steps;  // each admitted one is started and stays open
  };
  const auto none = std::nullopt;
  const Case cases[] = {
      {"the renderer's addresses alone",
       {ip("10.0.0.2"), ip("10.0.0.3")},
       16,
       64,
       {{"10.0.0.2", none}, {"10.0.0.3", none}, {"10.0.0.4", HlsRefusal::NotTheRenderer},
        {"0.0.0.0", HlsRefusal::NotTheRenderer}, {"10.0.0.2", none}}},
      {"any address when none is known", {}, 16, 64, {{"10.0.0.2", none}, {"192.168.7.7", none}, {"0.0.0.0", none}}},
      {"per address",
       {},
       2,
       64,
       {{"10.0.0.2", none}, {"10.0.0.2", none}, {"10.0.0.2", HlsRefusal::AddressLimit}, {"10.0.0.3", none},
        {"10.0.0.3", none}, {"10.0.0.3", HlsRefusal::AddressLimit}}},
      {"in all",
       {},
       2,
       3,
       {{"10.0.0.2", none}, {"10.0.0.3", none}, {"10.0.0.4", none}, {"10.0.0.5", HlsRefusal::TotalLimit}}},
      // An address at its own limit is told so, also when all are taken.
      {"the address's own limit first",
       {},
       2,
       2,
       {{"10.0.0.2", none}, {"10.0.0.2", none}, {"10.0.0.2", HlsRefusal::AddressLimit},
        {"10.0.0.3", HlsRefusal::TotalLimit}}},
      {"the address rule before the limits",
       {ip("10.0.0.2")},
       1,
       1,
       {{"10.0.0.2", none}, {"10.0.0.3", HlsRefusal::NotTheRenderer}, {"10.0.0.2", HlsRefusal::AddressLimit}}},
  };
  for (const auto& c : cases) {
    HlsAdmission admission(c.renderer, c.per_address, c.in_all);
    unsigned admitted = 0;
    for (const auto& step : c.steps) {
      EXPECT_EQ(admission.admit(ip(step.from)), step.refusal) << c.name << ": " << step.from;
      if (!step.refusal) {
        EXPECT_EQ(admission.claim(), ip(step.from)) << c.name;
        ++admitted;
      }
      // A refusal reserves nothing.
      EXPECT_EQ(admission.claim(), std::nullopt) << c.name;
      EXPECT_EQ(admission.open_in_all(), admitted) << c.name;
    }
  }
}

TEST(HlsAdmission, RefusalReasons) {
  struct Case {
    std::vector<asio::ip::address_v4> renderer;
    HlsRefusal refusal;
    const char* reason;
  };
  const Case cases[] = {
      {{ip("192.168.1.11")}, HlsRefusal::NotTheRenderer, "only the renderer (192.168.1.11) is served"},
      {{ip("192.168.1.11"), ip("192.168.1.12"), ip("192.168.1.11")}, HlsRefusal::NotTheRenderer,
       "only the renderer (192.168.1.11, 192.168.1.12) is served"},
      {{}, HlsRefusal::AddressLimit, "16 connections from that address are open (the limit)"},
      {{}, HlsRefusal::TotalLimit, "64 connections are open in all (the limit)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HlsAdmission(c.renderer, 16, 64).reason(c.refusal), c.reason);
  }
}

// A connection that closes gives its place back: the address has room
// again, and an address with no place left holds no entry.
TEST(HlsAdmission, PlacesComeBackAtClose) {
  HlsAdmission admission({}, 2, 3);
  std::vector<asio::ip::address_v4> open;
  for (const char* from : {"10.0.0.2", "10.0.0.2", "10.0.0.3"}) {
    ASSERT_EQ(admission.admit(ip(from)), std::nullopt);
    open.push_back(*admission.claim());
  }
  EXPECT_EQ(admission.admit(ip("10.0.0.4")), HlsRefusal::TotalLimit);
  admission.release(open[0]);
  EXPECT_EQ(admission.open_from(ip("10.0.0.2")), 1u);
  EXPECT_EQ(admission.admit(ip("10.0.0.2")), std::nullopt);
  open[0] = *admission.claim();
  for (const auto& address : open) admission.release(address);
  EXPECT_EQ(admission.open_in_all(), 0u);
  EXPECT_EQ(admission.open_from(ip("10.0.0.2")), 0u);
  // A release with nothing open changes nothing.
  admission.release(ip("10.0.0.2"));
  EXPECT_EQ(admission.open_in_all(), 0u);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(admission.admit(ip("10.0.0.2")), std::nullopt);
    ASSERT_TRUE(admission.claim());
  }
  EXPECT_EQ(admission.admit(ip("10.0.0.2")), HlsRefusal::AddressLimit);
}

// libmicrohttpd says nothing of a connection it admitted and then failed to
// set up: its place is the admitting thread's until that thread settles it,
// which its next admission does first. Another thread's start cannot take
// it, nor can its settle give it back.
TEST(HlsAdmission, AnAdmissionNeverStartedIsSettledOnItsThread) {
  HlsAdmission admission({}, 2, 64);
  ASSERT_EQ(admission.admit(ip("10.0.0.2")), std::nullopt);  // never started
  EXPECT_EQ(admission.open_from(ip("10.0.0.2")), 1u);
  std::thread([&] {
    EXPECT_EQ(admission.claim(), std::nullopt);
    EXPECT_FALSE(admission.settle());
  }).join();
  EXPECT_EQ(admission.open_from(ip("10.0.0.2")), 1u);
  // The next two are admitted: the first place was settled.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(admission.admit(ip("10.0.0.2")), std::nullopt) << i;
    ASSERT_EQ(admission.claim(), ip("10.0.0.2"));
  }
  EXPECT_EQ(admission.open_from(ip("10.0.0.2")), 2u);
  // An unclaimed place that settle gives back directly.
  admission.release(ip("10.0.0.2"));
  ASSERT_EQ(admission.admit(ip("10.0.0.2")), std::nullopt);
  EXPECT_TRUE(admission.settle());
  EXPECT_FALSE(admission.settle());
  EXPECT_EQ(admission.claim(), std::nullopt);
  EXPECT_EQ(admission.open_from(ip("10.0.0.2")), 1u);
}

// Workers admit, start and close connections at once: the counts end where
// they began.
TEST(HlsAdmission, ConcurrentWorkersLoseNoPlace) {
  HlsAdmission admission({}, 16, 64);
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&, w] {
      const auto from = asio::ip::address_v4(0x0A000002u + static_cast<uint32_t>(w % 3));
      std::vector<asio::ip::address_v4> mine;
      for (int i = 0; i < 5000; ++i) {
        if (admission.admit(from) == std::nullopt && i % 7 != 0) {
          mine.push_back(*admission.claim());  // every seventh is never started
        }
        if (mine.size() > 4 || (i % 3 == 0 && !mine.empty())) {
          admission.release(mine.back());
          mine.pop_back();
        }
      }
      admission.settle();
      for (const auto& address : mine) admission.release(address);
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(admission.open_in_all(), 0u);
}

}  // namespace
}  // namespace core
