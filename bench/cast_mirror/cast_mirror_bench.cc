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
//   road/cpu_still  the same on the still test screen while nothing on it
//                   moves: the capture resends its last picture every
//                   second, so the encoder keeps encoding repeats
//                   (frames_received: what the receiver got meanwhile).
// Goals: latency median under 50 ms on loopback; cpu_service_pct under 3 %
// of one core. road/cpu_still has no goal of its own: it tells what a still
// screen costs with the software stand-in encoder.
//
// VORLACAST_BENCH_SECONDS sets the measured window of each run (default 20).
#include <cstdlib>
#include <string>

#include "bench/road_script.h"

namespace {

void Road(benchmark::State& state, const std::string& options) {
  for (auto _ : state) {
    const char* seconds = std::getenv("VORLACAST_BENCH_SECONDS");
    const auto result = vorlacast::bench::run_road_script(
        state, "bench/cast_mirror/cast_mirror_road.py",
        std::string("--binary ") + VORLACASTD_PATH + " --seconds " + (seconds ? seconds : "20") + " " + options);
    if (!result) return;
    state.SetIterationTime(result->value("window_s", 0.0));
    auto counter = [&](const char* name, const char* key, double scale = 1.0) {
      if (result->contains(key) && (*result)[key].is_number()) state.counters[name] = (*result)[key].get<double>() * scale;
    };
    counter("latency_ms_median", "latency_ms_median");
    counter("latency_ms_p99", "latency_ms_p99");
    counter("capture_to_enqueue_ms", "capture_to_enqueue_ms_median");
    counter("delivered_pct", "delivered_share", 100.0);
    counter("frames", "frames_enqueued");
    counter("cpu_service_pct", "cpu_service_per_s", 100.0);
    counter("cpu_pipeline_pct", "cpu_pipeline_per_s", 100.0);
    counter("frames_received", "frames_received_in_window");
  }
}

BENCHMARK_CAPTURE(Road, loopback, std::string(""))->Name("road/loopback")->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(Road, loss_1pct, std::string("--loss 0.01"))->Name("road/loss_1pct")->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(Road, cpu, std::string("--cpu-only"))->Name("road/cpu")->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(Road, cpu_still, std::string("--cpu-only --screen still"))->Name("road/cpu_still")->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
