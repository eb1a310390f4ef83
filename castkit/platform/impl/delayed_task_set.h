// The delayed tasks of a task runner: by due time, equal due times in posting
// order (a multimap inserts after every entry with an equal key), each with
// the serial that its ticket names so that it can be withdrawn. Not
// synchronised: the runner guards it with its own lock.
#ifndef CASTKIT_PLATFORM_IMPL_DELAYED_TASK_SET_H_
#define CASTKIT_PLATFORM_IMPL_DELAYED_TASK_SET_H_

#include <cstdint>
#include <map>
#include <utility>

#include "castkit/platform/api/task_runner.h"
#include "castkit/platform/api/time.h"

namespace castkit {

struct DelayedTask {
  uint64_t serial;
  TaskRunner::Task task;
};

class DelayedTaskSet : public std::multimap<Clock::time_point, DelayedTask> {
 public:
  TaskRunner::DelayedTaskTicket Add(Clock::time_point due, TaskRunner::Task task) {
    const TaskRunner::DelayedTaskTicket ticket{due, ++last_serial_};
    emplace(due, DelayedTask{ticket.serial, std::move(task)});
    return ticket;
  }

  // Removes the named task and hands it back; an empty task when it is not
  // here (already taken out, or never a delayed task).
  TaskRunner::Task Take(const TaskRunner::DelayedTaskTicket& ticket) {
    if (ticket.serial == 0) {
      return {};
    }
    const auto [first, last] = equal_range(ticket.due);
    for (auto it = first; it != last; ++it) {
      if (it->second.serial == ticket.serial) {
        TaskRunner::Task task = std::move(it->second.task);
        erase(it);
        return task;
      }
    }
    return {};
  }

 private:
  uint64_t last_serial_ = 0;
};

}  // namespace castkit

#endif  // CASTKIT_PLATFORM_IMPL_DELAYED_TASK_SET_H_
