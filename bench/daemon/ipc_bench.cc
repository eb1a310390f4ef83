// IPC round trips through the real server and actor: get_state on one
// connection, and on 64 connections at once.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime.h"
#include "daemon/daemon.h"
#include "daemon/ipc.h"

namespace {

using namespace vorlacastd;

class NullPublisher final : public BusPublisher {
 public:
  void device_found(std::string_view, std::string_view, std::string_view, DeviceProtocol) override {}
  void mirroring_started(std::string_view, std::string_view, DeviceProtocol) override {}
  void mirroring_failed(std::string_view, std::string_view) override {}
  void mirroring_stopped() override {}
};

// A running server and actor on a private runtime, in a temporary directory.
struct Service {
  Service() {
    char tmpl[] = "/tmp/vorlacast-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    path = dir + "/vorlacast/vorlacastd.sock";
    runtime = std::move(*base::Runtime::build(0));
    auto [events_tx, events_rx] = base::broadcast<EventMessage>(kEventBroadcastCapacity);
    keep_events = std::move(events_rx);
    auto [tx, rx] = base::bounded_channel<DaemonCommand>(kCommandQueueCapacity);
    DaemonContext context{std::make_shared<NullPublisher>(), std::make_shared<BroadcastEventSink>(events_tx),
                          std::shared_ptr<MirrorStarter>(service_mirror_starter())};
    runtime->spawn(daemon_actor_run(std::move(context), std::move(rx)));
    auto acceptor = ipc_bind(path, runtime->executor());
    if (!acceptor) abort();
    runtime->spawn([](auto a, auto c, auto e) -> asio::awaitable<void> {
      (void)co_await ipc_accept_loop(std::move(a), std::move(c), std::move(e));
    }(std::move(*acceptor), tx, events_tx));
  }
  ~Service() {
    runtime.reset();
    std::filesystem::remove_all(dir);
  }

  int connect_client() const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) abort();
    return fd;
  }

  std::string dir, path;
  std::unique_ptr<base::Runtime> runtime;
  base::BroadcastReceiver<EventMessage> keep_events;
};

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

}  // namespace
