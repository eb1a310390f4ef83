// The session-bus connection of the portal client: no bus, a bus without a
// portal, the first connection that works, and a bus that goes away.
#include <stdlib.h>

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

}  // namespace
}  // namespace core
