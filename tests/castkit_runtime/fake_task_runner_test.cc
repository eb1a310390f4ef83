// The shared test doubles behave as the real runner does where it matters to
// the code that uses them: ordering and time.
#include "tests/castkit_testing/fake_task_runner.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/castkit_testing/fake_clock.h"

namespace castkit {
namespace {

using std::chrono::milliseconds;
using testing::FakeClock;
using testing::FakeTaskRunner;

TEST(FakeTaskRunnerTest, OrdersByDueTimeThenPostingOrder) {
  FakeClock clock;
  FakeTaskRunner runner(&clock);
  std::string order;
  std::vector<Clock::time_point> times;
  auto record = [&](char c) {
    return [&, c] {
      order += c;
      times.push_back(FakeClock::now());
    };
  };
  const Clock::time_point start = FakeClock::now();
  runner.PostTaskWithDelay(record('c'), milliseconds(20));
  runner.PostTaskWithDelay(record('a'), milliseconds(10));
  runner.PostTaskWithDelay(record('b'), milliseconds(10));
  runner.PostTaskWithDelay(record('0'), milliseconds(0));
  runner.PostTaskWithDelay(record('-'), milliseconds(-5));
  runner.PostTask([&] {
    order += 'i';
    runner.PostTask(record('n'));  // Posted by a task: runs before time moves.
  });
  runner.RunUntilIdle();
  EXPECT_EQ(order, "0-in");
  runner.AdvanceTo(start + milliseconds(15));
  EXPECT_EQ(order, "0-inab");
  EXPECT_EQ(times[3], start + milliseconds(10));  // Clock set to the due time.
  EXPECT_EQ(FakeClock::now(), start + milliseconds(15));
  runner.AdvanceBy(milliseconds(100));
  EXPECT_EQ(order, "0-inabc");
  EXPECT_EQ(runner.tasks_run(), 7u);
}

TEST(FakeTaskRunnerTest, DroppedTaskBreaksItsPromise) {
  FakeClock clock;
  FakeTaskRunner runner(&clock);
  TaskRunner::Task task([] {});
  std::future<void> done = task.get_future();
  runner.PostPackagedTaskWithDelay(std::move(task), milliseconds(5));
  runner.DropAllTasks();
  EXPECT_THROW(done.get(), std::future_error);
}

}  // namespace
}  // namespace castkit
