// The vorlacastd executable: builds the runtime and runs the service on the
// main thread.
#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/runtime.h"
#include "daemon/daemon_main.h"

namespace {

void print_backtrace_and_abort(int) {
  void* frames[128];
  int n = backtrace(frames, 128);
  static const char header[] = "vorlacastd aborted; backtrace:\n";
  (void)!write(STDERR_FILENO, header, sizeof header - 1);
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
  signal(SIGABRT, SIG_DFL);
  raise(SIGABRT);
}

void install_backtrace_on_abort() {
  const char* wanted = std::getenv("VORLACAST_BACKTRACE");
  if (wanted == nullptr || *wanted == '\0') return;
  // The first call loads the unwinder, which a signal handler must not do.
  void* warm[1];
  (void)backtrace(warm, 1);
  struct sigaction action {};
  action.sa_handler = print_backtrace_and_abort;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;
  sigaction(SIGABRT, &action, nullptr);
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  install_backtrace_on_abort();

  auto runtime = base::Runtime::build();
  if (!runtime) {
    std::string text = "Failed building the Runtime: " + runtime.error().long_form() + "\n";
    (void)!write(STDERR_FILENO, text.data(), text.size());
    return 1;
  }
  base::Result<void> result = (*runtime)->block_on(vorlacastd::daemon_main());
  if (!result) {
    std::string text = "Error: " + result.error().long_form() + "\n";
    (void)!write(STDERR_FILENO, text.data(), text.size());
    return 1;
  }
  return 0;
}
