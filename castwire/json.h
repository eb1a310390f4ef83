// Reading receiver JSON: a strict parse into a tree, then one table-driven
// record reader that takes a record from an object (by exact key) or from an
// array (members in table order). Writing: small helpers for requests whose
// members must appear in a fixed order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <json/json.h>
#include <tl/expected.hpp>

#include "castwire/error.h"

namespace castwire::json {

// Parses a payload: the whole text must be one JSON value with optional
// blanks around it (a NUL byte, a raw control character inside a string or
// anything after the value fails it); no comments, no trailing commas, a
// repeated key keeps its last value, nesting bounded.
Result<Json::Value> parse(std::string_view text);

// The "type" member when `v` is an object whose "type" is a string, else "".
std::string message_type(const Json::Value& v);

using ReadError = std::string;
template <typename T>
using Read = tl::expected<T, ReadError>;

std::string kind_of(const Json::Value& v);
ReadError wrong_kind(const Json::Value& found, std::string_view expected);

Read<std::string> read_string(const Json::Value& v);
Read<bool> read_bool(const Json::Value& v);
Read<uint16_t> read_u16(const Json::Value& v);
Read<uint32_t> read_u32(const Json::Value& v);
Read<int32_t> read_i32(const Json::Value& v);
Read<float> read_f32(const Json::Value& v);
Read<double> read_f64(const Json::Value& v);

enum class Presence {
  Required,   // missing: the record fails
  Defaulted,  // missing: the record's default value
  Optional,   // missing or null: absent
};

template <typename R>
struct Member {
  const char* key;
  Presence presence;
  // Reads the member's value into the record.
  tl::expected<void, ReadError> (*read)(const Json::Value&, R&);
};

template <typename R>
struct RecordTable {
  const char* name;
  std::span<const Member<R>> members;
};

// Reads a record from an object (exact keys, unknown keys ignored) or from an
// array holding its members in table order; an array may stop early only
// where every remaining member has a default.
template <typename R>
Read<R> read_record(const Json::Value& v, const RecordTable<R>& table) {
  R record{};
  const auto& members = table.members;
  auto read_member = [&](const Member<R>& m, const Json::Value& value) -> tl::expected<void, ReadError> {
    if (m.presence == Presence::Optional && value.isNull()) return {};
    return m.read(value, record);
  };
  if (v.isObject()) {
    std::vector<bool> seen(members.size(), false);
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string key = it.name();
      for (size_t i = 0; i < members.size(); ++i) {
        if (key != members[i].key) continue;
        seen[i] = true;
        if (auto r = read_member(members[i], *it); !r) return tl::unexpected(r.error() + " at `" + key + "`");
        break;
      }
    }
    for (size_t i = 0; i < members.size(); ++i) {
      if (!seen[i] && members[i].presence == Presence::Required) {
        return tl::unexpected(std::string("missing field `") + members[i].key + "` of struct " + table.name);
      }
    }
    return record;
  }
  if (v.isArray()) {
    const size_t n = v.size();
    if (n > members.size()) {
      return tl::unexpected("invalid length " + std::to_string(n) + ", expected struct " + table.name + " with " +
                            std::to_string(members.size()) + " elements");
    }
    for (size_t i = 0; i < n; ++i) {
      if (auto r = read_member(members[i], v[static_cast<Json::ArrayIndex>(i)]); !r) {
        return tl::unexpected(r.error() + " at element " + std::to_string(i) + " of struct " + table.name);
      }
    }
    for (size_t i = n; i < members.size(); ++i) {
      if (members[i].presence != Presence::Defaulted) {
        return tl::unexpected("invalid length " + std::to_string(n) + ", element " + std::to_string(n) +
                              " missing, expected struct " + table.name + " with " + std::to_string(members.size()) +
                              " elements");
      }
    }
    return record;
  }
  return tl::unexpected(wrong_kind(v, std::string("struct ") + table.name));
}

// Reads a JSON array whose elements are read by `read_one`.
template <typename T, typename F>
Read<std::vector<T>> read_list(const Json::Value& v, F read_one) {
  if (!v.isArray()) return tl::unexpected(wrong_kind(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.size());
  for (Json::ArrayIndex i = 0; i < v.size(); ++i) {
    auto e = read_one(v[i]);
    if (!e) return tl::unexpected(e.error() + " at index " + std::to_string(i));
    out.push_back(std::move(*e));
  }
  return out;
}

// A member reader that stores what `reader` read into `field` of record R.
#define CASTWIRE_FIELD(R, field, reader)                                                 \
  [](const Json::Value& v, R& r) -> tl::expected<void, ::castwire::json::ReadError> { \
    auto x = (reader)(v);                                                                \
    if (!x) return tl::unexpected(x.error());                                            \
    r.field = std::move(*x);                                                             \
    return {};                                                                           \
  }

// Writing.
void write_string(std::string& out, std::string_view text);
// Shortest form that reads back, with ".0" on whole numbers; "null" when not finite.
void write_f32(std::string& out, float v);
void write_f64(std::string& out, double v);

}  // namespace castwire::json
