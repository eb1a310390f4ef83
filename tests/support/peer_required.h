// Tests that need a real peer (network namespaces, PipeWire, avahi,
// gmediarender, a D-Bus daemon) skip with their reason on a desktop that
// lacks it, but fail under CI (the CI variable set and not empty): a green CI
// run must mean that the peers really ran.
//
//   if (auto why = net.setup()) PEER_UNAVAILABLE(*why);
//
// Use it where GTEST_SKIP would stand: in a test body or a fixture's SetUp.
#pragma once

#include <cstdlib>

#include <gtest/gtest.h>

namespace vorlacast_test {

inline bool running_in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0';
}

}  // namespace vorlacast_test

#define PEER_UNAVAILABLE(why)                                              \
  do {                                                                     \
    if (::vorlacast_test::running_in_ci()) {                               \
      FAIL() << "a required test peer is missing under CI: " << (why);     \
    } else {                                                               \
      GTEST_SKIP() << (why);                                               \
    }                                                                      \
  } while (0)
