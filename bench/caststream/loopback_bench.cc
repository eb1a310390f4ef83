// A loopback run of the streaming sender through its flat C interface only,
// against the independent test receiver, with a timestamping relay between
// them. Reports:
//  - CPU time of the streaming threads (the task-runner and networking
//    threads started by vorlacast_caststream_sender_create), per frame and as
//    a share of one core, and how often each slept and woke (on a virtual
//    machine a wake-up alone can cost tens of microseconds of CPU);
//  - the time from vorlacast_caststream_sender_enqueue_frame to the frame's
//    last packet on the wire, and how far that exceeds what an ideal pacer of
//    10 ms bursts of 21 packets would need for the same enqueue times;
//  - frames refused and packets retransmitted, and the NACKs the receiver
//    sent (it NACKs only packets that are late; see its header).
//
// The streaming threads are found as the threads that appear in
// /proc/self/task while the sender is created; their CPU time is read with
// each thread's CPU-time clock (nanosecond resolution; the same value the
// scheduler keeps), cross-checked with utime+stime of /proc/self/task/<tid>/stat
// (10 ms ticks).
//
// "On the wire" is the kernel receive time of each datagram on the relay's
// socket (SO_TIMESTAMPNS): on loopback a datagram is timestamped inside the
// sender's sendmsg(), so the relay thread's own scheduling does not count.
//
//   caststream_loopback_bench [seconds=10] [fps=30] [key_frame_kb=300]
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "caststream/caststream.h"
#include "bench/caststream/thread_usage.h"
#include "tests/peers/cast_streaming_receiver/streaming_receiver.h"

namespace {

using namespace caststream_bench;

constexpr char kReceiverId[] = "receiver-app-1";
constexpr char kWebrtc[] = "urn:x-cast:com.google.cast.webrtc";
constexpr int kMaxBitrate = 8000000;
constexpr size_t kDefaultKeyFrameSize = 300 * 1000;
constexpr size_t kMinDeltaSize = 20 * 1000;
constexpr size_t kMaxDeltaSize = 60 * 1000;
constexpr int kPacketsPerBurst = 21;
constexpr int64_t kBurstIntervalNs = 10'000'000;

int64_t NowNs(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// --- Relay ----------------------------------------------------------------

struct PacketRecord {
  int64_t wire_ns;  // CLOCK_REALTIME, kernel receive time at the relay
  uint32_t rtp_timestamp;
  uint8_t frame_id_low8;
  uint16_t packet_id;
  uint16_t max_packet_id;
};

int BindLoopbackUdp(uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::perror("socket");
    std::exit(1);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    std::perror("bind");
    std::exit(1);
  }
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  const int buffer = 8 * 1024 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
  return fd;
}

// Forwards datagrams both ways between the sender and the receiver and
// records the kernel arrival time of every RTP packet from the sender.
class TimestampingRelay {
 public:
  explicit TimestampingRelay(uint16_t receiver_port) : receiver_port_(receiver_port) {
    sender_side_fd_ = BindLoopbackUdp(&sender_side_port_);
    uint16_t unused = 0;
    receiver_side_fd_ = BindLoopbackUdp(&unused);
    const int on = 1;
    ::setsockopt(sender_side_fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
    records_.reserve(200000);
    thread_ = std::thread([this] { Run(); });
  }
  ~TimestampingRelay() {
    running_.store(false);
    thread_.join();
    ::close(sender_side_fd_);
    ::close(receiver_side_fd_);
  }
  uint16_t port() const { return sender_side_port_; }
  std::vector<PacketRecord> records() {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }
  uint64_t rtcp_from_sender() const { return rtcp_from_sender_.load(); }

 private:
  void Run() {
    std::vector<uint8_t> buffer(65536);
    alignas(cmsghdr) char control[256];
    pollfd fds[2] = {{sender_side_fd_, POLLIN, 0}, {receiver_side_fd_, POLLIN, 0}};
    while (running_.load()) {
      if (::poll(fds, 2, 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        sockaddr_in from{};
        iovec iov{buffer.data(), buffer.size()};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof(from);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        const ssize_t n = ::recvmsg(sender_side_fd_, &msg, MSG_DONTWAIT);
        if (n > 0) {
          int64_t wire_ns = -1;
          for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPNS) {
              timespec ts;
              std::memcpy(&ts, CMSG_DATA(c), sizeof(ts));
              wire_ns = int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
            }
          }
          if (wire_ns < 0) wire_ns = NowNs(CLOCK_REALTIME);
          sender_address_ = from;
          Record(buffer.data(), static_cast<size_t>(n), wire_ns);
          sockaddr_in to{};
          to.sin_family = AF_INET;
          to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          to.sin_port = htons(receiver_port_);
          ::sendto(receiver_side_fd_, buffer.data(), static_cast<size_t>(n), 0,
                   reinterpret_cast<sockaddr*>(&to), sizeof(to));
        }
      }
      if (fds[1].revents & POLLIN) {
        const ssize_t n = ::recv(receiver_side_fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n > 0 && sender_address_) {
          ::sendto(sender_side_fd_, buffer.data(), static_cast<size_t>(n), 0,
                   reinterpret_cast<sockaddr*>(&*sender_address_), sizeof(sockaddr_in));
        }
      }
    }
  }

  void Record(const uint8_t* p, size_t size, int64_t wire_ns) {
    if (size >= 2 && p[1] >= 200 && p[1] <= 206) {
      rtcp_from_sender_++;
      return;
    }
    if (size < 19 || (p[0] & 0xc0) != 0x80) return;
    PacketRecord record;
    record.wire_ns = wire_ns;
    record.rtp_timestamp = static_cast<uint32_t>(p[4]) << 24 | static_cast<uint32_t>(p[5]) << 16 |
                           static_cast<uint32_t>(p[6]) << 8 | p[7];
    record.frame_id_low8 = p[13];
    record.packet_id = static_cast<uint16_t>(p[14] << 8 | p[15]);
    record.max_packet_id = static_cast<uint16_t>(p[16] << 8 | p[17]);
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back(record);
  }

  int sender_side_fd_ = -1;
  int receiver_side_fd_ = -1;
  uint16_t sender_side_port_ = 0;
  const uint16_t receiver_port_;
  std::optional<sockaddr_in> sender_address_;
  std::atomic<bool> running_{true};
  std::atomic<uint64_t> rtcp_from_sender_{0};
  std::mutex mutex_;
  std::vector<PacketRecord> records_;
  std::thread thread_;
};

// --- Callbacks --------------------------------------------------------------

struct Callbacks {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> messages;
  std::vector<std::string> errors;
  bool negotiated = false;
  std::atomic<int> picture_lost{0};

  static void OnSend(void* self, const char*, size_t, const char*, size_t, const char* body,
                     size_t body_len) {
    auto* c = static_cast<Callbacks*>(self);
    std::lock_guard<std::mutex> lock(c->mutex);
    c->messages.emplace_back(body, body_len);
    c->changed.notify_all();
  }
  static void OnNegotiated(void* self) {
    auto* c = static_cast<Callbacks*>(self);
    std::lock_guard<std::mutex> lock(c->mutex);
    c->negotiated = true;
    c->changed.notify_all();
  }
  static void OnError(void* self, const char* text, size_t len) {
    auto* c = static_cast<Callbacks*>(self);
    std::lock_guard<std::mutex> lock(c->mutex);
    c->errors.emplace_back(text, len);
    c->changed.notify_all();
  }
  static void OnPictureLost(void* self) { static_cast<Callbacks*>(self)->picture_lost++; }
};

// --- Statistics -------------------------------------------------------------

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  const double rank = p / 100.0 * static_cast<double>(values.size() - 1);
  const size_t lo = static_cast<size_t>(std::floor(rank));
  const size_t hi = std::min(lo + 1, values.size() - 1);
  return values[lo] + (values[hi] - values[lo]) * (rank - static_cast<double>(lo));
}

struct EnqueuedFrame {
  int64_t enqueue_ns = 0;  // CLOCK_REALTIME, just before the call
  size_t size = 0;
  size_t offset = 0;  // into the byte pool
  bool key = false;
  bool posted = false;
};

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  const int fps = argc > 2 ? std::atoi(argv[2]) : 30;
  const int frame_count = static_cast<int>(std::lround(seconds * fps));
  const int key_interval = 2 * fps;
  const double frame_interval_us = 1e6 / fps;
  const size_t key_frame_size =
      argc > 3 ? static_cast<size_t>(std::atoi(argv[3])) * 1000 : kDefaultKeyFrameSize;

  // Frame bytes: slices of one random pool (the content does not matter to
  // the sender, but the receiver checks every byte after decryption).
  std::mt19937_64 random(20240607);
  std::vector<uint8_t> pool(std::max(key_frame_size, kMaxDeltaSize) + 4096);
  for (auto& b : pool) b = static_cast<uint8_t>(random());
  std::uniform_int_distribution<size_t> delta_size(kMinDeltaSize, kMaxDeltaSize);
  std::uniform_int_distribution<size_t> offset_dist(0, 4096);

  cast_test_peer::TestStreamingReceiver receiver;
  TimestampingRelay relay(receiver.port());
  receiver.set_advertised_port(relay.port());

  Callbacks callbacks;
  const std::set<int> threads_before = ListThreads();
  const std::string ip = "127.0.0.1";
  CastStreamSender* sender = vorlacast_caststream_sender_create(
      ip.data(), ip.size(), "sender-0", 8, kReceiverId, sizeof(kReceiverId) - 1, 1920, 1080,
      kMaxBitrate, fps, 1, &callbacks, &Callbacks::OnSend, &Callbacks::OnNegotiated,
      &Callbacks::OnError, &Callbacks::OnPictureLost);
  if (!sender) {
    std::fprintf(stderr, "create failed\n");
    return 1;
  }
  const std::vector<int> streaming_threads = ThreadsStartedSince(threads_before);

  vorlacast_caststream_sender_negotiate(sender);
  std::string offer;
  {
    std::unique_lock<std::mutex> lock(callbacks.mutex);
    if (!callbacks.changed.wait_for(lock, std::chrono::seconds(5),
                                    [&] { return !callbacks.messages.empty(); })) {
      std::fprintf(stderr, "no OFFER\n");
      return 1;
    }
    offer = callbacks.messages.front();
  }
  const std::optional<std::string> answer = receiver.AnswerOffer(offer);
  if (!answer) {
    std::fprintf(stderr, "the receiver refused the OFFER:\n%s\n", offer.c_str());
    return 1;
  }
  vorlacast_caststream_sender_on_message(sender, kReceiverId, sizeof(kReceiverId) - 1, kWebrtc,
                                         sizeof(kWebrtc) - 1, answer->data(), answer->size());
  {
    std::unique_lock<std::mutex> lock(callbacks.mutex);
    if (!callbacks.changed.wait_for(lock, std::chrono::seconds(5),
                                    [&] { return callbacks.negotiated; })) {
      std::fprintf(stderr, "not negotiated\n");
      return 1;
    }
  }

  std::vector<int64_t> cpu_start;
  std::vector<int64_t> ticks_start;
  std::vector<int64_t> switches_start;
  for (int tid : streaming_threads) {
    cpu_start.push_back(ThreadCpuNs(tid));
    ticks_start.push_back(ThreadStatTicks(tid));
    switches_start.push_back(ThreadContextSwitches(tid));
  }
  const int64_t wall_start = NowNs(CLOCK_MONOTONIC);

  // The frame pump: 30 fps on an absolute schedule; a key frame every 2 s,
  // and also when the sender asks for one (as the daemon's pump does) unless
  // one went out within the last 5 frames.
  std::vector<EnqueuedFrame> frames(static_cast<size_t>(frame_count));
  std::vector<double> call_us;
  int refused_at_call = 0;
  int requested_key_frames = 0;
  int last_key = -1000;
  int32_t max_bandwidth = 0, min_bandwidth = INT32_MAX;
  for (int i = 0; i < frame_count; ++i) {
    const int64_t due = wall_start + static_cast<int64_t>(std::llround(i * frame_interval_us * 1e3));
    timespec due_ts{static_cast<time_t>(due / 1'000'000'000), static_cast<long>(due % 1'000'000'000)};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due_ts, nullptr);

    EnqueuedFrame& f = frames[static_cast<size_t>(i)];
    f.key = (i % key_interval == 0);
    if (!f.key && i - last_key > 5 && vorlacast_caststream_sender_needs_keyframe(sender) == 1) {
      f.key = true;
      requested_key_frames++;
    }
    if (f.key) last_key = i;
    f.size = f.key ? key_frame_size : delta_size(random);
    f.offset = offset_dist(random);
    const uint64_t capture_us = static_cast<uint64_t>(std::llround(i * frame_interval_us));
    f.enqueue_ns = NowNs(CLOCK_REALTIME);
    const int64_t call_start = NowNs(CLOCK_MONOTONIC);
    const int32_t result = vorlacast_caststream_sender_enqueue_frame(
        sender, pool.data() + f.offset, f.size, f.key ? 1 : 0, capture_us);
    call_us.push_back((NowNs(CLOCK_MONOTONIC) - call_start) / 1e3);
    f.posted = (result == 0);
    if (!f.posted) refused_at_call++;
    const int32_t bw = vorlacast_caststream_sender_bandwidth(sender);
    max_bandwidth = std::max(max_bandwidth, bw);
    min_bandwidth = std::min(min_bandwidth, bw);
  }
  const int64_t pump_end = NowNs(CLOCK_MONOTONIC);
  size_t posted = 0;
  for (const auto& f : frames) posted += f.posted;
  // Let the last frames drain (a key frame needs about 100 ms of bursts).
  receiver.WaitForFrames(posted, std::chrono::seconds(3));
  const int64_t wall_end = NowNs(CLOCK_MONOTONIC);

  int64_t cpu_total = 0;
  int64_t ticks_total = 0;
  std::vector<std::string> per_thread;
  for (size_t t = 0; t < streaming_threads.size(); ++t) {
    const int64_t used = ThreadCpuNs(streaming_threads[t]) - cpu_start[t];
    const int64_t ticks = ThreadStatTicks(streaming_threads[t]) - ticks_start[t];
    const int64_t switches = ThreadContextSwitches(streaming_threads[t]) - switches_start[t];
    cpu_total += used;
    ticks_total += ticks;
    char line[200];
    std::snprintf(line, sizeof(line),
                  "    tid %d (%s): %.2f ms CPU (stat: %" PRId64 " ticks), %" PRId64
                  " context switches",
                  streaming_threads[t], ThreadName(streaming_threads[t]).c_str(), used / 1e6,
                  ticks, switches);
    per_thread.push_back(line);
  }
  const int64_t final_bandwidth = vorlacast_caststream_sender_bandwidth(sender);
  const int picture_lost = callbacks.picture_lost.load();
  size_t errors = 0;
  {
    std::lock_guard<std::mutex> lock(callbacks.mutex);
    errors = callbacks.errors.size();
  }
  vorlacast_caststream_sender_destroy(sender);

  // --- Analysis -------------------------------------------------------------
  const std::vector<PacketRecord> records = relay.records();
  struct WireFrame {
    uint16_t max_packet_id = 0;
    std::map<uint16_t, int64_t> first_seen;
    int64_t retransmitted = 0;
    int64_t first_ns = INT64_MAX;
  };
  std::map<int, WireFrame> wire;  // by frame index
  int64_t retransmitted = 0;
  int64_t retransmitted_last_packet = 0;  // the frame's last packet (a kick-start)
  std::vector<double> resend_gap_ms;      // first send to resend
  const double ticks_per_frame = 90000.0 / fps;
  for (const PacketRecord& r : records) {
    const int index = static_cast<int>(std::llround(r.rtp_timestamp / ticks_per_frame));
    WireFrame& w = wire[index];
    w.max_packet_id = r.max_packet_id;
    const auto [seen, first_time] = w.first_seen.emplace(r.packet_id, r.wire_ns);
    if (!first_time) {
      w.retransmitted++;
      retransmitted++;
      if (r.packet_id == r.max_packet_id) retransmitted_last_packet++;
      resend_gap_ms.push_back((r.wire_ns - seen->second) / 1e6);
    }
    w.first_ns = std::min(w.first_ns, r.wire_ns);
  }

  // Ideal pacer: FIFO over all frames, a burst of up to 21 packets, bursts at
  // least 10 ms apart, a burst as soon as a packet waits and the spacing
  // allows. The first burst of an idle pacer goes at the enqueue time.
  struct Job {
    int index;
    int64_t ready_ns;
    int packets;
  };
  std::vector<Job> jobs;
  for (int i = 0; i < frame_count; ++i) {
    auto it = wire.find(i);
    if (it == wire.end() || !frames[static_cast<size_t>(i)].posted) continue;
    jobs.push_back({i, frames[static_cast<size_t>(i)].enqueue_ns, it->second.max_packet_id + 1});
  }
  std::map<int, int64_t> ideal_done;
  {
    int64_t last_burst = INT64_MIN / 2;
    size_t next_job = 0;
    std::vector<std::pair<int, int>> queue;  // (index, packets left)
    size_t head = 0;
    while (next_job < jobs.size() || head < queue.size()) {
      if (head == queue.size()) {
        queue.push_back({jobs[next_job].index, jobs[next_job].packets});
        const int64_t t = std::max(jobs[next_job].ready_ns, last_burst + kBurstIntervalNs);
        ++next_job;
        last_burst = t - kBurstIntervalNs;  // so that the burst below goes at t
      }
      const int64_t burst = last_burst + kBurstIntervalNs;
      while (next_job < jobs.size() && jobs[next_job].ready_ns <= burst) {
        queue.push_back({jobs[next_job].index, jobs[next_job].packets});
        ++next_job;
      }
      int budget = kPacketsPerBurst;
      while (budget > 0 && head < queue.size()) {
        const int take = std::min(budget, queue[head].second);
        queue[head].second -= take;
        budget -= take;
        if (queue[head].second == 0) {
          ideal_done[queue[head].first] = burst;
          ++head;
        }
      }
      last_burst = burst;
    }
  }

  std::vector<double> latency_ms, latency_key_ms, latency_delta_ms, excess_ms, first_ms;
  int incomplete_on_wire = 0;
  int not_on_wire = 0;
  int over_goal = 0;
  uint64_t bytes_sent = 0;
  int key_frames_sent = 0;
  for (int i = 0; i < frame_count; ++i) {
    const EnqueuedFrame& f = frames[static_cast<size_t>(i)];
    if (!f.posted) continue;
    auto it = wire.find(i);
    if (it == wire.end()) {
      not_on_wire++;
      continue;
    }
    const WireFrame& w = it->second;
    if (w.first_seen.size() != static_cast<size_t>(w.max_packet_id) + 1) {
      incomplete_on_wire++;
      continue;
    }
    bytes_sent += f.size;
    key_frames_sent += f.key;
    int64_t last = 0;
    for (const auto& [id, ns] : w.first_seen) last = std::max(last, ns);
    const double ms = (last - f.enqueue_ns) / 1e6;
    latency_ms.push_back(ms);
    (f.key ? latency_key_ms : latency_delta_ms).push_back(ms);
    first_ms.push_back((w.first_ns - f.enqueue_ns) / 1e6);
    const double excess = (last - ideal_done[i]) / 1e6;
    excess_ms.push_back(excess);
    if (excess > 1.0) over_goal++;
  }

  // Every frame the receiver completed must match the bytes enqueued.
  const std::vector<cast_test_peer::ReceivedFrame> received = receiver.frames();
  int mismatched = 0;
  for (const auto& r : received) {
    const int index = static_cast<int>(std::llround(r.rtp_timestamp / ticks_per_frame));
    if (index < 0 || index >= frame_count) {
      mismatched++;
      continue;
    }
    const EnqueuedFrame& f = frames[static_cast<size_t>(index)];
    if (r.data.size() != f.size ||
        std::memcmp(r.data.data(), pool.data() + f.offset, f.size) != 0) {
      mismatched++;
    }
  }

  const double window_s = (wall_end - wall_start) / 1e9;
  const double pump_s = (pump_end - wall_start) / 1e9;
  const double mbit = bytes_sent * 8.0 / pump_s / 1e6;
  const double core_share = cpu_total / 1e9 / window_s * 100.0;
  std::printf("caststream loopback: %d frames at %d fps over %.2f s (pump), window %.2f s\n",
              frame_count, fps, pump_s, window_s);
  std::printf("  key frames on the wire: %d of %zu B (every %d frames, %d more on the sender's "
              "request); delta frames %zu..%zu B; media on the wire %.2f Mbit/s\n",
              key_frames_sent, key_frame_size, key_interval, requested_key_frames, kMinDeltaSize,
              kMaxDeltaSize, mbit);
  std::printf("  streaming threads: %zu\n", streaming_threads.size());
  for (const auto& line : per_thread) std::printf("%s\n", line.c_str());
  std::printf("  CPU of streaming threads: %.2f ms total, %.1f us per frame, %.3f %% of one core"
              " (%.3f %% scaled to 8 Mbit/s); stat ticks total %" PRId64 " (%ld Hz)\n",
              cpu_total / 1e6, cpu_total / 1e3 / std::max<size_t>(posted, 1), core_share,
              core_share * 8.0 / std::max(mbit, 1e-9), ticks_total, sysconf(_SC_CLK_TCK));
  std::printf("  enqueue_frame call (caller's thread, copies the frame): median %.1f us, p99 %.1f us\n",
              Percentile(call_us, 50), Percentile(call_us, 99));
  std::printf("  enqueue -> last packet on the wire: median %.2f ms, p99 %.2f ms, max %.2f ms "
              "(%zu frames)\n",
              Percentile(latency_ms, 50), Percentile(latency_ms, 99),
              latency_ms.empty() ? NAN : *std::max_element(latency_ms.begin(), latency_ms.end()),
              latency_ms.size());
  std::printf("    delta frames: median %.2f ms, p99 %.2f ms; key frames: median %.2f ms, "
              "p99 %.2f ms\n",
              Percentile(latency_delta_ms, 50), Percentile(latency_delta_ms, 99),
              Percentile(latency_key_ms, 50), Percentile(latency_key_ms, 99));
  std::printf("  enqueue -> first packet on the wire: median %.3f ms, p99 %.3f ms\n",
              Percentile(first_ms, 50), Percentile(first_ms, 99));
  std::printf("  beyond an ideal pacer (10 ms bursts of %d packets): median %.3f ms, p99 %.3f ms, "
              "max %.3f ms; frames more than 1 ms beyond: %d\n",
              kPacketsPerBurst, Percentile(excess_ms, 50), Percentile(excess_ms, 99),
              excess_ms.empty() ? NAN : *std::max_element(excess_ms.begin(), excess_ms.end()),
              over_goal);
  std::printf("  frames refused by enqueue_frame: %d; posted but never on the wire (dropped by "
              "the sender): %d; incomplete on the wire: %d\n",
              refused_at_call, not_on_wire, incomplete_on_wire);
  std::printf("  packets: %zu RTP on the wire, %" PRId64 " retransmitted (relay), %" PRIu64
              " duplicates at the receiver; %" PRIu64 " RTCP from the sender\n",
              records.size(), retransmitted, receiver.duplicate_packets(),
              relay.rtcp_from_sender());
  std::printf("    retransmissions of a frame's last packet: %" PRId64 "; first send to resend: "
              "median %.2f ms, p99 %.2f ms\n",
              retransmitted_last_packet, Percentile(resend_gap_ms, 50),
              Percentile(resend_gap_ms, 99));
  std::printf("  receiver: %zu frames complete, %d not matching the enqueued bytes; "
              "picture-loss callbacks %d, errors %zu\n",
              received.size(), mismatched, picture_lost, errors);
  std::printf("    receiver NACKs: %" PRIu64 " loss entries in %" PRIu64 " feedback packets\n",
              receiver.nacked_packets(), receiver.nack_feedbacks());
  std::printf("  bandwidth estimate: %d..%d bps during the run, %" PRId64 " at the end\n",
              min_bandwidth, max_bandwidth, final_bandwidth);
  return mismatched == 0 ? 0 : 2;
}
