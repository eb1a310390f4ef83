// The LAN address with the real `ip` command, in a network namespace made by
// the test whose interfaces (veth pairs) are named like a laptop's: a VPN
// tunnel, a container bridge, a wired link that is down, Wi-Fi and Ethernet
// on two subnets.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/lan_address.h"
#include "tests/discovery/test_network.h"
#include "tests/support/peer_required.h"

namespace core {
namespace {

using discovery_testing::run;

class LaptopNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) PEER_UNAVAILABLE("needs root to create network namespaces");
    const std::string tag = "vcdlna" + std::to_string(getpid());
    host_ = tag + "-host";
    peer_ = tag + "-peer";
    run({"ip", "netns", "del", host_});
    run({"ip", "netns", "del", peer_});
    if (run({"ip", "netns", "add", host_}) != 0 || run({"ip", "netns", "add", peer_}) != 0)
      PEER_UNAVAILABLE("cannot create network namespaces");
    made_ = true;
    struct Link {
      const char* name;
      const char* host_addr;
      const char* peer_addr;
      bool up;
    };
    // In this order, so the interface indexes (and the output order of
    // `ip`) follow it.
    const Link links[] = {
        {"tun0", "100.64.0.2/24", "100.64.0.1/24", true},      // carrier-grade NAT: not private
        {"docker0", "172.17.0.1/16", "172.17.0.2/16", true},   // skipped by name
        {"enp1s0", "10.55.0.1/24", "10.55.0.2/24", false},     // preferred, but down
        {"wlp2s0", "192.168.77.1/24", "192.168.77.2/24", true},
        {"eth0", "10.77.0.1/24", "10.77.0.2/24", true},
    };
    for (const auto& l : links) {
      ASSERT_EQ(run({"ip", "link", "add", l.name, "netns", host_, "type", "veth", "peer", "name", l.name, "netns", peer_}), 0)
          << l.name;
      ASSERT_EQ(run({"ip", "-n", host_, "addr", "add", l.host_addr, "dev", l.name}), 0);
      ASSERT_EQ(run({"ip", "-n", peer_, "addr", "add", l.peer_addr, "dev", l.name}), 0);
      ASSERT_EQ(run({"ip", "-n", peer_, "link", "set", l.name, "up"}), 0);
      if (l.up) {
        ASSERT_EQ(run({"ip", "-n", host_, "link", "set", l.name, "up"}), 0);
      }
    }
    ASSERT_EQ(run({"ip", "-n", host_, "link", "set", "lo", "up"}), 0);
    // The default route leaves through the tunnel.
    ASSERT_EQ(run({"ip", "-n", host_, "route", "add", "default", "via", "100.64.0.1", "dev", "tun0"}), 0);

    original_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int fd = open(("/run/netns/" + host_).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
    close(fd);
  }
  void TearDown() override {
    if (original_ >= 0) {
      setns(original_, CLONE_NEWNET);
      close(original_);
    }
    if (made_) {
      run({"ip", "netns", "del", host_});
      run({"ip", "netns", "del", peer_});
    }
  }

  std::string host_, peer_;
  bool made_ = false;
  int original_ = -1;
};

std::string text(const base::Result<asio::ip::address_v4>& r) { return r ? r->to_string() : r.error().long_form(); }

TEST_F(LaptopNamespace, RealIpOutputAndTheRouteToTheRenderer) {
  // Wi-Fi is the first preferred interface that is up.
  EXPECT_EQ(text(detect_lan_ipv4()), "192.168.77.1");
  EXPECT_EQ(text(lan_address_for(std::nullopt)), "192.168.77.1");

  // A renderer on the Ethernet subnet is reached from the Ethernet address,
  // which the listing alone would not have chosen.
  const auto on = [](const char* a) { return std::optional(asio::ip::make_address_v4(a)); };
  EXPECT_EQ(route_source_ipv4(*on("10.77.0.2")), asio::ip::make_address_v4("10.77.0.1"));
  EXPECT_EQ(text(lan_address_for(on("10.77.0.2"))), "10.77.0.1");
  EXPECT_EQ(text(lan_address_for(on("192.168.77.2"))), "192.168.77.1");
  // Through the container bridge: private, so the kernel's choice stands.
  EXPECT_EQ(text(lan_address_for(on("172.17.0.2"))), "172.17.0.1");
  // A renderer behind the default route would be reached from the tunnel's
  // shared address, which is not private: the listing's choice instead.
  EXPECT_EQ(route_source_ipv4(*on("203.0.113.9")), asio::ip::make_address_v4("100.64.0.2"));
  EXPECT_EQ(text(lan_address_for(on("203.0.113.9"))), "192.168.77.1");

  // Without the default route there is no route at all.
  ASSERT_EQ(run({"ip", "route", "del", "default"}), 0);
  EXPECT_EQ(route_source_ipv4(*on("203.0.113.9")), std::nullopt);
  EXPECT_EQ(text(lan_address_for(on("203.0.113.9"))), "192.168.77.1");

  // With Wi-Fi down too, Ethernet is left.
  ASSERT_EQ(run({"ip", "link", "set", "wlp2s0", "down"}), 0);
  EXPECT_EQ(text(detect_lan_ipv4()), "10.77.0.1");
  // And with no private address on a usable interface, none.
  ASSERT_EQ(run({"ip", "link", "set", "eth0", "down"}), 0);
  auto none = detect_lan_ipv4();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().outermost(),
            "no LAN-reachable IPv4 address found (excluding loopback/VPN/virtual interfaces) — is this machine "
            "connected to a network?");
}

}  // namespace
}  // namespace core
