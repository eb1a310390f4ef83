#include "base/runtime.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/channel.h"
#include "tests/base/log_capture.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using base::testing::LogCapture;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

TEST(RuntimeTest, WorkerCountFromTheEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    std::optional<size_t> workers;
  };
  const Case cases[] = {
      {"3", 3}, {"1", 1}, {nullptr, std::nullopt /* CPUs */}, {"0", 0}, {"-2", 0}, {"two", 0}, {"4x", 0}, {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "<unset>");
    c.value ? setenv("VORLACAST_WORKER_THREADS", c.value, 1) : unsetenv("VORLACAST_WORKER_THREADS");
    auto rt = Runtime::build();
    if (!c.workers) {
      ASSERT_TRUE(rt);
      EXPECT_GE((*rt)->worker_count(), 1u);
    } else if (*c.workers == 0) {
      ASSERT_FALSE(rt);
      EXPECT_THAT(rt.error().outermost(), ::testing::HasSubstr("VORLACAST_WORKER_THREADS"));
    } else {
      ASSERT_TRUE(rt);
      EXPECT_EQ((*rt)->worker_count(), *c.workers);
    }
  }
  unsetenv("VORLACAST_WORKER_THREADS");
  // An explicit count wins over the environment.
  setenv("VORLACAST_WORKER_THREADS", "bogus", 1);
  EXPECT_EQ(Runtime::build(2).value()->worker_count(), 2u);
  unsetenv("VORLACAST_WORKER_THREADS");
}

TEST(RuntimeTest, CurrentIsTheNewestLiveRuntime) {
  auto a = Runtime::build(1).value();
  EXPECT_EQ(&Runtime::current(), a.get());
  {
    auto b = Runtime::build(1).value();
    EXPECT_EQ(&Runtime::current(), b.get());
  }
  EXPECT_EQ(&Runtime::current(), a.get());
}

asio::awaitable<int> add_later(int a, int b) {
  asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
  co_await t.async_wait(asio::use_awaitable);
  co_return a + b;
}

TEST(RuntimeTest, BlockOnRunsOnTheCallingThreadAndReturnsTheValue) {
  auto rt = Runtime::build(2).value();
  const auto caller = std::this_thread::get_id();
  EXPECT_EQ(rt->block_on(add_later(2, 3)), 5);
  auto where = rt->block_on([]() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); }());
  EXPECT_EQ(where, caller);
  EXPECT_THROW(rt->block_on([]() -> asio::awaitable<void> {
                 throw std::runtime_error("boom");
                 co_return;
               }()),
               std::runtime_error);
}

TEST(RuntimeTest, SpawnedTasksRunOnWorkersAndFailuresAreLogged) {
  LogCapture capture("debug");
  auto rt = Runtime::build(2).value();
  auto [tx, rx] = oneshot<bool>();
  TaskHandle ok = rt->spawn([](OneshotSender<bool> tx) -> asio::awaitable<void> {
    tx.send(std::this_thread::get_id() != std::thread::id());
    co_return;
  }(std::move(tx)));
  EXPECT_EQ(rx.blocking_recv(), true);
  TaskHandle bad = rt->spawn([]() -> asio::awaitable<void> {
    throw std::runtime_error("task exploded");
    co_return;
  }());
  ASSERT_TRUE(eventually([&] { return ok.finished() && bad.finished(); }));
  EXPECT_TRUE(LogCapture::contains({"ERROR vorlacastd:", "task ended by an exception", "task exploded"}));
  // The runtime goes on after a failed task.
  EXPECT_EQ(rt->block_on(add_later(1, 1)), 2);
}

TEST(RuntimeTest, AbortEndsAWaitingTask) {
  LogCapture capture("info");
  auto rt = Runtime::build(2).value();
  std::atomic<bool> reached_end{false};
  TaskHandle h = rt->spawn([](std::atomic<bool>& end) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 1h);
    co_await t.async_wait(asio::use_awaitable);
    end = true;
  }(reached_end));
  EXPECT_FALSE(h.finished());
  h.abort();
  ASSERT_TRUE(eventually([&] { return h.finished(); }));
  EXPECT_FALSE(reached_end.load());
  h.abort();  // no effect once ended
  TaskHandle none;
  none.abort();
  EXPECT_FALSE(none.finished());
  // Cancellation is not an error worth an ERROR line.
  EXPECT_FALSE(LogCapture::contains({"ERROR"}));
}

TEST(RuntimeTest, SpawnBlockingRunsOffTheWorkersAndReturnsTheResult) {
  LogCapture capture("info");
  auto rt = Runtime::build(2).value();
  auto results = rt->block_on([](Runtime& rt) -> asio::awaitable<std::tuple<int, bool, std::error_code, int>> {
    int value = co_await rt.spawn_blocking([] { return 6 * 7; });
    bool on_worker = co_await rt.spawn_blocking([] { return detail::on_runtime_worker(); });
    // A result that looks like an error is a result all the same.
    std::error_code ec = co_await rt.spawn_blocking([] { return std::make_error_code(std::errc::timed_out); });
    int failed = co_await rt.spawn_blocking([]() -> int { throw std::runtime_error("job exploded"); });
    co_return std::tuple{value, on_worker, ec, failed};
  }(*rt));
  EXPECT_EQ(std::get<0>(results), 42);
  EXPECT_FALSE(std::get<1>(results));
  EXPECT_EQ(std::get<2>(results), std::errc::timed_out);
  EXPECT_EQ(std::get<3>(results), 0);  // default value after an exception
  EXPECT_TRUE(LogCapture::contains({"ERROR vorlacastd:", "job exploded"}));

  // From a spawned task, the task resumes on its own executor.
  auto [tx, rx] = oneshot<int>();
  rt->spawn([](Runtime& rt, OneshotSender<int> tx) -> asio::awaitable<void> {
    int n = 0;
    co_await rt.spawn_blocking([&n] { n = 1; });
    tx.send(n + (detail::on_runtime_worker() ? 10 : 0));
  }(*rt, std::move(tx)));
  EXPECT_EQ(rx.blocking_recv(), 11);
}

TEST(RuntimeTest, BlockingPoolIsLazyGrowsOnDemandAndShrinksWhenIdle) {
  auto rt = Runtime::build(2, 300ms).value();
  EXPECT_EQ(rt->blocking_threads(), 0u);

  // Jobs one after another reuse one thread (given the moment it needs to
  // go back to waiting after handing over a result).
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(rt->block_on(rt->spawn_blocking([i] { return i; })), i);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(rt->blocking_threads(), 1u);

  // Jobs that wait for each other need a thread each.
  constexpr int kJobs = 12;
  std::latch all_started(kJobs);
  std::latch finish(1);
  std::atomic<int> done{0};
  for (int i = 0; i < kJobs; ++i) {
    rt->post_blocking([&] {
      all_started.count_down();
      finish.wait();
      ++done;
    });
  }
  all_started.wait();
  EXPECT_EQ(rt->blocking_threads(), size_t{kJobs});
  finish.count_down();
  ASSERT_TRUE(eventually([&] { return done == kJobs; }));

  // Idle threads leave after the keep-alive.
  ASSERT_TRUE(eventually([&] { return rt->blocking_threads() == 0; }));
}

TEST(RuntimeTest, TasksDroppedAtShutdownCountAsFinished) {
  auto rt = Runtime::build(1).value();
  TaskHandle h = rt->spawn([]() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 1h);
    co_await t.async_wait(asio::use_awaitable);
  }());
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(h.finished());
  rt.reset();
  EXPECT_TRUE(h.finished());
  h.abort();  // the runtime is gone: nothing to do, nothing touched
}

TEST(RuntimeTest, DestructionWaitsForRunningBlockingJobs) {
  auto rt = Runtime::build(1).value();
  std::atomic<bool> finished{false};
  std::latch started(1);
  rt->post_blocking([&] {
    started.count_down();
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  started.wait();
  rt.reset();
  EXPECT_TRUE(finished.load());
}

// A blocking job waiting on a queue whose other end lives in a task frame is
// released when the runtime drops that task.
TEST(RuntimeTest, DestructionReleasesBlockingJobsWaitingOnTasks) {
  auto rt = Runtime::build(1).value();
  auto [tx, rx] = unbounded_channel<int>();
  std::atomic<bool> ended{false};
  auto [hold_tx, hold_rx] = oneshot<int>();
  rt->spawn([](Sender<int> tx, OneshotReceiver<int> hold) -> asio::awaitable<void> {
    (void)tx;
    (void)co_await hold.recv();
  }(std::move(tx), std::move(hold_rx)));
  rt->post_blocking([&ended, rx = std::make_shared<Receiver<int>>(std::move(rx))] {
    (void)rx->blocking_recv();
    ended = true;
  });
  std::this_thread::sleep_for(20ms);
  rt.reset();
  EXPECT_TRUE(ended.load());
}

}  // namespace
}  // namespace base
