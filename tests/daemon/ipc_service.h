// A running IPC server and daemon actor on a private runtime, with the
// socket in a temporary directory: what the IPC tests and benchmarks drive
// through real client sockets. Mirroring starts go to the service's own
// starter; the bus is not reached.
#pragma once

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "base/runtime.h"
#include "daemon/daemon.h"
#include "daemon/ipc.h"

namespace vorlacastd::testing {

class NullPublisher final : public BusPublisher {
 public:
  void device_found(std::string_view, std::string_view, std::string_view, DeviceProtocol) override {}
  void mirroring_started(std::string_view, std::string_view, DeviceProtocol) override {}
  void mirroring_failed(std::string_view, std::string_view) override {}
  void mirroring_stopped() override {}
};

class IpcService {
 public:
  // workers == 0: the runtime's default. Aborts when the service cannot be
  // set up (tests and benchmarks alike have nothing to run then).
  explicit IpcService(size_t workers = 0) {
    char tmpl[] = "/tmp/vorlacast-ipc-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) fail("mkdtemp");
    dir = tmpl;
    path = dir + "/vorlacast/vorlacastd.sock";
    auto rt = base::Runtime::build(workers);
    if (!rt) fail(rt.error().long_form());
    runtime = std::move(*rt);
    auto [events_tx, events_rx] = base::broadcast<OutgoingLine>(kEventBroadcastCapacity);
    keep_events = std::move(events_rx);
    events = std::make_shared<BroadcastEventSink>(events_tx);
    auto [tx, rx] = base::bounded_channel<DaemonCommand>(kCommandQueueCapacity);
    commands = tx;
    DaemonContext context{std::make_shared<NullPublisher>(), events,
                          std::shared_ptr<MirrorStarter>(service_mirror_starter())};
    runtime->spawn(daemon_actor_run(std::move(context), std::move(rx)));
    auto acceptor = ipc_bind(path, runtime->executor());
    if (!acceptor) fail(acceptor.error().long_form());
    runtime->spawn([](auto a, auto c, auto e) -> asio::awaitable<void> {
      (void)co_await ipc_accept_loop(std::move(a), std::move(c), std::move(e));
    }(std::move(*acceptor), tx, events_tx));
  }

  ~IpcService() {
    commands = CommandSender();
    runtime.reset();
    std::filesystem::remove_all(dir);
  }

  IpcService(const IpcService&) = delete;
  IpcService& operator=(const IpcService&) = delete;

  // A connected client socket (blocking); the caller closes it.
  int connect_client() const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("connect");
    return fd;
  }

  std::string dir, path;
  std::unique_ptr<base::Runtime> runtime;
  base::BroadcastReceiver<OutgoingLine> keep_events;  // the broadcast always has a receiver
  std::shared_ptr<BroadcastEventSink> events;         // pushes events to every client
  CommandSender commands;                             // the actor's queue

 private:
  [[noreturn]] static void fail(const std::string& what) {
    std::fprintf(stderr, "cannot set up the IPC service: %s\n", what.c_str());
    std::abort();
  }
};

}  // namespace vorlacastd::testing
