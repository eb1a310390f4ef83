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
