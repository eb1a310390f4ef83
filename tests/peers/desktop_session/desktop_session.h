// C++ harness around desktop_session.py: runs the PipeWire test desktop as a
// child process (/usr/bin/python3) and reads its node id and environment.
//
//   vorlacast_test::DesktopSession desktop;
//   if (auto why = desktop.start()) PEER_UNAVAILABLE(*why);
//   desktop.apply_env();                 // this process now talks to it
//   ... pipewiresrc path=<desktop.node_id()> ...
//
// The destructor closes the child's standard input, which makes it stop
// pipewire, wireplumber, the producer and the bus by pid and remove its
// directory; a child that does not end in time is killed. If the test
// process dies, the child sees its input close and cleans up the same way.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vorlacast_test {

class DesktopSession {
 public:
  DesktopSession() = default;
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;
  ~DesktopSession() { stop(); }

  // Starts the desktop (the producer at `framerate`, a fraction; `screen`
  // "still" runs the still screen instead, which sends its first picture and
  // then nothing) and waits until the producer node is up. Returns why it
  // could not (missing programs, a part that did not come up, the still
  // screen not built), or nothing.
  std::optional<std::string> start(std::chrono::seconds limit = std::chrono::seconds(40),
                                   const std::string& framerate = "10/1", const std::string& screen = "default") {
    if (::access("/usr/bin/python3", X_OK) != 0) return "no /usr/bin/python3";
    const char* src = std::getenv("VORLACAST_SOURCE_DIR");
    std::string script = std::string(src ? src : ".") + "/tests/peers/desktop_session/desktop_session.py";
    if (::access(script.c_str(), R_OK) != 0) return "desktop_session.py not found (VORLACAST_SOURCE_DIR unset?)";
    std::string timeout = std::to_string(limit.count() > 10 ? limit.count() - 5 : limit.count());
    std::vector<std::string> args = {"/usr/bin/python3", "-u", script, "--timeout", timeout};
    args.insert(args.end(), {"--framerate", framerate, "--screen", screen});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return "pipe failed";
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return "pipe failed";
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
    if (spawned != 0) {
      pid_ = -1;
      return "could not start desktop_session.py";
    }

    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string pending;
    while (true) {
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (line == "READY") return std::nullopt;
        if (line.rfind("UNAVAILABLE ", 0) == 0) return "PipeWire test desktop unavailable: " + line.substr(12);
        if (line.rfind("NODE ", 0) == 0) node_id_ = static_cast<uint32_t>(std::stoul(line.substr(5)));
        if (line.rfind("ROOT ", 0) == 0) root_ = line.substr(5);
        if (line.rfind("ENV ", 0) == 0) {
          auto eq = line.find('=');
          if (eq != std::string::npos) env_[line.substr(4, eq - 4)] = line.substr(eq + 1);
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "PipeWire test desktop did not start in time";
      pollfd p{from_child_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[1024];
      ssize_t n = ::read(from_child_, buf, sizeof buf);
      if (n <= 0) return "PipeWire test desktop exited before it was ready";
      pending.append(buf, static_cast<size_t>(n));
    }
  }

  // Ends the desktop (also done by the destructor).
  void stop() {
    if (to_child_ >= 0) ::close(to_child_);
    to_child_ = -1;
    if (pid_ > 0) {
      int status;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      bool ended = false;
      while (!(ended = ::waitpid(pid_, &status, WNOHANG) == pid_) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (!ended) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
      pid_ = -1;
    }
    if (from_child_ >= 0) ::close(from_child_);
    from_child_ = -1;
  }

  // PipeWire id of the producer node ("fake-screen"), as a portal hands it out.
  uint32_t node_id() const { return node_id_; }
  // XDG_RUNTIME_DIR, XDG_STATE_HOME and DBUS_SESSION_BUS_ADDRESS of the desktop.
  const std::map<std::string, std::string>& env() const { return env_; }
  // The desktop's own directory (removed when it stops).
  const std::string& root() const { return root_; }

  // Sets env() in this process, so PipeWire clients made here connect to
  // the desktop. Call before other threads may read the environment.
  void apply_env() const {
    for (const auto& [name, value] : env_) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  uint32_t node_id_ = 0;
  std::string root_;
  std::map<std::string, std::string> env_;
};

}  // namespace vorlacast_test
