// A network for tests of the control point: the code under test runs in the
// host namespace of a TestNetwork pair (10.77.0.1; the calling thread enters
// it, and the threads it starts afterwards inherit it), renderers in the
// peer namespace at 10.77.0.2, and 10.77.0.3 there stands for another host
// on the LAN. The service talks to a renderer only at the renderer's own
// address, never to this host: a renderer on loopback would be refused.
//
//   RendererNetwork net;
//   if (auto why = net.setup()) PEER_UNAVAILABLE(*why);
//   FakeRendererProcess r;
//   r.start(script, kRendererAddress, net.peer_wrapper());
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/discovery/test_network.h"

namespace vorlacast_test {

inline constexpr const char* kRendererAddress = "10.77.0.2";
inline constexpr const char* kOtherHostAddress = "10.77.0.3";

class RendererNetwork {
 public:
  std::optional<std::string> setup() {
    if (auto why = net_.setup()) return why;
    if (discovery_testing::run({"ip", "-n", net_.peer(), "addr", "add", std::string(kOtherHostAddress) + "/24", "dev",
                                "eth0"}) != 0)
      return std::string("cannot add a second address to the peer namespace");
    if (!net_.enter_host()) return std::string("cannot enter the host namespace");
    return std::nullopt;
  }

  // Prefix that runs a program in the peer namespace.
  std::vector<std::string> peer_wrapper() const { return {"ip", "netns", "exec", net_.peer()}; }

  // Runs `f` with the calling thread in the peer namespace (sockets made
  // there stay there), then returns it to the host namespace.
  template <typename F>
  void in_peer(F f) {
    const int here = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int peer = open(("/run/netns/" + net_.peer()).c_str(), O_RDONLY | O_CLOEXEC);
    if (here >= 0 && peer >= 0 && setns(peer, CLONE_NEWNET) == 0) {
      f();
      setns(here, CLONE_NEWNET);
    }
    if (peer >= 0) close(peer);
    if (here >= 0) close(here);
  }

  discovery_testing::TestNetwork& net() { return net_; }

 private:
  discovery_testing::TestNetwork net_;
};

}  // namespace vorlacast_test
