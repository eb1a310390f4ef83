#include "core/devices.h"

#include "base/text.h"

namespace core {

using base::debug_quote;

std::string debug_form(const CastDevice& d) {
  return "CastDevice {id: " + debug_quote(d.id) + ", name: " + debug_quote(d.name) +
         ", model: " + debug_quote(d.model) + ", host: " + debug_quote(d.host) +
         ", port: " + std::to_string(d.port) + "}";
}

std::string debug_form(const DlnaDevice& d) {
  return "DlnaDevice {friendly_name: " + debug_quote(d.friendly_name) + ", url: " + debug_quote(d.url) + "}";
}

}  // namespace core
