// Log statements and fatal checks of the streaming side.
//
//   CK_LOG_WARN << "text " << value;          // also CK_LOG_ERROR, CK_LOG_INFO,
//                                             // CK_LOG_VERBOSE, CK_LOG_FATAL
//   CK_CHECK(condition) << "optional extra text";
//   CK_CHECK_EQ(a, b) << "extra";            // _NE _LT _LE _GT _GE
//   NOTREACHED();                             // fatal
//   UNIMPLEMENTED();                          // one WARNING per statement
//
// A failed check writes one FATAL line and aborts. Checks guard invariants and
// callers' contracts only; input from the network must never reach one.
// Conditions and operands are evaluated exactly once; the message is built
// only when the check fails.
#ifndef CASTKIT_UTIL_LOGGING_H_
#define CASTKIT_UTIL_LOGGING_H_

#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>

#include "castkit/platform/api/logging.h"
#include "castkit/platform/api/time.h"
#include "castkit/platform/base/error.h"

namespace castkit {
namespace internal {

// One log statement under construction; its destruction writes the line and,
// for kFatal, ends the process.
class LogMessage {
 public:
  LogMessage(LogLevel level, const char* file, int line)
      : level_(level), file_(file), line_(line) {}
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;
  ~LogMessage();

  std::ostream& stream() { return stream_; }

 private:
  const LogLevel level_;
  const char* const file_;
  const int line_;
  std::stringstream stream_;
};

// Lets a log expression be the second operand of ?: (both sides void).
class Voidify {
 public:
  void operator&(std::ostream&) {}
};

// Prints a check operand through its stream printer; enumerations without
// one print their number, byte-sized integers print as numbers.
template <typename T>
void PrintCheckValue(std::ostream& os, const T& v) {
  if constexpr (std::is_same_v<T, signed char> ||
                std::is_same_v<T, unsigned char>) {
    os << static_cast<int>(v);
  } else if constexpr (requires { os << v; }) {
    os << v;
  } else if constexpr (std::is_enum_v<T>) {
    os << static_cast<std::underlying_type_t<T>>(v);
  } else if constexpr (std::is_null_pointer_v<T>) {
    os << "nullptr";
  } else {
    os << "(unprintable value)";
  }
}

template <typename A, typename B>
std::unique_ptr<std::string> MakeCheckOpString(const A& a, const B& b,
                                               const char* condition) {
  std::ostringstream ss;
  ss << "CK_CHECK(" << condition << ") failed: ";
  PrintCheckValue(ss, a);
  ss << " vs. ";
  PrintCheckValue(ss, b);
  ss << ": ";
  return std::make_unique<std::string>(ss.str());
}

// Plain integers (not bool, not character types) compare by value whatever
// their signedness, so that CK_CHECK_GT(size, 0) neither warns nor misjudges
// a negative operand.
template <typename T>
concept CheckInteger =
    std::is_integral_v<T> && !std::is_same_v<T, bool> &&
    !std::is_same_v<T, char> && !std::is_same_v<T, wchar_t> &&
    !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
    !std::is_same_v<T, char32_t>;

#define CK_INTERNAL_DEFINE_CHECK_OP(name, op, integer_compare)                \
  template <typename A, typename B>                                           \
  inline std::unique_ptr<std::string> Check##name##Impl(                      \
      const A& a, const B& b, const char* condition) {                        \
    bool holds;                                                               \
    if constexpr (CheckInteger<A> && CheckInteger<B>) {                       \
      holds = integer_compare(a, b);                                          \
    } else {                                                                  \
      holds = (a op b);                                                       \
    }                                                                         \
    if (holds) [[likely]]                                                     \
      return nullptr;                                                         \
    return MakeCheckOpString(a, b, condition);                                \
  }
CK_INTERNAL_DEFINE_CHECK_OP(EQ, ==, std::cmp_equal)
CK_INTERNAL_DEFINE_CHECK_OP(NE, !=, std::cmp_not_equal)
CK_INTERNAL_DEFINE_CHECK_OP(LT, <, std::cmp_less)
CK_INTERNAL_DEFINE_CHECK_OP(LE, <=, std::cmp_less_equal)
CK_INTERNAL_DEFINE_CHECK_OP(GT, >, std::cmp_greater)
CK_INTERNAL_DEFINE_CHECK_OP(GE, >=, std::cmp_greater_equal)
#undef CK_INTERNAL_DEFINE_CHECK_OP

}  // namespace internal
}  // namespace castkit

#define CK_INTERNAL_LOG_STREAM(level) \
  ::castkit::internal::LogMessage((level), __FILE__, __LINE__).stream()

#define CK_LOG_IF_ENABLED(level)                                    \
  !::castkit::IsLogLevelEnabled((level), __FILE__)                  \
      ? (void)0                                                     \
      : ::castkit::internal::Voidify() & CK_INTERNAL_LOG_STREAM(level)

#define CK_LOG_VERBOSE CK_LOG_IF_ENABLED(::castkit::LogLevel::kVerbose)
#define CK_LOG_INFO CK_LOG_IF_ENABLED(::castkit::LogLevel::kInfo)
#define CK_LOG_WARN CK_LOG_IF_ENABLED(::castkit::LogLevel::kWarning)
#define CK_LOG_ERROR CK_LOG_IF_ENABLED(::castkit::LogLevel::kError)
#define CK_LOG_FATAL CK_LOG_IF_ENABLED(::castkit::LogLevel::kFatal)

#define CK_CHECK(condition)                                        \
  (condition) ? (void)0                                            \
              : ::castkit::internal::Voidify() &                   \
                    CK_INTERNAL_LOG_STREAM(::castkit::LogLevel::kFatal) \
                        << "CK_CHECK(" #condition ") failed: "

#define CK_INTERNAL_CHECK_OP(name, op, a, b)                                 \
  if (auto ck_internal_check_message =                                       \
          ::castkit::internal::Check##name##Impl((a), (b),                   \
                                                 "(" #a ") " #op " (" #b ")"); \
      !ck_internal_check_message) [[likely]] {                               \
  } else                                                                     \
    CK_INTERNAL_LOG_STREAM(::castkit::LogLevel::kFatal)                      \
        << *ck_internal_check_message

#define CK_CHECK_EQ(a, b) CK_INTERNAL_CHECK_OP(EQ, ==, a, b)
#define CK_CHECK_NE(a, b) CK_INTERNAL_CHECK_OP(NE, !=, a, b)
#define CK_CHECK_LT(a, b) CK_INTERNAL_CHECK_OP(LT, <, a, b)
#define CK_CHECK_LE(a, b) CK_INTERNAL_CHECK_OP(LE, <=, a, b)
#define CK_CHECK_GT(a, b) CK_INTERNAL_CHECK_OP(GT, >, a, b)
#define CK_CHECK_GE(a, b) CK_INTERNAL_CHECK_OP(GE, >=, a, b)

#define NOTREACHED() \
  CK_INTERNAL_LOG_STREAM(::castkit::LogLevel::kFatal) << __func__ << ": NOTREACHED() hit."

#define UNIMPLEMENTED()                                                      \
  do {                                                                       \
    static std::atomic<bool> ck_internal_unimplemented_hit{false};           \
    if (!ck_internal_unimplemented_hit.exchange(true,                        \
                                                std::memory_order_relaxed))  \
      CK_LOG_WARN << __func__ << ": UNIMPLEMENTED() hit.";                   \
  } while (false)

#endif  // CASTKIT_UTIL_LOGGING_H_
