// The scripted fake renderer (fake_renderer.py) as a child process of a C++
// test: started with a JSON script, it listens on a loopback address and
// records every request it receives.
//
//   FakeRendererProcess r;
//   if (auto why = r.start({{"states", {"PLAYING", "STOPPED"}}})) PEER_UNAVAILABLE(*why);
//   core::DlnaDevice device{"TV", r.description_url()};
//   ... r.requests() ...
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace vorlacast_test {

class FakeRendererProcess {
 public:
  FakeRendererProcess() {
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("vorlacast-renderer-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
  }
  FakeRendererProcess(const FakeRendererProcess&) = delete;
  FakeRendererProcess& operator=(const FakeRendererProcess&) = delete;
  ~FakeRendererProcess() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Starts the renderer on `host`, under `wrapper` when given (for example
  // {"ip", "netns", "exec", NS}); returns why it cannot when it cannot.
  std::optional<std::string> start(const nlohmann::json& script = nlohmann::json::object(),
                                   const std::string& host = "127.0.0.1",
                                   const std::vector<std::string>& wrapper = {}) {
    if (access("/usr/bin/python3", X_OK) != 0) return std::string("/usr/bin/python3 is missing");
    host_ = host;
    std::filesystem::create_directories(dir_);
    const auto script_path = (dir_ / "script.json").string();
    std::ofstream(script_path) << script.dump();
    record_ = (dir_ / "requests.jsonl").string();
    std::filesystem::remove(record_);
    const char* src = std::getenv("VORLACAST_SOURCE_DIR");
    const std::string program = std::string(src ? src : ".") + "/tests/peers/fake_renderer/fake_renderer.py";
    int out[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0) return std::string("pipe failed");
    if (pipe2(in, O_CLOEXEC) != 0) return std::string("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> argv = wrapper;
    for (const std::string a : {"/usr/bin/python3", program.c_str(), "--host", host.c_str(), "--script",
                                script_path.c_str(), "--record", record_.c_str()})
      argv.push_back(a);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(in[0]);
    stdin_ = in[1];
    if (rc != 0) {
      close(out[0]);
      pid_ = -1;
      return std::string("cannot start the fake renderer");
    }
    // "PORT <n>\n" within 10 s.
    std::string line;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[64];
      const ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    if (line.rfind("PORT ", 0) != 0) {
      stop();
      return "the fake renderer did not start: " + line;
    }
    port_ = std::stoi(line.substr(5));
    return std::nullopt;
  }

  void stop() {
    if (stdin_ >= 0) {
      close(stdin_);
      stdin_ = -1;
    }
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  int port() const { return port_; }
  std::string base() const { return "http://" + host_ + ":" + std::to_string(port_); }
  std::string description_url() const { return base() + "/description.xml"; }
  std::string control_url() const { return base() + "/upnp/control/rendertransport1"; }

  // Every request so far: {"method", "path", "headers" (lower-case names), "body"}.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }
  // The SOAP actions received, in order.
  std::vector<std::string> actions() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) {
      const auto& h = r["headers"];
      if (!h.contains("soapaction")) continue;
      std::string a = h["soapaction"].get<std::string>();
      const auto hash = a.find('#');
      a = hash == std::string::npos ? a : a.substr(hash + 1);
      if (!a.empty() && a.back() == '"') a.pop_back();
      out.push_back(a);
    }
    return out;
  }

 private:
  std::filesystem::path dir_;
  std::string host_;
  std::string record_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

}  // namespace vorlacast_test
