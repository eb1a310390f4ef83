// The alarm on the fake task runner: how many firings it queues and when its
// task runs.
#include "castkit/util/alarm.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tests/castkit_testing/fake_clock.h"
#include "tests/castkit_testing/fake_task_runner.h"

namespace castkit {
namespace {

using std::chrono::milliseconds;
using testing::FakeClock;
using testing::FakeTaskRunner;

class AlarmTest : public ::testing::Test {
 protected:
  Clock::time_point Now() const { return FakeClock::now(); }
  // Schedules a task that records the time it ran at.
  void ScheduleRecorder(Alarm& alarm, Clock::time_point at, int id) {
    alarm.Schedule([this, id] { runs_.push_back({id, FakeClock::now()}); }, at);
  }

  struct Run {
    int id;
    Clock::time_point at;
    bool operator==(const Run&) const = default;
  };

  FakeClock clock_;
  FakeTaskRunner runner_{&clock_};
  std::vector<Run> runs_;
};

TEST_F(AlarmTest, PastTimeRunsInTheNextBatch) {
  Alarm alarm(&FakeClock::now, runner_);
  const Clock::time_point start = Now();
  ScheduleRecorder(alarm, start - milliseconds(5), 1);
  EXPECT_EQ(runner_.immediate_task_count(), 1u);
  EXPECT_EQ(runner_.delayed_task_count(), 0u);
  runner_.RunUntilIdle();
  EXPECT_EQ(runs_, (std::vector<Run>{{1, start}}));
  EXPECT_FALSE(alarm.IsScheduled());
}

TEST_F(AlarmTest, EarlierRescheduleQueuesASecondFiringAndTheFirstIsInert) {
  Alarm alarm(&FakeClock::now, runner_);
  const Clock::time_point t = Now() + milliseconds(20);
  ScheduleRecorder(alarm, t, 1);
  ScheduleRecorder(alarm, t - milliseconds(10), 2);
  EXPECT_EQ(runner_.delayed_task_count(), 2u);
  runner_.AdvanceTo(t + milliseconds(50));
  EXPECT_EQ(runs_, (std::vector<Run>{{2, t - milliseconds(10)}}));
  EXPECT_EQ(runner_.delayed_task_count(), 0u);
}

TEST_F(AlarmTest, LaterRescheduleReusesTheQueuedFiring) {
  Alarm alarm(&FakeClock::now, runner_);
  const Clock::time_point t = Now() + milliseconds(10);
  ScheduleRecorder(alarm, t, 1);
  ScheduleRecorder(alarm, t + milliseconds(30), 2);
  EXPECT_EQ(runner_.delayed_task_count(), 1u);  // Nothing more posted.
  runner_.AdvanceTo(t);
  EXPECT_TRUE(runs_.empty());
  // The early firing re-queued itself for the new time.
  ASSERT_EQ(runner_.delayed_task_count(), 1u);
  EXPECT_EQ(runner_.next_due_time(), t + milliseconds(30));
  runner_.AdvanceTo(t + milliseconds(100));
  EXPECT_EQ(runs_, (std::vector<Run>{{2, t + milliseconds(30)}}));
}

TEST_F(AlarmTest, SameTimeTwicePostsOnceAndRunsTheSecondTask) {
  Alarm alarm(&FakeClock::now, runner_);
  const Clock::time_point t = Now() + milliseconds(10);
  ScheduleRecorder(alarm, t, 1);
  ScheduleRecorder(alarm, t, 2);
  EXPECT_EQ(runner_.delayed_task_count(), 1u);
  runner_.AdvanceTo(t + milliseconds(10));
  EXPECT_EQ(runs_, (std::vector<Run>{{2, t}}));
}

TEST_F(AlarmTest, CancelThenLaterScheduleReusesTheFiring) {
  Alarm alarm(&FakeClock::now, runner_);
  const Clock::time_point t = Now() + milliseconds(10);
  ScheduleRecorder(alarm, t, 1);
  alarm.Cancel();
  EXPECT_FALSE(alarm.IsScheduled());
  runner_.AdvanceTo(t - milliseconds(1));
  ScheduleRecorder(alarm, t + milliseconds(5), 2);
  EXPECT_EQ(runner_.delayed_task_count(), 1u);
  runner_.AdvanceTo(t + milliseconds(20));
  EXPECT_EQ(runs_, (std::vector<Run>{{2, t + milliseconds(5)}}));
}

TEST_F(AlarmTest, CancelledFiringRunsEmpty) {
  Alarm alarm(&FakeClock::now, runner_);
  ScheduleRecorder(alarm, Now() + milliseconds(10), 1);
  alarm.Cancel();
  runner_.AdvanceBy(milliseconds(20));
  EXPECT_TRUE(runs_.empty());
  EXPECT_EQ(runner_.delayed_task_count(), 0u);
}

TEST_F(AlarmTest, DestroyedAlarmLeavesAnInertFiring) {
  auto alarm = std::make_unique<Alarm>(&FakeClock::now, runner_);
  ScheduleRecorder(*alarm, Now() + milliseconds(10), 1);
  alarm.reset();
  EXPECT_EQ(runner_.delayed_task_count(), 1u);
  runner_.AdvanceBy(milliseconds(20));
  EXPECT_TRUE(runs_.empty());
}

TEST_F(AlarmTest, RunnerDroppingTheFiringUnlinksIt) {
  Alarm alarm(&FakeClock::now, runner_);
  ScheduleRecorder(alarm, Now() + milliseconds(10), 1);
  runner_.DropAllTasks();
  // A new schedule must queue a fresh firing, not wait for the dropped one.
  ScheduleRecorder(alarm, Now() + milliseconds(30), 2);
  EXPECT_EQ(runner_.delayed_task_count(), 1u);
  runner_.AdvanceBy(milliseconds(40));
  ASSERT_EQ(runs_.size(), 1u);
  EXPECT_EQ(runs_[0].id, 2);
}

TEST_F(AlarmTest, TaskReschedulesItsOwnAlarm) {
  Alarm alarm(&FakeClock::now, runner_);
  int runs = 0;
  std::function<void()> tick = [&] {
    if (++runs < 3) alarm.Schedule(tick, FakeClock::now() + milliseconds(10));
  };
  alarm.Schedule(tick, Now() + milliseconds(10));
  runner_.AdvanceBy(milliseconds(100));
  EXPECT_EQ(runs, 3);
}

TEST_F(AlarmTest, TaskDestroysItsAlarm) {
  auto alarm = std::make_unique<Alarm>(&FakeClock::now, runner_);
  bool ran = false;
  alarm->Schedule([&] { ran = true; alarm.reset(); }, Now() + milliseconds(1));
  runner_.AdvanceBy(milliseconds(5));
  EXPECT_TRUE(ran);
  EXPECT_EQ(alarm, nullptr);
}

TEST(AlarmDeathTest, BrokenContractsAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        FakeClock clock;
        FakeTaskRunner runner(&clock);
        Alarm alarm(nullptr, runner);
      },
      "CK_CHECK\\(now_function_\\) failed");
  EXPECT_DEATH(
      {
        FakeClock clock;
        FakeTaskRunner runner(&clock);
        Alarm alarm(&FakeClock::now, runner);
        alarm.Schedule(TaskRunner::Task(), FakeClock::now());
      },
      "CK_CHECK\\(task.valid\\(\\)\\) failed");
}

}  // namespace
}  // namespace castkit
