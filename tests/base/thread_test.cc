#include "base/thread.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "tests/base/log_capture.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using base::testing::LogCapture;

TEST(ThreadTest, StackSizeFromTheEnvironmentValue) {
  const std::pair<const char*, size_t> cases[] = {
      {nullptr, 2 * 1024 * 1024},
      {"1048576", 1048576},
      {"8388608", 8388608},
      {"0", 2 * 1024 * 1024},
      {"-1", 2 * 1024 * 1024},
      {"lots", 2 * 1024 * 1024},
      {"1MiB", 2 * 1024 * 1024},
      {"1", PTHREAD_STACK_MIN},
  };
  for (const auto& [value, size] : cases) EXPECT_EQ(detail::stack_size_from(value), size) << (value ? value : "unset");
}

TEST(ThreadTest, ThreadsGetTheConfiguredStackAndJoin) {
  size_t stack = 0;
  JoinHandle h = spawn_thread([&] {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &stack);
      pthread_attr_destroy(&attr);
    }
  });
  EXPECT_TRUE(h.joinable());
  h.join();
  EXPECT_FALSE(h.joinable());
  EXPECT_GE(stack, thread_stack_size());
  EXPECT_LT(stack, thread_stack_size() + 64 * 1024);
}

TEST(ThreadTest, AnExceptionEndsOnlyTheThreadAndIsLogged) {
  LogCapture capture("error");
  spawn_thread([] { throw std::runtime_error("worker exploded"); }).join();
  spawn_thread([] { throw 42; }).join();
  auto lines = LogCapture::taken();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(LogCapture::contains({"ERROR vorlacastd:", "worker exploded"}));
  EXPECT_TRUE(LogCapture::contains({"ERROR vorlacastd:", "unknown exception"}));
}

TEST(ThreadTest, DroppedHandleDetaches) {
  std::atomic<bool> ran{false};
  {
    JoinHandle h = spawn_thread([&] {
      std::this_thread::sleep_for(20ms);
      ran = true;
    });
    JoinHandle moved = std::move(h);
    EXPECT_FALSE(h.joinable());
    EXPECT_TRUE(moved.joinable());
  }
  for (int i = 0; i < 500 && !ran; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(ran.load());
}

}  // namespace
}  // namespace base
