// The daemon side's logger: one line per event on standard output, written
// whole before another thread's line starts (a long line may take several
// writes on a pipe):
//   2026-12-17T20:40:43.123456Z  INFO vorlacastd::ipc: message name=value name=value
// Filtered by VORLACAST_LOG; coloured unless NO_COLOR is non-empty.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "base/text.h"

namespace base::log {

enum class Level : uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// One `name=value` field. Text values are written raw, with control
// characters escaped (\n, \t, \u{1b}) so a line never breaks and a peer
// cannot inject escape sequences; invalid UTF-8 shows as U+FFFD.
struct Field {
  std::string_view name;
  std::string value;
};

inline Field field(std::string_view name, std::string_view text) { return {name, std::string(text)}; }
inline Field field(std::string_view name, const std::string& text) { return {name, text}; }
inline Field field(std::string_view name, const char* text) { return {name, std::string(text)}; }
template <typename I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
Field field(std::string_view name, I value) {
  return {name, std::to_string(value)};
}
inline Field field(std::string_view name, bool value) { return {name, value ? "true" : "false"}; }
// An optional number: empty when absent.
template <typename I>
Field field(std::string_view name, const std::optional<I>& value) {
  return value ? field(name, *value) : Field{name, std::string()};
}
// An error field carries the error's long form.
inline Field field(std::string_view name, const Error& error) { return {name, error.long_form()}; }

// Text that a peer chose (a receiver's reason or payload, a renderer's
// answer) is cut to this many bytes in a log field.
inline constexpr size_t kPeerTextLimit = 256;
inline Field peer_field(std::string_view name, std::string_view text) {
  return {name, cut_text(text, kPeerTextLimit)};
}

// A log line that a peer can trigger over and over: the first occurrence is
// written at its own level, every later one at debug, carrying the number of
// occurrences so far. One counter per event and per peer session. Take the
// level before the log macro, which evaluates its level twice:
//
//   const Level level = skipped_.next(Level::Warn);
//   VLOG_AT(level, target, "skipping ...", field("count", skipped_.count()));
class Repeated {
 public:
  // Counts one occurrence; returns the level to write it at.
  Level next(Level first) { return ++count_ == 1 ? first : Level::Debug; }
  uint64_t count() const { return count_; }

 private:
  uint64_t count_ = 0;
};

// Reads VORLACAST_LOG and NO_COLOR and installs the process-wide logger.
// Filter: comma-separated `target=level` directives and at most one bare
// level (for targets no directive names); levels error, warn, info, debug,
// trace, off in any case. A directive covers its target and the target's
// `::` children; the longest matching target wins, and a later directive for
// the same target replaces an earlier one. Directives without a bare level
// leave other targets silent. Unset or blank: info. A filter that does not
// parse writes one warning line on standard error and then nothing is
// logged. Calling it again re-reads the environment. Before the first call
// nothing is logged.
void init();

// Installs a logger from explicit settings (tests). `filter` as VORLACAST_LOG;
// `sink` receives each finished line (default: standard output).
void init_with(std::optional<std::string_view> filter, bool color, void (*sink)(std::string_view line) = nullptr);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

// The text of one line without its trailing newline, with ANSI colours when
// `color` (exposed for tests). The message is escaped like text values.
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool color);

// Escapes control characters as the log line does.
std::string escape(std::string_view text);

}  // namespace base::log

#define VLOG_AT(level, target, message, ...)                                          \
  do {                                                                                \
    if (::base::log::enabled((level), (target)))                                      \
      ::base::log::write((level), (target), (message), {__VA_ARGS__});                \
  } while (0)

#define LOG_ERROR(target, message, ...) VLOG_AT(::base::log::Level::Error, target, message, ##__VA_ARGS__)
#define LOG_WARN(target, message, ...) VLOG_AT(::base::log::Level::Warn, target, message, ##__VA_ARGS__)
#define LOG_INFO(target, message, ...) VLOG_AT(::base::log::Level::Info, target, message, ##__VA_ARGS__)
#define LOG_DEBUG(target, message, ...) VLOG_AT(::base::log::Level::Debug, target, message, ##__VA_ARGS__)
#define LOG_TRACE(target, message, ...) VLOG_AT(::base::log::Level::Trace, target, message, ##__VA_ARGS__)
