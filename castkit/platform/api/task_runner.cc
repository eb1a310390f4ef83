#include "castkit/platform/api/task_runner.h"

namespace castkit {

TaskRunner::~TaskRunner() = default;

void TaskRunner::PostPackagedTaskWithSlack(Task task, Clock::duration /* slack */) {
  PostPackagedTask(std::move(task));
}

TaskRunner::DelayedTaskTicket TaskRunner::PostWithdrawableTaskWithDelay(Task task,
                                                                        Clock::duration delay) {
  PostPackagedTaskWithDelay(std::move(task), delay);
  return {};
}

bool TaskRunner::WithdrawDelayedTask(const DelayedTaskTicket& /* ticket */) {
  return false;
}

}  // namespace castkit
