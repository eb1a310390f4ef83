// A stand-in for the ecosystem bus daemon `vorlad`: a Unix stream socket at
// <runtime dir>/vorla/vorlad.sock in a fresh temporary runtime directory.
//
// What it does is chosen up front (Options): accept connections or leave
// them queued, read what clients write or never read, listen under another
// user id. Per accepted connection (numbered 0, 1, ... in accept order) it
// records every byte received and the complete lines among them, and the
// test can push bytes to the client, close the connection cleanly, or close
// it while unread data is pending (which the client sees as a reset).
//
// Typical use:
//   fake_bus::FakeBus bus;                       // accepting and reading
//   ASSERT_TRUE(bus.ok()) << bus.error();
//   setenv("XDG_RUNTIME_DIR", bus.runtime_dir().c_str(), 1);
//   ... client connects and writes ...
//   ASSERT_TRUE(bus.wait_for_lines(0, 1));
//   EXPECT_EQ(bus.lines(0)[0], "...");
//   bus.push(0, "{\"event\":\"x\"}\n");
//
// All methods are thread-safe. The destructor closes every connection and
// the listener, joins its threads and removes the runtime directory.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fake_bus {

using namespace std::chrono_literals;

struct Options {
  // false: never call accept(); connections stay in the listen queue.
  bool accept = true;
  // false: accepted connections are never read (their data stays pending).
  bool read = true;
  // The listen(2) backlog. With accept = false and backlog 0, one queued
  // connection fills the queue and further connects fail with EAGAIN.
  int backlog = 16;
  // Listen under this user id (and group id), so that clients see it as the
  // peer's credentials. Needs root; ok() is false when that fails.
  std::optional<uid_t> listen_uid = std::nullopt;
  // Create the socket here instead of "vorla/vorlad.sock" (relative to the
  // runtime directory).
  std::optional<std::filesystem::path> socket_relative_path = std::nullopt;
};

class FakeBus {
 public:
  explicit FakeBus(Options options = {});
  ~FakeBus();
  FakeBus(const FakeBus&) = delete;
  FakeBus& operator=(const FakeBus&) = delete;

  // False when the listener could not be set up; error() says why.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // The temporary runtime directory and the socket in it.
  const std::filesystem::path& runtime_dir() const { return runtime_dir_; }
  const std::filesystem::path& socket_path() const { return socket_path_; }

  // Connections accepted so far.
  size_t connection_count() const;
  bool wait_for_connections(size_t count, std::chrono::milliseconds timeout = 10s) const;

  // Everything received on connection `index`, and its complete lines
  // (without "\n"). Empty for an unknown index.
  std::string received(size_t index) const;
  std::vector<std::string> lines(size_t index) const;
  bool wait_for_lines(size_t index, size_t count, std::chrono::milliseconds timeout = 10s) const;
  // True once the client closed connection `index` (end of stream read).
  // Needs read = true.
  bool wait_for_client_close(size_t index, std::chrono::milliseconds timeout = 10s) const;

  // Writes bytes to the client of connection `index` (blocking until the
  // client has taken them). False when it is gone.
  bool push(size_t index, std::string_view bytes);
  // Pushes to every open connection.
  void push_all(std::string_view bytes);
  // Ends connection `index` cleanly: the client reads end of stream.
  void close_connection(size_t index);
  // Closes connection `index` at once, dropping data not read yet. With
  // read = false and data pending, the client's next read fails with
  // ECONNRESET.
  void reset_connection(size_t index);

 private:
  struct Connection;
  void accept_loop();
  void read_loop(Connection* connection);
  Connection* find(size_t index) const;

  Options options_;
  std::string error_;
  std::filesystem::path runtime_dir_;
  std::filesystem::path socket_path_;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::thread accept_thread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::unique_ptr<Connection>> connections_;
};

}  // namespace fake_bus
