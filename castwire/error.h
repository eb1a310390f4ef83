// The failure value of every castwire operation.
#pragma once

#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace castwire {

struct ChannelError {
  enum class Kind { Io, Protobuf, Json, Internal, Conversion, Tls, InvalidDnsName };

  Kind kind;
  // The carried text (empty for InvalidDnsName).
  std::string text;

  static ChannelError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static ChannelError protobuf(std::string text) { return {Kind::Protobuf, std::move(text)}; }
  static ChannelError json(std::string text) { return {Kind::Json, std::move(text)}; }
  static ChannelError internal(std::string text) { return {Kind::Internal, std::move(text)}; }
  static ChannelError conversion(std::string text) { return {Kind::Conversion, std::move(text)}; }
  static ChannelError tls(std::string text) { return {Kind::Tls, std::move(text)}; }
  static ChannelError invalid_dns_name() { return {Kind::InvalidDnsName, {}}; }

  // What the error shows: Internal as "an internal error occurred, <text>",
  // InvalidDnsName as "invalid dns name", the others as their text.
  std::string to_string() const;

  bool operator==(const ChannelError&) const = default;
};

template <typename T>
using Result = tl::expected<T, ChannelError>;

inline tl::unexpected<ChannelError> fail(ChannelError e) { return tl::unexpected<ChannelError>(std::move(e)); }

}  // namespace castwire
