// TaskRunnerImpl on a real thread: ordering, wake-ups, stop and drain.
#include "castkit/platform/impl/task_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace castkit {
namespace {

using std::chrono::milliseconds;

// A runner whose loop runs on its own thread for the test's life.
class TaskRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    thread_ = std::thread([this] { runner_.RunUntilStopped(); });
    // Wait until the loop runs.
    std::promise<void> started;
    runner_.PostTask([&] { started.set_value(); });
    started.get_future().wait();
  }
  void TearDown() override { Stop(); }
  void Stop() {
    if (thread_.joinable()) {
      runner_.RequestStopSoon();
      thread_.join();
    }
  }
  // Posts a task and waits until it has run.
  void Flush() {
    TaskRunner::Task task([] {});
    std::future<void> done = task.get_future();
    runner_.PostPackagedTask(std::move(task));
    done.wait();
  }

  TaskRunnerImpl runner_{&Clock::now};
  std::thread thread_;
  std::mutex mutex_;
  std::string order_;

  std::function<void()> Record(char c) {
    return [this, c] {
      std::lock_guard<std::mutex> lock(mutex_);
      order_ += c;
    };
  }
  std::string Order() {
    std::lock_guard<std::mutex> lock(mutex_);
    return order_;
  }
};

TEST_F(TaskRunnerTest, ImmediateTasksRunInPostingOrderAndNestedPostsRunLater) {
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  runner_.PostTask([open] { open.wait(); });  // Holds the loop so all queue up.
  runner_.PostTask([this] {
    Record('a')();
    runner_.PostTask(Record('n'));  // Next batch: after the rest of this one.
  });
  runner_.PostTask(Record('b'));
  runner_.PostTaskWithDelay(Record('z'), Clock::duration(0));
  runner_.PostTaskWithDelay(Record('y'), Clock::duration(-10));
  gate.set_value();
  Flush();
  Flush();
  EXPECT_EQ(Order(), "abzyn");
}

TEST_F(TaskRunnerTest, DelayedTasksRunByDueTimeThenPostingOrder) {
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::promise<void> last;
  runner_.PostTask([open] { open.wait(); });
  // All posted while the loop is held, so equal delays get nearly equal due
  // times; posting order decides among equal ones.
  runner_.PostTaskWithDelay(Record('c'), milliseconds(60));
  runner_.PostTaskWithDelay(Record('a'), milliseconds(30));
  runner_.PostTaskWithDelay(Record('b'), milliseconds(30));
  runner_.PostTaskWithDelay([&] { last.set_value(); }, milliseconds(90));
  runner_.PostTask(Record('i'));
  gate.set_value();
  last.get_future().wait();
  EXPECT_EQ(Order(), "iabc");
}

TEST_F(TaskRunnerTest, EarlierDelayedTaskWakesASleepingLoop) {
  // The loop sleeps until a task 10 s away; a task due in 20 ms must still
  // run in about 20 ms.
  runner_.PostTaskWithDelay(Record('x'), std::chrono::seconds(10));
  std::this_thread::sleep_for(milliseconds(20));
  std::promise<Clock::time_point> ran;
  const Clock::time_point posted = Clock::now();
  runner_.PostTaskWithDelay([&] { ran.set_value(Clock::now()); }, milliseconds(20));
  std::future<Clock::time_point> when = ran.get_future();
  ASSERT_EQ(when.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const Clock::duration waited = when.get() - posted;
  EXPECT_GE(waited, milliseconds(20));
  EXPECT_LT(waited, std::chrono::seconds(5));
  EXPECT_EQ(Order(), "");
}

// A withdrawn delayed task never runs and is destroyed on the withdrawing
// thread without the runner's lock (its destructor may post); a task that
// already ran, an immediate one and an empty ticket cannot be withdrawn.
TEST_F(TaskRunnerTest, WithdrawnDelayedTaskNeverRuns) {
  struct PostsWhenDestroyed {
    TaskRunner* runner;
    std::function<void()> on_destroy;
    PostsWhenDestroyed(TaskRunner* r, std::function<void()> f) : runner(r), on_destroy(std::move(f)) {}
    PostsWhenDestroyed(PostsWhenDestroyed&& other) noexcept
        : runner(other.runner), on_destroy(std::move(other.on_destroy)) {
      other.on_destroy = nullptr;
    }
    ~PostsWhenDestroyed() {
      if (on_destroy) runner->PostTask(on_destroy);
    }
    void operator()() {}
  };
  const TaskRunner::DelayedTaskTicket withdrawn = runner_.PostWithdrawableTaskWithDelay(
      TaskRunner::Task([r = Record('w')] { r(); }), milliseconds(30));
  const TaskRunner::DelayedTaskTicket kept =
      runner_.PostWithdrawableTaskWithDelay(TaskRunner::Task(Record('k')), milliseconds(30));
  const TaskRunner::DelayedTaskTicket destroyed_posting = runner_.PostWithdrawableTaskWithDelay(
      TaskRunner::Task(PostsWhenDestroyed(&runner_, Record('d'))), milliseconds(30));
  const TaskRunner::DelayedTaskTicket immediate =
      runner_.PostWithdrawableTaskWithDelay(TaskRunner::Task(Record('i')), milliseconds(0));
  EXPECT_NE(withdrawn.serial, 0u);
  EXPECT_EQ(immediate.serial, 0u);
  EXPECT_TRUE(runner_.WithdrawDelayedTask(withdrawn));
  EXPECT_FALSE(runner_.WithdrawDelayedTask(withdrawn));
  EXPECT_TRUE(runner_.WithdrawDelayedTask(destroyed_posting));
  EXPECT_FALSE(runner_.WithdrawDelayedTask(immediate));
  EXPECT_FALSE(runner_.WithdrawDelayedTask({}));
  std::this_thread::sleep_for(milliseconds(60));
  Flush();
  EXPECT_EQ(Order(), "idk");
  EXPECT_FALSE(runner_.WithdrawDelayedTask(kept));
}

// A task posted with slack does not wake a loop that sleeps until a task due
// within the slack: it runs at that wake-up, just before the due task. A loop
// that would sleep longer is woken at once.
TEST_F(TaskRunnerTest, TaskWithSlackRidesTheNextWakeUpWithinTheSlack) {
  std::promise<void> done;
  const Clock::time_point start = Clock::now();
  runner_.PostTaskWithDelay(
      [&] {
        Record('d')();
        done.set_value();
      },
      milliseconds(500));
  std::this_thread::sleep_for(milliseconds(10));
  Clock::time_point slack_ran{};
  runner_.PostPackagedTaskWithSlack(TaskRunner::Task([&] {
                                      slack_ran = Clock::now();
                                      Record('s')();
                                    }),
                                    std::chrono::seconds(1));
  done.get_future().wait();
  EXPECT_EQ(Order(), "sd");
  EXPECT_GE(slack_ran - start, milliseconds(500));

  // Now the loop sleeps for 10 s: a short slack wakes it.
  runner_.PostTaskWithDelay(Record('x'), std::chrono::seconds(10));
  std::this_thread::sleep_for(milliseconds(20));
  std::promise<void> woke;
  runner_.PostPackagedTaskWithSlack(TaskRunner::Task([&] { woke.set_value(); }),
                                    milliseconds(10));
  EXPECT_EQ(woke.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(Order(), "sd");
}

TEST_F(TaskRunnerTest, IsRunningOnTaskRunnerOnlyOnTheLoopThread) {
  EXPECT_FALSE(runner_.IsRunningOnTaskRunner());
  std::promise<bool> inside;
  runner_.PostTask([&] { inside.set_value(runner_.IsRunningOnTaskRunner()); });
  EXPECT_TRUE(inside.get_future().get());
  Stop();
  EXPECT_FALSE(runner_.IsRunningOnTaskRunner());
}

TEST_F(TaskRunnerTest, StopRunsQueuedTasksAndDrainsButDropsDelayedOnes) {
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  runner_.PostTask([open] { open.wait(); });
  runner_.PostTask(Record('a'));
  TaskRunner::Task delayed(Record('d'));
  std::future<void> delayed_done = delayed.get_future();
  runner_.PostPackagedTaskWithDelay(std::move(delayed), std::chrono::seconds(1));
  runner_.RequestStopSoon();
  // Queued after the stop request, in the same batch as the stop task.
  runner_.PostTask([this] {
    Record('b')();
    runner_.PostTask(Record('c'));  // Posted during the drain: still runs.
  });
  gate.set_value();
  thread_.join();
  EXPECT_EQ(Order(), "abc");
  // The runner still holds the delayed task; destroying it breaks the promise.
  EXPECT_EQ(delayed_done.wait_for(milliseconds(0)), std::future_status::timeout);
}

TEST(TaskRunnerImplTest, DelayedTaskPendingAtDestructionBreaksItsPromise) {
  std::future<void> done;
  {
    TaskRunnerImpl runner(&Clock::now);
    std::thread loop([&] { runner.RunUntilStopped(); });
    TaskRunner::Task task([] {});
    done = task.get_future();
    runner.PostPackagedTaskWithDelay(std::move(task), std::chrono::seconds(1));
    runner.RequestStopSoon();
    loop.join();
  }
  EXPECT_THROW(done.get(), std::future_error);
}

TEST(TaskRunnerImplTest, ExceptionStaysInTheTask) {
  TaskRunnerImpl runner(&Clock::now);
  std::thread loop([&] { runner.RunUntilStopped(); });
  TaskRunner::Task throwing([] { throw std::runtime_error("task failed"); });
  std::future<void> result = throwing.get_future();
  runner.PostPackagedTask(std::move(throwing));
  std::promise<void> after;
  runner.PostTask([&] { after.set_value(); });
  after.get_future().wait();  // The loop survived.
  EXPECT_THROW(result.get(), std::runtime_error);
  runner.RequestStopSoon();
  loop.join();
}

TEST(TaskRunnerImplDeathTest, ReenteringOrDestroyingARunningLoopIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        TaskRunnerImpl runner(&Clock::now);
        runner.PostTask([&] { runner.RunUntilStopped(); });
        runner.RunUntilStopped();
      },
      "CK_CHECK\\(!is_running_\\) failed");
  EXPECT_DEATH(
      {
        auto* runner = new TaskRunnerImpl(&Clock::now);
        runner->PostTask([runner] { delete runner; });
        runner->RunUntilStopped();
      },
      "CK_CHECK\\(\\(task_runner_thread_id_\\) == \\(std::thread::id\\(\\)\\)\\) failed");
}

}  // namespace
}  // namespace castkit
