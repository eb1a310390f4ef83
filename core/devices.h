// The records discovery produces: a Cast receiver found over mDNS and a DLNA
// renderer found over SSDP. Plain values; whoever stores one keeps a copy.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"

namespace core {

// One discovered Cast receiver.
struct CastDevice {
  std::string id;     // identity everywhere in the service
  std::string name;   // friendly name shown to users
  std::string model;  // model name
  std::string host;   // the one chosen IP address, text form (IPv6 without scope)
  uint16_t port = 0;  // TCP port of the Cast control service

  CastDevice clone() const { return *this; }
  bool operator==(const CastDevice&) const = default;
};

// One discovered DLNA renderer; `url` (its description URL) is its identity.
struct DlnaDevice {
  std::string friendly_name;
  std::string url;

  DlnaDevice clone() const { return *this; }
  bool operator==(const DlnaDevice&) const = default;
};

// Debug forms used in log fields, e.g.
//   CastDevice {id: "abc", name: "Living \"TV\"", model: "Chromecast", host: "10.0.0.2", port: 8009}
std::string debug_form(const CastDevice& device);
std::string debug_form(const DlnaDevice& device);

using base::debug_quote;

}  // namespace core
