// Test harness around fake_portal.py: a fake ScreenCast portal on a private
// session bus of its own. The child ends when this object goes (and when the
// test process dies: it watches its standard input).
//
//   fake_portal::FakePortal portal;
//   if (auto why = portal.unavailable()) PEER_UNAVAILABLE(*why);
//   setenv("DBUS_SESSION_BUS_ADDRESS", portal.address().c_str(), 1);
//   portal.set_script({{"Start", {{"streams", {7}}}}});
//   ... portal.calls("SelectSources") ...
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace fake_portal {

using Json = nlohmann::json;

struct Options {
  // False: only the private bus, with no portal on it.
  bool portal = true;
};

class FakePortal {
 public:
  explicit FakePortal(Options options = {}) {
    char dir_template[] = "/tmp/fake-portal-XXXXXX";
    if (::mkdtemp(dir_template) == nullptr) {
      why_ = "cannot make a temporary directory";
      return;
    }
    dir_ = dir_template;
    const char* src = std::getenv("VORLACAST_SOURCE_DIR");
    std::string script = std::string(src ? src : ".") + "/tests/peers/fake_portal/fake_portal.py";
    if (::access("/usr/bin/python3", X_OK) != 0 || ::access("/usr/bin/dbus-daemon", X_OK) != 0) {
      why_ = "/usr/bin/python3 or dbus-daemon is missing";
      return;
    }
    std::vector<std::string> args = {"/usr/bin/python3", "-u",     script, "--private-bus", dir_.string(),
                                     "--exit-on-stdin-eof", "--log", (dir_ / "portal-mock.log").string()};
    if (!options.portal) args.push_back("--bus-only");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    int rc = ::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      why_ = "cannot start fake_portal.py";
      return;
    }
    auto address = read_line_with_prefix("ADDRESS ");
    auto ready = address ? read_line_with_prefix("READY ") : std::nullopt;
    if (!address || !ready) {
      why_ = "the fake portal did not start (see " + dir_.string() + ")";
      return;
    }
    address_ = *address;
    GError* error = nullptr;
    control_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (control_ == nullptr) {
      why_ = std::string("cannot reach the fake portal's bus: ") + error->message;
      g_error_free(error);
    }
  }

  ~FakePortal() {
    if (control_ != nullptr) {
      g_dbus_connection_close_sync(control_, nullptr, nullptr);
      g_object_unref(control_);
    }
    if (to_child_ >= 0) ::close(to_child_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
    }
    if (from_child_ >= 0) ::close(from_child_);
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  FakePortal(const FakePortal&) = delete;
  FakePortal& operator=(const FakePortal&) = delete;

  // Why the fake could not start; nothing when it runs.
  std::optional<std::string> unavailable() const {
    if (why_.empty()) return std::nullopt;
    return why_;
  }
  // The private bus's D-Bus address.
  const std::string& address() const { return address_; }

  // Replaces the script (merged over the defaults) and clears the records.
  void set_script(const Json& script) { call("SetScript", g_variant_new("(s)", script.dump().c_str())); }

  // Every recorded call since the last set_script, in order.
  Json records() {
    GVariant* reply = call("GetRecords", nullptr);
    if (reply == nullptr) return Json::array();
    const gchar* text = nullptr;
    g_variant_get(reply, "(&s)", &text);
    Json parsed = Json::parse(text, nullptr, false);
    g_variant_unref(reply);
    return parsed;
  }

  std::vector<Json> calls(const std::string& method) {
    std::vector<Json> out;
    for (const auto& r : records()) {
      if (r.value("method", "") == method) out.push_back(r);
    }
    return out;
  }

  // The calls of `method` once there are at least `count`, or what there is
  // when `limit` has passed (for calls sent without waiting for a reply).
  std::vector<Json> wait_for_calls(const std::string& method, size_t count,
                                   std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
      auto found = calls(method);
      if (found.size() >= count || std::chrono::steady_clock::now() > end) return found;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  GVariant* call(const char* method, GVariant* args) {
    if (control_ == nullptr) return nullptr;
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(control_, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                    "org.freedesktop.DBus.Mock", method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000,
                                    nullptr, &error);
    if (error != nullptr) {
      ADD_FAILURE_AT(__FILE__, __LINE__) << "fake portal " << method << ": " << error->message;
      g_error_free(error);
      return nullptr;
    }
    if (std::string(method) == "SetScript") {
      g_variant_unref(reply);
      return nullptr;
    }
    return reply;
  }

  std::optional<std::string> read_line_with_prefix(const std::string& prefix) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (true) {
      auto nl = pending_.find('\n');
      if (nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
        continue;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_child_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[512];
      ssize_t n = ::read(from_child_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

  std::filesystem::path dir_;
  std::string why_;
  std::string address_;
  std::string pending_;
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  GDBusConnection* control_ = nullptr;
};

}  // namespace fake_portal
