#include "core/mdns/browse_state.h"

#include <gtest/gtest.h>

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
  BrowseState small(kType, 16);
  for (int i = 0; i < 1000; ++i) {
    small.handle_message(response({addr("h" + std::to_string(i) + ".local.", "10.0.0.1")}), 2, t0);
  }
  EXPECT_LE(small.record_count(), 16u);
}

}  // namespace
}  // namespace core::mdns
