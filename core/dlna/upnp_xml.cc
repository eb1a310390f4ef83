#include "core/dlna/upnp_xml.h"

#include <cstring>
#include <string>

namespace core::dlna {

std::string_view local_name(const char* name) {
  const char* colon = std::strrchr(name, ':');
  return colon ? colon + 1 : name;
}

pugi::xml_node child_element(pugi::xml_node parent, std::string_view name) {
  for (auto n : parent.children()) {
    if (n.type() == pugi::node_element && local_name(n.name()) == name) return n;
  }
  return {};
}

base::Result<void> load_device_description(pugi::xml_document& doc, std::string_view xml) {
  const auto parsed = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_auto);
  if (!parsed) return base::fail(std::string("device description is not well-formed XML: ") + parsed.description());
  const auto root = doc.document_element();
  if (!root || local_name(root.name()) != "root") return base::fail("device description has no root element");
  return {};
}

}  // namespace core::dlna
