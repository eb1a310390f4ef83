// The portal client's bounded session-bus stream, over a socket pair: what
// passes, and which message header ends the reading, however the bytes
// arrive.
#include "core/capture/portal_bus_stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

namespace core::portal_bus {
namespace {

constexpr size_t kLimit = 4096;

// The fixed header of a D-Bus message with a header-field array of `fields`
// bytes and a body of `body` bytes, in either byte order.
std::string header(uint32_t fields, uint32_t body, bool little = true) {
  std::string m(16, '\0');
  m[0] = little ? 'l' : 'B';
  m[1] = 1;
  m[3] = 1;
  auto put = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) m[at + (little ? i : 3 - i)] = static_cast<char>((v >> (8 * i)) & 0xff);
  };
  put(4, body);
  put(8, 1);
  put(12, fields);
  return m;
}

// A whole message (only the header matters to the stream).
std::string message(uint32_t fields, uint32_t body) {
  return header(fields, body) + std::string((fields + 7) / 8 * 8 + body, 'x');
}

class BoundedStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    peer_ = fds[1];
    GSocket* socket = g_socket_new_from_fd(fds[0], nullptr);
    ASSERT_NE(socket, nullptr);
    GSocketConnection* connection = g_socket_connection_factory_create_connection(socket);
    g_object_unref(socket);
    stream_ = bounded_stream_new(G_IO_STREAM(connection), kLimit);
    g_object_unref(connection);
  }
  void TearDown() override {
    if (stream_ != nullptr) g_object_unref(stream_);
    if (peer_ >= 0) close(peer_);
  }

  void send_bytes(const std::string& bytes) {
    ASSERT_EQ(write(peer_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // Reads `count` bytes in pieces of at most `piece` (as GDBus reads: the
  // fixed header, then the rest); the error text when a read fails.
  std::string read_through(size_t count, size_t piece) {
    GInputStream* in = g_io_stream_get_input_stream(stream_);
    std::vector<char> buf(piece);
    while (count > 0) {
      GError* error = nullptr;
      gssize n = g_input_stream_read(in, buf.data(), std::min(piece, count), nullptr, &error);
      if (n < 0) {
        EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_MESSAGE_TOO_LARGE)) << error->message;
        std::string text = error->message;
        g_error_free(error);
        return text;
      }
      if (n == 0) return "end of stream";
      count -= static_cast<size_t>(n);
    }
    return "";
  }

  int peer_ = -1;
  GIOStream* stream_ = nullptr;
};

TEST_F(BoundedStreamTest, RefusesTheFirstMessageLargerThanTheLimitAtItsHeader) {
  struct Case {
    const char* name;
    std::vector<std::string> messages;
    size_t piece;
    size_t readable;     // bytes that pass before the refusal (all of them: no refusal)
    bool refused;
  };
  const std::string at_limit = message(24, kLimit - 16 - 24);
  const std::string small = message(8, 100);
  const Case cases[] = {
      {"messages up to the limit pass", {small, at_limit, small}, 16, 2 * small.size() + at_limit.size(), false},
      {"and in any pieces", {small, at_limit, small}, 7, 2 * small.size() + at_limit.size(), false},
      // (a refused message is sent as its header only)
      {"one body byte over", {small, header(24, kLimit - 16 - 24 + 1)}, 16, small.size(), true},
      // The header-field array is padded to 8 bytes before the body.
      {"over through the padding", {header(25, kLimit - 16 - 32 + 1)}, 16, 0, true},
      {"big-endian header", {small, header(8, 1 << 20, false)}, 16, small.size(), true},
      {"a header split across reads", {small, header(8, 1 << 30)}, 5, small.size(), true},
      {"the largest lengths do not wrap", {header(0xffffffffu, 0xffffffffu)}, 16, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    std::string all;
    for (const auto& m : c.messages) all += m;
    send_bytes(all);
    // What passes before the refusal.
    EXPECT_EQ(read_through(c.readable, c.piece), "");
    if (!c.refused) continue;
    const std::string refused = read_through(16, c.piece);
    EXPECT_NE(refused.find("larger than the 4096 bytes the portal client reads"), std::string::npos) << refused;
    // Reading stays refused, and the reason is kept for the connection.
    EXPECT_EQ(read_through(1, 1), refused);
    EXPECT_EQ(bounded_stream_failure(stream_), refused);
  }
}

TEST_F(BoundedStreamTest, WritesPassToTheSocketAndCloseClosesIt) {
  GOutputStream* out = g_io_stream_get_output_stream(stream_);
  ASSERT_TRUE(g_output_stream_write_all(out, "hello", 5, nullptr, nullptr, nullptr));
  char buf[8] = {};
  ASSERT_EQ(read(peer_, buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(bounded_stream_failure(stream_), std::nullopt);
  EXPECT_EQ(bounded_stream_failure(nullptr), std::nullopt);
  ASSERT_TRUE(g_io_stream_close(stream_, nullptr, nullptr));
  EXPECT_EQ(read(peer_, buf, sizeof buf), 0) << "the socket is still open";
}

}  // namespace
}  // namespace core::portal_bus
