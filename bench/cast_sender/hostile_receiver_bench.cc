// The Cast session against the fake receiver's hostile behaviours, with the
// shipped limits. Reports, per behaviour:
//  - peak_rss_growth_MiB: how far the process's peak resident size rose over
//    what it was before the session opened (the peak is reset first through
//    /proc/self/clear_refs), so a queue or buffer that grows with the flood
//    shows here;
//  - seconds: the wall time of the step the behaviour aims at (the open, the
//    stop, the wait until the session ends);
//  - log_lines / log_bytes: what the flood wrote to the log at the default
//    level (info).
//
//   cast_session_hostile_bench [--benchmark_filter=...]
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "base/log.h"
#include "core/cast_sender.h"
#include "tests/peers/fake_cast_receiver/fake_cast_receiver.h"

namespace {

using namespace std::chrono_literals;
using fake_cast::FakeCastReceiver;
using Clock = std::chrono::steady_clock;

const castwire::CastApp kMirroring = castwire::CastApp::custom("0F5096E8");

// The fake receiver's script is found through VORLACAST_SOURCE_DIR.
const bool kSourceDirSet = [] { return setenv("VORLACAST_SOURCE_DIR", VORLACAST_SOURCE_DIR_DEFAULT, 0) == 0; }();

long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
  }
  return 0;
}

// Resets the peak resident size to the current one.
void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

double peak_growth_mib(long baseline_kib) { return (status_kib("VmHWM:") - baseline_kib) / 1024.0; }

std::atomic<uint64_t> g_log_lines{0}, g_log_bytes{0};
void count_line(std::string_view line) {
  g_log_lines += 1;
  g_log_bytes += line.size() + 1;
}

base::Result<core::CastSession> open(FakeCastReceiver& fake) {
  return core::CastSession::open("Bench TV", "127.0.0.1", fake.port(), kMirroring);
}

// Waits until the io thread has handled everything sent before a PING.
void sync_with_io_thread(FakeCastReceiver& fake) {
  size_t before = fake.received().size();
  fake.command("ping", 600s);
  fake.wait_received(before + 1, 600s);
}

// A launch answered only after 1,024 application messages of 1 MB each.
void BM_OpenAgainstLaunchFlood(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    FakeCastReceiver fake({"--flood-before-launch-reply", "1024:1000000"});
    reset_peak();
    long base = status_kib("VmRSS:");
    auto start = Clock::now();
    state.ResumeTiming();
    auto session = open(fake);
    state.PauseTiming();
    state.counters["seconds"] = std::chrono::duration<double>(Clock::now() - start).count();
    state.counters["peak_rss_growth_MiB"] = peak_growth_mib(base);
    state.counters["opened"] = session ? 1 : 0;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OpenAgainstLaunchFlood)->Iterations(3)->Unit(benchmark::kMillisecond);

// 1,000 messages of 1 MB on a queue nobody reads: application messages, media
// replies held unread, media replies released.
void BM_UnreadQueueFlood(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const std::string flood =
      kind == 0 ? R"(flood 1000 1000000 urn:x-cast:com.google.cast.webrtc web-5 {"type":"FLOOD","pad":"PAD"})"
                : R"(flood 1000 1000000 urn:x-cast:com.google.cast.media web-5 {"type":"MEDIA_STATUS","status":[],"pad":"PAD"})";
  state.SetLabel(kind == 0 ? "application messages" : kind == 1 ? "media replies held" : "media replies released");
  for (auto _ : state) {
    state.PauseTiming();
    FakeCastReceiver fake;
    auto session = open(fake);
    if (!session) {
      state.SkipWithError("open failed");
      return;
    }
    if (kind == 2) session->media_replies = base::Receiver<castwire::MediaReply>();
    reset_peak();
    long base = status_kib("VmRSS:");
    state.ResumeTiming();
    fake.command(flood, 600s);
    sync_with_io_thread(fake);
    state.PauseTiming();
    state.counters["peak_rss_growth_MiB"] = peak_growth_mib(base);
    (void)session->stop();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_UnreadQueueFlood)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond);

// The receiver stalls half-way through a frame, then the session is stopped.
void BM_StopAgainstStalledReceiver(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    FakeCastReceiver fake;
    auto session = open(fake);
    fake.command("half 200000");
    std::this_thread::sleep_for(200ms);
    auto start = Clock::now();
    state.ResumeTiming();
    auto stopped = session->stop();
    state.PauseTiming();
    state.counters["seconds"] = std::chrono::duration<double>(Clock::now() - start).count();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StopAgainstStalledReceiver)->Iterations(1)->Unit(benchmark::kMillisecond);

// A receiver that sends nothing after the open: the time until the session ends.
void BM_SilentReceiver(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    FakeCastReceiver fake;
    auto start = Clock::now();
    auto session = open(fake);
    state.ResumeTiming();
    session->ended.blocking_wait_until(Clock::now() + 120s);
    state.PauseTiming();
    state.counters["seconds"] = std::chrono::duration<double>(Clock::now() - start).count();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SilentReceiver)->Iterations(1)->Unit(benchmark::kMillisecond);

// 10,000 unreadable messages, each naming a player state of 100,000 bytes:
// what reaches the log at the default level.
void BM_UnreadableMessageLogFlood(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    FakeCastReceiver fake;
    auto session = open(fake);
    base::log::init_with("info", false, &count_line);
    g_log_lines = 0;
    g_log_bytes = 0;
    state.ResumeTiming();
    fake.command(
        R"(flood 10000 100000 urn:x-cast:com.google.cast.media web-5 {"type":"MEDIA_STATUS","status":[{"mediaSessionId":1,"playbackRate":1,"playerState":"PAD","supportedMediaCommands":15}]})",
        600s);
    sync_with_io_thread(fake);
    state.PauseTiming();
    state.counters["log_lines"] = static_cast<double>(g_log_lines.load());
    state.counters["log_bytes"] = static_cast<double>(g_log_bytes.load());
    base::log::init_with("off", false, nullptr);
    (void)session->stop();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_UnreadableMessageLogFlood)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
