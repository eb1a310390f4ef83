// The control socket against hostile clients of our own: clients that stop
// reading while large lines pile up for them, and clients that send large
// malformed lines. The server and the actor run on a private runtime, with
// the socket in a temporary directory.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/base/log_capture.h"
#include "tests/daemon/ipc_service.h"
#include "tests/support/peer_required.h"

namespace vorlacastd {
namespace {

using namespace std::chrono_literals;

// One client connection, driven with plain blocking calls.
class TestClient {
 public:
  explicit TestClient(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~TestClient() { ::close(fd_); }

  bool connected() const { return connected_; }

  // A receive buffer as small as the kernel allows: what the service sends
  // stays on its side.
  void shrink_receive_buffer() {
    int small = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // The next line without its line feed; nullopt at the end of the stream
  // or after `limit` without one.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      size_t nl = pending_.find('\n');
      if (nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
      char buf[1 << 16];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

  // Whether the service has shut the connection down, waiting up to `limit`
  // (seen at once, even with unread lines still waiting).
  bool closed_by_service(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

  // Every whole line left before the end of the stream.
  std::vector<std::string> drain() {
    std::vector<std::string> lines;
    while (auto line = read_line()) lines.push_back(std::move(*line));
    return lines;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

class IpcServerTest : public ::testing::Test {
 protected:
  // A client whose first request has surely been answered.
  std::unique_ptr<TestClient> client() {
    auto c = std::make_unique<TestClient>(service_.path);
    EXPECT_TRUE(c->connected());
    EXPECT_TRUE(c->send("{\"id\":0,\"method\":\"get_state\"}\n"));
    EXPECT_TRUE(next_response(*c) == R"({"type":"response","id":0,"result":{"state":"idle"}})");
    return c;
  }

  // The next response line, skipping pushed events; "" when none came.
  static std::string next_response(TestClient& c) {
    for (;;) {
      auto line = c.read_line();
      if (!line) return "";
      if (line->starts_with(R"({"type":"response")")) return *line;
    }
  }

  testing::IpcService service_{4};
  IpcEventSink& events_ = *service_.events;
  CommandSender& commands_ = service_.commands;
};

EventMessage big_event(size_t bytes) { return EventMessage{"device_list_changed", std::string(bytes, 'x')}; }

// What a client that stops reading can make the service hold: however the
// lines pile up (pushed events or answers to its own requests), the service
// closes the connection once they pass the byte budget, long before the
// line cap, and serves a client that keeps reading on.
TEST_F(IpcServerTest, AClientThatStopsReadingIsClosedPastTheByteBudget) {
  constexpr size_t kLine = 256 * 1024;
  // Whatever the service had written before it closed: the byte budget,
  // one line over it, and what the socket buffers of both ends hold (a few
  // hundred KiB), counted generously.
  constexpr size_t kMostLinesBeforeClose = (kMaxQueuedBytes + 4 * 1024 * 1024) / kLine;
  struct Peer {
    const char* behaviour;
    int lines;  // sent its way, far more than the budget holds but fewer than the line cap
    std::function<void(IpcEventSink&, TestClient&, int)> provoke;
  };
  const std::vector<Peer> peers = {
      {"stops reading while large events are pushed", 60,
       [](IpcEventSink& events, TestClient&, int) { events.send(big_event(kLine)); }},
      {"asks for a large device list again and again without reading", 60,
       [](IpcEventSink&, TestClient& c, int i) {
         (void)c.send("{\"id\":" + std::to_string(i) + ",\"method\":\"list_devices\"}\n");
       }},
  };
  // A device list of about kLine bytes for the requests.
  for (int i = 0; i < 16; ++i) {
    DaemonCommand found = CastDeviceFound{
        core::CastDevice{"id-" + std::to_string(i), std::string(kLine / 16, 'n'), "Model", "10.0.0.9", 8009}};
    ASSERT_TRUE(commands_.blocking_send(std::move(found)).has_value());
  }
  (void)client();  // its answer comes after every list was pushed
  for (const auto& peer : peers) {
    SCOPED_TRACE(peer.behaviour);
    auto reader = client();
    auto victim = client();
    victim->shrink_receive_buffer();
    for (int i = 0; i < peer.lines; ++i) {
      peer.provoke(events_, *victim, i + 1);
      // The well-behaved client reads every line it is sent as it comes.
      if (std::string(peer.behaviour).find("events") != std::string::npos) {
        auto line = reader->read_line();
        ASSERT_TRUE(line.has_value()) << "a client that keeps reading was closed at line " << i;
        ASSERT_TRUE(line->starts_with(R"({"type":"event","event":"device_list_changed","data":"xxx)")) << i;
      }
    }
    ASSERT_TRUE(victim->closed_by_service(10s)) << "still open after " << peer.lines << " large lines";
    std::vector<std::string> got = victim->drain();
    EXPECT_LE(got.size(), kMostLinesBeforeClose);
    // The reader is served on.
    ASSERT_TRUE(reader->send("{\"id\":7,\"method\":\"get_state\"}\n"));
    EXPECT_EQ(next_response(*reader), R"({"type":"response","id":7,"result":{"state":"idle"}})");
  }
}

// A client picks the malformed lines, up to a mebibyte each: the debug line
// shows a short start of a long one and its length, never the whole line.
TEST_F(IpcServerTest, MalformedRequestsAreLoggedAsAShortPrefixAndTheirLength) {
  base::testing::LogCapture logs("vorlacastd::ipc=debug");
  struct Case {
    std::string line;
    std::string shown;  // the start of the `line` field
  };
  const std::vector<Case> cases = {
      {"not json", "line=not json"},
      {"{\"id\":1,\"method\":\"" + std::string(500 * 1024, 'm'), "line={\"id\":1,\"method\":\"mmmm"},
      {std::string(300 * 1024, 'x') + " trailing", "line=xxxx"},
      {"[1,\"" + std::string(200, 'a') + "\xc3\xa9\"] x", "line=[1,\"aaaa"},
  };
  auto c = client();
  for (const auto& k : cases) ASSERT_TRUE(c->send(k.line + "\n"));
  ASSERT_TRUE(c->send("{\"id\":9,\"method\":\"get_state\"}\n"));
  ASSERT_EQ(next_response(*c), R"({"type":"response","id":9,"result":{"state":"idle"}})");  // nothing else answered
  std::vector<std::string> malformed;
  for (const auto& line : logs.taken()) {
    if (line.find("malformed IPC request, ignoring") != std::string::npos) malformed.push_back(line);
  }
  ASSERT_EQ(malformed.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_LT(malformed[i].size(), 1024u);
    EXPECT_NE(malformed[i].find(cases[i].shown), std::string::npos) << malformed[i];
    if (cases[i].line.size() > 128) {
      EXPECT_NE(malformed[i].find("\xe2\x80\xa6 (" + std::to_string(cases[i].line.size()) + " bytes)"),
                std::string::npos)
          << malformed[i];
    } else {
      EXPECT_TRUE(malformed[i].ends_with(cases[i].shown + "\n")) << malformed[i];
    }
  }
}

// The socket's directory may sit in a runtime directory that other users can
// write to: it is used only when it is this user's alone, and the socket is
// never bound inside someone else's directory.
TEST(IpcBind, TheSocketDirectoryMustBeOursAlone) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("vorlacast-ipc-dir-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "elsewhere");
  const fs::path dir = root / "vorlacast";
  const std::string path = (dir / "vorlacastd.sock").string();
  asio::io_context io;
  const bool root_user = ::geteuid() == 0;
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::string why;  // "" when the bind must succeed
  };
  const Case cases[] = {
      {"missing: made private", [] {}, ""},
      {"ours, open to all: narrowed",
       [&] {
         fs::create_directory(dir);
         ::chmod(dir.c_str(), 0777);
       },
       ""},
      {"ours, writable by the group (umask 002): narrowed",
       [&] {
         fs::create_directory(dir);
         ::chmod(dir.c_str(), 0775);
       },
       ""},
      {"a link to another directory", [&] { fs::create_directory_symlink(root / "elsewhere", dir); },
       "it is a symbolic link"},
      {"another user's", [&] {
         fs::create_directory(dir);
         ::chmod(dir.c_str(), 0755);
         if (::chown(dir.c_str(), 65534, 65534) != 0) ADD_FAILURE() << "chown";
       },
       "owner uid 65534, mode 0755"},
  };
  for (const auto& c : cases) {
    if (std::string_view(c.what) == "another user's" && !root_user)
      PEER_UNAVAILABLE("a directory of another user needs root");
    fs::remove_all(dir);
    c.prepare();
    auto bound = ipc_bind(path, io.get_executor());
    if (c.why.empty()) {
      ASSERT_TRUE(bound) << c.what << ": " << bound.error().long_form();
      struct stat st {};
      ASSERT_EQ(::stat(dir.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0700u) << c.what;
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_TRUE(S_ISSOCK(st.st_mode)) << c.what;
      EXPECT_EQ(st.st_mode & 07777, 0600u) << c.what;
      continue;
    }
    ASSERT_FALSE(bound) << c.what;
    ASSERT_GE(bound.error().chain().size(), 2u) << c.what;
    EXPECT_EQ(bound.error().chain()[0], "failed to create socket dir " + dir.string()) << c.what;
    EXPECT_EQ(bound.error().chain()[1], dir.string() + " is not a private directory of this user (" + c.why + ")")
        << c.what;
    EXPECT_FALSE(fs::exists(root / "elsewhere" / "vorlacastd.sock")) << c.what;
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "vorlacastd.sock"))) << c.what;
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace vorlacastd
