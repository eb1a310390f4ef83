// The leveled log writer of the streaming side.
//
// One line per statement, written with a single write() to standard error:
//   [LEVEL:file(line):T0] message
// Only WARNING and above are written; nothing can change that.
#ifndef CASTKIT_PLATFORM_API_LOGGING_H_
#define CASTKIT_PLATFORM_API_LOGGING_H_

#include <cstdint>
#include <sstream>

namespace castkit {

enum class LogLevel : int32_t {
  kVerbose = 0,
  kInfo = 1,
  kWarning = 2,
  kError = 3,
  kFatal = 4,
};

// "VERBOSE", "INFO", "WARNING", "ERROR", "FATAL"; "" for any other value.
const char* LogLevelName(LogLevel level);

// True when `level` reaches the fixed minimum (kWarning). `file` is ignored.
bool IsLogLevelEnabled(LogLevel level, const char* file);

// Formats and writes one line when the level is enabled.
void LogWithLevel(LogLevel level, const char* file, int line,
                  std::stringstream message);

// Ends the process (abort()).
[[noreturn]] void AbortProcess();

}  // namespace castkit

#endif  // CASTKIT_PLATFORM_API_LOGGING_H_
