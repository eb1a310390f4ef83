#include "castwire/cast_message.h"

#include <limits>

#include <fmt/format.h>

#include "base/utf8.h"

namespace castwire {
namespace {

constexpr uint64_t kMaxEncodedSize = 0x7fffffff;
constexpr int kMaxGroupDepth = 100;

tl::unexpected<CodecError> malformed(std::string what) {
  return tl::unexpected<CodecError>(CodecError{CodecError::Kind::Malformed, std::move(what)});
}

tl::unexpected<CodecError> missing_required() {
  return tl::unexpected<CodecError>(CodecError{CodecError::Kind::MissingRequiredFields,
                                               "Message CastMessage is missing required fields"});
}

size_t varint_size(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

void put_varint(std::vector<uint8_t>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

uint64_t enum_wire(int32_t v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); }

void put_bytes_field(std::vector<uint8_t>& out, uint8_t tag, const std::string& s) {
  out.push_back(tag);
  put_varint(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

uint64_t unknown_size(const UnknownField& f) {
  uint64_t n = varint_size((uint64_t{f.number} << 3) | f.wire_type);
  switch (f.wire_type) {
    case 0: return n + varint_size(f.value);
    case 1: return n + 8;
    case 5: return n + 4;
    default: return n + varint_size(f.bytes.size()) + f.bytes.size();
  }
}

void put_unknown(std::vector<uint8_t>& out, const UnknownField& f) {
  put_varint(out, (uint64_t{f.number} << 3) | f.wire_type);
  switch (f.wire_type) {
    case 0:
      put_varint(out, f.value);
      break;
    case 1:
      for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(f.value >> (8 * i)));
      break;
    case 5:
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(f.value >> (8 * i)));
      break;
    default:
      put_varint(out, f.bytes.size());
      out.insert(out.end(), f.bytes.begin(), f.bytes.end());
  }
}

class Decoder {
 public:
  explicit Decoder(std::span<const uint8_t> in) : in_(in) {}
  bool done() const { return pos_ == in_.size(); }

  tl::expected<uint64_t, CodecError> varint() {
    uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
      if (pos_ == in_.size()) return malformed("truncated varint");
      uint8_t b = in_[pos_++];
      v |= uint64_t{static_cast<uint8_t>(b & 0x7f)} << (7 * i);
      if (!(b & 0x80)) return v;
    }
    return malformed("varint longer than 10 bytes");
  }

  tl::expected<std::string, CodecError> length_delimited() {
    auto len = varint();
    if (!len) return tl::unexpected(len.error());
    if (*len > in_.size() - pos_) return malformed("truncated length-delimited value");
    std::string s(reinterpret_cast<const char*>(in_.data() + pos_), static_cast<size_t>(*len));
    pos_ += static_cast<size_t>(*len);
    return s;
  }

  tl::expected<uint64_t, CodecError> fixed(int bytes) {
    if (static_cast<size_t>(bytes) > in_.size() - pos_) return malformed("truncated fixed-width value");
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= uint64_t{in_[pos_ + i]} << (8 * i);
    pos_ += bytes;
    return v;
  }

  // Reads a tag; the pair is (field number, wire type).
  tl::expected<std::pair<uint32_t, uint8_t>, CodecError> tag() {
    auto t = varint();
    if (!t) return tl::unexpected(t.error());
    if (*t > std::numeric_limits<uint32_t>::max()) return malformed("tag does not fit in 32 bits");
    uint32_t number = static_cast<uint32_t>(*t >> 3);
    uint8_t wire = static_cast<uint8_t>(*t & 7);
    if (number == 0) return malformed("field number 0");
    if (wire == 6 || wire == 7) return malformed("invalid wire type");
    return std::pair{number, wire};
  }

  // Skips the body of a group whose start tag carried `number`, up to its end tag.
  tl::expected<void, CodecError> skip_group(uint32_t number, int depth) {
    if (depth > kMaxGroupDepth) return malformed("groups nested too deeply");
    while (true) {
      if (done()) return malformed("unterminated group");
      auto t = tag();
      if (!t) return tl::unexpected(t.error());
      auto [n, w] = *t;
      if (w == 4) {
        if (n != number) return malformed("mismatched end-group tag");
        return {};
      }
      auto r = skip_value(n, w, depth);
      if (!r) return r;
    }
  }

  tl::expected<void, CodecError> skip_value(uint32_t number, uint8_t wire, int depth) {
    switch (wire) {
      case 0: {
        auto v = varint();
        if (!v) return tl::unexpected(v.error());
        return {};
      }
      case 1:
      case 5: {
        auto v = fixed(wire == 1 ? 8 : 4);
        if (!v) return tl::unexpected(v.error());
        return {};
      }
      case 2: {
        auto v = length_delimited();
        if (!v) return tl::unexpected(v.error());
        return {};
      }
      case 3:
        return skip_group(number, depth + 1);
      default:
        return malformed("end-group tag without its start");
    }
  }

 private:
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

const char* protocol_version_name(int32_t v) {
  switch (v) {
    case 0: return "CASTV2_1_0";
    case 1: return "CASTV2_1_1";
    case 2: return "CASTV2_1_2";
    case 3: return "CASTV2_1_3";
    default: return nullptr;
  }
}

const char* payload_type_name(int32_t v) {
  switch (v) {
    case 0: return "STRING";
    case 1: return "BINARY";
    default: return nullptr;
  }
}

}  // namespace

bool CastMessage::has_required_fields() const {
  return protocol_version && source_id && destination_id && namespace_ && payload_type;
}

uint64_t CastMessage::encoded_size() {
  uint64_t n = 0;
  if (protocol_version) n += 1 + varint_size(enum_wire(*protocol_version));
  for (const auto* s : {&source_id, &destination_id, &namespace_}) {
    if (*s) n += 1 + varint_size((*s)->size()) + (*s)->size();
  }
  if (payload_type) n += 1 + varint_size(enum_wire(*payload_type));
  for (const auto* s : {&payload_utf8, &payload_binary}) {
    if (*s) n += 1 + varint_size((*s)->size()) + (*s)->size();
  }
  if (continued) n += 2;
  if (remaining_length) n += 1 + varint_size(*remaining_length);
  for (const auto& f : unknown_fields) n += unknown_size(f);
  cached_size = n > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                          : static_cast<uint32_t>(n);
  return n;
}

tl::expected<std::vector<uint8_t>, CodecError> CastMessage::encode() {
  if (!has_required_fields()) return missing_required();
  uint64_t size = encoded_size();
  if (size > kMaxEncodedSize) {
    return tl::unexpected<CodecError>(
        CodecError{CodecError::Kind::MessageTooLarge, fmt::format("Message is too large to encode: {} bytes", size)});
  }
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(size));
  out.push_back(8);
  put_varint(out, enum_wire(*protocol_version));
  put_bytes_field(out, 18, *source_id);
  put_bytes_field(out, 26, *destination_id);
  put_bytes_field(out, 34, *namespace_);
  out.push_back(40);
  put_varint(out, enum_wire(*payload_type));
  if (payload_utf8) put_bytes_field(out, 50, *payload_utf8);
  if (payload_binary) put_bytes_field(out, 58, *payload_binary);
  if (continued) {
    out.push_back(64);
    out.push_back(*continued ? 1 : 0);
  }
  if (remaining_length) {
    out.push_back(72);
    put_varint(out, *remaining_length);
  }
  for (const auto& f : unknown_fields) put_unknown(out, f);
  return out;
}

tl::expected<CastMessage, CodecError> CastMessage::decode(std::span<const uint8_t> body) {
  CastMessage m;
  Decoder d(body);
  while (!d.done()) {
    auto t = d.tag();
    if (!t) return tl::unexpected(t.error());
    auto [number, wire] = *t;
    const bool known = (number == 1 || number == 5 || number == 8 || number == 9) ? wire == 0
                       : (number >= 2 && number <= 7)                              ? wire == 2
                                                                                   : false;
    if (known) {
      if (wire == 0) {
        auto v = d.varint();
        if (!v) return tl::unexpected(v.error());
        if (number == 1 || number == 5) {
          auto s = static_cast<int64_t>(*v);
          if (s < std::numeric_limits<int32_t>::min() || s > std::numeric_limits<int32_t>::max()) {
            return malformed("enumeration value out of the 32-bit range");
          }
          (number == 1 ? m.protocol_version : m.payload_type) = static_cast<int32_t>(s);
        } else if (number == 8) {
          m.continued = *v != 0;
        } else {
          if (*v > std::numeric_limits<uint32_t>::max()) return malformed("value out of the 32-bit range");
          m.remaining_length = static_cast<uint32_t>(*v);
        }
      } else {
        auto s = d.length_delimited();
        if (!s) return tl::unexpected(s.error());
        if (number != 7 && !base::utf8::is_valid(*s)) return malformed("invalid UTF-8 in a text field");
        switch (number) {
          case 2: m.source_id = std::move(*s); break;
          case 3: m.destination_id = std::move(*s); break;
          case 4: m.namespace_ = std::move(*s); break;
          case 6: m.payload_utf8 = std::move(*s); break;
          default: m.payload_binary = std::move(*s); break;
        }
      }
      continue;
    }
    UnknownField f{number, wire, 0, {}};
    switch (wire) {
      case 0: {
        auto v = d.varint();
        if (!v) return tl::unexpected(v.error());
        f.value = *v;
        break;
      }
      case 1:
      case 5: {
        auto v = d.fixed(wire == 1 ? 8 : 4);
        if (!v) return tl::unexpected(v.error());
        f.value = *v;
        break;
      }
      case 2: {
        auto v = d.length_delimited();
        if (!v) return tl::unexpected(v.error());
        f.bytes = std::move(*v);
        break;
      }
      case 3: {
        auto r = d.skip_group(number, 1);
        if (!r) return tl::unexpected(r.error());
        continue;  // groups are skipped, not kept
      }
      default:
        return malformed("end-group tag without its start");
    }
    m.unknown_fields.push_back(std::move(f));
  }
  if (!m.has_required_fields()) return missing_required();
  return m;
}

std::string CastMessage::debug_text() const {
  auto text_field = [](const std::optional<std::string>& s) {
    return s ? "Some(" + debug_quote(*s) + ")" : std::string("None");
  };
  auto enum_field = [](const std::optional<int32_t>& v, const char* (*name)(int32_t)) {
    if (!v) return std::string("None");
    const char* n = name(*v);
    return "Some(" + (n ? std::string(n) : std::to_string(*v)) + ")";
  };
  std::string binary = "None";
  if (payload_binary) {
    binary = "Some([";
    for (size_t i = 0; i < payload_binary->size(); ++i) {
      if (i) binary += ", ";
      binary += std::to_string(static_cast<uint8_t>((*payload_binary)[i]));
    }
    binary += "])";
  }
  std::string unknown = "[";
  for (size_t i = 0; i < unknown_fields.size(); ++i) {
    const auto& f = unknown_fields[i];
    if (i) unknown += ", ";
    unknown += fmt::format("{}: ", f.number);
    unknown += f.wire_type == 2 ? debug_quote(f.bytes) : std::to_string(f.value);
  }
  unknown += "]";
  return fmt::format(
      "CastMessage {{ protocol_version: {}, source_id: {}, destination_id: {}, namespace: {}, payload_type: {}, "
      "payload_utf8: {}, payload_binary: {}, continued: {}, remaining_length: {}, unknown_fields: {} }}",
      enum_field(protocol_version, protocol_version_name), text_field(source_id), text_field(destination_id),
      text_field(namespace_), enum_field(payload_type, payload_type_name), text_field(payload_utf8), binary,
      continued ? fmt::format("Some({})", *continued) : "None",
      remaining_length ? fmt::format("Some({})", *remaining_length) : "None", unknown);
}

std::array<uint8_t, 4> encode_length_prefix(uint32_t length) {
  return {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 8),
          static_cast<uint8_t>(length)};
}

}  // namespace castwire
