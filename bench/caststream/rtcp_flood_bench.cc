// A hostile receiver floods the sender's socket with RTCP while a session
// streams 30 fps, through the flat C interface only. Reports what the flood
// makes the sender hold and how it answers:
//  - the flood rate reached (datagrams the flooder's kernel took per second);
//  - the resident set size before, at its peak during and after the flood;
//  - the longest time a session message took to be handled during the flood
//    (on_message of a malformed message until its error callback): the
//    length of the task-runner thread's queue, in time;
//  - the CPU share of the streaming threads during the flood;
//  - frames the receiver completed during the flood;
//  - how long vorlacast_caststream_sender_destroy took right after the flood.
//
//   caststream_rtcp_flood_bench [per_second=0 (as fast as it goes)] [seconds=5]
//                               [kind=ordinary|nack|junk|big]
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/caststream/thread_usage.h"
#include "caststream/caststream.h"
#include "tests/caststream/flat_interface_harness.h"
#include "tests/peers/cast_streaming_receiver/rtcp_flooder.h"
#include "tests/peers/cast_streaming_receiver/streaming_receiver.h"

namespace {

using namespace caststream_bench;
using namespace caststream_test;
using cast_test_peer::HostileRtcp;
using cast_test_peer::RtcpFlooder;
using cast_test_peer::TestStreamingReceiver;
using Steady = std::chrono::steady_clock;

double Seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

// Enqueues 30 fps until stopped: 30 KB frames, a key frame every 2 s and
// whenever the sender asks for one.
class FramePump {
 public:
  explicit FramePump(CastStreamSender* sender) : sender_(sender) {
    thread_ = std::thread([this] { Run(); });
  }
  ~FramePump() { Stop(); }
  void Stop() {
    running_.store(false);
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run() {
    const std::vector<uint8_t> bytes = FrameBytes(30000, 7);
    const auto start = Steady::now();
    for (int i = 0; running_.load(); ++i) {
      std::this_thread::sleep_until(start + i * std::chrono::microseconds(33333));
      const bool key = i % 60 == 0 || vorlacast_caststream_sender_needs_keyframe(sender_) == 1;
      vorlacast_caststream_sender_enqueue_frame(sender_, bytes.data(), bytes.size(), key ? 1 : 0,
                                                1000000 + static_cast<uint64_t>(i) * 33333);
    }
  }

  CastStreamSender* const sender_;
  std::atomic<bool> running_{true};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  const double per_second = argc > 1 ? std::atof(argv[1]) : 0;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 5;
  const std::string kind = argc > 3 ? argv[3] : "ordinary";

  TestStreamingReceiver receiver;
  CallbackLog log;
  const std::set<int> threads_before = ListThreads();
  CastStreamSender* sender = Create(&log);
  if (!sender) {
    std::fprintf(stderr, "create failed\n");
    return 1;
  }
  const std::vector<int> streaming_threads = ThreadsStartedSince(threads_before);
  std::string why;
  if (!NegotiateWith(sender, &log, &receiver, &why)) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  FramePump pump(sender);
  receiver.WaitForFrames(30, std::chrono::seconds(5));
  const auto address = receiver.sender_address();
  if (!address) {
    std::fprintf(stderr, "the receiver never heard from the sender\n");
    return 1;
  }
  const uint32_t rx = receiver.receiver_ssrc(), tx = receiver.sender_ssrc();
  const uint8_t checkpoint = static_cast<uint8_t>(receiver.frames().back().frame_id);
  std::vector<std::vector<uint8_t>> datagrams;
  if (kind == "nack") {
    datagrams = {HostileRtcp::NackEverything(rx, tx, checkpoint)};
  } else if (kind == "junk") {
    datagrams = {HostileRtcp::Junk(1400)};
  } else if (kind == "big") {
    datagrams = {HostileRtcp::Junk(60000)};
  } else {
    datagrams = {HostileRtcp::Ordinary(rx, tx, checkpoint)};
  }

  const int64_t rss_before = ResidentBytes();
  const size_t frames_before = receiver.frames().size();
  std::vector<int64_t> cpu_start;
  for (int tid : streaming_threads) cpu_start.push_back(ThreadCpuNs(tid));
  const auto flood_start = Steady::now();
  int64_t rss_peak = rss_before;
  double worst_message_s = 0;
  int unanswered_messages = 0;
  uint64_t flooded = 0;
  {
    RtcpFlooder flood(receiver.DuplicateSocket(), *address, datagrams, per_second);
    while (Steady::now() - flood_start < std::chrono::duration<double>(seconds)) {
      // One malformed message: its error callback says when the task-runner
      // thread got to it.
      size_t errors_before;
      {
        std::lock_guard<std::mutex> lock(log.mutex);
        errors_before = log.errors.size();
      }
      const auto sent = Steady::now();
      Deliver(sender, "[1]");
      const bool answered = log.WaitFor(
          [&](CallbackLog& l) { return l.errors.size() > errors_before; },
          std::chrono::milliseconds(60000));
      if (!answered) ++unanswered_messages;
      worst_message_s = std::max(worst_message_s, Seconds(Steady::now() - sent));
      rss_peak = std::max(rss_peak, ResidentBytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    flood.Stop();
    flooded = flood.sent();
  }
  const double flood_s = Seconds(Steady::now() - flood_start);
  int64_t cpu_ns = 0;
  for (size_t t = 0; t < streaming_threads.size(); ++t) {
    cpu_ns += ThreadCpuNs(streaming_threads[t]) - cpu_start[t];
  }
  const int64_t rss_after = ResidentBytes();
  const size_t frames_during = receiver.frames().size() - frames_before;

  // Destroy right away, as the daemon would on a stop during the flood.
  pump.Stop();
  const auto destroy_start = Steady::now();
  vorlacast_caststream_sender_destroy(sender);
  const double destroy_s = Seconds(Steady::now() - destroy_start);

  std::printf("caststream RTCP flood: %s datagrams of %zu bytes, %.0f per second asked%s\n",
              kind.c_str(), datagrams[0].size(), per_second, per_second > 0 ? "" : " (no pause)");
  std::printf("  flood: %" PRIu64 " datagrams in %.2f s = %.0f per second\n", flooded, flood_s,
              flooded / flood_s);
  std::printf("  resident set: %.1f MB before, %.1f MB at the peak, %.1f MB after the flood\n",
              rss_before / 1e6, rss_peak / 1e6, rss_after / 1e6);
  std::printf("  session message handled within: %.3f s at worst (%d not within 60 s)\n",
              worst_message_s, unanswered_messages);
  std::printf("  streaming threads during the flood: %.1f %% of one core\n",
              cpu_ns / 1e9 / flood_s * 100.0);
  std::printf("  frames completed at the receiver during the flood: %zu\n", frames_during);
  std::printf("  destroy right after the flood: %.3f s\n", destroy_s);
  return 0;
}
