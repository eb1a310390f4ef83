#include "castkit/cast/streaming/public/json_util.h"

#include <json/reader.h>
#include <json/writer.h>

#include <exception>
#include <memory>
#include <sstream>

namespace castkit::json {
namespace {

// The reader takes a NUL byte for the end of the text, so "{}", a NUL and
// anything at all would pass as "{}"; and it lets raw control characters
// through inside strings. Neither is JSON (a string must escape them): the
// text is refused whole. Returns what was found, or null.
const char* FindStrayControlByte(std::string_view document) {
  bool in_string = false;
  for (size_t i = 0; i < document.size(); ++i) {
    const auto c = static_cast<unsigned char>(document[i]);
    if (c == 0) {
      return "NUL byte in the document";
    }
    if (!in_string) {
      in_string = (c == '"');
      continue;
    }
    if (c < 0x20) {
      return "control character in a string";
    }
    if (c == '\\') {
      ++i;  // the escaped byte never ends the string; a control byte is checked anyway
      if (i < document.size() && static_cast<unsigned char>(document[i]) < 0x20) {
        return document[i] == 0 ? "NUL byte in the document" : "control character in a string";
      }
    } else if (c == '"') {
      in_string = false;
    }
  }
  return nullptr;
}

}  // namespace

ErrorOr<Json::Value> Parse(std::string_view document) {
  if (document.empty()) {
    return Error(Error::Code::kJsonParseError, "empty document");
  }
  if (const char* stray = FindStrayControlByte(document)) {
    return Error(Error::Code::kJsonParseError, stray);
  }
  try {
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    builder["stackLimit"] = kMaxParseDepth;
    builder["allowTrailingCommas"] = false;
    builder["allowSpecialFloats"] = false;
    // A byte-order mark is not a blank: the text must be the value alone.
    builder["skipBom"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    if (!reader->parse(document.data(), document.data() + document.size(), &root,
                       &errors)) {
      return Error(Error::Code::kJsonParseError, std::move(errors));
    }
    return root;
  } catch (const std::exception& e) {
    return Error(Error::Code::kJsonParseError, e.what());
  } catch (...) {
    return Error(Error::Code::kJsonParseError, "unreadable document");
  }
}

ErrorOr<std::string> Stringify(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
  std::ostringstream stream;
  writer->write(value, &stream);
  if (!stream) {
    return Error(Error::Code::kJsonWriteError, "Invalid stream");
  }
  return stream.str();
}

bool ReadNonNegativeInt(const Json::Value& value, int* out) {
  if (!value.isInt()) {
    return false;
  }
  const int v = value.asInt();
  if (v < 0) {
    return false;
  }
  *out = v;
  return true;
}

bool ReadUint(const Json::Value& value, uint32_t* out) {
  if (!value.isUInt()) {
    return false;
  }
  *out = value.asUInt();
  return true;
}

bool ReadString(const Json::Value& value, std::string* out) {
  if (!value.isString()) {
    return false;
  }
  *out = value.asString();
  return true;
}

bool ReadIntArray(const Json::Value& value, std::vector<int>* out) {
  return ReadArray<int>(value, ReadNonNegativeInt, out);
}

bool ReadStringArray(const Json::Value& value, std::vector<std::string>* out) {
  return ReadArray<std::string>(value, ReadString, out);
}

const Json::Value& Member(const Json::Value& object, const char* name) {
  static const Json::Value kNull;
  if (!object.isObject()) {
    return kNull;
  }
  const Json::Value* found = object.find(name, name + std::char_traits<char>::length(name));
  return found ? *found : kNull;
}

}  // namespace castkit::json
