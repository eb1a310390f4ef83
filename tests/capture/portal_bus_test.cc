// The session-bus connection of the portal client: no bus, a bus without a
// portal, the first connection that works, and a bus that goes away.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/runtime.h"
#include "core/capture/portal.h"
#include "tests/peers/fake_portal/fake_portal.h"
#include "tests/support/peer_required.h"

namespace core {
namespace {

using namespace std::chrono_literals;
using fake_portal::FakePortal;

constexpr const char* kConnectFailed = "failed to connect to the ScreenCast portal (is xdg-desktop-portal running?)";

// One test: the kept connection makes the order of these steps matter.
TEST(PortalBus, ConnectsOnFirstUseAndReplacesABusThatWentAway) {
  auto runtime = base::Runtime::build(2).value();
  char dir[] = "/tmp/portal-bus-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  setenv("XDG_CACHE_HOME", dir, 1);
  auto open = [&] { return runtime->block_on(portal_open()); };

  // No bus at all: the address names nothing, or is not an address.
  for (const char* address : {"unix:path=/nonexistent/vorlacast-test/bus", "not-an-address"}) {
    SCOPED_TRACE(address);
    setenv("DBUS_SESSION_BUS_ADDRESS", address, 1);
    auto capture = open();
    ASSERT_FALSE(capture);
    ASSERT_EQ(capture.error().chain().size(), 2u) << capture.error().long_form();
    EXPECT_EQ(capture.error().outermost(), kConnectFailed);
    EXPECT_FALSE(capture.error().chain()[1].empty());
  }

  {
    // A session bus where no portal runs.
    FakePortal bus_only({.portal = false});
    if (auto why = bus_only.unavailable()) PEER_UNAVAILABLE(*why);
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_only.address().c_str(), 1);
    auto capture = open();
    ASSERT_FALSE(capture);
    EXPECT_EQ(capture.error().chain(),
              (std::vector<std::string>{kConnectFailed,
                                        "org.freedesktop.DBus.Error.ServiceUnknown: The name "
                                        "org.freedesktop.portal.Desktop was not provided by any .service files"}));
  }

  std::string first_sender;
  {
    FakePortal portal;
    if (auto why = portal.unavailable()) PEER_UNAVAILABLE(*why);
    setenv("DBUS_SESSION_BUS_ADDRESS", portal.address().c_str(), 1);
    auto capture = open();
    ASSERT_TRUE(capture) << capture.error().long_form();
    ASSERT_TRUE(runtime->block_on(portal_close(std::move(*capture))));
    first_sender = portal.calls("CreateSession").at(0).at("sender");
  }
  // That bus has gone; the next capture connects to the one there is now.
  {
    FakePortal portal;
    if (auto why = portal.unavailable()) PEER_UNAVAILABLE(*why);
    setenv("DBUS_SESSION_BUS_ADDRESS", portal.address().c_str(), 1);
    auto capture = open();
    ASSERT_TRUE(capture) << capture.error().long_form();
    ASSERT_EQ(portal.calls("CreateSession").size(), 1u);
    ASSERT_TRUE(runtime->block_on(portal_close(std::move(*capture))));
  }
  std::filesystem::remove_all(dir);
}

// A "bus" on a Unix socket that answers the authentication as scripted (or
// not at all) and keeps the connection until the client closes it.
class ScriptedBus {
 public:
  ScriptedBus(const std::filesystem::path& path, std::string answer) : answer_(std::move(answer)) {
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(listener_, 4), 0);
    thread_ = std::thread([this] {
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      char buf[256];
      std::string got;
      while (got.find("\r\n") == std::string::npos) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      if (!answer_.empty()) (void)!write(fd, answer_.data(), answer_.size());
      // Held open until the listener is shut down.
      char c;
      while (read(fd, &c, 1) > 0) {
      }
      close(fd);
    });
  }
  ~ScriptedBus() {
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();  // the client has closed its side by now
  }

 private:
  std::string answer_;
  int listener_ = -1;
  std::thread thread_;
};

TEST(PortalBus, TheBusMustAcceptOurAuthenticationInTime) {
  auto runtime = base::Runtime::build(2).value();
  char dir[] = "/tmp/portal-bus-auth-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  setenv("XDG_CACHE_HOME", dir, 1);
  struct Case {
    const char* name;
    std::string answer;
    std::string cause;
  };
  const Case cases[] = {
      {"refused", "REJECTED EXTERNAL DBUS_COOKIE_SHA1\r\n",
       "the session bus refused authentication: REJECTED EXTERNAL DBUS_COOKIE_SHA1"},
      {"never answered", "", "the session bus did not answer in time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path socket = std::filesystem::path(dir) / (std::string("bus-") + (&c == cases ? "a" : "b"));
    ScriptedBus bus(socket, c.answer);
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket.string()).c_str(), 1);
    PortalLimits limits;
    limits.call = 500ms;
    const auto start = std::chrono::steady_clock::now();
    auto capture = runtime->block_on(portal_open(limits));
    ASSERT_FALSE(capture);
    EXPECT_EQ(capture.error().chain(), (std::vector<std::string>{kConnectFailed, c.cause}));
    // The limit holds for the handshake too (whole seconds on the socket).
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace core
