// The HLS server's memory with many slow readers: 1,000 clients on loopback
// ask for a 1 MiB segment and read nothing, and the process's resident
// memory is measured before and 2 s after. Answers are sent from the
// file's descriptor, so the growth is the connections' own buffers (a few
// KiB each), not a copy of the segment per reader (about 1 GiB for 1,000).
// The limits of the server are raised for the measurement so that all 1,000
// are let in (with its own limits a flood is refused long before).
//
// Counters: rss_growth_mib (goal: well under 100 MiB for 1,000 readers),
// readers (how many got connected).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/http_server.h"

namespace {

namespace fs = std::filesystem;

size_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

int slow_reader(uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void SlowReaders(benchmark::State& state) {
  const int readers = static_cast<int>(state.range(0));
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 4 * static_cast<rlim_t>(readers) + 256);
  ::setrlimit(RLIMIT_NOFILE, &rl);

  const fs::path root = fs::temp_directory_path() / ("vorlacast-hls-bench-" + std::to_string(::getpid()));
  fs::create_directories(root);
  std::ofstream(root / "segment00001.ts", std::ios::binary) << std::string(1 << 20, 'x');

  for (auto _ : state) {
    core::HlsServerOptions options;
    options.per_address_limit = static_cast<unsigned>(readers) + 16;
    options.connection_limit = static_cast<unsigned>(readers) + 16;
    options.head_timeout = std::chrono::seconds(60);
    auto server = core::HlsServer::start(root, "127.0.0.1:0", {}, options);
    if (!server) {
      state.SkipWithError(server.error().outermost().c_str());
      break;
    }
    const std::string request = "GET /" + server->token() + "/segment00001.ts HTTP/1.1\r\nHost: b\r\n\r\n";
    const size_t before = resident_bytes();
    const auto began = std::chrono::steady_clock::now();
    std::vector<int> fds;
    for (int i = 0; i < readers; ++i) {
      const int fd = slow_reader(server->local_addr().port(), request);
      if (fd >= 0) fds.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const size_t after = resident_bytes();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    state.counters["rss_growth_mib"] = static_cast<double>(after > before ? after - before : 0) / (1 << 20);
    state.counters["readers"] = static_cast<double>(fds.size());
    for (int fd : fds) ::close(fd);
    server->stop();
  }
  fs::remove_all(root);
}

BENCHMARK(SlowReaders)->Name("hls/slow_readers")->Arg(1000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
