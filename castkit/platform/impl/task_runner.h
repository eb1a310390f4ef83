// TaskRunnerImpl: the queue and the loop of the task-runner thread.
//
// Immediate tasks run in posting order, a whole queue at a time (tasks posted
// by a running task run in a later batch). Delayed tasks wait in a set
// ordered by due time, then posting order. RequestStopSoon lets every task
// queued before it run, then drains the immediate queue; delayed tasks not
// yet due are dropped.
#ifndef CASTKIT_PLATFORM_IMPL_TASK_RUNNER_H_
#define CASTKIT_PLATFORM_IMPL_TASK_RUNNER_H_

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "castkit/platform/api/task_runner.h"
#include "castkit/platform/api/time.h"
#include "castkit/platform/impl/delayed_task_set.h"

namespace castkit {

class TaskRunnerImpl : public TaskRunner {
 public:
  // An optional replacement for the condition variable as the loop's way of
  // sleeping. Nothing in this system supplies one.
  class TaskWaiter {
   public:
    virtual ~TaskWaiter();
    // Sleeps up to `timeout` or until ResumeTaskRunner.
    virtual void WaitForTaskToBePosted(Clock::duration timeout) = 0;
    virtual void OnTaskPosted() = 0;
  };

  explicit TaskRunnerImpl(ClockNowFunctionPtr now_function,
                          TaskWaiter* event_waiter = nullptr,
                          Clock::duration waiter_timeout =
                              std::chrono::milliseconds(100));
  TaskRunnerImpl(const TaskRunnerImpl&) = delete;
  TaskRunnerImpl& operator=(const TaskRunnerImpl&) = delete;
  // Fatal when the loop has not returned.
  ~TaskRunnerImpl() override;

  void PostPackagedTask(Task task) override;
  void PostPackagedTaskWithDelay(Task task, Clock::duration delay) override;
  bool IsRunningOnTaskRunner() override;
  void PostPackagedTaskWithSlack(Task task, Clock::duration slack) override;
  DelayedTaskTicket PostWithdrawableTaskWithDelay(Task task, Clock::duration delay) override;
  bool WithdrawDelayedTask(const DelayedTaskTicket& ticket) override;

  // Runs the loop on the calling thread until stopped.
  virtual void RunUntilStopped();
  // Like RunUntilStopped, with SIGINT, SIGTERM and SIGHUP as stop requests.
  virtual void RunUntilSignaled();
  // Stops the loop once the tasks already queued have run. Any thread.
  virtual void RequestStopSoon();

 private:
  void ScheduleDelayedTasks();
  bool GrabMoreRunnableTasks();
  void RunRunnableTasks();

  const ClockNowFunctionPtr now_function_;
  // Written by the loop's thread and by the stop task (which runs there).
  std::atomic<bool> is_running_{false};
  std::mutex task_mutex_;
  std::deque<Task> tasks_;
  DelayedTaskSet delayed_tasks_;
  // While the loop waits on wakeup_: the time it waits until (max() without
  // a limit); min() while it does not wait. Guarded by task_mutex_.
  Clock::time_point waiting_until_ = Clock::time_point::min();
  std::condition_variable wakeup_;
  TaskWaiter* const task_waiter_;
  const Clock::duration waiter_timeout_;
  std::deque<Task> running_tasks_;
  // Set (under task_mutex_) when there was no memory for the stop task.
  bool stop_when_idle_ = false;
  std::atomic<std::thread::id> task_runner_thread_id_{};
};

}  // namespace castkit

#endif  // CASTKIT_PLATFORM_IMPL_TASK_RUNNER_H_
