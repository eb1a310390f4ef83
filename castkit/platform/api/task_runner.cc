#include "castkit/platform/api/task_runner.h"

namespace castkit {

TaskRunner::~TaskRunner() = default;

}  // namespace castkit
