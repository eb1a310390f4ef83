#include "base/log.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.h"

namespace base::log {

namespace {

// Level::Error..Trace are 1..5; 0 lets nothing through.
constexpr uint8_t kOff = 0;

struct Directive {
  std::string target;  // empty: the bare level
  uint8_t level;
};

struct Logger {
  // Directives with a target, longest target first, so the first match is
  // the most specific one.
  std::vector<Directive> targeted;
  uint8_t fallback = kOff;  // for targets that no directive names
  bool color = false;
  void (*sink)(std::string_view line) = nullptr;
};

// The installed logger; nothing is logged before init(). Loggers are never
// freed (init runs a handful of times), so a reader needs no reference count.
std::atomic<const Logger*> g_logger{nullptr};
std::mutex g_installed_mu;
// Held while one line is written: a write to a pipe is atomic only up to
// 4 KiB, and a longer line goes out in several writes that must not mix
// with another thread's.
std::mutex g_write_mu;
std::vector<std::unique_ptr<const Logger>> g_installed;

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<uint8_t> parse_level(std::string_view text) {
  const std::string l = ascii_lower(text);
  if (l == "off") return kOff;
  if (l == "error") return static_cast<uint8_t>(Level::Error);
  if (l == "warn") return static_cast<uint8_t>(Level::Warn);
  if (l == "info") return static_cast<uint8_t>(Level::Info);
  if (l == "debug") return static_cast<uint8_t>(Level::Debug);
  if (l == "trace") return static_cast<uint8_t>(Level::Trace);
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u > 0x20 && u != 0x7f && c != '=' && c != ',' && c != '[' && c != ']' && c != '{' && c != '}';
  });
}

// Parses a filter into `out`; the error text says what is wrong.
tl::expected<void, std::string> parse_filter(std::string_view text, Logger& out) {
  out.targeted.clear();
  out.fallback = static_cast<uint8_t>(Level::Info);
  if (trim_ascii(text).empty()) return {};  // same as unset
  bool any_bare = false;
  std::vector<Directive> dirs;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view part = trim_ascii(text.substr(pos, comma - pos));
    pos = comma + 1;
    if (part.empty()) continue;
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      auto level = parse_level(part);
      if (!level) return tl::unexpected(fmt::format("\"{}\" is not a level", part));
      out.fallback = *level;
      any_bare = true;
      continue;
    }
    std::string_view target = trim_ascii(part.substr(0, eq));
    std::string_view level_text = trim_ascii(part.substr(eq + 1));
    if (!valid_target(target)) return tl::unexpected(fmt::format("invalid target in \"{}\"", part));
    auto level = parse_level(level_text);
    if (!level) return tl::unexpected(fmt::format("invalid level in \"{}\"", part));
    dirs.push_back({std::string(target), *level});
  }
  // Directives name targets: without a bare level, other targets log nothing.
  if (!any_bare && !dirs.empty()) out.fallback = kOff;
  // A later directive for the same target replaces an earlier one.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    bool seen = std::any_of(out.targeted.begin(), out.targeted.end(),
                            [&](const Directive& d) { return d.target == it->target; });
    if (!seen) out.targeted.push_back(*it);
  }
  std::stable_sort(out.targeted.begin(), out.targeted.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return {};
}

bool target_matches(std::string_view target, std::string_view directive) {
  if (target.size() < directive.size() || target.compare(0, directive.size(), directive) != 0) return false;
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

uint8_t max_level(const Logger& logger, std::string_view target) {
  for (const Directive& d : logger.targeted) {
    if (target_matches(target, d.target)) return d.level;
  }
  return logger.fallback;
}

void write_stdout(std::string_view line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report it
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

const char* level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

const char* level_color(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
  }
  return "";
}

constexpr const char* kDim = "\x1b[2m";
constexpr const char* kItalic = "\x1b[3m";
constexpr const char* kReset = "\x1b[0m";

std::string timestamp() {
  struct timespec ts;
  struct tm tm;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || gmtime_r(&ts.tv_sec, &tm) == nullptr) return "<unknown time>";
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec / 1000);
}

void install(std::optional<std::string_view> filter, bool color, void (*sink)(std::string_view)) {
  auto logger = std::make_unique<Logger>();
  logger->color = color;
  logger->sink = sink;
  if (filter) {
    auto parsed = parse_filter(*filter, *logger);
    if (!parsed) {
      std::string warning = fmt::format("vorlacastd: ignoring VORLACAST_LOG=\"{}\" ({}); logging is off\n",
                                        escape(*filter), escape(parsed.error()));
      std::fputs(warning.c_str(), stderr);
      logger->targeted.clear();
      logger->fallback = kOff;
    }
  } else {
    logger->fallback = static_cast<uint8_t>(Level::Info);
  }
  std::lock_guard lk(g_installed_mu);
  g_logger.store(logger.get(), std::memory_order_release);
  g_installed.push_back(std::move(logger));
}

}  // namespace

void init() {
  const char* filter = std::getenv("VORLACAST_LOG");
  const char* no_color = std::getenv("NO_COLOR");
  bool color = no_color == nullptr || no_color[0] == '\0';
  install(filter ? std::optional<std::string_view>(filter) : std::nullopt, color, nullptr);
}

void init_with(std::optional<std::string_view> filter, bool color, void (*sink)(std::string_view line)) {
  install(filter, color, sink);
}

bool enabled(Level level, std::string_view target) {
  const Logger* logger = g_logger.load(std::memory_order_acquire);
  return logger && static_cast<uint8_t>(level) <= max_level(*logger, target);
}

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  const Logger* logger = g_logger.load(std::memory_order_acquire);
  if (!logger || static_cast<uint8_t>(level) > max_level(*logger, target)) return;
  std::string line = format_line(level, target, message, fields, logger->color);
  line.push_back('\n');
  std::lock_guard lk(g_write_mu);
  (logger->sink ? logger->sink : write_stdout)(line);
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool color) {
  std::string out;
  out.reserve(96 + message.size());
  const std::string ts = timestamp();
  const std::string lvl = fmt::format("{:>5}", level_name(level));
  if (color) {
    out += fmt::format("{}{}{} {}{}{} {}{}:{} ", kDim, ts, kReset, level_color(level), lvl, kReset, kDim, target,
                       kReset);
  } else {
    out += fmt::format("{} {} {}: ", ts, lvl, target);
  }
  out += escape(message);
  for (const Field& f : fields) {
    out.push_back(' ');
    if (color) {
      out += fmt::format("{}{}{}{}={}", kItalic, f.name, kReset, kDim, kReset);
    } else {
      out += f.name;
      out.push_back('=');
    }
    out += escape(f.value);
  }
  return out;
}

std::string escape(std::string_view text) {
  // Invalid bytes become U+FFFD first, so what follows walks valid UTF-8.
  std::string valid;
  if (!utf8::is_valid(text)) {
    valid = utf8::lossy(text);
    text = valid;
  }
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
      // C1 controls U+0080..U+009F (U+009B is a one-character CSI).
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace base::log
