// The AVTransport control point against the scripted fake renderer in a
// network namespace of its own: what goes on the wire, and how faults,
// hangs, refusals, other hosts, redirects and this host's own addresses end.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/dlna/session.h"
#include "tests/dlna/renderer_network.h"
#include "tests/peers/fake_renderer/fake_renderer.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/peer_required.h"
#include "tests/vorla-utils/scoped_env.h"

namespace core::dlna {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using vorlacast_test::FakeRendererProcess;
using vorlacast_test::kOtherHostAddress;
using vorlacast_test::kRendererAddress;

std::string chain(const base::Error& e) {
  std::string out;
  for (const auto& c : e.chain()) out += (out.empty() ? "" : " | ") + c;
  return out;
}

class ControlPointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = net.setup()) PEER_UNAVAILABLE(*why);
  }
  // Starts a renderer in the peer namespace.
  void run(FakeRendererProcess& r, const json& script = json::object(), const char* address = kRendererAddress) {
    if (auto why = r.start(script, address, net.peer_wrapper())) PEER_UNAVAILABLE(*why);
  }
  // Starts the renderer and finds its AVTransport service.
  void start(const json& script = json::object()) {
    run(renderer, script);
    auto s = find_av_transport(DlnaDevice{"Fake", renderer.description_url()});
    ASSERT_TRUE(s) << s.error().long_form();
    service = *s;
  }
  vorlacast_test::RendererNetwork net;
  FakeRendererProcess renderer;
  AvTransportService service;
};

TEST_F(ControlPointTest, ActionsOnTheWire) {
  start();
  EXPECT_EQ(service.control_url, renderer.control_url());
  EXPECT_EQ(service.peer, asio::ip::make_address(kRendererAddress));
  const std::string url = "http://10.0.0.1:4000/tok/playlist.m3u8?a=1&b=<2>\"'";
  ASSERT_TRUE(set_av_transport_uri(service, url));
  ASSERT_TRUE(play(service));
  auto info = get_transport_info(service);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->at("CurrentTransportState"), "PLAYING");
  ASSERT_TRUE(stop(service));

  const auto requests = renderer.requests();
  for (const auto& r : requests)
    EXPECT_EQ(r["headers"]["host"], std::string(kRendererAddress) + ":" + std::to_string(renderer.port()));
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0]["method"], "GET");
  EXPECT_EQ(requests[0]["path"], "/description.xml");
  const std::pair<const char*, std::string> expected[] = {
      {"SetAVTransportURI",
       "<InstanceID>0</InstanceID><CurrentURI>http://10.0.0.1:4000/tok/playlist.m3u8?a=1&amp;b=&lt;2&gt;&quot;&apos;"
       "</CurrentURI><CurrentURIMetaData></CurrentURIMetaData>"},
      {"Play", "<InstanceID>0</InstanceID><Speed>1</Speed>"},
      {"GetTransportInfo", "<InstanceID>0</InstanceID>"},
      {"Stop", "<InstanceID>0</InstanceID>"},
  };
  for (size_t i = 0; i < 4; ++i) {
    const auto& r = requests[i + 1];
    const auto& [action, args] = expected[i];
    EXPECT_EQ(r["method"], "POST") << action;
    EXPECT_EQ(r["path"], "/upnp/control/rendertransport1") << action;
    EXPECT_EQ(r["headers"]["soapaction"], std::string("\"urn:schemas-upnp-org:service:AVTransport:1#") + action + "\"");
    EXPECT_EQ(r["headers"]["content-type"], "text/xml; charset=\"utf-8\"");
    EXPECT_FALSE(r["headers"].contains("expect"));
    EXPECT_EQ(r["body"], soap_envelope(kAvTransportServiceType, action, args)) << action;
  }
}

TEST_F(ControlPointTest, DescriptionLookups) {
  run(renderer, json::parse(R"({"friendly_name": "Living <Room>", "embedded": true})"));
  auto embedded = find_av_transport(DlnaDevice{"Living <Room>", renderer.description_url()});
  ASSERT_TRUE(embedded) << embedded.error().long_form();
  EXPECT_EQ(embedded->control_url, renderer.control_url());

  FakeRendererProcess v2;
  run(v2, json::parse(R"({"service_type": "urn:schemas-upnp-org:service:AVTransport:2"})"), kOtherHostAddress);
  auto only_v2 = find_av_transport(DlnaDevice{"Kitchen TV", v2.description_url()});
  ASSERT_FALSE(only_v2);
  EXPECT_EQ(chain(only_v2.error()), "Kitchen TV has no AVTransport service");

  const std::string missing = renderer.base() + "/missing.xml";
  auto not_found = find_av_transport(DlnaDevice{"X", missing});
  ASSERT_FALSE(not_found);
  EXPECT_EQ(chain(not_found.error()), "failed to fetch device description from " + missing + " | HTTP status 404");

  for (const std::string bad : {"ftp://10.0.0.1/d.xml", "not a url", "http://"}) {
    auto r = find_av_transport(DlnaDevice{"X", bad});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().outermost(), "invalid device description URL: " + bad);
  }
}

TEST_F(ControlPointTest, FaultsAndOddAnswers) {
  json script = json::parse(R"({"actions": {
      "Play": [{"fault": [701, "Transition not available"]}],
      "Stop": [{"status": 500, "body": ""}],
      "SetAVTransportURI": [{"status": 200, "body": "<nonsense/>"}]}})");
  script["actions"]["GetTransportInfo"] = json::array({json{{"body", std::string((1 << 20) + 1, ' ')}}});
  start(script);
  auto p = play(service);
  ASSERT_FALSE(p);
  EXPECT_EQ(chain(p.error()), "Play failed | renderer answered with UPnP error 701 (Transition not available)");
  auto s = stop(service);
  ASSERT_FALSE(s);
  EXPECT_EQ(chain(s.error()), "Stop failed | renderer answered with HTTP status 500");
  auto u = set_av_transport_uri(service, "http://x/");
  ASSERT_FALSE(u);
  EXPECT_EQ(chain(u.error()), "SetAVTransportURI failed | renderer's answer to SetAVTransportURI is not a "
                              "SetAVTransportURIResponse");
  auto big = get_transport_info(service);
  ASSERT_FALSE(big);
  EXPECT_EQ(chain(big.error()), "GetTransportInfo failed | the answer is larger than 1048576 bytes");
}

TEST_F(ControlPointTest, ProxySettingsAreIgnored) {
  start();
  vorla_test::ScopedEnv env;
  env.set("http_proxy", "http://127.0.0.1:9");
  env.set("HTTP_PROXY", "http://127.0.0.1:9");
  auto r = play(service);
  EXPECT_TRUE(r) << (r ? "" : r.error().long_form());
}

TEST_F(ControlPointTest, AHangingRendererRunsIntoTheTimeLimit) {
  start(json::parse(R"({"actions": {"Play": [{"hang": true}]}})"));
  FetchLimits limits = kRendererLimits;
  limits.timeout = 500ms;
  const auto before = std::chrono::steady_clock::now();
  auto r = play(service, limits);
  const auto took = std::chrono::steady_clock::now() - before;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outermost(), "Play failed");
  EXPECT_NE(r.error().chain()[1].find("Operation timed out"), std::string::npos) << chain(r.error());
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 5s);
}

TEST_F(ControlPointTest, RefusedAndUnansweredConnections) {
  const asio::ip::address peer = asio::ip::make_address(kRendererAddress);
  uint16_t closed = 0;
  net.in_peer([&] { closed = vorlacast_test::closed_port(kRendererAddress); });
  AvTransportService refused{"", "", "http://" + std::string(kRendererAddress) + ":" + std::to_string(closed) + "/ctl",
                             peer};
  auto r = stop(refused);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outermost(), "Stop failed");
  EXPECT_NE(r.error().chain()[1].find("Couldn't connect"), std::string::npos) << chain(r.error());

  // The connect itself hangs: the connect limit ends it, long before the
  // limit of the whole exchange.
  std::optional<vorlacast_test::StalledListener> stalled;
  net.in_peer([&] { stalled.emplace(kRendererAddress); });
  AvTransportService silent{"", "",
                            "http://" + std::string(kRendererAddress) + ":" + std::to_string(stalled->port()) + "/ctl",
                            peer};
  FetchLimits limits = kRendererLimits;
  limits.connect_timeout = 300ms;
  const auto before = std::chrono::steady_clock::now();
  auto t = play(silent, limits);
  EXPECT_FALSE(t);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

// The control URL must be on the description's host: a description that
// points elsewhere is refused before anything is sent there, a redirect is
// never followed, and requests go to the renderer's address only.
TEST_F(ControlPointTest, OtherHostsAndRedirectsAreNotFollowed) {
  FakeRendererProcess elsewhere;
  run(elsewhere, json::object(), kOtherHostAddress);
  run(renderer, json{{"control_url", elsewhere.control_url()}});
  auto other_host = find_av_transport(DlnaDevice{"TV", renderer.description_url()});
  ASSERT_FALSE(other_host);
  EXPECT_EQ(chain(other_host.error()), "the AVTransport control URL \"" + elsewhere.control_url() +
                                           "\" is not on the renderer's host " + kRendererAddress);

  FakeRendererProcess based;
  run(based, json{{"url_base", elsewhere.base() + "/"}});
  EXPECT_FALSE(find_av_transport(DlnaDevice{"TV", based.description_url()}));

  FakeRendererProcess redirecting;
  json redirect = json::parse(R"({"actions": {"Play": [{"status": 307, "headers": {}}]}})");
  redirect["actions"]["Play"][0]["headers"]["Location"] = elsewhere.control_url();
  run(redirecting, redirect);
  auto s = find_av_transport(DlnaDevice{"TV", redirecting.description_url()});
  ASSERT_TRUE(s);
  auto r = play(*s);
  ASSERT_FALSE(r);
  EXPECT_EQ(chain(r.error()), "Play failed | renderer answered with HTTP status 307");

  // A service whose control URL names another address than the renderer's
  // is refused at the connection.
  AvTransportService aimed = *s;
  aimed.control_url = elsewhere.control_url();
  auto aimed_play = play(aimed);
  ASSERT_FALSE(aimed_play);
  EXPECT_EQ(aimed_play.error().outermost(), "Play failed");
  EXPECT_TRUE(elsewhere.requests().empty());

  // Nor does a renderer get to aim the service at this host.
  AvTransportService home{"", "", "http://127.0.0.1:" + std::to_string(redirecting.port()) + "/ctl",
                          asio::ip::make_address("127.0.0.1")};
  EXPECT_FALSE(play(home));
}

TEST(RendererAddress, FromTheDescriptionUrl) {
  EXPECT_EQ(renderer_ipv4("http://10.77.0.2:49494/description.xml"), asio::ip::make_address_v4("10.77.0.2"));
  EXPECT_EQ(renderer_ipv4("http://127.0.0.1/d.xml"), asio::ip::make_address_v4("127.0.0.1"));
  EXPECT_EQ(renderer_ipv4("http://localhost:80/d.xml"), asio::ip::make_address_v4("127.0.0.1"));
  EXPECT_EQ(renderer_ipv4("http://[fd00::1]:80/d.xml"), std::nullopt);
  EXPECT_EQ(renderer_address("http://[fd00::1]:80/d.xml"), asio::ip::make_address("fd00::1"));
  EXPECT_EQ(renderer_ipv4("http://[::ffff:10.1.2.3]/d.xml"), asio::ip::make_address_v4("10.1.2.3"));
  EXPECT_EQ(renderer_ipv4("not a url"), std::nullopt);
}

// A name's answers in the resolver's order: an IPv4 one wins wherever it
// stands, since the stream URL must carry IPv4.
TEST(RendererAddress, PrefersAnIPv4AnswerOfTheName) {
  using asio::ip::make_address;
  struct Case {
    const char* what;
    std::vector<asio::ip::address> answers;
    std::optional<asio::ip::address> address;
    std::optional<asio::ip::address_v4> ipv4;
  };
  const Case cases[] = {
      {"IPv6 first, then IPv4 (Debian's localhost)", {make_address("::1"), make_address("127.0.0.1")},
       make_address("127.0.0.1"), asio::ip::make_address_v4("127.0.0.1")},
      {"IPv4 only", {make_address("10.77.0.2")}, make_address("10.77.0.2"), asio::ip::make_address_v4("10.77.0.2")},
      {"two IPv6, then IPv4", {make_address("fd00::2"), make_address("fe80::2"), make_address("192.168.1.9")},
       make_address("192.168.1.9"), asio::ip::make_address_v4("192.168.1.9")},
      {"IPv4-mapped", {make_address("fd00::2"), make_address("::ffff:10.1.2.3")}, make_address("10.1.2.3"),
       asio::ip::make_address_v4("10.1.2.3")},
      {"IPv6 only", {make_address("fd00::2")}, make_address("fd00::2"), std::nullopt},
      {"no answer", {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<std::string> asked;
    HostResolver resolve = [&](const std::string& host) {
      asked.push_back(host);
      return c.answers;
    };
    EXPECT_EQ(renderer_address("http://tv.lan:49494/d.xml", resolve), c.address) << c.what;
    EXPECT_EQ(renderer_ipv4("http://tv.lan:49494/d.xml", resolve), c.ipv4) << c.what;
    EXPECT_EQ(asked, (std::vector<std::string>{"tv.lan", "tv.lan"})) << c.what;
  }
  // A literal address is never looked up.
  HostResolver never = [](const std::string&) -> std::vector<asio::ip::address> {
    ADD_FAILURE() << "resolved a literal address";
    return {};
  };
  EXPECT_EQ(renderer_ipv4("http://10.77.0.2:49494/d.xml", never), asio::ip::make_address_v4("10.77.0.2"));
  EXPECT_EQ(renderer_address("http://[fd00::1]:80/d.xml", never), make_address("fd00::1"));
}

// Every IPv4 address of the renderer's host, for the HLS server to serve:
// a host with two interfaces on one network may fetch from the one it did
// not announce.
TEST(RendererAddress, EveryIPv4AddressOfTheHost) {
  using asio::ip::make_address;
  using asio::ip::make_address_v4;
  struct Case {
    const char* what;
    std::string url;
    std::vector<asio::ip::address> answers;  // the resolver's, for a name
    std::vector<asio::ip::address_v4> addresses;
    bool resolves;
  };
  const Case cases[] = {
      {"a literal address", "http://10.77.0.2:49494/d.xml", {}, {make_address_v4("10.77.0.2")}, false},
      {"a literal IPv4-mapped address", "http://[::ffff:10.1.2.3]/d.xml", {}, {make_address_v4("10.1.2.3")}, false},
      {"a literal IPv6 address", "http://[fd00::1]:80/d.xml", {}, {}, false},
      {"a name with IPv6 first, then two IPv4",
       "http://tv.lan:49494/d.xml",
       {make_address("fd00::2"), make_address("192.168.1.9"), make_address("192.168.1.10")},
       {make_address_v4("192.168.1.9"), make_address_v4("192.168.1.10")},
       true},
      {"a name with an IPv4-mapped answer between",
       "http://tv.lan/d.xml",
       {make_address("10.0.0.5"), make_address("::ffff:10.0.0.6"), make_address("fe80::1")},
       {make_address_v4("10.0.0.5"), make_address_v4("10.0.0.6")},
       true},
      {"repeated answers once each, in the resolver's order",
       "http://tv.lan/d.xml",
       {make_address("10.0.0.7"), make_address("10.0.0.5"), make_address("::ffff:10.0.0.7"), make_address("10.0.0.5")},
       {make_address_v4("10.0.0.7"), make_address_v4("10.0.0.5")},
       true},
      {"a name with IPv6 answers only", "http://tv.lan/d.xml", {make_address("fd00::2")}, {}, true},
      {"a name without answers", "http://tv.lan/d.xml", {}, {}, true},
      {"not a URL", "not a url", {}, {}, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> asked;
    HostResolver resolve = [&](const std::string& host) {
      asked.push_back(host);
      return c.answers;
    };
    EXPECT_EQ(renderer_ipv4_addresses(c.url, resolve), c.addresses) << c.what;
    EXPECT_EQ(asked, c.resolves ? std::vector<std::string>{"tv.lan"} : std::vector<std::string>{}) << c.what;
    // The stream URL's LAN address comes from the first of them.
    const auto first = c.addresses.empty() ? std::nullopt : std::optional(c.addresses.front());
    EXPECT_EQ(renderer_ipv4(c.url, resolve), first) << c.what;
  }
}

// The system's resolver with a hosts file of the test's own, bind-mounted
// over /etc/hosts in a private mount namespace of a child process: the
// renderer's IPv4 address of `url` and then every IPv4 address of its host
// (sorted), as text ("10.0.0.2 10.0.0.2,10.0.0.3"; "" for none, "!" when
// the child could not set up).
std::string ipv4_with_hosts_file(const std::string& hosts, const std::string& url) {
  char dir_template[] = "/tmp/vorlacast-hosts-XXXXXX";
  if (!::mkdtemp(dir_template)) return "!";
  const std::filesystem::path dir(dir_template);
  std::ofstream(dir / "hosts") << hosts;
  int fds[2];
  if (::pipe(fds) != 0) return "!";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    std::string out = "!";
    if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount((dir / "hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0) {
      const auto v4 = renderer_ipv4(url);
      auto all = renderer_ipv4_addresses(url);
      std::sort(all.begin(), all.end());
      std::string list;
      for (const auto& a : all) list += (list.empty() ? "" : ",") + a.to_string();
      out = v4 ? v4->to_string() + " " + list : "";
    }
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[64];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  if (child > 0) ::waitpid(child, &status, 0);
  std::filesystem::remove_all(dir);
  return child > 0 ? got : "!";
}

TEST(RendererAddress, WithEitherHostsFile) {
  if (::geteuid() != 0) PEER_UNAVAILABLE("a private mount namespace needs root");
  struct Case {
    const char* what;
    const char* hosts;
    const char* url;
    const char* ipv4;
  };
  const Case cases[] = {
      {"IPv4 localhost only", "127.0.0.1 localhost\n", "http://localhost:80/d.xml", "127.0.0.1 127.0.0.1"},
      {"stock Debian 12", "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n",
       "http://localhost:80/d.xml", "127.0.0.1 127.0.0.1"},
      {"a renderer listed IPv6 first", "fd00::77 tv.test\n10.77.0.2 tv.test\n", "http://tv.test:49494/d.xml",
       "10.77.0.2 10.77.0.2"},
      {"a renderer with two interfaces", "fd00::77 tv2.test\n10.77.0.3 tv2.test\n10.77.0.2 tv2.test\n",
       "http://tv2.test:49494/d.xml", "10.77.0.3 10.77.0.2,10.77.0.3"},
      {"a renderer with IPv6 only", "fd00::77 tv6.test\n", "http://tv6.test:49494/d.xml", ""},
  };
  for (const auto& c : cases) {
    const std::string got = ipv4_with_hosts_file(c.hosts, c.url);
    if (got == "!") PEER_UNAVAILABLE("cannot bind-mount a hosts file in a private mount namespace");
    EXPECT_EQ(got, c.ipv4) << c.what;
  }
}

}  // namespace
}  // namespace core::dlna
