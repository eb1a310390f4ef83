// DLNA mirroring through the real vorlacastd to gmediarender in a network
// namespace (see dlna_mirror_road.py, which sets the road up and measures):
// the time from start_cast to Play on the renderer, next to the time the
// playlist needs to list its first 3 segments in the same run. The start
// must wait for those segments; what it adds beyond them is its own cost.
// Goal: play_after_segments_s at most 1 s. Needs root for the namespaces,
// PipeWire, gmediarender and the stand-in plugin; without them the case is
// skipped with the reason.
//
// VORLACAST_BENCH_RUNS sets the number of starts measured (default 3); the
// counters are their medians.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

namespace {

std::string run_road(int* status) {
  const char* runs = std::getenv("VORLACAST_BENCH_RUNS");
  const std::string command = std::string("/usr/bin/python3 ") + VORLACAST_SOURCE_DIR +
                              "/bench/dlna_mirror/dlna_mirror_road.py --binary " + VORLACASTD_PATH + " --runs " +
                              (runs ? runs : "3") + " 2>&1";
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    *status = -1;
    return "cannot run " + command;
  }
  std::array<char, 4096> buffer;
  while (size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) output.append(buffer.data(), n);
  *status = ::pclose(pipe);
  return output;
}

void StartToPlay(benchmark::State& state) {
  for (auto _ : state) {
    int status = 0;
    const std::string output = run_road(&status);
    const size_t at = output.rfind("RESULT ");
    if (status != 0 || at == std::string::npos) {
      const std::string tail = output.substr(output.size() > 2000 ? output.size() - 2000 : 0);
      state.SkipWithError(("the road did not run: " + tail).c_str());
      return;
    }
    const auto result = nlohmann::json::parse(output.substr(at + 7, output.find('\n', at) - at - 7), nullptr, false);
    if (result.is_discarded()) {
      state.SkipWithError("unreadable result line");
      return;
    }
    state.SetIterationTime(result.value("start_to_play_s", 0.0));
    for (const char* key : {"start_to_play_s", "start_to_3_segments_s", "play_after_segments_s"}) {
      if (result.contains(key) && result[key].is_number()) state.counters[key] = result[key].get<double>();
    }
  }
}

BENCHMARK(StartToPlay)->Name("dlna/start_to_play")->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
