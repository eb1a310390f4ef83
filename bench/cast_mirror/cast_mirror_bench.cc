// Cast mirroring through the real vorlacastd at 1280x720, 30 frames per
// second, with the stand-in encoder, to the test receiver in a network
// namespace (see cast_mirror_road.py, which sets the road up and measures
// one run). Needs root for the namespaces, PipeWire, avahi and the built
// test peers; without them each case is skipped with the reason.
//
// Cases:
//   road/loopback   latency (capture time stamp -> frame complete at the
//                   receiver, median and 99th percentile) and the share of
//                   frames delivered, no packet loss;
//   road/loss_1pct  the same with 1 % of the RTP packets lost at random at
//                   the receiver;
//   road/cpu        the service's CPU per second of mirroring, logging at
//                   info level: everything but the encode pipeline
//                   (cpu_service_pct) and the pipeline's own threads.
// Goals: latency median under 50 ms on loopback; cpu_service_pct under 3 %
// of one core.
//
// VORLACAST_BENCH_SECONDS sets the measured window of each run (default 20).
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace {

std::string run_road(const std::string& options, int* status) {
  const char* seconds = std::getenv("VORLACAST_BENCH_SECONDS");
  std::string command = std::string("/usr/bin/python3 ") + VORLACAST_SOURCE_DIR +
                        "/bench/cast_mirror/cast_mirror_road.py --binary " + VORLACASTD_PATH + " --seconds " +
                        (seconds ? seconds : "20") + " " + options + " 2>&1";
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

void Road(benchmark::State& state, const std::string& options) {
  for (auto _ : state) {
    int status = 0;
    const std::string output = run_road(options, &status);
    const size_t at = output.rfind("RESULT ");
    if (status != 0 || at == std::string::npos) {
      state.SkipWithError(("the road did not run: " + output.substr(output.size() > 2000 ? output.size() - 2000 : 0)).c_str());
      return;
    }
    const auto result = nlohmann::json::parse(output.substr(at + 7, output.find('\n', at) - at - 7), nullptr, false);
    if (result.is_discarded()) {
      state.SkipWithError("unreadable result line");
      return;
    }
    state.SetIterationTime(result.value("window_s", 0.0));
    auto counter = [&](const char* name, const char* key, double scale = 1.0) {
      if (result.contains(key) && result[key].is_number()) state.counters[name] = result[key].get<double>() * scale;
    };
    counter("latency_ms_median", "latency_ms_median");
    counter("latency_ms_p99", "latency_ms_p99");
    counter("capture_to_enqueue_ms", "capture_to_enqueue_ms_median");
    counter("delivered_pct", "delivered_share", 100.0);
    counter("frames", "frames_enqueued");
    counter("cpu_service_pct", "cpu_service_per_s", 100.0);
    counter("cpu_pipeline_pct", "cpu_pipeline_per_s", 100.0);
  }
}

BENCHMARK_CAPTURE(Road, loopback, std::string(""))->Name("road/loopback")->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(Road, loss_1pct, std::string("--loss 0.01"))->Name("road/loss_1pct")->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(Road, cpu, std::string("--cpu-only"))->Name("road/cpu")->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
