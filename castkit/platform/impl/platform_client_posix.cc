#include "castkit/platform/impl/platform_client_posix.h"

#include <cerrno>
#include <ctime>
#include <exception>

#include "castkit/platform/impl/udp_socket_reader_posix.h"
#include "castkit/util/logging.h"

namespace castkit {

PlatformClientPosix* PlatformClientPosix::instance_ = nullptr;

// static
void PlatformClientPosix::Create(Clock::duration networking_loop_timeout) {
  auto* client = new PlatformClientPosix(networking_loop_timeout);
  CK_CHECK(!instance_);
  instance_ = client;
}

// static
void PlatformClientPosix::ShutDown() {
  CK_CHECK(instance_);
  delete instance_;
  instance_ = nullptr;
}

PlatformClientPosix::PlatformClientPosix(Clock::duration networking_loop_timeout)
    : task_runner_(std::make_unique<TaskRunnerImpl>(
          &Clock::now, nullptr, std::chrono::milliseconds(100))),
      networking_timeout_(networking_loop_timeout) {
  networking_loop_thread_ = std::thread(&PlatformClientPosix::RunNetworkingLoop, this);
  try {
    task_runner_thread_.emplace(&TaskRunnerImpl::RunUntilStopped, task_runner_.get());
  } catch (...) {
    // No destructor runs for a half-built client: end what was started.
    networking_running_ = false;
    networking_loop_thread_.join();
    throw;
  }
}

PlatformClientPosix::~PlatformClientPosix() {
  task_runner_->RequestStopSoon();
  task_runner_thread_->join();
  task_runner_thread_.reset();

  networking_running_ = false;
  networking_loop_thread_.join();

  udp_socket_reader_.reset();
  waiter_.reset();
  task_runner_.reset();
}

SocketHandleWaiter* PlatformClientPosix::GetSocketHandleWaiter() {
  std::lock_guard<std::mutex> lock(initialization_mutex_);
  return GetSocketHandleWaiterLocked();
}

SocketHandleWaiter* PlatformClientPosix::GetSocketHandleWaiterLocked() {
  if (!waiter_) {
    waiter_ = std::make_unique<SocketHandleWaiterPosix>(&Clock::now);
    waiter_created_ = true;
  }
  return waiter_.get();
}

UdpSocketReaderPosix* PlatformClientPosix::GetUdpSocketReader() {
  // One-time creation under a lock rather than a once-flag: a creation that
  // runs out of memory throws, and the next call simply tries again.
  std::lock_guard<std::mutex> lock(initialization_mutex_);
  if (!udp_socket_reader_) {
    udp_socket_reader_ = std::make_unique<UdpSocketReaderPosix>(GetSocketHandleWaiterLocked());
  }
  return udp_socket_reader_.get();
}

void PlatformClientPosix::SleepTimeout() const {
  SleepFor(networking_timeout_);
}

void PlatformClientPosix::SleepFor(Clock::duration duration) {
  if (duration <= Clock::duration::zero()) {
    return;
  }
  const int64_t micros = duration.count();
  struct timespec remaining = {static_cast<time_t>(micros / 1000000),
                               static_cast<long>((micros % 1000000) * 1000)};
  while (nanosleep(&remaining, &remaining) == -1 && errno == EINTR) {
  }
}

void PlatformClientPosix::RunNetworkingLoop() {
  while (networking_running_) {
    if (!waiter_created_) {
      SleepTimeout();
      continue;
    }
    Error result = Error::None();
    try {
      result = waiter_->ProcessHandles(networking_timeout_);
    } catch (const std::exception& e) {
      // Out of memory for a wait list or a datagram: that datagram is lost,
      // the thread goes on.
      result = Error(Error::Code::kTransient);
      try {
        CK_LOG_ERROR << "error occurred while processing handles. error=" << e.what();
      } catch (...) {
      }
    }
    if (result.code() == Error::Code::kTransient) {
      // Reads held back for lack of room resume as soon as there is room.
      SleepFor(waiter_->reads_paused() ? SocketHandleWaiter::kPausedReadRecheck
                                       : networking_timeout_);
    } else if (!result.ok()) {
      CK_LOG_ERROR << "error occurred while processing handles. error="
                   << result;
      // A wait that fails once usually fails again at once: pause instead of
      // spinning.
      SleepTimeout();
    }
  }
}

}  // namespace castkit
