// The alarm on the fake task runner: how many firings it queues and when its
// task runs.
#include "castkit/util/alarm.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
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

TEST_F(AlarmTest, EarlierRescheduleWithoutWithdrawalQueuesASecondFiringAndTheFirstIsInert) {
  runner_.set_withdrawal(false);
  Alarm alarm(&FakeClock::now, runner_);
  const Clock::time_point t = Now() + milliseconds(20);
  ScheduleRecorder(alarm, t, 1);
  ScheduleRecorder(alarm, t - milliseconds(10), 2);
  EXPECT_EQ(runner_.delayed_task_count(), 2u);
  runner_.AdvanceTo(t + milliseconds(50));
  EXPECT_EQ(runs_, (std::vector<Run>{{2, t - milliseconds(10)}}));
  EXPECT_EQ(runner_.delayed_task_count(), 0u);
}

TEST_F(AlarmTest, LaterRescheduleWithoutWithdrawalReusesTheQueuedFiring) {
  runner_.set_withdrawal(false);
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

TEST_F(AlarmTest, CancelWithoutWithdrawalThenLaterScheduleReusesTheFiring) {
  runner_.set_withdrawal(false);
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

TEST_F(AlarmTest, CancelledFiringWithoutWithdrawalRunsEmpty) {
  runner_.set_withdrawal(false);
  Alarm alarm(&FakeClock::now, runner_);
  ScheduleRecorder(alarm, Now() + milliseconds(10), 1);
  alarm.Cancel();
  runner_.AdvanceBy(milliseconds(20));
  EXPECT_TRUE(runs_.empty());
  EXPECT_EQ(runner_.delayed_task_count(), 0u);
}

TEST_F(AlarmTest, DestroyedAlarmWithoutWithdrawalLeavesAnInertFiring) {
  runner_.set_withdrawal(false);
  auto alarm = std::make_unique<Alarm>(&FakeClock::now, runner_);
  ScheduleRecorder(*alarm, Now() + milliseconds(10), 1);
  alarm.reset();
  EXPECT_EQ(runner_.delayed_task_count(), 1u);
  runner_.AdvanceBy(milliseconds(20));
  EXPECT_TRUE(runs_.empty());
}

// Where the runner can withdraw a waiting firing, every firing that no longer
// fits goes at once: what stays queued is the one live firing, and no firing
// runs at a time when nothing is due.
TEST_F(AlarmTest, FiringsThatNoLongerFitAreWithdrawn) {
  enum class Action { kReschedule, kCancel, kDestroy };
  struct Case {
    const char* name;
    Action action;
    int new_offset_ms;  // for kReschedule, from the first alarm time
  };
  const Case cases[] = {
      {"earlier", Action::kReschedule, -10},
      {"later", Action::kReschedule, 30},
      {"cancel", Action::kCancel, 0},
      {"destroy", Action::kDestroy, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTaskRunner runner(&clock_);
    runs_.clear();
    auto alarm = std::make_unique<Alarm>(&FakeClock::now, runner);
    const Clock::time_point t = Now() + milliseconds(20);
    ScheduleRecorder(*alarm, t, 1);
    std::optional<Clock::time_point> live;
    switch (c.action) {
      case Action::kReschedule:
        live = t + milliseconds(c.new_offset_ms);
        ScheduleRecorder(*alarm, *live, 2);
        break;
      case Action::kCancel:
        alarm->Cancel();
        break;
      case Action::kDestroy:
        alarm.reset();
        break;
    }
    EXPECT_EQ(runner.tasks_withdrawn(), 1u);
    EXPECT_EQ(runner.delayed_task_count(), live ? 1u : 0u);
    EXPECT_EQ(runner.next_due_time(), live);
    runner.AdvanceTo(t + milliseconds(100));
    EXPECT_EQ(runner.tasks_run(), live ? 1u : 0u);
    if (live) {
      EXPECT_EQ(runs_, (std::vector<Run>{{2, *live}}));
    } else {
      EXPECT_TRUE(runs_.empty());
    }
  }
}

// A firing already moved to the run queue cannot be withdrawn: a schedule
// for later then relies on it to re-queue itself.
TEST_F(AlarmTest, DueFiringThatCannotBeWithdrawnRequeuesItself) {
  Alarm alarm(&FakeClock::now, runner_);
  const Clock::time_point start = Now();
  ScheduleRecorder(alarm, start, 1);  // immediate: no ticket
  ScheduleRecorder(alarm, start + milliseconds(10), 2);
  EXPECT_EQ(runner_.immediate_task_count(), 1u);
  EXPECT_EQ(runner_.delayed_task_count(), 0u);
  runner_.AdvanceBy(milliseconds(20));
  EXPECT_EQ(runs_, (std::vector<Run>{{2, start + milliseconds(10)}}));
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
