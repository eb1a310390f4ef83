#include "core/devices.h"

#include <cstdio>

namespace core {

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string debug_form(const CastDevice& d) {
  return "CastDevice {id: " + debug_quote(d.id) + ", name: " + debug_quote(d.name) +
         ", model: " + debug_quote(d.model) + ", host: " + debug_quote(d.host) +
         ", port: " + std::to_string(d.port) + "}";
}

std::string debug_form(const DlnaDevice& d) {
  return "DlnaDevice {friendly_name: " + debug_quote(d.friendly_name) + ", url: " + debug_quote(d.url) + "}";
}

}  // namespace core
