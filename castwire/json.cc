#include "castwire/json.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>

#include <fmt/format.h>

namespace castwire::json {
namespace {

const Json::CharReaderBuilder& strict_builder() {
  static const Json::CharReaderBuilder builder = [] {
    Json::CharReaderBuilder b;
    b["collectComments"] = false;
    b["allowComments"] = false;
    b["allowTrailingCommas"] = false;
    b["strictRoot"] = false;
    b["allowDroppedNullPlaceholders"] = false;
    b["allowNumericKeys"] = false;
    b["allowSingleQuotes"] = false;
    b["stackLimit"] = 64;
    b["failIfExtra"] = true;
    b["rejectDupKeys"] = false;
    b["allowSpecialFloats"] = false;
    b["skipBom"] = false;
    return b;
  }();
  return builder;
}

// jsoncpp reports "* Line L, Column C\n  message\n"; the error text is
// "message at line L column C".
std::string tidy_parse_error(const std::string& errs) {
  int line = 0, column = 0;
  std::istringstream in(errs);
  std::string first, message;
  std::getline(in, first);
  if (std::sscanf(first.c_str(), "* Line %d, Column %d", &line, &column) == 2) {
    std::getline(in, message);
    size_t start = message.find_first_not_of(' ');
    message = start == std::string::npos ? "" : message.substr(start);
    if (message.empty()) message = "invalid JSON";
    return fmt::format("{} at line {} column {}", message, line, column);
  }
  return errs.empty() ? "invalid JSON" : errs;
}

// The JSON reader takes a NUL byte for the end of the text, so "{}" followed
// by a NUL and anything at all would pass, and it lets raw control
// characters through inside strings. Neither is JSON: find the first such
// byte, with its position as the reader gives positions.
std::optional<std::string> stray_control_byte(std::string_view text) {
  bool in_string = false;
  int line = 1, column = 1;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0) return fmt::format("NUL byte in the payload at line {} column {}", line, column);
    if (in_string) {
      if (c < 0x20) return fmt::format("control character in a string at line {} column {}", line, column);
      if (c == '\\') {
        // The escaped character is never a quote that ends the string.
        if (i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x20) {
          ++i;
          ++column;
        }
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    }
    if (c == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return std::nullopt;
}

}  // namespace

Result<Json::Value> parse(std::string_view text) {
  if (auto stray = stray_control_byte(text)) return fail(ChannelError::json(std::move(*stray)));
  try {
    std::unique_ptr<Json::CharReader> reader(strict_builder().newCharReader());
    Json::Value root;
    std::string errs;
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errs)) {
      return fail(ChannelError::json(tidy_parse_error(errs)));
    }
    return root;
  } catch (const std::exception& e) {
    // jsoncpp throws when the nesting limit is exceeded.
    return fail(ChannelError::json(e.what()));
  }
}

std::string message_type(const Json::Value& v) {
  if (!v.isObject()) return {};
  static constexpr char kType[] = "type";
  const Json::Value* t = v.find(kType, kType + 4);
  if (!t || !t->isString()) return {};
  return t->asString();
}

std::string kind_of(const Json::Value& v) {
  switch (v.type()) {
    case Json::nullValue: return "null";
    case Json::intValue: return fmt::format("integer `{}`", v.asLargestInt());
    case Json::uintValue: return fmt::format("integer `{}`", v.asLargestUInt());
    case Json::realValue: return fmt::format("floating point `{}`", v.asDouble());
    case Json::stringValue: return "string";
    case Json::booleanValue: return fmt::format("boolean `{}`", v.asBool());
    case Json::arrayValue: return "sequence";
    case Json::objectValue: return "map";
  }
  return "value";
}

ReadError wrong_kind(const Json::Value& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", kind_of(found), expected);
}

Read<std::string> read_string(const Json::Value& v) {
  if (!v.isString()) return tl::unexpected(wrong_kind(v, "a string"));
  return v.asString();
}

Read<bool> read_bool(const Json::Value& v) {
  if (!v.isBool()) return tl::unexpected(wrong_kind(v, "a boolean"));
  return v.asBool();
}

namespace {

// An integer in [lo, hi]; only JSON integers written without fraction or exponent.
Read<int64_t> read_integer(const Json::Value& v, int64_t lo, int64_t hi, std::string_view name) {
  if (v.type() == Json::intValue) {
    int64_t x = v.asLargestInt();
    if (x < lo || x > hi) return tl::unexpected(fmt::format("invalid value: integer `{}`, expected {}", x, name));
    return x;
  }
  if (v.type() == Json::uintValue) {
    uint64_t x = v.asLargestUInt();
    if (x > static_cast<uint64_t>(hi)) {
      return tl::unexpected(fmt::format("invalid value: integer `{}`, expected {}", x, name));
    }
    return static_cast<int64_t>(x);
  }
  return tl::unexpected(wrong_kind(v, name));
}

}  // namespace

Read<uint16_t> read_u16(const Json::Value& v) {
  auto x = read_integer(v, 0, 65535, "u16");
  if (!x) return tl::unexpected(x.error());
  return static_cast<uint16_t>(*x);
}

Read<uint32_t> read_u32(const Json::Value& v) {
  auto x = read_integer(v, 0, 4294967295LL, "u32");
  if (!x) return tl::unexpected(x.error());
  return static_cast<uint32_t>(*x);
}

Read<int32_t> read_i32(const Json::Value& v) {
  auto x = read_integer(v, INT32_MIN, INT32_MAX, "i32");
  if (!x) return tl::unexpected(x.error());
  return static_cast<int32_t>(*x);
}

Read<double> read_f64(const Json::Value& v) {
  switch (v.type()) {
    case Json::intValue: return static_cast<double>(v.asLargestInt());
    case Json::uintValue: return static_cast<double>(v.asLargestUInt());
    case Json::realValue: return v.asDouble();
    default: return tl::unexpected(wrong_kind(v, "f64"));
  }
}

Read<float> read_f32(const Json::Value& v) {
  switch (v.type()) {
    case Json::intValue: return static_cast<float>(v.asLargestInt());
    case Json::uintValue: return static_cast<float>(v.asLargestUInt());
    case Json::realValue: return static_cast<float>(v.asDouble());
    default: return tl::unexpected(wrong_kind(v, "f32"));
  }
}

void write_string(std::string& out, std::string_view text) {
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

namespace {
template <typename F>
void write_float(std::string& out, F v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  std::string s = fmt::format("{}", v);
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  out += s;
}
}  // namespace

void write_f32(std::string& out, float v) { write_float(out, v); }
void write_f64(std::string& out, double v) { write_float(out, v); }

}  // namespace castwire::json
