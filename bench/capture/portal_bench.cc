// portal_open against the fake ScreenCast portal on a private session bus,
// with a Start answer of one stream and of 400,000 streams (a portal that
// floods its client, about 22 MB on the bus). Only the first stream is ever
// used; the flood should cost next to nothing and leave nothing behind
// (the portal client refuses a message that large, so that open fails,
// with the reason as the label).
//
// Counters of each case (one open per iteration):
//   opened         1 when the capture was opened;
//   client_cpu_s   CPU time of this process during the open (the fake
//                  portal and the bus daemon are other processes);
//   rss_after_mb   resident memory once the capture is closed again (or
//                  the open has failed);
//   rss_growth_mb  that minus the resident memory before the open;
//   peak_rss_mb    the process's high-water mark so far.
// The wall time also holds the fake portal building and sending its
// answer (about 7 s of Python for 400,000 streams).
//
// Run from the build directory, or set VORLACAST_SOURCE_DIR to the source
// tree so that the fake portal is found.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/runtime.h"
#include "core/capture/portal.h"
#include "tests/peers/fake_portal/fake_portal.h"

namespace {

// A status field of /proc/self/status in MiB ("VmRSS", "VmHWM").
double status_mb(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::stod(line.substr(name.size() + 1)) / 1024.0;
  }
  return 0;
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(usage.ru_utime) + s(usage.ru_stime);
}

void OpenWithStreams(benchmark::State& state) {
  if (std::getenv("VORLACAST_SOURCE_DIR") == nullptr) setenv("VORLACAST_SOURCE_DIR", VORLACAST_SOURCE_DIR, 1);
  fake_portal::FakePortal portal;
  if (auto why = portal.unavailable()) {
    state.SkipWithError(why->c_str());
    return;
  }
  setenv("DBUS_SESSION_BUS_ADDRESS", portal.address().c_str(), 1);
  char dir[] = "/tmp/portal-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    state.SkipWithError("no temporary directory");
    return;
  }
  setenv("XDG_CACHE_HOME", dir, 1);
  auto runtime = base::Runtime::build(2).value();
  const int64_t extra = state.range(0) - 1;
  portal.set_script({{"Start", {{"streams", {57}}, {"extra_streams", extra}}}});

  core::PortalLimits limits;
  limits.response = std::chrono::minutes(5);
  for (auto _ : state) {
    const double rss_before = status_mb("VmRSS");
    const double cpu_before = cpu_seconds();
    auto capture = runtime->block_on(core::portal_open(limits));
    const double cpu = cpu_seconds() - cpu_before;
    if (capture && capture->node_id() != 57) {
      state.SkipWithError("wrong node id");
      break;
    }
    if (!capture) state.SetLabel(capture.error().chain().back());
    state.counters["opened"] = capture ? 1 : 0;
    if (capture) (void)runtime->block_on(core::portal_close(std::move(*capture)));
    state.counters["client_cpu_s"] = cpu;
    state.counters["rss_after_mb"] = status_mb("VmRSS");
    state.counters["rss_growth_mb"] = status_mb("VmRSS") - rss_before;
    state.counters["peak_rss_mb"] = status_mb("VmHWM");
  }
  std::filesystem::remove_all(dir);
}

BENCHMARK(OpenWithStreams)->Arg(1)->Arg(400000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
