// DLNA mirroring through the real vorlacastd to gmediarender in a network
// namespace (see dlna_mirror_road.py, which sets the road up and measures):
// the time from start_cast to Play on the renderer, next to the time the
// playlist needs to list its first 3 segments in the same run. The start
// must wait for those segments; what it adds beyond them is its own cost.
// Goal: play_after_segments_s at most 1 s. dlna/start_to_play_still does the
// same on the still test screen, which sends one picture and then nothing
// (a desktop where nothing moves). Needs root for the namespaces,
// PipeWire, gmediarender and the stand-in plugin; without them the case is
// skipped with the reason.
//
// VORLACAST_BENCH_RUNS sets the number of starts measured (default 3); the
// counters are their medians.
#include <cstdlib>
#include <string>

#include "bench/road_script.h"

namespace {

void StartToPlay(benchmark::State& state, const std::string& options) {
  for (auto _ : state) {
    const char* runs = std::getenv("VORLACAST_BENCH_RUNS");
    const auto result = vorlacast::bench::run_road_script(
        state, "bench/dlna_mirror/dlna_mirror_road.py",
        std::string("--binary ") + VORLACASTD_PATH + " --runs " + (runs ? runs : "3") + " " + options);
    if (!result) return;
    state.SetIterationTime(result->value("start_to_play_s", 0.0));
    for (const char* key : {"start_to_play_s", "start_to_3_segments_s", "play_after_segments_s"}) {
      if (result->contains(key) && (*result)[key].is_number()) state.counters[key] = (*result)[key].get<double>();
    }
  }
}

BENCHMARK_CAPTURE(StartToPlay, moving, std::string(""))->Name("dlna/start_to_play")->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(StartToPlay, still, std::string("--screen still"))->Name("dlna/start_to_play_still")->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
