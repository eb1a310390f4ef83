// FakeTaskRunner: a TaskRunner driven by the test thread and a FakeClock.
//
//   FakeClock clock;
//   FakeTaskRunner runner(&clock);
//   runner.PostTaskWithDelay(f, std::chrono::milliseconds(10));
//   runner.RunUntilIdle();                             // runs what is due now
//   runner.AdvanceTo(FakeClock::now() + std::chrono::milliseconds(10));  // runs f
//
// Immediate tasks run in posting order. Delayed tasks are ordered by due time
// (FakeClock::now() at posting + delay), equal due times in posting order; a
// delay of zero or less makes an immediate task. Tasks run on the calling
// thread only from RunUntilIdle, AdvanceTo and AdvanceBy; posting is
// thread-safe. IsRunningOnTaskRunner() answers true unless told otherwise.
#ifndef TESTS_CASTKIT_TESTING_FAKE_TASK_RUNNER_H_
#define TESTS_CASTKIT_TESTING_FAKE_TASK_RUNNER_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "castkit/platform/api/task_runner.h"
#include "castkit/platform/impl/delayed_task_set.h"
#include "tests/castkit_testing/fake_clock.h"

namespace castkit::testing {

class FakeTaskRunner : public TaskRunner {
 public:
  explicit FakeTaskRunner(FakeClock* clock);
  ~FakeTaskRunner() override;

  void PostPackagedTask(Task task) override;
  void PostPackagedTaskWithDelay(Task task, Clock::duration delay) override;
  bool IsRunningOnTaskRunner() override { return on_task_runner_; }
  DelayedTaskTicket PostWithdrawableTaskWithDelay(Task task, Clock::duration delay) override;
  bool WithdrawDelayedTask(const DelayedTaskTicket& ticket) override;
  void set_running_on_task_runner(bool on) { on_task_runner_ = on; }

  // Runs immediate tasks (and the ones they post) and delayed tasks already
  // due at the current fake time, until none is left. The clock stays.
  void RunUntilIdle();
  // Runs, in due order, every delayed task due at or before `t`, setting the
  // clock to each task's due time first (and running the immediate tasks each
  // one posts); finally sets the clock to `t` and runs until idle. A `t`
  // before the current time only runs until idle.
  void AdvanceTo(Clock::time_point t);
  void AdvanceBy(Clock::duration d) { AdvanceTo(FakeClock::now() + d); }

  size_t immediate_task_count() const;
  size_t delayed_task_count() const;
  // Due time of the earliest delayed task.
  std::optional<Clock::time_point> next_due_time() const;
  // Number of tasks run so far.
  uint64_t tasks_run() const { return tasks_run_; }
  uint64_t tasks_withdrawn() const { return tasks_withdrawn_; }
  // Off: behaves as a runner that cannot withdraw delayed tasks.
  void set_withdrawal(bool on) { withdrawal_ = on; }
  // Destroys every queued task without running it (their futures then report
  // a broken promise).
  void DropAllTasks();

 private:
  bool RunOneImmediate();
  bool RunOneDueDelayed(Clock::time_point limit);

  FakeClock* const clock_;
  mutable std::mutex mutex_;
  std::deque<Task> tasks_;
  DelayedTaskSet delayed_tasks_;
  bool on_task_runner_ = true;
  uint64_t tasks_run_ = 0;
  uint64_t tasks_withdrawn_ = 0;
  bool withdrawal_ = true;
};

}  // namespace castkit::testing

#endif  // TESTS_CASTKIT_TESTING_FAKE_TASK_RUNNER_H_
