// Test harness around fake_cast_receiver.py: starts the fake receiver with
// /usr/bin/python3, collects its output lines and sends it commands.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

extern char** environ;

namespace fake_cast {

struct Received {
  std::string ns, src, dst, type, payload;
  Json::Value json;  // the payload parsed, when it is JSON
};

class FakeCastReceiver {
 public:
  explicit FakeCastReceiver(std::vector<std::string> options = {}) {
    // The service ignores SIGPIPE from start-up: a write to a receiver that
    // has gone (the TLS link's, or a command to a fake that ended) fails
    // with EPIPE instead of ending the process. The test process does the
    // same, or a fake that closes first kills it (seen under tsan).
    ::signal(SIGPIPE, SIG_IGN);
    const char* src = std::getenv("VORLACAST_SOURCE_DIR");
    std::string script = std::string(src ? src : ".") + "/tests/peers/fake_cast_receiver/fake_cast_receiver.py";
    std::vector<std::string> args = {"/usr/bin/python3", "-u", script};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
    reader_ = std::thread([this] { read_lines(); });
    auto port = wait_line([](const std::string& l) { return l.rfind("PORT ", 0) == 0; }, std::chrono::seconds(20));
    if (port) port_ = static_cast<uint16_t>(std::stoi(port->substr(5)));
  }

  ~FakeCastReceiver() {
    ::close(to_child_);
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
    reader_.join();
    ::close(from_child_);
  }

  uint16_t port() const { return port_; }

  // Sends one command and waits until the fake has carried it out; false
  // when that took longer than `timeout`.
  bool command(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::string l = line + "\n";
    (void)!::write(to_child_, l.data(), l.size());
    std::string verb = line.substr(0, line.find(' '));
    return wait_line([&](const std::string& s) { return s == "DONE " + verb; }, timeout, true).has_value();
  }

  // Waits for an output line matching `match`; lines already seen count once.
  std::optional<std::string> wait_line(const std::function<bool(const std::string&)>& match,
                                       std::chrono::milliseconds timeout, bool consume = false) {
    std::unique_lock lk(mu_);
    std::optional<std::string> found;
    cv_.wait_for(lk, timeout, [&] {
      for (size_t i = 0; i < lines_.size(); ++i) {
        if (!used_[i] && match(lines_[i])) {
          if (consume) used_[i] = true;
          found = lines_[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // Every message received so far, in order.
  std::vector<Received> received() {
    std::lock_guard lk(mu_);
    std::vector<Received> out;
    for (const auto& l : lines_) {
      if (l.rfind("RECV ", 0) != 0) continue;
      Json::Value v;
      Json::CharReaderBuilder b;
      std::unique_ptr<Json::CharReader> r(b.newCharReader());
      std::string body = l.substr(5);
      r->parse(body.data(), body.data() + body.size(), &v, nullptr);
      Received m{v["ns"].asString(), v["src"].asString(), v["dst"].asString(), v["type"].asString(),
                 v["payload"].asString(), {}};
      r->parse(m.payload.data(), m.payload.data() + m.payload.size(), &m.json, nullptr);
      out.push_back(std::move(m));
    }
    return out;
  }

  // Waits until `count` messages have been received.
  std::vector<Received> wait_received(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      auto r = received();
      if (r.size() >= count || std::chrono::steady_clock::now() > deadline) return r;
      std::unique_lock lk(mu_);
      cv_.wait_for(lk, std::chrono::milliseconds(50));
    }
  }

  bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return wait_line([](const std::string& l) { return l == "CLOSED"; }, timeout).has_value();
  }

 private:
  void read_lines() {
    std::string partial;
    char buf[4096];
    while (true) {
      ssize_t n = ::read(from_child_, buf, sizeof buf);
      if (n <= 0) return;
      partial.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = partial.find('\n')) != std::string::npos) {
        std::lock_guard lk(mu_);
        lines_.push_back(partial.substr(0, nl));
        used_.push_back(false);
        partial.erase(0, nl + 1);
        cv_.notify_all();
      }
    }
  }

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  uint16_t port_ = 0;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<bool> used_;
};

}  // namespace fake_cast
