// TaskRunner: hands work to the one task-runner thread of the streaming side.
//
//   task_runner.PostTask([this] { DoWork(); });
//   task_runner.PostTaskWithDelay([this] { Later(); }, std::chrono::milliseconds(10));
//
// Tasks run in posting order; a delayed task runs no earlier than now + delay
// (a delay of zero or less makes it an immediate task; equal due times run in
// posting order). To wait for a task's outcome, build the TaskRunner::Task
// yourself, keep its future, and post it with PostPackagedTask.
//
// A delayed task posted with PostWithdrawableTaskWithDelay can be withdrawn
// while it still waits, so that a timer moved later does not wake the thread
// at its old time for nothing.
#ifndef CASTKIT_PLATFORM_API_TASK_RUNNER_H_
#define CASTKIT_PLATFORM_API_TASK_RUNNER_H_

#include <cstdint>
#include <future>
#include <utility>

#include "castkit/platform/api/time.h"

namespace castkit {

class TaskRunner {
 public:
  using Task = std::packaged_task<void()>;

  virtual ~TaskRunner();

  // Queues `task` after every task already queued. Any thread.
  virtual void PostPackagedTask(Task task) = 0;
  // Queues `task` to run no earlier than now + `delay`. Any thread.
  virtual void PostPackagedTaskWithDelay(Task task, Clock::duration delay) = 0;
  // True exactly on the thread that currently runs this runner's tasks.
  virtual bool IsRunningOnTaskRunner() = 0;

  // Queues `task` like PostPackagedTask, but does not wake a loop that sleeps
  // until at most now + `slack`: the task then runs when the loop wakes for
  // its own next task. Any thread.
  virtual void PostPackagedTaskWithSlack(Task task, Clock::duration slack);

  // Names one waiting delayed task; a serial of 0 names none.
  struct DelayedTaskTicket {
    Clock::time_point due{};
    uint64_t serial = 0;
  };
  // Posts like PostPackagedTaskWithDelay and returns the task's ticket (an
  // empty one when the task is immediate or the runner cannot withdraw).
  virtual DelayedTaskTicket PostWithdrawableTaskWithDelay(Task task, Clock::duration delay);
  // Takes the named task out of the runner and destroys it, on the calling
  // thread and without the runner's lock held, while it is still among the
  // delayed tasks; true if it did. A task the loop has already moved to its
  // run queue, or run, stays as it is.
  virtual bool WithdrawDelayedTask(const DelayedTaskTicket& ticket);

  template <typename Functor>
  void PostTask(Functor&& f) {
    PostPackagedTask(Task(std::forward<Functor>(f)));
  }
  template <typename Functor>
  void PostTaskWithDelay(Functor&& f, Clock::duration delay) {
    PostPackagedTaskWithDelay(Task(std::forward<Functor>(f)), delay);
  }
};

}  // namespace castkit

#endif  // CASTKIT_PLATFORM_API_TASK_RUNNER_H_
