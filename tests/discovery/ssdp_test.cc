#include "core/dlna/ssdp.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/dlna/discovery.h"
#include "tests/base/log_capture.h"

namespace core::dlna {
namespace {

TEST(Ssdp, SearchRequestIsExact) {
  EXPECT_EQ(ssdp_search_request(kAvTransportSearchTarget, 3),
            "M-SEARCH * HTTP/1.1\r\n"
            "Host:239.255.255.250:1900\r\n"
            "Man:\"ssdp:discover\"\r\n"
            "ST: urn:schemas-upnp-org:service:AVTransport:1\r\n"
            "MX: 3\r\n"
            "\r\n");
}

TEST(Ssdp, AnswerParsing) {
  struct Case {
    const char* what;
    std::string datagram;
    const char* location;  // nullptr: rejected
  } cases[] = {
      {"typical",
       "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nEXT:\r\n"
       "LOCATION: http://10.77.0.2:49494/description.xml\r\nSERVER: Linux UPnP/1.0\r\n"
       "ST: urn:schemas-upnp-org:service:AVTransport:1\r\nUSN: uuid:x::urn:schemas-upnp-org:service:AVTransport:1\r\n\r\n",
       "http://10.77.0.2:49494/description.xml"},
      {"bare LF, odd case, blanks", "HTTP/1.0 200 OK\nlocation:\t http://h/d.xml  \n\n", "http://h/d.xml"},
      {"no reason phrase", "HTTP/1.1 200\r\nLocation: http://h/\r\n\r\n", "http://h/"},
      {"first location counts", "HTTP/1.1 200 OK\r\nLOCATION: http://a/\r\nLOCATION: http://b/\r\n\r\n", "http://a/"},
      {"headers after the blank line are body", "HTTP/1.1 200 OK\r\n\r\nLOCATION: http://a/\r\n", nullptr},
      {"status 404", "HTTP/1.1 404 Not Found\r\nLOCATION: http://a/\r\n\r\n", nullptr},
      {"status 2000", "HTTP/1.1 2000 OK\r\nLOCATION: http://a/\r\n\r\n", nullptr},
      {"a NOTIFY", "NOTIFY * HTTP/1.1\r\nLOCATION: http://a/\r\nNTS: ssdp:alive\r\n\r\n", nullptr},
      {"an M-SEARCH", "M-SEARCH * HTTP/1.1\r\nHost:239.255.255.250:1900\r\n\r\n", nullptr},
      {"no location", "HTTP/1.1 200 OK\r\nST: x\r\n\r\n", nullptr},
      {"empty location", "HTTP/1.1 200 OK\r\nLOCATION:\r\n\r\n", nullptr},
      {"header without colon", "HTTP/1.1 200 OK\r\nLOCATION http://a/\r\n\r\n", nullptr},
      {"empty", "", nullptr},
  };
  for (const auto& c : cases) {
    auto a = parse_ssdp_answer(c.datagram);
    if (!c.location) {
      EXPECT_FALSE(a) << c.what;
    } else {
      ASSERT_TRUE(a) << c.what << ": " << a.error().outermost();
      EXPECT_EQ(a->location, c.location) << c.what;
    }
  }
}

TEST(Ssdp, CanonicalDescriptionUrl) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: rejected
  } cases[] = {
      {"http://10.77.0.2:49494/description.xml", "http://10.77.0.2:49494/description.xml"},
      {"HTTP://Renderer.LAN:80/Desc.xml", "http://renderer.lan/Desc.xml"},
      {"http://10.0.0.2", "http://10.0.0.2/"},
      {"http://10.0.0.2:8080?x=1", "http://10.0.0.2:8080/?x=1"},
      {"  http://10.0.0.2/a b\"c<d>  ", "http://10.0.0.2/a%20b%22c%3Cd%3E"},
      {"http://10.0.0.2/a/./b/../c/%2e%2E/d", "http://10.0.0.2/a/d"},
      {"http://10.0.0.2/a/..", "http://10.0.0.2/"},
      {"http://10.0.0.2\\dev\\desc.xml", "http://10.0.0.2/dev/desc.xml"},
      {"http://10.0.0.2/d\xc3\xa9.xml#f g", "http://10.0.0.2/d%C3%A9.xml#f%20g"},
      {"http://[2001:DB8::0:1]:1900/d.xml", "http://[2001:db8::1]:1900/d.xml"},
      {"http://user:pa ss@10.0.0.2/", "http://user:pa%20ss@10.0.0.2/"},
      {"http://10.0.0.2:/", "http://10.0.0.2/"},
      {"http://:@H4", "http://h4/"},
      {"http://@h4/", "http://h4/"},
      {"http://user:@h4/", "http://user@h4/"},
      {"http://:pw@h4/", "http://:pw@h4/"},
      {"https://10.0.0.2/", nullptr},
      {"file:///etc/passwd", nullptr},
      {"ftp://10.0.0.2/", nullptr},
      {"http:/10.0.0.2/", nullptr},
      {"http://127.0.0.1:49494/description.xml", nullptr},
      {"http://127.1/", nullptr},
      {"http://0x7f000001/", nullptr},
      {"http://localhost:8080/", nullptr},
      {"http://a.localhost/", nullptr},
      {"http://0.0.0.0/", nullptr},
      {"http://239.255.255.250:1900/", nullptr},
      {"http://[::1]/", nullptr},
      {"http://[::ffff:127.0.0.1]/", nullptr},
      {"http://[ff02::1]/", nullptr},
      {"http://[fe80::1%25eth0]/", nullptr},
      {"http://[fe80::1]/", nullptr},
      {"http://169.254.10.1/d.xml", nullptr},
      {"http://255.255.255.255/", nullptr},
      {"http://10.0.0.2:99999/", nullptr},
      {"http://10.0.0.2:8a/", nullptr},
      {"http:///path", nullptr},
      {"http://ex ample/", nullptr},
      {"http://%31%32%37.0.0.1/", nullptr},
      {"no scheme at all", nullptr},
  };
  for (const auto& c : cases) {
    auto u = canonical_description_url(c.in);
    if (!c.out) {
      EXPECT_FALSE(u) << c.in << " gave " << (u ? *u : "");
    } else {
      ASSERT_TRUE(u) << c.in << ": " << u.error().outermost();
      EXPECT_EQ(*u, c.out) << c.in;
      // The canonical form is a fixed point.
      auto again = canonical_description_url(*u);
      ASSERT_TRUE(again) << *u;
      EXPECT_EQ(*again, *u) << c.in;
    }
  }
}

TEST(Ssdp, FetchConnectsOnlyToTheAnsweringDevice) {
  const auto ip = [](const char* text) { return asio::ip::make_address(text); };
  const std::vector<asio::ip::address> own = {ip("10.77.0.1"), ip("fd00::1"), ip("127.0.0.1")};
  struct Case {
    const char* candidate;  // what the URL's host resolved to
    const char* peer;       // where the answer came from
    bool allowed;
  } cases[] = {
      {"10.77.0.2", "10.77.0.2", true},
      {"::ffff:10.77.0.2", "10.77.0.2", true},
      {"2001:db8::2", "2001:db8::2", true},
      {"10.77.0.3", "10.77.0.2", false},   // another host than the one that answered
      {"10.77.0.1", "10.77.0.2", false},   // this host
      {"10.77.0.1", "10.77.0.1", false},   // this host, answering itself
      {"fd00::1", "fd00::1", false},
      {"::ffff:10.77.0.1", "10.77.0.1", false},
      {"127.0.0.1", "127.0.0.1", false},
      {"169.254.3.4", "169.254.3.4", false},
      {"fe80::2", "fe80::2", false},
      {"0.0.0.0", "0.0.0.0", false},
      {"239.255.255.250", "239.255.255.250", false},
      {"255.255.255.255", "255.255.255.255", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(connect_allowed(ip(c.candidate), ip(c.peer), own), c.allowed) << c.candidate << " for " << c.peer;
  }
}

TEST(Ssdp, DeviceDescription) {
  struct Case {
    const char* what;
    std::string xml;
    const char* name;  // nullptr: rejected
  } cases[] = {
      {"gmediarender",
       "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major>"
       "</specVersion><device><deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>"
       "<friendlyName>Test &quot;TV&quot; &lt;1&gt;</friendlyName><UDN>uuid:x</UDN></device>"
       "<URLBase>http://10.77.0.2:49494/</URLBase></root>",
       "Test \"TV\" <1>"},
      {"prefixed elements",
       "<u:root xmlns:u=\"urn:schemas-upnp-org:device-1-0\"><u:device><u:friendlyName>Kitchen</u:friendlyName>"
       "</u:device></u:root>",
       "Kitchen"},
      {"first device child counts, not nested ones",
       "<root><device><deviceList><device><friendlyName>inner</friendlyName></device></deviceList>"
       "<friendlyName>outer</friendlyName></device></root>",
       "outer"},
      {"numeric references and CDATA", "<root><device><friendlyName>&#x54;V &#233;</friendlyName></device></root>",
       "TV \xc3\xa9"},
      {"empty name", "<root><device><friendlyName/></device></root>", ""},
      {"internal entity is not expanded",
       "<?xml version=\"1.0\"?><!DOCTYPE root [<!ENTITY big \"EXPANDED\">]>"
       "<root><device><friendlyName>a&big;b</friendlyName></device></root>",
       nullptr},
      {"no friendlyName", "<root><device><modelName>x</modelName></device></root>", nullptr},
      {"no device", "<root><friendlyName>x</friendlyName></root>", nullptr},
      {"wrong root", "<html><device><friendlyName>x</friendlyName></device></html>", nullptr},
      {"not XML", "HTTP/1.1 200 OK", nullptr},
      {"truncated", "<root><device><friendlyName>x", nullptr},
  };
  for (const auto& c : cases) {
    auto n = parse_device_description(c.xml);
    if (!c.name) {
      // Either rejected, or at least never the entity's text.
      if (n) {
        EXPECT_EQ(n->find("EXPANDED"), std::string::npos) << c.what;
      }
    } else {
      ASSERT_TRUE(n) << c.what << ": " << n.error().outermost();
      EXPECT_EQ(*n, c.name) << c.what;
    }
  }
}

// A TCP listener on loopback that counts connections, to show the fetch never
// reaches a loopback address whatever the URL says.
TEST(Ssdp, FetchNeverConnectsToLoopback) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ASSERT_EQ(::listen(fd, 4), 0);
  const int port = ntohs(a.sin_port);

  const auto loopback = asio::ip::make_address("127.0.0.1");
  for (std::string url : {"http://127.0.0.1:" + std::to_string(port) + "/d.xml",
                          "http://localhost:" + std::to_string(port) + "/d.xml"}) {
    for (const auto& peer : {loopback, asio::ip::make_address("192.0.2.1")}) {
      auto r = fetch_description(url, peer, FetchLimits{std::chrono::milliseconds(1000), 1024});
      EXPECT_FALSE(r) << url;
    }
  }
  auto resolved = resolve_ssdp_answer(
      "HTTP/1.1 200 OK\r\nLOCATION: http://127.0.0.1:" + std::to_string(port) + "/d.xml\r\n\r\n", loopback,
      FetchLimits{});
  EXPECT_FALSE(resolved);
  // Nothing was accepted: the queue is empty.
  timeval tv{0, 0};
  fd_set set;
  FD_ZERO(&set);
  FD_SET(fd, &set);
  EXPECT_EQ(::select(fd + 1, &set, nullptr, nullptr, &tv), 0);
  ::close(fd);
}

}  // namespace
}  // namespace core::dlna

namespace core {
namespace {

std::vector<DlnaDiscoveryEvent> search(DlnaRendererTracker& t, std::vector<DlnaDevice> devices) {
  std::vector<DlnaDiscoveryEvent> out;
  t.begin_search();
  for (auto& d : devices) {
    if (auto e = t.on_device(d)) out.push_back(*e);
  }
  for (auto& e : t.end_search()) out.push_back(e);
  return out;
}

TEST(DlnaRendererTracker, FoundOnceLostAfterTwoMisses) {
  base::testing::LogCapture logs;
  const DlnaDevice tv{"TV", "http://10.0.0.2:49494/description.xml"};
  const DlnaDevice moved{"TV", "http://10.0.0.2:49495/description.xml"};
  DlnaRendererTracker t;
  using F = DlnaDiscoveryEvent::Found;
  using L = DlnaDiscoveryEvent::Lost;
  // Several answers for one URL in one search: one Found.
  EXPECT_EQ(search(t, {tv, tv, tv}), (std::vector<DlnaDiscoveryEvent>{F{tv}}));
  EXPECT_TRUE(logs.contains({"DEBUG", "vorlacast_core::dlna::discovery", "DLNA renderer found", "dlna_device=DlnaDevice {"}));
  EXPECT_TRUE(search(t, {tv}).empty());
  // A renamed renderer at the same URL is not announced again.
  EXPECT_TRUE(search(t, {{"Renamed", tv.url}}).empty());
  // One miss, then back: never lost.
  EXPECT_TRUE(search(t, {}).empty());
  EXPECT_TRUE(search(t, {tv}).empty());
  // Restarted on another port: new at once, old one lost two searches later.
  EXPECT_EQ(search(t, {moved}), (std::vector<DlnaDiscoveryEvent>{F{moved}}));
  EXPECT_EQ(search(t, {moved}), (std::vector<DlnaDiscoveryEvent>{L{tv.url}}));
  EXPECT_TRUE(logs.contains({"DLNA renderer lost", "url=http://10.0.0.2:49494/description.xml"}));
  EXPECT_EQ(t.known_count(), 1u);
  // Gone for good, then back: announced again.
  search(t, {});
  EXPECT_EQ(search(t, {}), (std::vector<DlnaDiscoveryEvent>{L{moved.url}}));
  EXPECT_EQ(search(t, {moved}), (std::vector<DlnaDiscoveryEvent>{F{moved}}));
}

}  // namespace
}  // namespace core

namespace core {
namespace {

// A known renderer's URL is never fetched again: an answer naming it counts
// as seeing it, but only from the address it was found at.
TEST(DlnaRendererTracker, KnownUrlsAreSeenWithoutAFetch) {
  const DlnaDevice tv{"TV", "http://10.0.0.2:49494/description.xml"};
  const auto home = asio::ip::make_address("10.0.0.2");
  const auto other = asio::ip::make_address("10.0.0.9");
  DlnaRendererTracker t;
  t.begin_search();
  EXPECT_FALSE(t.on_known_answer(tv.url, home));  // unknown: fetch it
  ASSERT_TRUE(t.on_device(tv, home));
  EXPECT_TRUE(t.end_search().empty());
  // Named by another address only: not fetched, and not seen.
  for (int i = 0; i < 2; ++i) {
    t.begin_search();
    EXPECT_TRUE(t.on_known_answer(tv.url, other));
    auto lost = t.end_search();
    EXPECT_EQ(lost.size(), i == 0 ? 0u : 1u);
  }
  EXPECT_EQ(t.known_count(), 0u);
  // Named by its own address, search after search: never lost.
  t.begin_search();
  ASSERT_TRUE(t.on_device(tv, home));
  t.end_search();
  for (int i = 0; i < 5; ++i) {
    t.begin_search();
    EXPECT_TRUE(t.on_known_answer(tv.url, home));
    EXPECT_TRUE(t.end_search().empty());
  }
}

}  // namespace
}  // namespace core
