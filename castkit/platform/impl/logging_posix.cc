// The log writer: one formatted line, one write() to standard error.
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "castkit/platform/api/logging.h"
#include "castkit/util/logging.h"

namespace castkit {
namespace {

// Fixed for the process's life.
constexpr LogLevel kMinimumLevel = LogLevel::kWarning;
constexpr int kLogFd = 2;

}  // namespace

const char* LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kVerbose:
      return "VERBOSE";
    case LogLevel::kInfo:
      return "INFO";
    case LogLevel::kWarning:
      return "WARNING";
    case LogLevel::kError:
      return "ERROR";
    case LogLevel::kFatal:
      return "FATAL";
  }
  return "";
}

bool IsLogLevelEnabled(LogLevel level, const char* /* file */) {
  return static_cast<int32_t>(level) >= static_cast<int32_t>(kMinimumLevel);
}

void LogWithLevel(LogLevel level, const char* file, int line,
                  std::stringstream message) {
  if (!IsLogLevelEnabled(level, file)) {
    return;
  }
  std::ostringstream ss;
  ss << "[" << LogLevelName(level) << ":" << file << "(" << line << "):T"
     << std::hex << 0 << std::dec << "] " << message.str() << "\n";
  const std::string text = ss.str();
  const ssize_t bytes_written = write(kLogFd, text.data(), text.size());
  // A short write is not completed and an error is ignored. A write that
  // reports nothing written is fatal; the line saying so is written once, and
  // when that write fails too the process ends at once instead of checking
  // again.
  if (bytes_written == 0) {
    const std::string fatal_line = std::string("[FATAL:") + __FILE__ + "(" +
                                   std::to_string(__LINE__) +
                                   "):T0] CK_CHECK(bytes_written) failed: \n";
    [[maybe_unused]] const ssize_t ignored =
        write(kLogFd, fatal_line.data(), fatal_line.size());
    AbortProcess();
  }
}

void AbortProcess() {
  std::abort();
}

namespace internal {

LogMessage::~LogMessage() {
  LogWithLevel(level_, file_, line_, std::move(stream_));
  if (level_ == LogLevel::kFatal) {
    AbortProcess();
  }
}

}  // namespace internal
}  // namespace castkit
