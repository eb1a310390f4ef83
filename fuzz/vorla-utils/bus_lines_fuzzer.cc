// Feeds arbitrary bytes from the bus through the subscriber's line handling:
// the line splitter (cut into chunks chosen by the input) and the event line
// reader. A line read as an event must be one JSON object with nothing but
// JSON blanks around it. A parsed event's data is written back out in a
// publish request, which must stay a single line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"
#include "vorla-utils/bus_line.h"

namespace {

std::string_view trim_json_blanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the size of the socket reads.
  const size_t chunk = 1 + data[0] % 64;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  vorla::LineSplitter splitter;
  auto sink = [](const vorla::LineSplitter::Line& line) {
    if (line.skipped) return true;
    vorla::ParsedLine parsed = vorla::parse_bus_line(line.text, line.had_line_feed);
    if (parsed.kind == vorla::ParsedLine::Kind::InvalidUtf8) return false;
    if (parsed.kind == vorla::ParsedLine::Kind::Event) {
      if (!parsed.event) std::abort();
      if (base::stray_json_bytes(line.text)) std::abort();
      std::string_view value = trim_json_blanks(line.text);
      if (value.empty() || value.front() != '{' || value.back() != '}') std::abort();
      std::string out = vorla::make_emit_line("cast", "vorla.cast.echo", parsed.event->data);
      if (out.empty() || out.back() != '\n' || out.find('\n') != out.size() - 1) std::abort();
      // A request is not an event (it has no top-level "event").
      vorla::ParsedLine again = vorla::parse_bus_line(std::string_view(out).substr(0, out.size() - 1));
      if (again.kind != vorla::ParsedLine::Kind::Ignored) std::abort();
    }
    return true;
  };
  while (!rest.empty()) {
    size_t n = rest.size() < chunk ? rest.size() : chunk;
    if (!splitter.feed(rest.substr(0, n), sink)) return 0;
    rest.remove_prefix(n);
  }
  splitter.finish(sink);
  return 0;
}
