// Errors, their printers, the log line format and the fatal checks.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <sstream>
#include <thread>

#include "castkit/platform/api/time.h"
#include "castkit/platform/base/error.h"
#include "castkit/util/logging.h"
#include "tests/castkit_runtime/stderr_capture.h"

namespace castkit {
namespace {

using testing::StderrCapture;

template <typename T>
std::string Print(const T& value) {
  std::ostringstream ss;
  ss << value;
  return ss.str();
}

TEST(ErrorTest, CodePrinters) {
  const struct {
    int code;
    const char* printed;
  } kCases[] = {
      {-1, "Failure: Transient"},
      {0, "Success"},
      {1, "Failure: CborParsing"},
      {15, "Failure: IOFailure"},
      {17, "Failure: InvalidIPV4Address"},
      {18, "Failure: InvalidIPV6Address"},
      {31, "Failure: kMdnsNonConformingFailure"},
      {63, "Failure: CastV2kMessageError"},
      {89, "Failure: UnknownError"},
      {104, "Failure: SocketFailure"},
      {110, "Failure: MessageTimeout"},
      {111, "Failure: "},
      {-2, "Failure: "},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Print(static_cast<Error::Code>(c.code)), c.printed) << c.code;
  }
  // Enumerators carry the numbers that the names are printed for.
  EXPECT_EQ(static_cast<int>(Error::Code::kSocketBindFailure), 22);
  EXPECT_EQ(static_cast<int>(Error::Code::kCastV2kMessageError), 63);
  EXPECT_EQ(static_cast<int>(Error::Code::kParameterInvalid), 92);
}

TEST(ErrorTest, ErrorPrinterAndValueSemantics) {
  EXPECT_EQ(Print(Error(Error::Code::kInvalidIPV6Address, "x")),
            "Failure: InvalidIPV6Address = \"x\"");
  EXPECT_EQ(Print(Error(Error::Code::kIOFailure)), "Failure: IOFailure = \"\"");
  EXPECT_EQ(Print(Error::None()), "Success = \"\"");
  EXPECT_TRUE(Error::None().ok());
  EXPECT_FALSE(Error(Error::Code::kTransient).ok());

  Error source(Error::Code::kSocketSendFailure, "busy");
  Error moved(std::move(source));
  EXPECT_EQ(moved.message(), "busy");
  EXPECT_EQ(moved.code(), Error::Code::kSocketSendFailure);
  EXPECT_EQ(source.code(), Error::Code::kSocketSendFailure);  // NOLINT: checked on purpose
  EXPECT_TRUE(source.message().empty());
}

TEST(ErrorTest, ErrorOrHoldsOneSide) {
  ErrorOr<std::string> value(std::string("abc"));
  ASSERT_TRUE(value.is_value());
  EXPECT_EQ(value.value(), "abc");

  ErrorOr<std::string> error(Error::Code::kItemNotFound, "gone");
  ASSERT_TRUE(error.is_error());
  EXPECT_EQ(error.error().code(), Error::Code::kItemNotFound);
  EXPECT_EQ(error.error().message(), "gone");

  ErrorOr<std::unique_ptr<int>> move_only(std::make_unique<int>(7));
  std::unique_ptr<int> taken = std::move(move_only).value();
  EXPECT_EQ(*taken, 7);
}

TEST(ErrorDeathTest, ErrorOrGuards) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(ErrorOr<int>{Error::Code::kNone}, "error_.code\\(\\) != Error::Code::kNone");
  EXPECT_DEATH(
      {
        ErrorOr<int> e(Error::Code::kIOFailure);
        (void)e.value();
      },
      "is_value_");
  EXPECT_DEATH(
      {
        ErrorOr<int> v(3);
        (void)v.error();
      },
      "!is_value_");
}

TEST(ClockTest, Printers) {
  EXPECT_EQ(Print(Clock::duration(1500)), "1500 \xc2\xb5s");
  EXPECT_EQ(Print(Clock::time_point(Clock::duration(-5))), "-5 \xc2\xb5s-ticks");
  EXPECT_EQ(Print(std::chrono::milliseconds(-20)), "-20 ms");
}

TEST(ClockTest, NowIsMonotonicMicroseconds) {
  const Clock::time_point a = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const Clock::time_point b = Clock::now();
  EXPECT_GE(b - a, Clock::duration(2000));
  EXPECT_LT(b - a, Clock::duration(2000000));
  const auto wall = GetWallTimeSinceUnixEpoch();
  const auto system = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  EXPECT_LE(wall, system);
  EXPECT_GE(wall, system - std::chrono::seconds(1));
}

TEST(LoggingTest, OnlyWarningAndAboveAreWritten) {
  StderrCapture capture;
  CK_LOG_VERBOSE << "verbose";
  CK_LOG_INFO << "info";
  const int line = __LINE__ + 1;
  CK_LOG_WARN << "warned " << 42;
  CK_LOG_ERROR << "failed";
  const std::string text = capture.Stop();
  const std::string expected_first = std::string("[WARNING:") + __FILE__ + "(" +
                                     std::to_string(line) + "):T0] warned 42\n";
  EXPECT_EQ(text.substr(0, expected_first.size()), expected_first);
  EXPECT_NE(text.find("):T0] failed\n"), std::string::npos);
  EXPECT_EQ(text.find("verbose"), std::string::npos);
  EXPECT_EQ(text.find("info"), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

TEST(LoggingTest, DisabledStatementDoesNotEvaluateItsMessage) {
  int evaluated = 0;
  auto side_effect = [&evaluated] { return ++evaluated; };
  CK_LOG_INFO << side_effect();
  EXPECT_EQ(evaluated, 0);
  int passes = 0;
  CK_CHECK(++passes == 1) << side_effect();
  EXPECT_EQ(passes, 1);  // The condition runs once.
  EXPECT_EQ(evaluated, 0);
  CK_CHECK_EQ(++passes, 2) << side_effect();
  EXPECT_EQ(passes, 2);
  EXPECT_EQ(evaluated, 0);
}

void ReachUnimplemented() {
  UNIMPLEMENTED();
}

TEST(LoggingTest, UnimplementedWarnsOncePerStatement) {
  StderrCapture capture;
  for (int i = 0; i < 3; ++i) ReachUnimplemented();
  const std::string text = capture.Stop();
  EXPECT_NE(text.find("[WARNING:"), std::string::npos);
  EXPECT_NE(text.find("] ReachUnimplemented: UNIMPLEMENTED() hit.\n"), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

void HitNotreached() {
  NOTREACHED();
}

TEST(LoggingTest, ChecksCompareIntegersOfMixedSignednessByValue) {
  const size_t one = 1;
  const int minus_one = -1;
  CK_CHECK_GT(one, 0);
  CK_CHECK_GT(one, minus_one);
  CK_CHECK_LT(minus_one, one);
  CK_CHECK_NE(minus_one, SIZE_MAX);
  CK_CHECK_EQ(0, 8 % sizeof(uint32_t));
  CK_CHECK_GE(uint16_t{2}, 2);
}

TEST(LoggingDeathTest, FatalStatementsWriteOneLineAndAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int a = 3;
  const int b = 4;
  const struct {
    std::function<void()> statement;
    const char* pattern;
  } kCases[] = {
      {[] { CK_LOG_FATAL << "boom"; }, "\\[FATAL:.*\\):T0\\] boom"},
      {[&] { CK_CHECK(a == b) << "extra"; }, "\\):T0\\] CK_CHECK\\(a == b\\) failed: extra"},
      {[&] { CK_CHECK_EQ(a, b); }, "CK_CHECK\\(\\(a\\) == \\(b\\)\\) failed: 3 vs\\. 4: \n"},
      {[&] { CK_CHECK_GE(a, b) << "why"; }, "CK_CHECK\\(\\(a\\) >= \\(b\\)\\) failed: 3 vs\\. 4: why"},
      {[&] { CK_CHECK_NE(a, 3); }, "CK_CHECK\\(\\(a\\) != \\(3\\)\\) failed: 3 vs\\. 3: "},
      {[] {
         const size_t count = 0;
         CK_CHECK_GT(count, 0);
       },
       "CK_CHECK\\(\\(count\\) > \\(0\\)\\) failed: 0 vs\\. 0: \n"},
      {[] {
         const int minus_one = -1;
         CK_CHECK_GT(minus_one, size_t{0});
       },
       "CK_CHECK\\(\\(minus_one\\) > \\(size_t\\{0\\}\\)\\) failed: -1 vs\\. 0: "},
      {[] { CK_CHECK_LT(Clock::duration(5), Clock::duration(1)); },
       "5 \xc2\xb5s vs\\. 1 \xc2\xb5s: "},
      {[] { CK_CHECK_EQ(std::this_thread::get_id(), std::thread::id()); },
       "vs\\. thread::id of a non-executing thread: "},
      {[] { HitNotreached(); }, "\\[FATAL:.*\\):T0\\] HitNotreached: NOTREACHED\\(\\) hit\\."},
  };
  for (const auto& c : kCases) {
    EXPECT_DEATH(c.statement(), c.pattern);
  }
}

}  // namespace
}  // namespace castkit
