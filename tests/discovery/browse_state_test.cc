#include "core/mdns/browse_state.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/discovery/test_packets.h"

namespace core::mdns {
namespace {

using namespace discovery_testing;
using namespace std::chrono_literals;

const std::string kType = "_googlecast._tcp.local.";
const std::string kFull = "Living Room._googlecast._tcp.local.";

template <typename T>
std::vector<T> only(const std::vector<BrowseEvent>& events) {
  std::vector<T> out;
  for (const auto& e : events) {
    if (const auto* x = std::get_if<T>(&e)) out.push_back(*x);
  }
  return out;
}

class BrowseStateTest : public ::testing::Test {
 protected:
  BrowseState state{kType};
  TimePoint t0 = TimePoint{} + 1000s;
  void feed(const DnsMessage& m, TimePoint at, uint32_t ifindex = 2) { state.handle_message(m, ifindex, at); }
};

TEST_F(BrowseStateTest, AnnouncementResolvesWithEveryField) {
  auto m = cast_announcement();
  m.additionals.push_back(addr("cc-1234.local.", "fe80::5"));
  feed(m, t0);
  auto events = state.update(t0);
  ASSERT_EQ(only<SearchStarted>(events).size(), 1u);
  ASSERT_EQ(only<ServiceFound>(events).size(), 1u);
  auto resolved = only<ServiceResolved>(events);
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0].service_type, kType);
  EXPECT_EQ(resolved[0].fullname, kFull);
  EXPECT_EQ(resolved[0].host, "cc-1234.local.");
  EXPECT_EQ(resolved[0].port, 8009);
  std::vector<ScopedAddress> want = {{asio::ip::make_address("10.77.0.2"), 2}, {asio::ip::make_address("fe80::5"), 2}};
  EXPECT_EQ(resolved[0].addresses, want);
  EXPECT_EQ(resolved[0].properties.front(), (TxtProperty{"id", "3f1c2e0000400080000000000001"}));
  // Nothing changed: nothing more to report.
  feed(m, t0 + 1s);
  EXPECT_TRUE(state.update(t0 + 1s).empty());
}

TEST_F(BrowseStateTest, GoodbyeRemovesAfterOneSecond) {
  feed(cast_announcement(), t0);
  state.update(t0);
  feed(response({ptr(kType, kFull, 0)}), t0 + 5s);
  EXPECT_TRUE(only<ServiceRemoved>(state.update(t0 + 5500ms)).empty());
  auto removed = only<ServiceRemoved>(state.update(t0 + 6s));
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].fullname, kFull);
}

TEST_F(BrowseStateTest, ExpiryRemovesAndGoodbyeOfUnknownRecordIsIgnored) {
  feed(response({ptr(kType, "Other._googlecast._tcp.local.", 0)}), t0);
  EXPECT_TRUE(only<ServiceFound>(state.update(t0)).empty());
  feed(response({ptr(kType, kFull, 10)}), t0);
  EXPECT_EQ(only<ServiceFound>(state.update(t0)).size(), 1u);
  EXPECT_EQ(only<ServiceRemoved>(state.update(t0 + 10s)).size(), 1u);
}

TEST_F(BrowseStateTest, PortChangeWithoutGoodbyeIsReportedAtOnce) {
  feed(cast_announcement(), t0);
  state.update(t0);
  feed(response({srv(kFull, "cc-1234.local.", 8010)}), t0 + 3s);
  auto resolved = only<ServiceResolved>(state.update(t0 + 3s));
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0].port, 8010);
  // The flushed old SRV is gone a second later and the port stays.
  EXPECT_TRUE(only<ServiceResolved>(state.update(t0 + 5s)).empty());
}

TEST_F(BrowseStateTest, QueriesAndOtherServicesAreNotFacts) {
  auto q = cast_announcement();
  q.flags = 0;  // a query carrying known answers
  feed(q, t0);
  EXPECT_TRUE(only<ServiceFound>(state.update(t0)).empty());
  feed(response({ptr("_airplay._tcp.local.", "X._airplay._tcp.local."),
                 srv("a.b._googlecast._tcp.local.", "h.local.", 1)}),
       t0);
  EXPECT_TRUE(only<ServiceFound>(state.update(t0)).empty());
  EXPECT_EQ(state.record_count(), 0u);
}

TEST_F(BrowseStateTest, LostInterfaceTakesItsRecordsAlong) {
  feed(cast_announcement(), t0, 3);
  state.update(t0);
  state.forget_interface(3);
  EXPECT_EQ(only<ServiceRemoved>(state.update(t0 + 1s)).size(), 1u);
}

TEST_F(BrowseStateTest, FollowUpQuestionsBackOff) {
  feed(response({ptr(kType, kFull)}), t0);
  state.update(t0);
  auto q = state.due_questions(t0);
  ASSERT_EQ(q.size(), 2u);  // SRV and TXT of the instance
  EXPECT_TRUE(state.due_questions(t0 + 500ms).empty());
  EXPECT_EQ(state.due_questions(t0 + 1s).size(), 2u);
  EXPECT_TRUE(state.due_questions(t0 + 2500ms).empty());
  EXPECT_EQ(state.due_questions(t0 + 3s).size(), 2u);
  // Once SRV and TXT are there, the host's addresses are asked for.
  feed(response({srv(kFull, "h.local.", 8009), txt(kFull, {"id=x"})}), t0 + 4s);
  state.update(t0 + 4s);
  auto asked = state.due_questions(t0 + 4s);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].name, "h.local.");
}

TEST_F(BrowseStateTest, RecordsAreRefreshedBeforeTheyExpire) {
  feed(cast_announcement(), t0);
  state.update(t0);
  EXPECT_TRUE(state.due_questions(t0 + 90s).empty());  // SRV and A live 120 s
  auto q = state.due_questions(t0 + 96s);
  EXPECT_FALSE(q.empty());
  EXPECT_TRUE(state.due_questions(t0 + 97s).empty());
  EXPECT_FALSE(state.due_questions(t0 + 102s).empty());  // 85 %
}

TEST_F(BrowseStateTest, CacheStaysBounded) {
  BrowseState small(kType, BrowseLimits{.max_records = 16});
  for (int i = 0; i < 1000; ++i) {
    small.handle_message(response({srv("I" + std::to_string(i) + "." + kType, "h.local.", 1)}), 2, t0);
  }
  EXPECT_LE(small.record_count(), 16u);
}

TEST_F(BrowseStateTest, ErrorAnswersAreNotFacts) {
  auto m = cast_announcement();
  m.flags |= 3;  // NXDOMAIN
  feed(m, t0);
  EXPECT_TRUE(only<ServiceFound>(state.update(t0)).empty());
  EXPECT_EQ(state.record_count(), 0u);
}

// A receiver that loses power sends no goodbye; once its SRV record expires
// (the refreshes at 80 to 95 % of 120 s went unanswered) it is removed, even
// though its PTR record would live for 75 minutes.
TEST_F(BrowseStateTest, ExpiredSrvRemovesTheInstance) {
  feed(cast_announcement(), t0);  // PTR and TXT 4500 s, SRV and A 120 s
  ASSERT_EQ(only<ServiceResolved>(state.update(t0)).size(), 1u);
  for (int s = 96; s < 120; s += 6) EXPECT_FALSE(state.due_questions(t0 + std::chrono::seconds(s)).empty());
  EXPECT_TRUE(only<ServiceRemoved>(state.update(t0 + 119s)).empty());
  auto removed = only<ServiceRemoved>(state.update(t0 + 120s));
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].fullname, kFull);
  EXPECT_EQ(state.instance_count(), 0u);
  // Back again: found and resolved anew.
  feed(cast_announcement(), t0 + 200s);
  auto events = state.update(t0 + 200s);
  EXPECT_EQ(only<ServiceFound>(events).size(), 1u);
  EXPECT_EQ(only<ServiceResolved>(events).size(), 1u);
}

TEST_F(BrowseStateTest, LifetimesAreClamped) {
  feed(response({ptr(kType, kFull, 0xFFFFFFFF), srv(kFull, "h.local.", 8009, 0xFFFFFFFF),
                 txt(kFull, {"id=x"}, 0xFFFFFFFF), addr("h.local.", "10.0.0.2", 0xFFFFFFFF)}),
       t0);
  ASSERT_EQ(only<ServiceResolved>(state.update(t0)).size(), 1u);
  EXPECT_TRUE(only<ServiceRemoved>(state.update(t0 + 4499s)).empty());
  EXPECT_EQ(only<ServiceRemoved>(state.update(t0 + 4500s)).size(), 1u);
}

// Floods of records from a peer on the LAN, each against a cache that holds
// one resolved receiver: the receiver stays resolved, the cache stays within
// its bounds, and a receiver that announces itself after the flood is still
// found.
TEST_F(BrowseStateTest, RecordFloodsKeepResolvedReceivers) {
  struct Case {
    const char* what;
    std::function<DnsRecord(int)> record;
    size_t most_cached;  // records the flood may leave in the cache at most
  } cases[] = {
      {"addresses of unrelated hosts", [](int i) { return addr("f" + std::to_string(i) + ".local.", "10.9.0.1", 0xFFFFFFFF, false); }, 0},
      {"addresses of the receiver's host",
       [](int i) {
         return addr("cc-1234.local.", "10.9." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256),
                     0xFFFFFFFF, false);
       },
       31},
      {"SRV records of other instances",
       [](int i) { return srv("F" + std::to_string(i) + "." + kType, "f.local.", 1, 0xFFFFFFFF, false); }, 4096},
      {"PTR records of other instances",
       [](int i) { return ptr(kType, "F" + std::to_string(i) + "." + kType, 0xFFFFFFFF); }, 4096},
      {"TXT records of other instances",
       [](int i) { return txt("F" + std::to_string(i) + "." + kType, {"id=f"}, 0xFFFFFFFF, false); }, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BrowseState st(kType);
    st.handle_message(cast_announcement(), 2, t0);
    ASSERT_EQ(only<ServiceResolved>(st.update(t0)).size(), 1u);
    const size_t before = st.record_count();
    // 8 datagrams of 525 records each.
    for (int d = 0; d < 8; ++d) {
      std::vector<DnsRecord> flood;
      for (int i = 0; i < 525; ++i) flood.push_back(c.record(d * 525 + i));
      st.handle_message(response(flood), 2, t0 + 1s);
      for (const auto& e : st.update(t0 + 1s)) {
        if (const auto* r = std::get_if<ServiceRemoved>(&e)) {
          EXPECT_NE(r->fullname, kFull);
        }
        if (const auto* r = std::get_if<ServiceResolved>(&e)) {
          EXPECT_EQ(r->fullname, kFull);
        }
      }
    }
    EXPECT_LE(st.record_count(), std::min<size_t>(4096, before + c.most_cached));
    EXPECT_GE(st.pinned_count(), before);
    // A new receiver after the flood.
    st.handle_message(cast_announcement("Kitchen", "10.77.0.3"), 2, t0 + 2s);
    auto resolved = only<ServiceResolved>(st.update(t0 + 2s));
    EXPECT_TRUE(std::any_of(resolved.begin(), resolved.end(),
                            [](const ServiceResolved& r) { return r.fullname == "Kitchen." + kType; }));
    // The first receiver is still there an hour on, as long as it answers
    // its refreshes; the flood is gone.
    for (int s = 100; s <= 4600; s += 100) {
      st.handle_message(cast_announcement(), 2, t0 + std::chrono::seconds(s));
      st.handle_message(cast_announcement("Kitchen", "10.77.0.3"), 2, t0 + std::chrono::seconds(s));
      for (const auto& r : only<ServiceRemoved>(st.update(t0 + std::chrono::seconds(s)))) {
        EXPECT_TRUE(r.fullname != kFull && r.fullname != "Kitchen." + kType) << r.fullname << " at " << s;
      }
    }
    EXPECT_LE(st.record_count(), 2 * before);
  }
}

}  // namespace
}  // namespace core::mdns
