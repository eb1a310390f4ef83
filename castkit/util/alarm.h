// Alarm: a one-shot timer on a TaskRunner.
//
//   Alarm alarm(&Clock::now, task_runner);
//   alarm.Schedule([this] { OnTimer(); }, now + std::chrono::milliseconds(10));
//
// A later Schedule replaces the earlier task. At most one live firing is
// queued in the task runner at a time. A firing that no longer fits (the
// alarm moved to another time, or was cancelled) is withdrawn from the runner
// while it still waits, so it cannot wake the thread for nothing. Where the
// runner cannot withdraw it: rescheduling to a later time posts nothing (the
// queued firing re-queues itself when it comes early), rescheduling to an
// earlier time posts a new firing and the old one becomes inert, and a
// cancelled firing finds no task when it comes. Everything runs on the
// task-runner thread.
#ifndef CASTKIT_UTIL_ALARM_H_
#define CASTKIT_UTIL_ALARM_H_

#include <utility>

#include "castkit/platform/api/task_runner.h"
#include "castkit/platform/api/time.h"

namespace castkit {

class Alarm {
 public:
  // The callable that the task runner holds for a queued firing. Running it
  // fires its alarm unless the link was cut (then it does nothing).
  class CancelableFunctor {
   public:
    explicit CancelableFunctor(Alarm* alarm);
    CancelableFunctor(CancelableFunctor&& other) noexcept;
    CancelableFunctor& operator=(CancelableFunctor&& other) noexcept;
    CancelableFunctor(const CancelableFunctor&) = delete;
    CancelableFunctor& operator=(const CancelableFunctor&) = delete;
    ~CancelableFunctor();

    void operator()() noexcept;

   private:
    friend class Alarm;
    void Unlink();

    Alarm* alarm_;
  };

  Alarm(ClockNowFunctionPtr now_function, TaskRunner& task_runner);
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;
  ~Alarm();

  // Runs `task` at `alarm_time` (a past time means as soon as possible),
  // replacing any task scheduled before. An empty task is a fatal check.
  void Schedule(TaskRunner::Task task, Clock::time_point alarm_time);
  template <typename Functor>
  void Schedule(Functor&& f, Clock::time_point alarm_time) {
    Schedule(TaskRunner::Task(std::forward<Functor>(f)), alarm_time);
  }

  // Drops the scheduled task, if any.
  void Cancel();

  bool IsScheduled() const { return scheduled_task_.valid(); }
  Clock::time_point alarm_time() const { return alarm_time_; }

 private:
  void QueueFire(Clock::time_point now, Clock::time_point fire_time);
  // Takes the queued firing out of the runner if it still waits there; true
  // when none is queued any more.
  bool WithdrawQueuedFire();
  void FireIfDue();

  const ClockNowFunctionPtr now_function_;
  TaskRunner& task_runner_;
  TaskRunner::Task scheduled_task_;
  Clock::time_point alarm_time_{};
  CancelableFunctor* queued_fire_ = nullptr;
  Clock::time_point queued_fire_time_{};
  TaskRunner::DelayedTaskTicket queued_fire_ticket_;
};

}  // namespace castkit

#endif  // CASTKIT_UTIL_ALARM_H_
