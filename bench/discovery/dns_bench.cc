// Packets per second of the mDNS parser on a typical receiver announcement
// (PTR, SRV, a twelve-string TXT and an A record, names compressed). The goal
// is that parsing never matters: well over a million packets per second on
// one core.
#include <benchmark/benchmark.h>

#include "core/mdns/browse_state.h"
#include "core/mdns/dns_message.h"
#include "tests/discovery/test_packets.h"

namespace {

void BM_ParseAnnouncement(benchmark::State& state) {
  const auto packet = discovery_testing::bytes_of(discovery_testing::cast_announcement());
  for (auto _ : state) {
    auto m = core::mdns::parse_dns_message(packet);
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(packet.size()));
  state.counters["packet_bytes"] = static_cast<double>(packet.size());
}
BENCHMARK(BM_ParseAnnouncement);

void BM_ParseMalformed(benchmark::State& state) {
  auto packet = discovery_testing::bytes_of(discovery_testing::cast_announcement());
  packet.resize(packet.size() - 3);  // truncated in the last record
  for (auto _ : state) {
    auto m = core::mdns::parse_dns_message(packet);
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseMalformed);

// Parse plus the browse state's handling of an unchanged re-announcement,
// which is what a received packet costs the browser.
void BM_ParseAndHandle(benchmark::State& state) {
  const auto packet = discovery_testing::bytes_of(discovery_testing::cast_announcement());
  core::mdns::BrowseState browse("_googlecast._tcp.local.");
  auto now = core::mdns::TimePoint{};
  for (auto _ : state) {
    auto m = core::mdns::parse_dns_message(packet);
    browse.handle_message(*m, 2, now);
    benchmark::DoNotOptimize(browse.update(now));
    now += std::chrono::milliseconds(1);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseAndHandle);

}  // namespace

namespace {

namespace m = core::mdns;
using discovery_testing::addr;
using discovery_testing::ptr;
using discovery_testing::response;
using discovery_testing::srv;

// One 560-record message (about the most a 9000-byte datagram holds) against
// a cache already full of other records, the receiver's resolved: what a
// peer flooding the LAN costs the browser per datagram. Arg 0: SRV records
// of new instances; 1: PTR records of new instances; 2: A records of
// unrelated hosts (refused before they reach the cache). Arg 1: the cache's
// size; eviction must not make the cost grow with it.
void BM_FloodMessageAgainstFullCache(benchmark::State& state) {
  const std::string type = "_googlecast._tcp.local.";
  const auto max_records = static_cast<size_t>(state.range(1));
  m::BrowseState browse(type, m::BrowseLimits{.max_records = max_records});
  auto now = m::TimePoint{} + std::chrono::hours(1);
  browse.handle_message(discovery_testing::cast_announcement(), 2, now);
  browse.update(now);
  auto record = [&](int kind, int i) {
    const auto n = std::to_string(i);
    if (kind == 0) return srv("F" + n + "." + type, "f.local.", 1, 0xFFFFFFFF, false);
    if (kind == 1) return ptr(type, "F" + n + "." + type, 0xFFFFFFFF);
    return addr("f" + n + ".local.", "10.9.0.1", 0xFFFFFFFF, false);
  };
  const int kind = static_cast<int>(state.range(0));
  int next = 0;
  while (browse.record_count() < max_records) {
    std::vector<m::DnsRecord> flood;
    for (int j = 0; j < 560; ++j) flood.push_back(record(0, next++));
    browse.handle_message(response(flood), 2, now);
    browse.update(now);
  }
  std::vector<m::DnsMessage> messages;
  for (size_t i = 0; i < 2 * max_records / 560 + 2; ++i) {
    std::vector<m::DnsRecord> flood;
    for (int j = 0; j < 560; ++j) flood.push_back(record(kind, next++));
    messages.push_back(response(flood));
  }
  size_t i = 0;
  for (auto _ : state) {
    browse.handle_message(messages[i++ % messages.size()], 2, now);
    benchmark::DoNotOptimize(browse.update(now));
    now += std::chrono::milliseconds(1);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["records_cached"] = static_cast<double>(browse.record_count());
  state.counters["records_pinned"] = static_cast<double>(browse.pinned_count());
}
BENCHMARK(BM_FloodMessageAgainstFullCache)
    ->ArgsProduct({{0, 1, 2}, {4096, 65536}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
