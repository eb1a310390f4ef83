#include "vorla-utils/vorla_client.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "base/utf8.h"
#include "vorla-utils/bus_config.h"
#include "vorla-utils/bus_line.h"
#include "vorla-utils/bus_socket.h"

namespace vorla {

// ---------------------------------------------------------------- publishing

void VorlaClient::emit(std::string_view topic, nlohmann::json data) const {
  try {
    const std::string prefix = fmt::format("vorla.{}.", source);
    if (!topic.starts_with(prefix)) {
      std::string message = fmt::format("vorla-client: refusing to emit '{}' outside the '{}' namespace\n",
                                        base::utf8::lossy(topic), base::utf8::lossy(source));
      std::fwrite(message.data(), 1, message.size(), stderr);
      std::fflush(stderr);
      return;
    }

    const std::string line = make_emit_line(source, topic, data);
    if (line.empty()) return;

    int fd = detail::connect_bus(resolve_socket_path());
    if (fd < 0) return;
    timeval timeout{};
    timeout.tv_sec = 0;
    timeout.tv_usec = 200000;
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    (void)detail::send_all(fd, line);
    detail::close_fd(fd);
  } catch (...) {
    // Publishing never fails to its caller; the event is lost.
  }
}

// -------------------------------------------------------------- subscribing

struct SubscriptionShared {
  std::atomic<bool> stop{false};
  std::mutex mutex;
  int connection = -1;  // guarded by mutex

  ~SubscriptionShared() { detail::close_fd(connection); }
};

std::chrono::milliseconds backoff_delay(uint32_t failures) {
  uint32_t exponent = failures < 6 ? failures : 6;
  return std::chrono::milliseconds(500) * (int64_t{1} << exponent);
}

void sleep_monotonic(std::chrono::milliseconds duration) {
  timespec deadline{};
  if (clock_gettime(CLOCK_MONOTONIC, &deadline) != 0) return;
  int64_t ns = deadline.tv_nsec + (duration.count() % 1000) * 1000000;
  deadline.tv_sec += static_cast<time_t>(duration.count() / 1000 + ns / 1000000000);
  deadline.tv_nsec = static_cast<long>(ns % 1000000000);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

namespace {

enum class ConnectionEnd { CleanEnd, Failure };

void saturating_increment(uint32_t& counter) {
  if (counter != UINT32_MAX) ++counter;
}

// Reads event lines until the connection ends; calls the handler for each.
ConnectionEnd read_events(int reader, const BusHandler& handler) {
  LineSplitter splitter;
  bool bad_text = false;
  auto sink = [&](const LineSplitter::Line& line) {
    if (line.skipped) return true;
    ParsedLine parsed = parse_bus_line(line.text, line.had_line_feed);
    if (parsed.kind == ParsedLine::Kind::InvalidUtf8) {
      bad_text = true;
      return false;
    }
    if (parsed.kind == ParsedLine::Kind::Event) {
      try {
        handler(std::move(*parsed.event));
      } catch (...) {
        // The handler's failure skips this event only.
      }
    }
    return true;
  };

  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(reader, buf, sizeof(buf), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ConnectionEnd::Failure;
    }
    if (n == 0) {
      if (!splitter.finish(sink) || bad_text) return ConnectionEnd::Failure;
      return ConnectionEnd::CleanEnd;
    }
    if (!splitter.feed(std::string_view(buf, static_cast<size_t>(n)), sink) || bad_text) {
      return ConnectionEnd::Failure;
    }
  }
}

// One connection attempt and, when it succeeds, its whole life.
ConnectionEnd run_connection(SubscriptionShared& shared, const std::string& subscribe_line,
                             const std::filesystem::path& path, const BusHandler& handler) {
  int fd = detail::connect_bus(path);
  if (fd < 0) return ConnectionEnd::Failure;

  // The thread reads through its own descriptor, so that stop() can shut
  // the shared one down while a read is blocked.
  int reader = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (reader < 0) {
    detail::close_fd(fd);
    return ConnectionEnd::Failure;
  }

  {
    std::lock_guard lock(shared.mutex);
    detail::close_fd(shared.connection);
    shared.connection = fd;
  }
  bool subscribed = false;
  {
    std::lock_guard lock(shared.mutex);
    if (shared.connection >= 0) {
      subscribed = !subscribe_line.empty() && detail::send_all(shared.connection, subscribe_line);
    }
  }
  if (!subscribed) {
    detail::close_fd(reader);
    return ConnectionEnd::Failure;
  }

  ConnectionEnd end = read_events(reader, handler);
  detail::close_fd(reader);
  return end;
}

// Body of the subscriber thread.
void bus_subscriber(std::shared_ptr<SubscriptionShared> shared, std::string filter, BusHandler handler,
                    SubscriberHooks hooks) {
  const std::string subscribe_line = make_subscribe_line(filter);
  uint32_t failures = 0;
  while (!shared->stop.load()) {
    ConnectionEnd end = ConnectionEnd::Failure;
    try {
      std::filesystem::path path = hooks.resolve_socket_path ? hooks.resolve_socket_path() : resolve_socket_path();
      end = run_connection(*shared, subscribe_line, path, handler);
    } catch (...) {
      end = ConnectionEnd::Failure;
    }
    if (end == ConnectionEnd::CleanEnd) {
      failures = 0;
    } else {
      saturating_increment(failures);
    }

    {
      std::lock_guard lock(shared->mutex);
      detail::close_fd(shared->connection);
      shared->connection = -1;
    }
    if (shared->stop.load()) break;

    try {
      if (hooks.sleep) {
        hooks.sleep(backoff_delay(failures));
      } else {
        sleep_monotonic(backoff_delay(failures));
      }
    } catch (...) {
    }
  }
  // The handler (and whatever it holds) goes with the thread.
  handler = nullptr;
}

}  // namespace

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    stop();
    if (thread_ && thread_->joinable()) thread_->detach();
    shared_ = std::move(other.shared_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

Subscription::~Subscription() {
  stop();
  if (thread_ && thread_->joinable()) thread_->detach();
}

void Subscription::stop() {
  if (!shared_) return;
  shared_->stop.store(true);
  std::lock_guard lock(shared_->mutex);
  if (shared_->connection >= 0) (void)::shutdown(shared_->connection, SHUT_RDWR);
}

Subscription subscribe_events(std::string filter, BusHandler handler) {
  return subscribe_events(std::move(filter), std::move(handler), SubscriberHooks{});
}

Subscription subscribe_events(std::string filter, BusHandler handler, SubscriberHooks hooks) {
  Subscription subscription;
  subscription.shared_ = std::make_shared<SubscriptionShared>();
  subscription.thread_.emplace(base::spawn_thread([shared = subscription.shared_, filter = std::move(filter), handler = std::move(handler),
                          hooks = std::move(hooks)]() mutable {
        bus_subscriber(std::move(shared), std::move(filter), std::move(handler), std::move(hooks));
      }));
  return subscription;
}

}  // namespace vorla
