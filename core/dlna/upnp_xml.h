// Reading UPnP XML (device descriptions, SOAP answers) with pugixml: elements
// are matched by local name, whatever namespace prefix a device uses; no DTD
// is processed and only the predefined and numeric entities are expanded.
#pragma once

#include <string_view>

#include <pugixml.hpp>

#include "base/error.h"

namespace core::dlna {

// "u:Play" -> "Play".
std::string_view local_name(const char* name);

// The first child element of `parent` with that local name (an empty node
// when there is none, so lookups can be chained).
pugi::xml_node child_element(pugi::xml_node parent, std::string_view name);

// Parses a device description: well-formed XML whose document element is
// "root". Failures: "device description is not well-formed XML: ..." and
// "device description has no root element".
base::Result<void> load_device_description(pugi::xml_document& doc, std::string_view xml);

}  // namespace core::dlna
