// The address parser, the printers and the socket address conversions.
#include <gtest/gtest.h>
#include <net/if.h>

#include <sstream>

#include "castkit/platform/base/ip_address.h"
#include "castkit/platform/impl/socket_address_posix.h"

namespace castkit {
namespace {

template <typename T>
std::string Print(const T& value) {
  std::ostringstream ss;
  ss << value;
  return ss.str();
}

std::vector<uint8_t> Bytes(const IPAddress& a) {
  return std::vector<uint8_t>(a.bytes().begin(), a.bytes().end());
}

TEST(IPAddressParseTest, Accepted) {
  const struct {
    const char* text;
    IPAddress::Version version;
    std::vector<uint8_t> bytes;
  } kCases[] = {
      {"192.168.1.10", IPAddress::kV4, {192, 168, 1, 10}},
      {"192.168.001.010", IPAddress::kV4, {192, 168, 1, 10}},
      {"0.0.0.0", IPAddress::kV4, {0, 0, 0, 0}},
      {"255.255.255.255", IPAddress::kV4, {255, 255, 255, 255}},
      {"::", IPAddress::kV6, std::vector<uint8_t>(16, 0)},
      {"::1", IPAddress::kV6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"1::", IPAddress::kV6, {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"2001:DB8::a", IPAddress::kV6, {0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0a}},
      {"2001:db8:0:0:0:0:0:00a", IPAddress::kV6, {0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0a}},
      {"1:2:3:4:5:6:7:8", IPAddress::kV6, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}},
      {"1:2:3:4:5:6::8", IPAddress::kV6, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 0, 0, 8}},
      {"1:2:3:4:5:6:7::", IPAddress::kV6, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 0}},
      {"00000000ffff::", IPAddress::kV6, {0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : kCases) {
    ErrorOr<IPAddress> result = IPAddress::Parse(c.text);
    ASSERT_TRUE(result.is_value()) << c.text;
    EXPECT_EQ(result.value().version(), c.version) << c.text;
    EXPECT_EQ(Bytes(result.value()), c.bytes) << c.text;
    EXPECT_EQ(result.value().scope_id(), 0u) << c.text;
  }
}

TEST(IPAddressParseTest, Rejected) {
  const char* const kCases[] = {
      "", "256.1.1.1", "1.2.3", "1.2.3.4.5", "1.2.3.4 ", " 1.2.3.4", "1..2.3",
      "+1.2.3.4", "1.2.3.-4", "4294967296.1.1.1", "99999999999999999999.1.1.1",
      "1:2:3:4:5:6:7::8", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7", "::ffff:1.2.3.4",
      "1::2::3", ":::", "1:", ":1", ":1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8::",
      "10000::", "g::", "fe80::1%", "%1", "2001:db8::1%7", "fe80::1%0",
      "fe80::1%4294967296", "fe80::1%-1", "fe80::1%no-such-interface-x",
  };
  for (const char* text : kCases) {
    ErrorOr<IPAddress> result = IPAddress::Parse(text);
    ASSERT_TRUE(result.is_error()) << text;
    // The IPv4 form's error never reaches the caller.
    EXPECT_EQ(result.error().code(), Error::Code::kInvalidIPV6Address) << text;
    EXPECT_TRUE(result.error().message().empty()) << text;
  }
}

TEST(IPAddressParseTest, Scope) {
  if (if_nametoindex("7") != 0) GTEST_SKIP() << "an interface is named 7";
  ErrorOr<IPAddress> numeric = IPAddress::Parse("fe80::1%7");
  ASSERT_TRUE(numeric.is_value());
  EXPECT_EQ(numeric.value().scope_id(), 7u);
  EXPECT_TRUE(numeric.value().IsLinkLocal());

  const unsigned lo = if_nametoindex("lo");
  if (lo == 0) GTEST_SKIP() << "no loopback interface";
  ErrorOr<IPAddress> named = IPAddress::Parse("fe80::1%lo");
  ASSERT_TRUE(named.is_value());
  EXPECT_EQ(named.value().scope_id(), lo);
  EXPECT_EQ(Print(named.value()), "fe80:0000:0000:0000:0000:0000:0000:0001%lo");
}

TEST(IPAddressTest, TruthAndEquality) {
  EXPECT_FALSE(static_cast<bool>(IPAddress::Parse("::").value()));
  EXPECT_FALSE(static_cast<bool>(IPAddress()));
  EXPECT_TRUE(static_cast<bool>(IPAddress::Parse("::1").value()));
  EXPECT_TRUE(static_cast<bool>(IPAddress(0, 0, 0, 1)));

  IPAddress a = IPAddress::Parse("fe80::1").value();
  IPAddress b = a;
  b.set_scope_id(3);
  EXPECT_NE(a, b);
  EXPECT_EQ(IPAddress::Parse("2001:DB8::a").value(),
            IPAddress::Parse("2001:db8:0:0:0:0:0:00a").value());
  // An IPv4 address and the IPv6 address with the same leading bytes differ.
  uint8_t bytes[16] = {127, 0, 0, 1};
  EXPECT_NE(IPAddress(IPAddress::kV4, bytes), IPAddress(IPAddress::kV6, bytes));

  IPEndpoint e1{IPAddress(10, 0, 0, 1), 5000};
  IPEndpoint e2{IPAddress(10, 0, 0, 1), 5001};
  EXPECT_NE(e1, e2);
  EXPECT_EQ(e1, (IPEndpoint{IPAddress(10, 0, 0, 1), 5000}));
  EXPECT_FALSE(IPAddress::Parse("fe80::1").value().IsLinkLocal() == false);
  EXPECT_FALSE(IPAddress::Parse("fec0::1").value().IsLinkLocal());
  EXPECT_FALSE(IPAddress(169, 254, 0, 1).IsLinkLocal());
}

TEST(IPAddressTest, Printers) {
  EXPECT_EQ(Print(IPEndpoint{}), "0.0.0.0:0");
  EXPECT_EQ(Print(IPEndpoint{IPAddress(192, 168, 1, 10), 8009}), "192.168.1.10:8009");
  EXPECT_EQ(Print(IPAddress::V6Loopback()),
            "0000:0000:0000:0000:0000:0000:0000:0001");
  EXPECT_EQ(Print(IPEndpoint{IPAddress::Parse("2001:db8::ab").value(), 1}),
            "[2001:0db8:0000:0000:0000:0000:0000:00ab]:1");
  // Link-local without a scope: no suffix; an unknown index: its number.
  EXPECT_EQ(Print(IPAddress::Parse("fe80::1").value()),
            "fe80:0000:0000:0000:0000:0000:0000:0001");
  IPAddress unknown_scope = IPAddress::Parse("fe80::1").value();
  unknown_scope.set_scope_id(4000000000u);
  EXPECT_EQ(Print(unknown_scope), "fe80:0000:0000:0000:0000:0000:0000:0001%4000000000");
  // A scope on a global address is not printed.
  IPAddress global = IPAddress::Parse("2001:db8::1").value();
  global.set_scope_id(1);
  EXPECT_EQ(Print(global), "2001:0db8:0000:0000:0000:0000:0000:0001");
}

TEST(SocketAddressPosixTest, Conversions) {
  const sockaddr_in v4 = SocketAddressPosix::ToSockAddrIn({IPAddress(10, 1, 2, 3), 0x1234});
  EXPECT_EQ(v4.sin_family, AF_INET);
  EXPECT_EQ(v4.sin_port, htons(0x1234));
  EXPECT_EQ(v4.sin_addr.s_addr, htonl(0x0a010203));
  EXPECT_EQ(SocketAddressPosix::ToIPAddress(v4), IPAddress(10, 1, 2, 3));
  EXPECT_EQ(SocketAddressPosix({IPAddress(10, 1, 2, 3), 1}).size(), 16u);

  IPAddress link_local = IPAddress::Parse("fe80::2").value();
  link_local.set_scope_id(9);
  sockaddr_in6 v6 = SocketAddressPosix::ToSockAddrIn6({link_local, 80});
  EXPECT_EQ(v6.sin6_family, AF_INET6);
  EXPECT_EQ(v6.sin6_scope_id, 9u);
  EXPECT_EQ(v6.sin6_port, htons(80));
  EXPECT_EQ(SocketAddressPosix::ToIPAddress(v6), link_local);
  EXPECT_EQ(SocketAddressPosix({link_local, 1}).size(), 28u);

  IPAddress global = IPAddress::Parse("2001:db8::1").value();
  global.set_scope_id(9);
  v6 = SocketAddressPosix::ToSockAddrIn6({global, 80});
  EXPECT_EQ(v6.sin6_scope_id, 0u);  // Only a link-local address keeps its scope.
}

TEST(SocketAddressPosixDeathTest, WrongFamilyIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(SocketAddressPosix::ToSockAddrIn({IPAddress::V6Loopback(), 1}),
               "CK_CHECK\\(endpoint.address.IsV4\\(\\)\\) failed");
  EXPECT_DEATH(SocketAddressPosix::ToSockAddrIn6({IPAddress::V4Loopback(), 1}),
               "CK_CHECK\\(endpoint.address.IsV6\\(\\)\\) failed");
  uint8_t short_span[3] = {};
  EXPECT_DEATH(IPAddress(IPAddress::kV4, short_span), "bytes.size\\(\\) >= size\\(\\)");
}

}  // namespace
}  // namespace castkit
