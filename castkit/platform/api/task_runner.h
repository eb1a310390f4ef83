// TaskRunner: hands work to the one task-runner thread of the streaming side.
//
//   task_runner.PostTask([this] { DoWork(); });
//   task_runner.PostTaskWithDelay([this] { Later(); }, std::chrono::milliseconds(10));
//
// Tasks run in posting order; a delayed task runs no earlier than now + delay
// (a delay of zero or less makes it an immediate task; equal due times run in
// posting order). To wait for a task's outcome, build the TaskRunner::Task
// yourself, keep its future, and post it with PostPackagedTask.
#ifndef CASTKIT_PLATFORM_API_TASK_RUNNER_H_
#define CASTKIT_PLATFORM_API_TASK_RUNNER_H_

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
