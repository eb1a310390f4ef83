// The HLS server in this process on loopback, spoken to with raw HTTP: the
// path token, ways out of the root, byte ranges, headers, methods, clients
// that never read, and what stopping does.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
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

  void start(const HlsServerOptions& options = {}) {
    auto s = HlsServer::start(root_, "127.0.0.1:0", options);
    ASSERT_TRUE(s) << s.error().long_form();
    server_ = std::move(*s);
  }
  uint16_t port() const { return server_.local_addr().port(); }
  const std::string& token() const { return server_.token(); }
  std::optional<Answer> get(const std::string& target, const std::string& headers = "") {
    return raw_http::exchange("127.0.0.1", port(), raw_http::get(target, headers));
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

// Anyone on the LAN can send requests without the token: only the first
// such line in a while is logged at info, the rest at debug.
TEST_F(HlsServerTest, BadTokenLinesAreRateLimited) {
  base::testing::LogCapture logs("vorlacast_core::http_server=debug");
  start();
  for (int i = 0; i < 5; ++i) ASSERT_EQ(get("/nope/" + std::to_string(i))->status, 404);
  int info = 0, debug = 0;
  for (const auto& line : logs.taken()) {
    if (line.find("bad or missing path token") == std::string::npos) continue;
    if (line.find(" INFO ") != std::string::npos) ++info;
    if (line.find(" DEBUG ") != std::string::npos) ++debug;
  }
  EXPECT_EQ(info, 1);
  EXPECT_EQ(debug, 4);
  // Requests with the token are not limited.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(get("/" + token() + "/missing.ts")->status, 404);
  int found = 0;
  for (const auto& line : logs.taken()) {
    if (line.find(" INFO ") != std::string::npos && line.find("HLS request (not found)") != std::string::npos) ++found;
  }
  EXPECT_EQ(found, 3);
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

TEST_F(HlsServerTest, HeadAndPostAreAnsweredLikeGet) {
  base::testing::LogCapture logs("vorlacast_core::http_server=debug");
  start();
  const std::string seg = "/" + token() + "/segment00001.ts";
  auto head = raw_http::exchange("127.0.0.1", port(), "HEAD " + seg + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
                                 true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Length"), "1000");
  EXPECT_EQ(head->header("Content-Type"), "video/mp2t");

  // A POST announcing a large body, of which only a few bytes are sent: the
  // answer comes at once (the body is never waited for), then the server
  // closes the connection.
  const int fd = raw_http::connect_to("127.0.0.1", port());
  ASSERT_GE(fd, 0);
  raw_http::send_all(fd, "POST " + seg + " HTTP/1.1\r\nHost: t\r\nContent-Length: 100000000\r\n"
                         "Range: bytes=0-9\r\n\r\nsome body bytes");
  auto [raw, closed] = raw_http::read_until_close(fd, 10s);
  ::close(fd);
  EXPECT_TRUE(closed);
  auto post = raw_http::parse(raw);
  ASSERT_TRUE(post) << raw;
  EXPECT_EQ(post->status, 206);
  EXPECT_EQ(post->body, pattern(10));

  // A chunked POST likewise.
  auto chunked = raw_http::exchange("127.0.0.1", port(),
                                    "POST " + seg + " HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->status, 200);
  EXPECT_EQ(chunked->body, pattern(1000));

  // Other methods too: the method is not looked at.
  auto put = raw_http::exchange("127.0.0.1", port(), "DELETE " + seg + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 200);
  EXPECT_TRUE(fs::exists(root_ / "segment00001.ts"));
  // One answer per request, none failed: a body is never handed to the
  // request handler as a request of its own.
  size_t answered = 0;
  for (const auto& line : logs.taken()) {
    EXPECT_EQ(line.find("failed"), std::string::npos) << line;
    if (line.find("HLS request ") != std::string::npos) ++answered;
  }
  EXPECT_EQ(answered, 4u);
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
// ninth from being served, and the idle limit closes them (as it closes a
// connection that never sends anything).
TEST_F(HlsServerTest, ClientsThatNeverReadDoNotBlockOthers) {
  write_file(root_ / "big.ts", pattern(8 << 20));
  HlsServerOptions options;
  options.idle_timeout = 1s;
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
  auto other = HlsServer::start(root_, "127.0.0.1:0");
  ASSERT_TRUE(other);
  EXPECT_NE(other->token(), token());
  EXPECT_NE(other->local_addr().port(), port());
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
    auto s = HlsServer::start(c.root, c.bind);
    ASSERT_FALSE(s) << c.bind;
    EXPECT_EQ(s.error().chain(), c.chain);
  }
  // A port in use.
  start();
  auto busy = HlsServer::start(root_, "127.0.0.1:" + std::to_string(port()));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().chain(),
            (std::vector<std::string>{"failed to bind HTTP server on 127.0.0.1:" + std::to_string(port()),
                                      "Address already in use (os error 98)"}));
}

}  // namespace
}  // namespace core
