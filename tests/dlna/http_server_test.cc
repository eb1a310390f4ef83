// The HLS server in this process on loopback, spoken to with raw HTTP: the
// path token, ways out of the root, byte ranges, headers, methods, clients
// that never read, and what stopping does; and hostile hosts: others than
// the renderer, floods, trickled heads, slow readers, request floods.
// Loopback plays the LAN: 127.0.0.1 is the renderer, 127.0.0.2 and up are
// other hosts.
#include <fcntl.h>
#include <microhttpd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>

#include "core/http_server.h"
#include "tests/base/log_capture.h"
#include "tests/dlna/raw_http.h"

namespace core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using raw_http::Answer;

// Set by a test to make the next MHD_start_daemon fail (see the stand-in at
// the end of this file).
bool fail_next_daemon_start = false;
bool fail_next_daemon_start_keeping_socket = false;
int taken_over_descriptor = -1;

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

void write_file(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// A root with a playlist, segments and traps around it:
//   <dir>/hls/{playlist.m3u8, segment00001.ts (1000 bytes), UPPER.TS, noext, empty.ts, big.ts,
//              sub/f.ts, inside.ts -> segment00001.ts, escape.ts -> ../outside.ts}
//   <dir>/outside.ts, <dir>/hls-extra/x.ts (a sibling whose name extends the root's)
class HlsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vorlacast-hls-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    root_ = dir_ / "hls";
    write_file(root_ / "playlist.m3u8", "#EXTM3U\n#EXTINF:2.0,\nsegment00001.ts\n");
    write_file(root_ / "segment00001.ts", pattern(1000));
    write_file(root_ / "UPPER.TS", "upper");
    write_file(root_ / "noext", "noext");
    write_file(root_ / "empty.ts", "");
    write_file(root_ / "sub" / "f.ts", "sub file");
    fs::create_symlink("segment00001.ts", root_ / "inside.ts");
    fs::create_symlink("../outside.ts", root_ / "escape.ts");
    write_file(dir_ / "outside.ts", "SECRET outside");
    write_file(dir_ / "hls-extra" / "x.ts", "SECRET sibling");
  }
  void TearDown() override {
    server_.stop();
    fs::remove_all(dir_);
  }

  void start(const HlsServerOptions& options = {},
             const std::vector<asio::ip::address_v4>& renderer = {asio::ip::make_address_v4("127.0.0.1")}) {
    auto s = HlsServer::start(root_, "127.0.0.1:0", renderer, options);
    ASSERT_TRUE(s) << s.error().long_form();
    server_ = std::move(*s);
  }
  uint16_t port() const { return server_.local_addr().port(); }
  const std::string& token() const { return server_.token(); }
  std::optional<Answer> get(const std::string& target, const std::string& headers = "",
                            const std::string& source = "127.0.0.1") {
    return raw_http::exchange("127.0.0.1", port(), raw_http::get(target, headers), false, source);
  }
  int connect(const std::string& source = "127.0.0.1", int rcvbuf = 0) {
    return raw_http::connect_from(source, "127.0.0.1", port(), rcvbuf);
  }

  fs::path dir_, root_;
  HlsServer server_;
};

TEST_F(HlsServerTest, TokenAndPathRules) {
  base::testing::LogCapture logs("vorlacast_core::http_server=debug");
  start();
  const std::string T = token();
  ASSERT_EQ(T.size(), 32u);
  EXPECT_EQ(T.find_first_not_of("0123456789abcdef"), std::string::npos);
  std::string upper = T;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  std::string wrong = T;
  wrong[31] = wrong[31] == '0' ? '1' : '0';

  struct Case {
    std::string target;
    int status;
    const char* message;  // the log line's message
    std::string body;
  };
  const char* bad = "HLS request (bad or missing path token)";
  const char* outside = "HLS request (outside root or not a file)";
  const char* missing = "HLS request (not found)";
  const std::string playlist = "#EXTM3U\n#EXTINF:2.0,\nsegment00001.ts\n";
  const Case cases[] = {
      {"/" + T + "/playlist.m3u8", 200, "HLS request", playlist},
      {"//" + T + "/playlist.m3u8?x=1", 200, "HLS request", playlist},
      {"///" + T + "/./playlist.m3u8", 200, "HLS request", playlist},
      {"/" + T + "/sub/../playlist.m3u8", 200, "HLS request", playlist},
      {"/" + T + "/sub/f.ts", 200, "HLS request", "sub file"},
      {"/" + T + "/inside.ts", 200, "HLS request", pattern(1000)},
      {"/" + T, 404, bad, ""},
      {"/" + T + "?/playlist.m3u8", 404, bad, ""},
      {"/" + T + "x/playlist.m3u8", 404, bad, ""},
      {"/" + wrong + "/playlist.m3u8", 404, bad, ""},
      {"/" + upper + "/playlist.m3u8", 404, bad, ""},
      {"/" + T.substr(0, 31) + "/playlist.m3u8", 404, bad, ""},
      {"/playlist.m3u8", 404, bad, ""},
      {"/", 404, bad, ""},
      {"/" + T + "/", 404, outside, ""},
      {"/" + T + "/sub", 404, outside, ""},
      {"/" + T + "/../outside.ts", 404, outside, ""},
      {"/" + T + "/sub/../../outside.ts", 404, outside, ""},
      {"/" + T + "//etc/passwd", 404, outside, ""},
      {"/" + T + "/escape.ts", 404, outside, ""},
      {"/" + T + "/../hls-extra/x.ts", 404, outside, ""},
      {"/" + T + "/%2e%2e/outside.ts", 404, missing, ""},
      {"/" + T + "/%2E%2E/outside.ts", 404, missing, ""},
      {"/" + T + "/..%2foutside.ts", 404, missing, ""},
      {"/" + T + "/%2e%2e%2foutside.ts", 404, missing, ""},
      {"/" + T + "/missing.ts", 404, missing, ""},
  };
  for (const auto& c : cases) {
    auto a = get(c.target);
    ASSERT_TRUE(a) << c.target;
    EXPECT_EQ(a->status, c.status) << c.target;
    EXPECT_EQ(a->body, c.body) << c.target;
    EXPECT_EQ(a->body.find("SECRET"), std::string::npos) << c.target;
    // The logged path is the request path without its query, the token
    // written as <token>.
    std::string logged = c.target.substr(0, c.target.find('?'));
    for (size_t p; (p = logged.find(T)) != std::string::npos;) logged.replace(p, T.size(), "<token>");
    EXPECT_TRUE(logs.contains({std::string(" ") + c.message + " ", "remote=127.0.0.1:", "path=" + logged + " ",
                               "status=" + std::to_string(c.status)}))
        << c.target;
  }
  for (const auto& line : logs.taken()) EXPECT_EQ(line.find(T), std::string::npos) << line;
}

// Every line a peer can make the server write, with or without the token:
// only the first of each kind in a while is logged at info, the rest at
// debug with their count, so a flood of requests cannot flood the log.
TEST_F(HlsServerTest, PeerTriggeredLinesAreRateLimited) {
  base::testing::LogCapture logs("vorlacast_core::http_server=debug");
  start();
  const std::string T = "/" + token();
  struct Case {
    const char* message;
    std::function<void()> trigger;
  };
  auto request = [this](std::string raw) {
    return [this, raw] { raw_http::exchange("127.0.0.1", port(), raw); };
  };
  const Case cases[] = {
      {"HLS request (bad or missing path token)", [this] { get("/nope/x.ts"); }},
      {"HLS request", [this, T] { get(T + "/playlist.m3u8"); }},
      {"HLS request (not found)", [this, T] { get(T + "/missing.ts"); }},
      {"HLS request (outside root or not a file)", [this, T] { get(T + "/../outside.ts"); }},
      {"HLS request (unsatisfiable range)", [this, T] { get(T + "/segment00001.ts", "Range: bytes=5000-\r\n"); }},
      {"HLS request (method not allowed)",
       request("PUT " + T + "/segment00001.ts HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")},
      {"HLS request (bad request line)",
       request("GET " + T + "/playlist.m3u8" + std::string("\0x", 2) + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")},
      {"HLS request (preflight)",
       request("OPTIONS " + T + "/segment00001.ts HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")},
  };
  for (const auto& c : cases) {
    for (int i = 0; i < 5; ++i) c.trigger();
    int info = 0, debug = 0;
    std::string last_debug;
    for (const auto& line : logs.taken()) {
      if (line.find(std::string(": ") + c.message + " remote=") == std::string::npos) continue;
      if (line.find(" INFO ") != std::string::npos) ++info;
      if (line.find(" DEBUG ") != std::string::npos) ++debug, last_debug = line;
    }
    EXPECT_EQ(info, 1) << c.message;
    EXPECT_EQ(debug, 4) << c.message;
    EXPECT_NE(last_debug.find("repeats=4"), std::string::npos) << last_debug;
  }
}

TEST_F(HlsServerTest, ByteRanges) {
  start();
  const std::string file = pattern(1000);
  const std::string seg = "/" + token() + "/segment00001.ts";
  struct Case {
    std::string headers;
    int status;
    const char* content_range;  // nullptr: none
    size_t first, count;        // the body: file.substr(first, count)
  };
  const Case cases[] = {
      {"Range: bytes=0-99\r\n", 206, "bytes 0-99/1000", 0, 100},
      {"Range: bytes=900-\r\n", 206, "bytes 900-999/1000", 900, 100},
      {"Range: bytes=-100\r\n", 206, "bytes 900-999/1000", 900, 100},
      {"Range: bytes=-5000\r\n", 206, "bytes 0-999/1000", 0, 1000},
      {"Range: bytes=-1000\r\n", 206, "bytes 0-999/1000", 0, 1000},
      {"Range: bytes=0-1000\r\n", 206, "bytes 0-999/1000", 0, 1000},
      {"Range: bytes=990-5000\r\n", 206, "bytes 990-999/1000", 990, 10},
      {"Range: bytes=0-0\r\n", 206, "bytes 0-0/1000", 0, 1},
      {"Range: bytes=999-999\r\n", 206, "bytes 999-999/1000", 999, 1},
      {"Range: bytes= 5 - 9 \r\n", 206, "bytes 5-9/1000", 5, 5},
      {"Range: bytes=+5-+9\r\n", 206, "bytes 5-9/1000", 5, 5},
      {"range: bytes=10-19\r\n", 206, "bytes 10-19/1000", 10, 10},
      {"RANGE: bytes=10-19\r\n", 206, "bytes 10-19/1000", 10, 10},
      {"Range: bytes=10-19\r\nRange: bytes=20-29\r\n", 206, "bytes 10-19/1000", 10, 10},
      {"Range: bytes=0-18446744073709551615\r\n", 206, "bytes 0-999/1000", 0, 1000},
      {"Range: bytes=1000-\r\n", 416, "bytes */1000", 0, 0},
      {"Range: bytes=1000-2000\r\n", 416, "bytes */1000", 0, 0},
      {"Range: bytes=-0\r\n", 416, "bytes */1000", 0, 0},
      {"Range: bytes=20-10\r\n", 416, "bytes */1000", 0, 0},
      {"Range: bytes=0-9,20-29\r\n", 200, nullptr, 0, 1000},
      {"Range: items=0-9\r\n", 200, nullptr, 0, 1000},
      {"Range: Bytes=0-9\r\n", 200, nullptr, 0, 1000},
      {"Range: bytes=0\r\n", 200, nullptr, 0, 1000},
      {"Range: bytes=a-9\r\n", 200, nullptr, 0, 1000},
      {"Range: bytes=0-9x\r\n", 200, nullptr, 0, 1000},
      {"Range: bytes=-\r\n", 200, nullptr, 0, 1000},
      {"Range: bytes=--5\r\n", 200, nullptr, 0, 1000},
      {"Range: bytes=18446744073709551616-\r\n", 200, nullptr, 0, 1000},
      {"", 200, nullptr, 0, 1000},
  };
  for (const auto& c : cases) {
    auto a = get(seg, c.headers);
    ASSERT_TRUE(a) << c.headers;
    EXPECT_EQ(a->status, c.status) << c.headers;
    EXPECT_EQ(a->header("Content-Range"), c.content_range ? std::optional<std::string>(c.content_range) : std::nullopt)
        << c.headers;
    EXPECT_EQ(a->body, file.substr(c.first, c.count)) << c.headers;
    EXPECT_EQ(a->header("Content-Length"), std::to_string(c.count)) << c.headers;
  }
  // Any range on an empty file is the whole (empty) file.
  for (const char* range : {"bytes=0-0", "bytes=-1", "bytes=0-"}) {
    auto a = get("/" + token() + "/empty.ts", std::string("Range: ") + range + "\r\n");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200) << range;
    EXPECT_FALSE(a->header("Content-Range")) << range;
    EXPECT_EQ(a->body, "");
  }
}

TEST_F(HlsServerTest, ContentTypesAndHeaders) {
  start();
  // The headers the server sets, in their order (the HTTP library adds Date,
  // Connection and Content-Length of its own).
  auto own = [](const Answer& a) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& h : a.headers) {
      if (h.first != "Date" && h.first != "Connection" && h.first != "Content-Length") out.push_back(h);
    }
    return out;
  };
  using Headers = std::vector<std::pair<std::string, std::string>>;
  auto expected = [](const char* type, const char* cache) {
    return Headers{{"Content-Type", type},
                   {"Cache-Control", cache},
                   {"Access-Control-Allow-Origin", "*"},
                   {"Access-Control-Allow-Headers", "Range, Accept-Encoding"},
                   {"Access-Control-Expose-Headers", "Content-Length, Content-Range"},
                   {"Accept-Ranges", "bytes"}};
  };
  const char* immutable = "public, max-age=3600, immutable";
  const std::pair<const char*, Headers> cases[] = {
      {"playlist.m3u8", expected("application/vnd.apple.mpegurl", "no-cache, no-store, must-revalidate")},
      {"segment00001.ts", expected("video/mp2t", immutable)},
      {"UPPER.TS", expected("application/octet-stream", immutable)},
      {"noext", expected("application/octet-stream", immutable)},
  };
  for (const auto& [file, headers] : cases) {
    auto a = get("/" + token() + "/" + file);
    ASSERT_TRUE(a) << file;
    EXPECT_EQ(a->status, 200) << file;
    EXPECT_EQ(own(*a), headers) << file;
  }
  auto partial = get("/" + token() + "/segment00001.ts", "Range: bytes=1-2\r\n");
  auto with_range = expected("video/mp2t", immutable);
  with_range.emplace_back("Content-Range", "bytes 1-2/1000");
  EXPECT_EQ(own(*partial), with_range);
  auto unsatisfiable = get("/" + token() + "/segment00001.ts", "Range: bytes=2000-\r\n");
  with_range.back().second = "bytes */1000";
  EXPECT_EQ(own(*unsatisfiable), with_range);
  EXPECT_EQ(unsatisfiable->header("Content-Length"), "0");
  // Errors carry none of them, and an empty body.
  for (const std::string& target :
       std::vector<std::string>{"/nope/x.ts", "/" + token() + "/missing.ts", "/" + token() + "/../outside.ts"}) {
    auto a = get(target);
    ASSERT_TRUE(a) << target;
    EXPECT_EQ(a->status, 404);
    EXPECT_TRUE(own(*a).empty()) << target;
    EXPECT_EQ(a->header("Content-Length"), "0") << target;
  }
}

// GET and HEAD read the files (OPTIONS is a preflight, below); every other
// method is refused with 405 and an Allow header, before the path is looked
// at, and without waiting for a body the request may announce.
TEST_F(HlsServerTest, OnlyGetHeadAndOptionsAreServed) {
  base::testing::LogCapture logs("vorlacast_core::http_server=debug");
  start();
  const std::string seg = "/" + token() + "/segment00001.ts";
  auto head = raw_http::exchange("127.0.0.1", port(), "HEAD " + seg + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
                                 true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Length"), "1000");
  EXPECT_EQ(head->header("Content-Type"), "video/mp2t");
  auto ranged_head = raw_http::exchange(
      "127.0.0.1", port(), "HEAD " + seg + " HTTP/1.1\r\nHost: t\r\nRange: bytes=0-9\r\nConnection: close\r\n\r\n", true);
  ASSERT_TRUE(ranged_head);
  EXPECT_EQ(ranged_head->status, 206);
  EXPECT_EQ(ranged_head->header("Content-Length"), "10");

  struct Case {
    std::string request;
  };
  const Case cases[] = {
      // A large announced body of which a few bytes come: the answer comes
      // at once, then the connection closes.
      {"POST " + seg + " HTTP/1.1\r\nHost: t\r\nContent-Length: 100000000\r\nRange: bytes=0-9\r\n\r\nsome body bytes"},
      {"POST " + seg + " HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"},
      {"DELETE " + seg + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"},
      {"PUT " + seg + " HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc"},
      {"options " + seg + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"},
      {"get " + seg + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"},
      {"BREW /nope/x.ts HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& c : cases) {
    const int fd = connect();
    ASSERT_GE(fd, 0);
    raw_http::send_all(fd, c.request);
    auto [raw, closed] = raw_http::read_until_close(fd, 10s);
    ::close(fd);
    EXPECT_TRUE(closed) << c.request;
    auto a = raw_http::parse(raw);
    ASSERT_TRUE(a) << c.request << raw;
    EXPECT_EQ(a->status, 405) << c.request;
    EXPECT_EQ(a->header("Allow"), "GET, HEAD, OPTIONS") << c.request;
    EXPECT_EQ(a->body, "") << c.request;
    EXPECT_EQ(a->header("Content-Type"), std::nullopt) << c.request;
  }
  EXPECT_TRUE(fs::exists(root_ / "segment00001.ts"));
  for (const auto& line : logs.taken()) EXPECT_EQ(line.find("failed"), std::string::npos) << line;
}

// A browser player asks with OPTIONS before a request with a Range header:
// the answer is 204 with the methods and the CORS headers of the answers,
// after the same token check as any request, and the connection stays
// open for the request that follows.
TEST_F(HlsServerTest, PreflightIsAnswered) {
  start();
  const std::string T = "/" + token();
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const Headers preflight{{"Allow", "GET, HEAD, OPTIONS"},
                          {"Access-Control-Allow-Origin", "*"},
                          {"Access-Control-Allow-Headers", "Range, Accept-Encoding"},
                          {"Access-Control-Expose-Headers", "Content-Length, Content-Range"}};
  const std::string browser =
      "Origin: http://player.example\r\nAccess-Control-Request-Method: GET\r\n"
      "Access-Control-Request-Headers: range\r\n";
  struct Case {
    std::string target;
    std::string headers;
    int status;
    Headers own;  // the headers beside Date, Connection and Content-Length
  };
  const Case cases[] = {
      {T + "/segment00001.ts", browser, 204, preflight},
      {T + "/playlist.m3u8", "", 204, preflight},
      {T + "/", browser, 204, preflight},
      {"/nope/segment00001.ts", browser, 404, {}},
      {T + "x/segment00001.ts", browser, 404, {}},
      {"*", "", 404, {}},
  };
  for (const auto& c : cases) {
    const int fd = connect();
    ASSERT_GE(fd, 0);
    const std::string options = "OPTIONS " + c.target + " HTTP/1.1\r\nHost: t\r\n" + c.headers + "\r\n";
    const std::string then = "GET " + T + "/segment00001.ts HTTP/1.1\r\nHost: t\r\nRange: bytes=0-9\r\n"
                             "Connection: close\r\n\r\n";
    raw_http::send_all(fd, options + then);
    auto [raw, closed] = raw_http::read_until_close(fd, 10s);
    ::close(fd);
    EXPECT_TRUE(closed) << c.target;
    auto a = raw_http::parse(raw);
    ASSERT_TRUE(a) << c.target << raw;
    EXPECT_EQ(a->status, c.status) << c.target;
    Headers own;
    for (const auto& h : a->headers) {
      if (h.first != "Date" && h.first != "Connection" && h.first != "Content-Length") own.push_back(h);
    }
    EXPECT_EQ(own, c.own) << c.target;
    // No body, and the ranged GET after it on the same connection is served.
    const size_t second = raw.find("HTTP/1.1 206");
    ASSERT_NE(second, std::string::npos) << c.target << raw;
    EXPECT_EQ(raw.find("\r\n\r\n") + 4, second) << c.target << raw;
    EXPECT_EQ(raw_http::parse(raw.substr(second))->body, pattern(1000).substr(0, 10)) << c.target;
  }
}

// A NUL byte anywhere in the request line is a bad request: it must not cut
// the path short and serve the file named by what stands before it.
TEST_F(HlsServerTest, NulInTheRequestLineIsABadRequest) {
  start();
  const std::string T = "/" + token();
  const std::string nul("\0", 1);
  const std::string tail = " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  struct Case {
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"GET " + T + "/playlist.m3u8" + nul + ".jpg" + tail, 400},
      {"GET " + T + "/playlist.m3u8" + nul + tail, 400},
      {"GET " + T + nul + "/playlist.m3u8" + tail, 400},
      {"GET " + T + "/playlist.m3u8?x" + nul + "y" + tail, 400},
      {"GET " + T + "/playlist.m3u8?" + nul + tail, 400},
      {"GET " + T + "/playlist.m3u8?a=1&b" + nul + "=2" + tail, 400},
      {"GE" + nul + "T " + T + "/playlist.m3u8" + tail, 400},
      {"GET" + nul + " " + T + "/playlist.m3u8" + tail, 400},
      {"HEAD" + nul + " " + T + "/playlist.m3u8" + tail, 400},
      {"GET " + T + "/playlist.m3u8 HTTP/1.1" + nul + "\r\nHost: t\r\nConnection: close\r\n\r\n", 400},
      // The same requests without the NUL are fine, with odd spacing too.
      {"GET " + T + "/playlist.m3u8?a=1&b=2" + tail, 200},
      {"GET " + T + "/playlist.m3u8?" + tail, 200},
      {"GET  " + T + "/playlist.m3u8" + tail, 200},
  };
  for (const auto& c : cases) {
    auto a = raw_http::exchange("127.0.0.1", port(), c.request);
    ASSERT_TRUE(a) << c.request;
    EXPECT_EQ(a->status, c.status) << c.request;
    if (c.status == 400) {
      EXPECT_EQ(a->body.find("#EXTM3U"), std::string::npos) << c.request;
    }
  }
}

TEST_F(HlsServerTest, KeepsConnectionsForFollowingRequests) {
  start();
  const int fd = raw_http::connect_to("127.0.0.1", port());
  ASSERT_GE(fd, 0);
  const std::string req = "GET /" + token() + "/playlist.m3u8 HTTP/1.1\r\nHost: t\r\n\r\n";
  ASSERT_TRUE(raw_http::send_all(fd, req + req));
  std::string got;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    size_t count = 0;
    for (size_t p = 0; (p = got.find("HTTP/1.1 200", p)) != std::string::npos; ++p) ++count;
    if (count == 2) break;
    std::this_thread::sleep_for(10ms);
  }
  ::close(fd);
  EXPECT_NE(got.find("HTTP/1.1 200"), got.rfind("HTTP/1.1 200")) << got;
}

// Eight clients that ask for a large segment and never read it do not stop a
// ninth from being served, and the idle limit closes them (the head limit
// closes a connection that never sends anything).
TEST_F(HlsServerTest, ClientsThatNeverReadDoNotBlockOthers) {
  write_file(root_ / "big.ts", pattern(8 << 20));
  HlsServerOptions options;
  options.idle_timeout = 1s;
  options.per_address_limit = 16;
  start(options);
  std::vector<int> stalled;
  for (int i = 0; i < 8; ++i) {
    const int fd = raw_http::connect_to("127.0.0.1", port(), 4096);
    ASSERT_GE(fd, 0);
    raw_http::send_all(fd, "GET /" + token() + "/big.ts HTTP/1.1\r\nHost: t\r\n\r\n");
    stalled.push_back(fd);
  }
  const int idle = raw_http::connect_to("127.0.0.1", port());
  ASSERT_GE(idle, 0);
  std::this_thread::sleep_for(200ms);  // the server is now stuck on all eight, if it can be
  const auto before = std::chrono::steady_clock::now();
  auto a = get("/" + token() + "/playlist.m3u8");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);

  // Every stalled connection is closed by the server once it made no
  // progress for the idle limit, before all of the segment arrived.
  std::this_thread::sleep_for(3s);
  for (int fd : stalled) {
    auto [data, closed] = raw_http::read_until_close(fd, 20s);
    EXPECT_TRUE(closed);
    EXPECT_LT(data.size(), size_t{8 << 20});
    ::close(fd);
  }
  auto [nothing, idle_closed] = raw_http::read_until_close(idle, 20s);
  EXPECT_TRUE(idle_closed);
  EXPECT_EQ(nothing, "");
  ::close(idle);
}

// The resident memory of this process, in bytes.
size_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

// Raises this process's descriptor limit to `wanted` (or as far as it goes).
size_t allow_descriptors(rlim_t wanted) {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < wanted) {
    rl.rlim_cur = std::min(wanted, rl.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  ::getrlimit(RLIMIT_NOFILE, &rl);
  return rl.rlim_cur;
}

// True when the server closed `fd` within `limit` (what arrived before is
// ignored).
bool closed_within(int fd, std::chrono::milliseconds limit) { return raw_http::read_until_close(fd, limit).second; }

// The local port of a client socket, as the server's log shows it.
std::string local_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return std::to_string(ntohs(a.sin_port));
}

// Whether an answer with `status` has come on `fd` by now, or comes within
// `wait` (false as soon as the server closes it without one).
bool answered(int fd, std::chrono::milliseconds wait = 5s, const char* status = "HTTP/1.1 200") {
  std::string data;
  const auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) data.append(buf, static_cast<size_t>(n));
    if (data.find(status) != std::string::npos) return true;
    if (n == 0 || std::chrono::steady_clock::now() >= end) return false;
    if (n < 0) std::this_thread::sleep_for(5ms);
  }
}

// The log lines that contain every one of `parts`.
std::vector<std::string> lines_with(const std::vector<std::string>& lines, std::initializer_list<std::string_view> parts) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    bool all = true;
    for (auto p : parts) all = all && line.find(p) != std::string::npos;
    if (all) out.push_back(line);
  }
  return out;
}

// Hosts other than the renderer are closed at accept, however many
// connections they open, while every address of the renderer is served
// throughout; without a known renderer every host is served. Each refused
// host leaves a line with its address and the renderer's: the first of a
// while at warn, the others at debug with their count.
TEST_F(HlsServerTest, OnlyTheRendererIsServed) {
  using asio::ip::make_address_v4;
  struct Case {
    std::vector<asio::ip::address_v4> renderer;
    std::vector<std::string> served;
    std::vector<std::string> refused;
    std::string rule;  // the refusal line's reason
  };
  const Case cases[] = {
      {{make_address_v4("127.0.0.1")},
       {"127.0.0.1"},
       {"127.0.0.2", "127.0.0.3", "127.255.255.254"},
       "only the renderer (127.0.0.1) is served"},
      // A renderer with two interfaces on one network, announced on one.
      {{make_address_v4("127.0.0.1"), make_address_v4("127.0.0.3")},
       {"127.0.0.3", "127.0.0.1"},
       {"127.0.0.2", "127.0.0.4"},
       "only the renderer (127.0.0.1, 127.0.0.3) is served"},
      {{make_address_v4("127.0.0.3"), make_address_v4("127.0.0.1"), make_address_v4("127.0.0.3")},
       {"127.0.0.1", "127.0.0.3"},
       {"127.0.0.2"},
       "only the renderer (127.0.0.3, 127.0.0.1) is served"},
      {{}, {"127.0.0.1", "127.0.0.2", "127.255.255.254"}, {}, ""},
  };
  for (const auto& c : cases) {
    base::testing::LogCapture logs("vorlacast_core::http_server=debug");
    server_.stop();
    start({}, c.renderer);
    const std::string playlist = "/" + token() + "/playlist.m3u8";
    for (const auto& host : c.served) {
      auto a = get(playlist, "", host);
      ASSERT_TRUE(a) << host;
      EXPECT_EQ(a->status, 200) << host;
    }
    for (const auto& host : c.refused) {
      const int fd = connect(host);
      ASSERT_GE(fd, 0) << host;
      const std::string port = local_port(fd);
      raw_http::send_all(fd, raw_http::get(playlist));
      auto [data, closed] = raw_http::read_until_close(fd, 5s);
      ::close(fd);
      EXPECT_TRUE(closed) << host;
      EXPECT_EQ(data, "") << host;
      const std::string message = "HLS connection from " + host + " refused: " + c.rule + " ";
      EXPECT_EQ(lines_with(logs.taken(), {message, "remote=" + host + ":" + port}).size(), 1u) << message;
    }
    const auto refusals = lines_with(logs.taken(), {"HLS connection from "});
    EXPECT_EQ(refusals.size(), c.refused.size()) << c.rule;
    EXPECT_EQ(lines_with(refusals, {" WARN "}).size(), c.refused.empty() ? 0u : 1u) << c.rule;
    if (c.refused.size() > 1) {
      EXPECT_EQ(lines_with(refusals, {" DEBUG ", "repeats=" + std::to_string(c.refused.size() - 1)}).size(), 1u)
          << c.rule;
    }
  }

  // A flood from another host: none of its connections stays open, and the
  // renderer gets every answer meanwhile.
  server_.stop();
  start();
  const std::string playlist = "/" + token() + "/playlist.m3u8";
  std::vector<int> flood;
  for (int i = 0; i < 300; ++i) {
    const int fd = connect("127.0.0.2");
    if (fd >= 0) flood.push_back(fd);
  }
  int served = 0;
  for (int i = 0; i < 20; ++i) {
    auto a = get(playlist);
    if (a && a->status == 200) ++served;
  }
  EXPECT_EQ(served, 20);
  size_t held = 0;
  for (int fd : flood) {
    if (!closed_within(fd, 2s)) ++held;
    ::close(fd);
  }
  EXPECT_EQ(held, 0u) << "of " << flood.size();
}

// One address holds at most 16 connections, all addresses together at most
// 64: every connection within the limits is served when all of them are
// opened at once (wherever libmicrohttpd's workers take them), the ones
// beyond are closed unanswered, each refusal leaves a line with the address
// and the rule (the first of a while at warn, the others at debug with
// their count, whatever the address), and once one of the held connections
// closes there is room again.
TEST_F(HlsServerTest, ConnectionLimitsAreExactAndEveryRefusalIsLogged) {
  using asio::ip::make_address_v4;
  struct Case {
    const char* name;
    std::vector<asio::ip::address_v4> renderer;
    std::vector<std::pair<std::string, unsigned>> held;  // source, connections
    std::vector<std::string> beyond;                     // sources of the refused ones, in order
    std::string rule;
    size_t closed_to_make_room;  // index into `held`
  };
  const std::vector<std::string> five_hosts{"127.0.0.6", "127.0.0.7", "127.0.0.8", "127.0.0.9", "127.0.0.10"};
  const Case cases[] = {
      {"one address",
       {make_address_v4("127.0.0.1")},
       {{"127.0.0.1", 16}},
       {"127.0.0.1", "127.0.0.1", "127.0.0.1"},
       "16 connections from that address are open (the limit)",
       0},
      {"one of the renderer's two addresses",
       {make_address_v4("127.0.0.1"), make_address_v4("127.0.0.3")},
       {{"127.0.0.3", 16}, {"127.0.0.1", 15}},
       {"127.0.0.3", "127.0.0.3"},
       "16 connections from that address are open (the limit)",
       0},
      {"in all",
       {},
       {{"127.0.0.2", 16}, {"127.0.0.3", 16}, {"127.0.0.4", 16}, {"127.0.0.5", 16}},
       five_hosts,
       "64 connections are open in all (the limit)",
       2},
  };
  for (const auto& c : cases) {
    base::testing::LogCapture logs("vorlacast_core::http_server=debug");
    HlsServerOptions options;
    options.head_timeout = 60s;
    server_.stop();
    start(options, c.renderer);
    const std::string request = "GET /" + token() + "/playlist.m3u8 HTTP/1.1\r\nHost: t\r\n\r\n";
    // Every connection first, then every request.
    std::vector<std::vector<int>> held;
    for (const auto& [source, count] : c.held) {
      held.emplace_back();
      for (unsigned i = 0; i < count; ++i) {
        held.back().push_back(connect(source));
        ASSERT_GE(held.back().back(), 0) << c.name;
      }
    }
    for (const auto& fds : held) {
      for (int fd : fds) raw_http::send_all(fd, request);
    }
    for (size_t h = 0; h < held.size(); ++h) {
      size_t served = 0;
      for (int fd : held[h]) served += answered(fd) ? 1 : 0;
      EXPECT_EQ(served, held[h].size()) << c.name << ": " << c.held[h].first;
    }
    for (const auto& source : c.beyond) {
      const int fd = connect(source);
      ASSERT_GE(fd, 0) << c.name;
      const std::string port = local_port(fd);
      raw_http::send_all(fd, request);
      auto [data, closed] = raw_http::read_until_close(fd, 5s);
      ::close(fd);
      EXPECT_TRUE(closed) << c.name << ": " << source;
      EXPECT_EQ(data, "") << c.name << ": " << source;
      const std::string message = "HLS connection from " + source + " refused: " + c.rule + " ";
      EXPECT_EQ(lines_with(logs.taken(), {message, "remote=" + source + ":" + port}).size(), 1u)
          << c.name << ": " << message;
    }
    const auto refusals = lines_with(logs.taken(), {"HLS connection from "});
    EXPECT_EQ(refusals.size(), c.beyond.size()) << c.name;
    EXPECT_EQ(lines_with(refusals, {" WARN "}).size(), 1u) << c.name;
    EXPECT_EQ(lines_with(refusals, {" DEBUG ", "repeats=" + std::to_string(c.beyond.size() - 1)}).size(), 1u)
        << c.name;

    // One held connection closes: the next one is served.
    auto& freed = held[c.closed_to_make_room];
    ::close(freed.back());
    freed.pop_back();
    bool room = false;
    for (int attempt = 0; attempt < 50 && !room; ++attempt) {
      const int fd = connect(c.beyond.back());
      raw_http::send_all(fd, request);
      room = answered(fd, 2s);
      ::close(fd);
      if (!room) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(room) << c.name;
    for (const auto& fds : held) {
      for (int fd : fds) ::close(fd);
    }
  }
}

// At the total limit, with every connection sending a large file to a
// client that does not read, the server holds what its options promise:
// a connection and an open file each, nothing for the ones refused, and
// its workers' own descriptors beside.
TEST_F(HlsServerTest, DescriptorsAtTheConnectionLimit) {
  auto open_descriptors = [] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n - 1;  // the directory's own
  };
  write_file(root_ / "big.ts", pattern(8 << 20));
  HlsServerOptions options;
  options.head_timeout = 60s;
  const size_t before_start = open_descriptors();
  start(options, {});
  const size_t workers = open_descriptors() - before_start;
  std::vector<int> clients;
  for (int host = 2; host < 7; ++host) {
    for (int i = 0; i < 16; ++i) {
      clients.push_back(connect("127.0.0." + std::to_string(host), 4096));
      ASSERT_GE(clients.back(), 0);
    }
  }
  for (int fd : clients) raw_http::send_all(fd, "GET /" + token() + "/big.ts HTTP/1.1\r\nHost: t\r\n\r\n");
  size_t sending = 0;
  for (int fd : clients) sending += answered(fd, 2s) ? 1 : 0;
  EXPECT_EQ(sending, options.connection_limit);
  const size_t held = open_descriptors() - before_start - workers - clients.size();
  std::cerr << "server descriptors: " << workers << " of its own (listening socket and " << options.threads
            << " workers), " << held << " for " << sending << " connections sending a file\n";
  // One epoll and one wake-up descriptor per worker, and the listening
  // socket; a connection and its file.
  EXPECT_LE(workers, 2 * options.threads + 2);
  EXPECT_LE(held, 2 * options.connection_limit);
  EXPECT_LE(workers + held, 150u);
  for (int fd : clients) ::close(fd);
}

// The places of connections are given back however the connections end:
// answered and closed, closed or reset at once, half a head then gone,
// closed by the server after its answer or at the head time-out, or
// refused by any rule, from several threads at once. Afterwards, 16 fresh
// connections from one address and 64 in all are still served.
TEST_F(HlsServerTest, PlacesOfConnectionsAreNeverLost) {
  HlsServerOptions options;
  options.head_timeout = 3s;  // the holders below wait no longer than this
  start(options, {});
  const std::string T = "/" + token();
  const std::string keep_alive = "GET " + T + "/playlist.m3u8 HTTP/1.1\r\nHost: t\r\n\r\n";
  struct Ending {
    const char* name;
    std::function<void(const std::string& source)> run;
  };
  const Ending endings[] = {
      {"answered, then closed by the client",
       [&](const std::string& source) {
         const int fd = connect(source);
         raw_http::send_all(fd, keep_alive);
         answered(fd);
         ::close(fd);
       }},
      {"closed at once", [&](const std::string& source) { ::close(connect(source)); }},
      {"reset at once",
       [&](const std::string& source) {
         const int fd = connect(source);
         const linger hard{1, 0};
         ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
         ::close(fd);
       }},
      {"half a head, then reset",
       [&](const std::string& source) {
         const int fd = connect(source);
         raw_http::send_all(fd, "GET " + T);
         std::this_thread::sleep_for(5ms);
         const linger hard{1, 0};
         ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
         ::close(fd);
       }},
      {"closed by the server after its answer",
       [&](const std::string& source) {
         auto a = raw_http::exchange("127.0.0.1", port(), raw_http::get(T + "/playlist.m3u8"), false, source);
         EXPECT_TRUE(a && a->status == 200);
       }},
      {"refused with 405", [&](const std::string& source) {
         raw_http::exchange("127.0.0.1", port(), "PUT " + T + "/x HTTP/1.1\r\nHost: t\r\nContent-Length: 9\r\n\r\n",
                            false, source);
       }},
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::string source = "127.0.0." + std::to_string(2 + t % 2);
      for (int round = 0; round < 40; ++round) {
        for (const auto& e : endings) e.run(source);
      }
    });
  }
  for (auto& t : threads) t.join();

  // Refused by each limit while others hold their places.
  std::vector<int> holders;
  for (int host = 2; host < 6; ++host) {
    for (int i = 0; i < 16; ++i) holders.push_back(connect("127.0.0." + std::to_string(host)));
  }
  for (int fd : holders) raw_http::send_all(fd, keep_alive);
  for (int fd : holders) EXPECT_TRUE(answered(fd));
  for (const char* source : {"127.0.0.2", "127.0.0.9"}) {
    for (int i = 0; i < 30; ++i) {
      const int fd = connect(source);
      EXPECT_TRUE(closed_within(fd, 2s)) << source;
      ::close(fd);
    }
  }
  for (int fd : holders) ::close(fd);
  // Silent connections that the head time-out cuts.
  std::vector<int> silent;
  for (int i = 0; i < 10; ++i) silent.push_back(connect("127.0.0.2"));
  for (int fd : silent) EXPECT_TRUE(closed_within(fd, 10s));
  for (int fd : silent) ::close(fd);

  // Every place is free again: 16 from one address, and 64 in all, opened at
  // once; each answered. (A client sees its connection end a moment before
  // the server has closed its side: the last ones cut may still hold their
  // places for that moment, a lost place for good.)
  size_t served = 0;
  for (int attempt = 0; attempt < 20 && served < 64; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(100ms);
    std::vector<int> fresh;
    for (int host = 2; host < 6; ++host) {
      for (int i = 0; i < 16; ++i) fresh.push_back(connect("127.0.0." + std::to_string(host)));
    }
    for (int fd : fresh) raw_http::send_all(fd, keep_alive);
    served = 0;
    for (int fd : fresh) served += answered(fd) ? 1 : 0;
    for (int fd : fresh) ::close(fd);
  }
  EXPECT_EQ(served, 64u);
}

// The request head must be complete within the head time-out of the
// connection's start or of the previous answer, however slowly its bytes
// keep coming; the idle time-out alone would let a peer that sends a byte
// now and then hold the connection for ever. A connection whose peer sent
// nothing since it opened or since its last head is a player's idle
// keep-alive one: closed all the same, but logged at debug only, in words
// of its own; a head begun and not ended gets the info line.
TEST_F(HlsServerTest, RequestHeadMustArriveInTime) {
  base::testing::LogCapture logs("vorlacast_core::http_server=debug");
  HlsServerOptions options;
  options.head_timeout = 1s;
  options.idle_timeout = 30s;
  start(options);
  const std::string request = "GET /" + token() + "/playlist.m3u8 HTTP/1.1\r\nHost: t\r\n";
  struct Case {
    const char* name;
    std::string first;    // sent at once
    std::string trickle;  // then one byte every 200 ms
    bool idle;
  };
  const Case cases[] = {
      {"silent", "", "", true},
      {"idle after an answer", request + "\r\n", "", true},
      {"idle after two answers", request + "\r\n" + request + "\r\n", "", true},
      {"half a request line", "GET /" + token(), std::string(200, 'a'), false},
      {"headers without end", request, "X-Slow: " + std::string(200, 'a'), false},
      {"a second head begun after an answer", request + "\r\n", "GET /" + token(), false},
  };
  std::vector<std::thread> peers;
  std::vector<std::chrono::milliseconds> took(std::size(cases));
  std::vector<std::string> ports(std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    peers.emplace_back([&, i] {
      const auto& c = cases[i];
      const int fd = connect();
      ASSERT_GE(fd, 0);
      ports[i] = local_port(fd);
      const auto began = std::chrono::steady_clock::now();
      raw_http::send_all(fd, c.first);
      bool closed = false;
      for (size_t sent = 0; !closed && std::chrono::steady_clock::now() - began < 10s;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 200) > 0) {
          char buf[4096];
          closed = ::recv(fd, buf, sizeof buf, 0) <= 0;
        }
        if (!closed && sent < c.trickle.size()) raw_http::send_all(fd, c.trickle.substr(sent++, 1));
      }
      took[i] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
      ::close(fd);
    });
  }
  for (auto& t : peers) t.join();
  // The watchdog writes its line after it has cut the connection.
  const char* late = "HLS connection closed (request head not complete in time)";
  const char* idle = "HLS connection closed (idle, no request within 1 s)";
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // Closed after 1 s and a check period, with room for a loaded machine.
    EXPECT_LT(took[i], 5s) << c.name;
    EXPECT_GE(took[i], 900ms) << c.name;
    const std::string remote = "remote=127.0.0.1:" + ports[i];
    EXPECT_TRUE(logs.eventually_contains({c.idle ? idle : late, remote})) << c.name;
    const auto lines = logs.taken();
    EXPECT_TRUE(lines_with(lines, {c.idle ? late : idle, remote}).empty()) << c.name;
    if (c.idle) {
      EXPECT_EQ(lines_with(lines, {" DEBUG ", idle, remote}).size(), 1u) << c.name;
      EXPECT_TRUE(lines_with(lines, {" INFO ", "HLS connection closed", remote}).empty()) << c.name;
    }
  }
  // The first late head of the while is at info, the others at debug.
  EXPECT_EQ(lines_with(logs.taken(), {" INFO ", late}).size(), 1u);
  EXPECT_TRUE(lines_with(logs.taken(), {" INFO ", idle}).empty());
  // A head that comes in time is answered.
  EXPECT_EQ(get("/" + token() + "/playlist.m3u8")->status, 200);
}

// Answers are sent from the file's descriptor: clients that ask for a large
// segment and read nothing hold no copy of it in the server's memory.
TEST_F(HlsServerTest, SlowReadersHoldNoCopyOfTheSegment) {
  const size_t size = 8 << 20;
  const std::string big = pattern(size);
  write_file(root_ / "big.ts", big);
  HlsServerOptions options;
  options.per_address_limit = 64;
  options.connection_limit = 64;
  start(options);
  // Ranges come from the right offsets of the file.
  auto part = get("/" + token() + "/big.ts", "Range: bytes=5000000-5000099\r\n");
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, big.substr(5000000, 100));

  const size_t before = resident_bytes();
  std::vector<int> readers;
  for (int i = 0; i < 40; ++i) {
    const int fd = connect("127.0.0.1", 4096);
    ASSERT_GE(fd, 0);
    raw_http::send_all(fd, "GET /" + token() + "/big.ts HTTP/1.1\r\nHost: t\r\n\r\n");
    readers.push_back(fd);
  }
  std::this_thread::sleep_for(1s);
  const size_t grown = resident_bytes() - std::min(before, resident_bytes());
  // Copies would be 40 x 8 MiB; connection buffers are a few MiB in all.
  EXPECT_LT(grown, size_t{64} << 20);
  // Every reader still gets the whole file, byte for byte.
  std::string got;
  const auto end = std::chrono::steady_clock::now() + 20s;
  for (size_t head_end = std::string::npos; std::chrono::steady_clock::now() < end;) {
    if (head_end == std::string::npos && (head_end = got.find("\r\n\r\n")) != std::string::npos) head_end += 4;
    if (head_end != std::string::npos && got.size() >= head_end + size) break;
    char buf[65536];
    pollfd p{readers[0], POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    const ssize_t n = ::recv(readers[0], buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  auto parsed = raw_http::parse(got);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->status, 200);
  EXPECT_TRUE(parsed->body == big);
  for (int fd : readers) ::close(fd);
}

// Stopping closes every connection at once, whatever it is doing: idle,
// half a head sent, or a large answer that its client does not read.
TEST_F(HlsServerTest, StopClosesEveryConnectionAtOnce) {
  ASSERT_GE(allow_descriptors(4096), 2048u);
  write_file(root_ / "big.ts", pattern(8 << 20));
  HlsServerOptions options;
  options.per_address_limit = 1000;
  options.connection_limit = 1000;
  options.head_timeout = 60s;
  options.idle_timeout = 60s;
  start(options, {});
  std::vector<int> clients;
  for (int i = 0; i < 400; ++i) {
    const int fd = connect("127.0.0.2");
    ASSERT_GE(fd, 0) << i;
    if (i % 40 == 1) raw_http::send_all(fd, "GET /" + token() + "/play");
    if (i % 40 == 2) raw_http::send_all(fd, "GET /" + token() + "/big.ts HTTP/1.1\r\nHost: t\r\n\r\n");
    clients.push_back(fd);
  }
  std::this_thread::sleep_for(500ms);
  const auto began = std::chrono::steady_clock::now();
  server_.stop();
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_LT(took, 3s);  // wanted: within a second
  size_t open = 0;
  for (int fd : clients) {
    if (!closed_within(fd, 2s)) ++open;
    ::close(fd);
  }
  EXPECT_EQ(open, 0u);
}

TEST_F(HlsServerTest, TokenStopsWorkingWhenTheServerStops) {
  start();
  const uint16_t p = port();
  const std::string target = "/" + token() + "/playlist.m3u8";
  // A kept-alive connection from before the stop.
  const int kept = raw_http::connect_to("127.0.0.1", p);
  ASSERT_GE(kept, 0);
  raw_http::send_all(kept, "GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n");
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(get(target)->status, 200);

  server_.stop();
  EXPECT_FALSE(server_.running());
  EXPECT_EQ(raw_http::connect_to("127.0.0.1", p), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  auto [data, closed] = raw_http::read_until_close(kept, 5s);
  EXPECT_TRUE(closed);
  EXPECT_EQ(raw_http::send_all(kept, "GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n") &&
                raw_http::read_until_close(kept, 1s).first.find("200") != std::string::npos,
            false);
  ::close(kept);
  server_.stop();  // a second stop does nothing
}

TEST_F(HlsServerTest, BindsOnlyTheAddressItIsGiven) {
  start();
  EXPECT_EQ(server_.local_addr().address().to_string(), "127.0.0.1");
  EXPECT_NE(port(), 0);
  // 127.0.0.2 is this machine as well, but not the address bound.
  EXPECT_EQ(raw_http::connect_to("127.0.0.2", port()), -1);
  EXPECT_EQ(hls_url(server_, asio::ip::make_address_v4("10.1.2.3"), "playlist.m3u8"),
            "http://10.1.2.3:" + std::to_string(port()) + "/" + token() + "/playlist.m3u8");
  // Each server has a token of its own.
  auto other = HlsServer::start(root_, "127.0.0.1:0", {});
  ASSERT_TRUE(other);
  EXPECT_NE(other->token(), token());
  EXPECT_NE(other->local_addr().port(), port());
}

// When the HTTP library fails to start after it closed the listening socket
// that it was handed, and another thread got the same descriptor number at
// once, the failed start must leave that other descriptor alone (see the
// stand-in for MHD_start_daemon at the end of this file).
TEST_F(HlsServerTest, FailedStartClosesOnlyItsOwnSocket) {
  auto open_descriptors = [] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  const size_t before = open_descriptors();
  fail_next_daemon_start = true;
  auto s = HlsServer::start(root_, "127.0.0.1:0", {});
  fail_next_daemon_start = false;
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().outermost(), "failed to bind HTTP server on 127.0.0.1:0");
  ASSERT_GE(taken_over_descriptor, 0);
  EXPECT_NE(::fcntl(taken_over_descriptor, F_GETFD), -1) << "the other thread's descriptor was closed";
  ::close(taken_over_descriptor);
  taken_over_descriptor = -1;
  EXPECT_EQ(open_descriptors(), before);

  // A start that fails without closing what it was handed closes it.
  fail_next_daemon_start_keeping_socket = true;
  auto kept = HlsServer::start(root_, "127.0.0.1:0", {});
  fail_next_daemon_start_keeping_socket = false;
  ASSERT_FALSE(kept);
  EXPECT_EQ(open_descriptors(), before);
}

TEST_F(HlsServerTest, StartFailures) {
  struct Case {
    fs::path root;
    std::string bind;
    std::vector<std::string> chain;
  };
  const Case cases[] = {
      {dir_ / "absent", "127.0.0.1:0",
       {"failed to canonicalize HLS root " + (dir_ / "absent").string(), "No such file or directory (os error 2)"}},
      {root_, "192.0.2.1:0", {"failed to bind HTTP server on 192.0.2.1:0", "Cannot assign requested address (os error 99)"}},
      {root_, "nonsense", {"failed to bind HTTP server on nonsense", "invalid socket address syntax"}},
      {root_, "127.0.0.1:65536", {"failed to bind HTTP server on 127.0.0.1:65536", "invalid socket address syntax"}},
      {root_, "::1:0", {"failed to bind HTTP server on ::1:0", "invalid socket address syntax"}},
  };
  for (const auto& c : cases) {
    auto s = HlsServer::start(c.root, c.bind, {});
    ASSERT_FALSE(s) << c.bind;
    EXPECT_EQ(s.error().chain(), c.chain);
  }
  // A port in use.
  start();
  auto busy = HlsServer::start(root_, "127.0.0.1:" + std::to_string(port()), {});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().chain(),
            (std::vector<std::string>{"failed to bind HTTP server on 127.0.0.1:" + std::to_string(port()),
                                      "Address already in use (os error 98)"}));
}

}  // namespace
}  // namespace core

// A stand-in for libmicrohttpd's MHD_start_daemon, linked into this test
// only: it starts the real daemon, and when a test asks it to, it fails the
// way the library can: after closing the listening socket it was handed
// (and another thread takes the freed number at once), or without touching
// it.
extern "C" MHD_Daemon* MHD_start_daemon(unsigned int flags, uint16_t port, MHD_AcceptPolicyCallback apc, void* apc_cls,
                                       MHD_AccessHandlerCallback dh, void* dh_cls, ...) {
  va_list options;
  va_start(options, dh_cls);
  MHD_Daemon* daemon = MHD_start_daemon_va(flags, port, apc, apc_cls, dh, dh_cls, options);
  va_end(options);
  if (!daemon) return nullptr;
  if (core::fail_next_daemon_start_keeping_socket) {
    // Hand the listening socket back untouched: stopping a quiesced daemon
    // leaves it open.
    MHD_quiesce_daemon(daemon);
    MHD_stop_daemon(daemon);
    return nullptr;
  }
  if (!core::fail_next_daemon_start) return daemon;
  const int listen_fd = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_LISTEN_FD)->listen_fd;
  MHD_stop_daemon(daemon);  // closes the listening socket
  std::vector<int> others;
  for (int i = 0; i < 256; ++i) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    if (fd == listen_fd) {
      core::taken_over_descriptor = fd;
      break;
    }
    others.push_back(fd);
  }
  for (int fd : others) ::close(fd);
  return nullptr;
}
