#include "base/log.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/base/log_capture.h"

namespace base::log {
namespace {

using base::testing::LogCapture;
using ::testing::HasSubstr;

const std::regex kTimestamp(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z )");
constexpr size_t kStampWidth = 28;  // "2026-12-17T20:40:43.123456Z "

TEST(LogTest, LineLayoutPerLevel) {
  const std::pair<Level, const char*> cases[] = {
      {Level::Error, "ERROR"}, {Level::Warn, " WARN"}, {Level::Info, " INFO"},
      {Level::Debug, "DEBUG"}, {Level::Trace, "TRACE"},
  };
  for (const auto& [level, name] : cases) {
    std::string line = format_line(level, "vorlacastd::ipc", "client connected",
                                   {field("path", "/run/user/1000/x.sock"), field("pid", 42)}, false);
    ASSERT_TRUE(std::regex_search(line, kTimestamp)) << line;
    EXPECT_EQ(line.substr(kStampWidth),
              std::string(name) + " vorlacastd::ipc: client connected path=/run/user/1000/x.sock pid=42");
  }
}

TEST(LogTest, FieldKinds) {
  std::optional<uint32_t> none, some = 7;
  std::string line = format_line(Level::Info, "t", "m",
                                 {field("yes", true), field("n", -3), field("absent", none), field("pid", some)}, false);
  EXPECT_EQ(line.substr(kStampWidth), " INFO t: m yes=true n=-3 absent= pid=7");
}

TEST(LogTest, EscapesControlCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", "plain text"},
      {"two\nlines", "two\\nlines"},
      {"tab\there", "tab\\there"},
      {"cr\r", "cr\\r"},
      {"\x1b[31mred", "\\u{1b}[31mred"},
      {std::string("nul\0x", 5), "nul\\u{0}x"},
      {"del\x7f", "del\\u{7f}"},
      {"csi\xc2\x9b" "2J", "csi\\u{9b}2J"},                 // C1 control
      {"back\\slash \"quoted\"", "back\\slash \"quoted\""},  // written raw
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
      {"bad\xff", "bad\xef\xbf\xbd"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(escape(in), out);
}

TEST(LogTest, MessageAndErrorFieldsStayOnOneLine) {
  Error err = Error("Connection refused (os error 111)").context("failed to connect");
  std::string line = format_line(Level::Error, "vorlacastd", "start\nfailed", {field("error", err)}, false);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_THAT(line, HasSubstr(": start\\nfailed error=failed to connect\\n\\nCaused by:\\n    Connection refused"));
}

TEST(LogTest, PeerTextIsCutInFields) {
  std::string flood(1 << 20, 'A');
  std::string line = format_line(Level::Warn, "t", "m", {peer_field("reason", flood)}, false);
  EXPECT_EQ(line.substr(kStampWidth), " WARN t: m reason=" + std::string(kPeerTextLimit, 'A') +
                                          "\xe2\x80\xa6 (1048576 bytes)");
  EXPECT_EQ(format_line(Level::Warn, "t", "m", {peer_field("reason", "short")}, false).substr(kStampWidth),
            " WARN t: m reason=short");
}

TEST(LogTest, RepeatedEventsFallToDebugWithACount) {
  Repeated skipped;
  EXPECT_EQ(skipped.count(), 0u);
  EXPECT_EQ(skipped.next(Level::Warn), Level::Warn);
  for (uint64_t n = 2; n <= 1000; ++n) {
    ASSERT_EQ(skipped.next(Level::Warn), Level::Debug);
    ASSERT_EQ(skipped.count(), n);
  }
  // Counters are independent: another event's first occurrence keeps its level.
  Repeated other;
  EXPECT_EQ(other.next(Level::Error), Level::Error);
}

TEST(LogTest, ColoursOnlyWhenAsked) {
  std::string plain = format_line(Level::Warn, "t", "m", {field("k", "v")}, false);
  std::string coloured = format_line(Level::Warn, "t", "m", {field("k", "v")}, true);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  EXPECT_THAT(coloured, HasSubstr("\x1b[33m WARN\x1b[0m"));
}

TEST(LogTest, FilterGrammar) {
  struct Case {
    std::optional<std::string> filter;  // nullopt: unset
    Level level;
    std::string target;
    bool enabled;
  };
  const Case cases[] = {
      {std::nullopt, Level::Info, "vorlacastd", true},
      {std::nullopt, Level::Debug, "vorlacastd", false},
      {"", Level::Info, "vorlacastd", true},
      {"", Level::Debug, "vorlacastd", false},
      {"debug", Level::Debug, "any", true},
      {"debug", Level::Trace, "any", false},
      {"WARN", Level::Warn, "any", true},
      {"Warn", Level::Info, "any", false},
      {"off", Level::Error, "any", false},
      {"trace", Level::Trace, "x", true},
      // A directive covers its target and the target's :: children only.
      {"vorlacastd::ipc=debug", Level::Debug, "vorlacastd::ipc", true},
      {"vorlacastd::ipc=debug", Level::Debug, "vorlacastd::ipc::conn", true},
      {"vorlacastd::ipc=debug", Level::Debug, "vorlacastd::ipcx", false},
      {"vorlacastd::ipc=debug", Level::Error, "vorlacastd", false},  // no bare level: others are off
      // The most specific directive wins, whatever the order.
      {"vorlacastd::ipc=trace,vorlacastd=warn,info", Level::Trace, "vorlacastd::ipc", true},
      {"vorlacastd::ipc=trace,vorlacastd=warn,info", Level::Info, "vorlacastd", false},
      {"vorlacastd::ipc=trace,vorlacastd=warn,info", Level::Warn, "vorlacastd::daemon", true},
      {"vorlacastd::ipc=trace,vorlacastd=warn,info", Level::Info, "vorlacast_core::discovery", true},
      {"vorlacastd=warn,vorlacastd::ipc=off", Level::Error, "vorlacastd::ipc", false},
      {"vorlacastd=warn,vorlacastd::ipc=off", Level::Error, "vorlacastd::daemon", true},
      // A later directive for the same target replaces an earlier one.
      {"vorlacastd=debug,vorlacastd=error", Level::Warn, "vorlacastd", false},
      {" info , vorlacastd = DEBUG ,", Level::Debug, "vorlacastd", true},
      {" info , vorlacastd = DEBUG ,", Level::Debug, "other", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter.value_or("<unset>") + " / " + c.target);
    if (c.filter) {
      init_with(std::string_view(*c.filter), false, nullptr);
    } else {
      init_with(std::nullopt, false, nullptr);
    }
    EXPECT_EQ(enabled(c.level, c.target), c.enabled);
  }
  init_with("off", false, nullptr);
}

TEST(LogTest, UnparsableFilterWarnsOnceAndSilencesEverything) {
  const char* bad[] = {"verbose", "vorlacastd=loud", "=info", "vorlacastd=", "a=b=c", "a b=info", "x[span]=info"};
  for (const char* filter : bad) {
    SCOPED_TRACE(filter);
    ::testing::internal::CaptureStderr();
    init_with(std::string_view(filter), false, nullptr);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_THAT(err, HasSubstr("VORLACAST_LOG"));
    EXPECT_FALSE(enabled(Level::Error, "vorlacastd"));
    EXPECT_FALSE(enabled(Level::Error, "a"));
  }
  // The warning cannot carry escape sequences to the terminal either.
  ::testing::internal::CaptureStderr();
  init_with(std::string_view("\x1b[2J"), false, nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find('\x1b'), std::string::npos);
  init_with("off", false, nullptr);
}

TEST(LogTest, InitReadsTheEnvironmentAndWritesToStandardOutput) {
  struct Case {
    const char* filter;    // nullptr: unset
    const char* no_color;  // nullptr: unset
    bool expect_line;
    bool expect_colour;
  };
  const Case cases[] = {
      {nullptr, nullptr, true, true},
      {nullptr, "1", true, false},
      {nullptr, "", true, true},  // an empty NO_COLOR does not switch colours off
      {"warn", "1", false, false},
      {"vorlacastd::test=info", "1", true, false},
      {"nonsense", "1", false, false},
  };
  for (const auto& c : cases) {
    c.filter ? setenv("VORLACAST_LOG", c.filter, 1) : unsetenv("VORLACAST_LOG");
    c.no_color ? setenv("NO_COLOR", c.no_color, 1) : unsetenv("NO_COLOR");
    ::testing::internal::CaptureStderr();
    init();
    (void)::testing::internal::GetCapturedStderr();
    ::testing::internal::CaptureStdout();
    LOG_INFO("vorlacastd::test", "hello", field("device", "TV"));
    std::string out = ::testing::internal::GetCapturedStdout();
    SCOPED_TRACE(out);
    EXPECT_EQ(!out.empty(), c.expect_line);
    if (c.expect_line) {
      EXPECT_EQ(out.back(), '\n');
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
      EXPECT_THAT(out, HasSubstr("hello"));
      EXPECT_EQ(out.find('\x1b') != std::string::npos, c.expect_colour);
    }
  }
  unsetenv("VORLACAST_LOG");
  unsetenv("NO_COLOR");
  init_with("off", false, nullptr);
}

TEST(LogTest, DisabledEventsAreNotFormatted) {
  LogCapture capture("warn");
  int evaluated = 0;
  auto costly = [&] {
    ++evaluated;
    return std::string("v");
  };
  LOG_DEBUG("vorlacastd", "quiet", field("k", costly()));
  LOG_WARN("vorlacastd", "loud", field("k", costly()));
  EXPECT_EQ(evaluated, 1);
  auto lines = LogCapture::taken();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(" WARN vorlacastd: loud k=v\n"));
}

TEST(LogTest, ConcurrentWritersAndReinstallsKeepLinesWhole) {
  LogCapture capture("info");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) LOG_INFO("vorlacastd::t", "event", field("thread", t), field("i", i));
    });
  }
  threads.emplace_back([] {
    for (int i = 0; i < 200; ++i) LogCapture again("info");
  });
  for (auto& th : threads) th.join();
  for (const auto& line : LogCapture::taken()) {
    ASSERT_TRUE(std::regex_search(line, kTimestamp)) << line;
    ASSERT_EQ(line.find('\n'), line.size() - 1) << line;
  }
}

// Standard output is a pipe, as under a service manager: a write of more
// than 4 KiB to a pipe may be cut into pieces, and lines of several threads
// must still come out whole, one after another.
TEST(LogTest, LongLinesFromManyThreadsStayWholeOnAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::dup2(fds[1], STDOUT_FILENO), STDOUT_FILENO);
  ::close(fds[1]);
  std::string out;
  std::thread reader([&] {
    char buf[4096];  // small reads keep the pipe full, so writes are cut
    for (;;) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
  });

  init_with("info", false, nullptr);
  constexpr int kThreads = 6;
  constexpr int kLines = 40;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      // Each thread's lines are one letter repeated, longer than a pipe's
      // atomic write and than its whole buffer.
      const std::string text(100 * 1024, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) LOG_INFO("vorlacastd::t", "long", field("text", text));
    });
  }
  for (auto& w : writers) w.join();
  init_with("off", false, nullptr);
  ASSERT_EQ(::dup2(saved, STDOUT_FILENO), STDOUT_FILENO);  // closes the pipe's last write end
  ::close(saved);
  reader.join();
  ::close(fds[0]);

  size_t lines = 0;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "the output ends inside a line";
    std::string_view line(out.data() + start, end - start);
    size_t eq = line.find("text=");
    ASSERT_NE(eq, std::string::npos) << line.substr(0, 120);
    std::string_view text = line.substr(eq + 5);
    ASSERT_EQ(text.size(), 100u * 1024) << "line " << lines << " was mixed with another";
    ASSERT_EQ(text.find_first_not_of(text[0]), std::string_view::npos) << "line " << lines << " was mixed with another";
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace base::log
