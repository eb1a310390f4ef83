// The CastMessage record of the Cast v2 channel and its own protobuf codec
// (proto2 rules: every field has presence; fields 1 to 5 are required), plus
// the 4-byte big-endian length prefix of a frame.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "base/text.h"

namespace castwire {

enum class ProtocolVersion : int32_t { CASTV2_1_0 = 0, CASTV2_1_1 = 1, CASTV2_1_2 = 2, CASTV2_1_3 = 3 };
enum class PayloadType : int32_t { STRING = 0, BINARY = 1 };

// A field met while decoding that the record does not know, kept with its raw value.
struct UnknownField {
  uint32_t number = 0;
  uint8_t wire_type = 0;  // 0 varint, 1 fixed64, 2 length-delimited, 5 fixed32
  uint64_t value = 0;     // varint, fixed64 and fixed32 values
  std::string bytes;      // length-delimited values
  bool operator==(const UnknownField&) const = default;
};

struct CodecError {
  enum class Kind { MissingRequiredFields, MessageTooLarge, Malformed };
  Kind kind;
  std::string text;
};

struct CastMessage {
  // Enumerations keep any 32-bit value they are given on decoding.
  std::optional<int32_t> protocol_version;
  std::optional<std::string> source_id;
  std::optional<std::string> destination_id;
  std::optional<std::string> namespace_;
  std::optional<int32_t> payload_type;
  std::optional<std::string> payload_utf8;
  std::optional<std::string> payload_binary;
  std::optional<bool> continued;
  std::optional<uint32_t> remaining_length;
  std::vector<UnknownField> unknown_fields;
  uint32_t cached_size = 0;

  // The size the encoding will have; stored as the cached size (saturated).
  uint64_t encoded_size();
  bool has_required_fields() const;
  // Fails when a required field is missing or the body would exceed 0x7fffffff bytes.
  tl::expected<std::vector<uint8_t>, CodecError> encode();
  // Decodes exactly the bytes of one frame body.
  static tl::expected<CastMessage, CodecError> decode(std::span<const uint8_t> body);

  // The record's debug text: every field in number order, absent ones as None,
  // enumerations by name.
  std::string debug_text() const;

  bool operator==(const CastMessage& o) const {
    return protocol_version == o.protocol_version && source_id == o.source_id &&
           destination_id == o.destination_id && namespace_ == o.namespace_ && payload_type == o.payload_type &&
           payload_utf8 == o.payload_utf8 && payload_binary == o.payload_binary && continued == o.continued &&
           remaining_length == o.remaining_length && unknown_fields == o.unknown_fields;
  }
};

std::array<uint8_t, 4> encode_length_prefix(uint32_t length);

using base::debug_quote;

}  // namespace castwire
