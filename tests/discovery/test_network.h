// A pair of network namespaces for tests that open discovery sockets: the code
// under test runs in "<name>-host" (the calling thread enters it, and every
// thread it starts afterwards, such as a runtime's workers, inherits it),
// peers run in "<name>-peer". Multicast never leaves the veth pair.
//
//   TestNetwork net;
//   if (auto why = net.setup()) PEER_UNAVAILABLE(*why);
//   net.enter_host();                       // before building the runtime
//   pid_t avahi = net.spawn_in_peer({...}); // ended and reaped by the destructor
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace discovery_testing {

inline std::string source_dir() {
  const char* s = std::getenv("VORLACAST_SOURCE_DIR");
  return s ? s : ".";
}

// Runs a command and waits for it; returns its exit status (-1 when it could
// not be started). Output goes to `log` when given.
inline int run(const std::vector<std::string>& argv, const std::string& log = "") {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (!log.empty()) {
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  }
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class TestNetwork {
 public:
  TestNetwork() {
    static std::atomic<int> counter{0};
    name_ = "vcdisc" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    dir_ = std::filesystem::temp_directory_path() / name_;
  }
  TestNetwork(const TestNetwork&) = delete;
  TestNetwork& operator=(const TestNetwork&) = delete;

  ~TestNetwork() {
    while (!pids_.empty()) stop(pids_.back());
    for (pid_t pid : foreign_) stop_foreign(pid);
    leave_host();
    // Whatever still runs in the namespaces was started by this test (a
    // daemon that forked, say): end it by its id before deleting them.
    if (up_) {
      for (const auto& ns : {peer(), host()}) {
        const auto list = (dir_ / "pids").string();
        std::filesystem::remove(list);
        run({"ip", "netns", "pids", ns}, list);
        std::istringstream in(read_file(list));
        for (pid_t pid; in >> pid;) {
          if (pid != getpid()) stop_foreign(pid);
        }
      }
    }
    if (up_) run({"sh", script(), "down", name_});
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Creates the namespaces; returns why it cannot when it cannot.
  std::optional<std::string> setup() {
    if (geteuid() != 0) return "needs root to create network namespaces";
    run({"sh", script(), "reap", "vcdisc"});
    std::filesystem::create_directories(dir_);
    const auto log = (dir_ / "netns.log").string();
    if (run({"sh", script(), "up", name_}, log) != 0)
      return "cannot create network namespaces: " + read_file(log);
    up_ = true;
    return std::nullopt;
  }

  const std::string& name() const { return name_; }
  std::string host() const { return name_ + "-host"; }
  std::string peer() const { return name_ + "-peer"; }
  const std::filesystem::path& dir() const { return dir_; }

  // Moves the calling thread into the host namespace.
  bool enter_host() {
    if (original_ < 0) original_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int fd = open(("/run/netns/" + host()).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return ok;
  }
  void leave_host() {
    if (original_ >= 0) {
      setns(original_, CLONE_NEWNET);
      close(original_);
      original_ = -1;
    }
  }

  // Starts a process (not waited for); the destructor ends it. Output goes to
  // `log` (a file in dir()) when given.
  pid_t spawn(const std::vector<std::string>& argv, const std::string& log = "") {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    const auto out = log.empty() ? std::string("/dev/null") : (dir_ / log).string();
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    pids_.push_back(pid);
    return pid;
  }
  pid_t spawn_in_peer(std::vector<std::string> argv, const std::string& log = "") {
    argv.insert(argv.begin(), {"ip", "netns", "exec", peer()});
    return spawn(argv, log);
  }

  // Ends a process started here: SIGTERM, then SIGKILL after two seconds.
  void stop(pid_t pid) {
    auto it = std::find(pids_.begin(), pids_.end(), pid);
    if (it == pids_.end()) return;
    pids_.erase(it);
    kill(pid, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  // Also ends a process this one did not start itself (a daemon's pid read
  // from a file), by its id.
  static void stop_foreign(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 200 && kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    kill(pid, SIGKILL);
  }

  // A process started by one of ours (a daemon that forked) to end at teardown.
  void adopt(pid_t pid) { foreign_.push_back(pid); }

  // Waits until `file` in dir() contains `text`.
  bool wait_for_text(const std::string& file, const std::string& text, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (read_file((dir_ / file).string()).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  static std::string script() { return source_dir() + "/scripts/test-netns"; }

  std::string name_;
  std::filesystem::path dir_;
  bool up_ = false;
  int original_ = -1;
  std::vector<pid_t> pids_;
  std::vector<pid_t> foreign_;
};

}  // namespace discovery_testing
