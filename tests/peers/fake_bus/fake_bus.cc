#include "tests/peers/fake_bus/fake_bus.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace fake_bus {

struct FakeBus::Connection {
  int fd = -1;
  std::string received;
  bool client_closed = false;
  bool closed = false;  // closed by the test
  std::thread reader;
};

namespace {

std::filesystem::path make_temp_dir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/fake_bus.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

std::vector<std::string> split_lines(const std::string& bytes) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = bytes.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(bytes.substr(start, nl - start));
  }
  return out;
}

}  // namespace

FakeBus::FakeBus(Options options) : options_(std::move(options)) {
  runtime_dir_ = make_temp_dir();
  if (runtime_dir_.empty()) {
    error_ = std::string("mkdtemp: ") + std::strerror(errno);
    return;
  }
  socket_path_ = runtime_dir_ / options_.socket_relative_path.value_or(std::filesystem::path("vorla/vorlad.sock"));
  std::error_code ec;
  std::filesystem::create_directories(socket_path_.parent_path(), ec);
  if (ec) {
    error_ = "create_directories: " + ec.message();
    return;
  }
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) {
    error_ = std::string("pipe2: ") + std::strerror(errno);
    return;
  }

  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& path = socket_path_.native();
  if (listen_fd_ < 0 || path.size() >= sizeof(addr.sun_path)) {
    error_ = "no socket, or socket path too long";
    return;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    error_ = std::string("bind: ") + std::strerror(errno);
    return;
  }

  if (options_.listen_uid) {
    // A listener's credentials are taken at listen(2): listen in a child
    // that has switched to the other user; the socket is shared with us.
    uid_t uid = *options_.listen_uid;
    pid_t child = ::fork();
    if (child < 0) {
      error_ = std::string("fork: ") + std::strerror(errno);
      return;
    }
    if (child == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
        ::_exit(2);
      }
      ::_exit(::listen(listen_fd_, options_.backlog) == 0 ? 0 : 3);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      error_ = WIFEXITED(status) && WEXITSTATUS(status) == 2 ? "cannot switch to another user id (not root?)"
                                                              : "listen as another user failed";
      return;
    }
  } else if (::listen(listen_fd_, options_.backlog) != 0) {
    error_ = std::string("listen: ") + std::strerror(errno);
    return;
  }

  if (options_.accept) accept_thread_ = std::thread([this] { accept_loop(); });
}

FakeBus::~FakeBus() {
  if (wake_pipe_[1] >= 0) {
    char byte = 'x';
    (void)!::write(wake_pipe_[1], &byte, 1);
  }
  if (accept_thread_.joinable()) accept_thread_.join();

  std::vector<std::unique_ptr<Connection>> connections;
  {
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  for (auto& c : connections) {
    if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    if (c->reader.joinable()) c->reader.join();
    if (c->fd >= 0) ::close(c->fd);
  }
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int fd : wake_pipe_) {
    if (fd >= 0) ::close(fd);
  }
  if (!runtime_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(runtime_dir_, ec);
  }
}

void FakeBus::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    Connection* raw = connection.get();
    {
      std::lock_guard lock(mutex_);
      if (options_.read) raw->reader = std::thread([this, raw] { read_loop(raw); });
      connections_.push_back(std::move(connection));
    }
    changed_.notify_all();
  }
}

void FakeBus::read_loop(Connection* connection) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(connection->fd, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(mutex_);
    if (n <= 0) {
      connection->client_closed = true;
      changed_.notify_all();
      return;
    }
    connection->received.append(buf, static_cast<size_t>(n));
    changed_.notify_all();
  }
}

FakeBus::Connection* FakeBus::find(size_t index) const {
  return index < connections_.size() ? connections_[index].get() : nullptr;
}

size_t FakeBus::connection_count() const {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

bool FakeBus::wait_for_connections(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return connections_.size() >= count; });
}

std::string FakeBus::received(size_t index) const {
  std::lock_guard lock(mutex_);
  const Connection* c = find(index);
  return c != nullptr ? c->received : std::string();
}

std::vector<std::string> FakeBus::lines(size_t index) const { return split_lines(received(index)); }

bool FakeBus::wait_for_lines(size_t index, size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    const Connection* c = find(index);
    return c != nullptr && split_lines(c->received).size() >= count;
  });
}

bool FakeBus::wait_for_client_close(size_t index, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    const Connection* c = find(index);
    return c != nullptr && c->client_closed;
  });
}

bool FakeBus::push(size_t index, std::string_view bytes) {
  int fd;
  {
    std::lock_guard lock(mutex_);
    Connection* c = find(index);
    if (c == nullptr || c->closed) return false;
    fd = c->fd;
  }
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void FakeBus::push_all(std::string_view bytes) {
  size_t count = connection_count();
  for (size_t i = 0; i < count; ++i) (void)push(i, bytes);
}

void FakeBus::close_connection(size_t index) {
  std::lock_guard lock(mutex_);
  Connection* c = find(index);
  if (c == nullptr || c->closed) return;
  c->closed = true;
  // Half-close: the client reads end of stream; our reader (if any) still
  // sees the client's own close later.
  ::shutdown(c->fd, SHUT_WR);
}

void FakeBus::reset_connection(size_t index) {
  Connection* c;
  {
    std::lock_guard lock(mutex_);
    c = find(index);
    if (c == nullptr || c->fd < 0) return;
    c->closed = true;
  }
  if (c->reader.joinable()) {
    ::shutdown(c->fd, SHUT_RD);
    c->reader.join();
  }
  std::lock_guard lock(mutex_);
  ::close(c->fd);
  c->fd = -1;
}

}  // namespace fake_bus
