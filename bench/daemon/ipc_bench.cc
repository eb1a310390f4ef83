// IPC round trips through the real server and actor: get_state on one
// connection, and on 64 connections at once; and the memory that a client
// which stops reading makes the service hold while device lists are pushed.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/daemon/ipc_service.h"

namespace {

using namespace vorlacastd;

using Service = testing::IpcService;

// One request and its response line.
bool round_trip(int fd, std::string& pending) {
  static const char request[] = "{\"id\":1,\"method\":\"get_state\"}\n";
  if (::write(fd, request, sizeof request - 1) != sizeof request - 1) return false;
  char buf[4096];
  for (;;) {
    size_t nl = pending.find('\n');
    if (nl != std::string::npos) {
      pending.erase(0, nl + 1);
      return true;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    pending.append(buf, static_cast<size_t>(n));
  }
}

// Drives one connection; reports the median and 99th percentile of the
// round trips next to the mean (per thread, averaged over threads).
void run_round_trips(benchmark::State& state, const Service& service) {
  int fd = service.connect_client();
  std::string pending;
  std::vector<double> micros;
  micros.reserve(1 << 16);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!round_trip(fd, pending)) {
      state.SkipWithError("round trip failed");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
  if (micros.empty()) return;
  auto at = [&](double q) {
    auto it = micros.begin() + static_cast<ptrdiff_t>(q * static_cast<double>(micros.size() - 1));
    std::nth_element(micros.begin(), it, micros.end());
    return *it;
  };
  state.counters["p50_us"] = benchmark::Counter(at(0.5), benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] = benchmark::Counter(at(0.99), benchmark::Counter::kAvgThreads);
}

void BM_GetStateOneConnection(benchmark::State& state) {
  static Service service;
  run_round_trips(state, service);
}
BENCHMARK(BM_GetStateOneConnection)->UseRealTime();

// Each benchmark thread drives its own connection: 64 clients at once.
void BM_GetState64Connections(benchmark::State& state) {
  static Service service;
  run_round_trips(state, service);
}
BENCHMARK(BM_GetState64Connections)->Threads(64)->UseRealTime();

// Resident memory of the process in MiB, after giving freed heap back.
double resident_mib() {
  malloc_trim(0);
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// A LAN full of receivers: range(0) devices with 200-byte names are found
// one after another, so every found notice pushes the whole growing list to
// every client. One client never reads (a tiny receive buffer of its own);
// another reads everything. Reports the memory the service holds once the
// pushes have settled, with the non-reading client still connected, next to
// the same run without it; `victim_closed` says whether the service gave up
// on the client.
void BM_MemoryHeldByAClientThatStopsReading(benchmark::State& state) {
  const int devices = static_cast<int>(state.range(0));
  const bool with_victim = state.range(1) != 0;
  for (auto _ : state) {
    Service service;
    int reader = service.connect_client();
    int victim = -1;
    if (with_victim) {
      victim = service.connect_client();
      int small = 4096;
      ::setsockopt(victim, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    std::string pending;
    if (!round_trip(reader, pending)) state.SkipWithError("round trip failed");
    // The reader drains on a thread of its own.
    std::atomic<bool> reading{true};
    std::thread drain([&] {
      char buf[1 << 16];
      while (reading.load()) {
        if (::read(reader, buf, sizeof buf) <= 0) break;
      }
    });
    const double before = resident_mib();
    for (int i = 0; i < devices; ++i) {
      std::string id = "device-" + std::to_string(i);
      DaemonCommand found = CastDeviceFound{core::CastDevice{id, std::string(200, 'n'), "Model", "10.0.0.9", 8009}};
      if (!service.commands.blocking_send(std::move(found))) state.SkipWithError("actor gone");
      // The forwarders keep up with the broadcast ring, as they do when a
      // real LAN announces devices one after another.
      if (i % 16 == 15) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double after = resident_mib();
    bool closed = false;
    if (victim >= 0) {
      pollfd p{victim, POLLRDHUP, 0};
      closed = ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }
    state.counters["held_mib"] = after - before;
    state.counters["victim_closed"] = closed ? 1 : 0;
    reading = false;
    ::shutdown(reader, SHUT_RDWR);
    drain.join();
    ::close(reader);
    if (victim >= 0) ::close(victim);
  }
}
BENCHMARK(BM_MemoryHeldByAClientThatStopsReading)
    ->Args({600, 0})
    ->Args({600, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
