// PlatformClientPosix: the process-wide owner of the streaming side's two
// threads (task runner and networking) and of what the networking thread
// drives (the socket waiter and the UDP socket reader).
//
//   PlatformClientPosix::Create(std::chrono::milliseconds(50));
//   TaskRunner& runner = PlatformClientPosix::GetInstance()->GetTaskRunner();
//   ...
//   PlatformClientPosix::ShutDown();
#ifndef CASTKIT_PLATFORM_IMPL_PLATFORM_CLIENT_POSIX_H_
#define CASTKIT_PLATFORM_IMPL_PLATFORM_CLIENT_POSIX_H_

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "castkit/platform/api/time.h"
#include "castkit/platform/impl/socket_handle_waiter.h"
#include "castkit/platform/impl/task_runner.h"

namespace castkit {

class UdpSocketReaderPosix;

class PlatformClientPosix {
 public:
  // Builds the client and starts both threads. Fatal when one exists.
  static void Create(Clock::duration networking_loop_timeout);
  // Stops and joins both threads and destroys the client. Fatal without one.
  static void ShutDown();
  // The client, or null.
  static PlatformClientPosix* GetInstance() { return instance_; }

  PlatformClientPosix(const PlatformClientPosix&) = delete;
  PlatformClientPosix& operator=(const PlatformClientPosix&) = delete;
  ~PlatformClientPosix();

  TaskRunnerImpl& GetTaskRunner() { return *task_runner_; }
  // Both made on first use.
  SocketHandleWaiter* GetSocketHandleWaiter();
  UdpSocketReaderPosix* GetUdpSocketReader();

 private:
  explicit PlatformClientPosix(Clock::duration networking_loop_timeout);

  SocketHandleWaiter* GetSocketHandleWaiterLocked();
  void RunNetworkingLoop();
  void SleepTimeout() const;
  static void SleepFor(Clock::duration duration);

  std::unique_ptr<TaskRunnerImpl> task_runner_;
  std::atomic<bool> waiter_created_{false};
  std::atomic<bool> networking_running_{true};
  const Clock::duration networking_timeout_;
  // Guards the one-time creation of the waiter and the reader.
  std::mutex initialization_mutex_;
  std::unique_ptr<SocketHandleWaiterPosix> waiter_;
  std::unique_ptr<UdpSocketReaderPosix> udp_socket_reader_;
  std::thread networking_loop_thread_;
  std::optional<std::thread> task_runner_thread_;

  static PlatformClientPosix* instance_;
};

}  // namespace castkit

#endif  // CASTKIT_PLATFORM_IMPL_PLATFORM_CLIENT_POSIX_H_
