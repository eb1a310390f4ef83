// Feeds arbitrary bytes from a control-socket client through the
// connection's line handling: the line splitter (reads of a size picked by
// the input), the blank-line test and the request reader. A line read as a
// request must be one JSON value with nothing but JSON blanks around it, the
// request must read the same once written back out, and the response that
// echoes its method must stay one line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"
#include "daemon/ipc_protocol.h"

namespace {

using vorlacastd::ClientRequest;

std::string_view trim_json_blanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

void check_line(std::string_view line) {
  if (vorlacastd::is_blank_line(line)) return;
  auto request = vorlacastd::parse_client_request(line);
  if (!request) return;
  if (base::stray_json_bytes(line)) std::abort();
  std::string_view value = trim_json_blanks(line);
  if (value.empty() || (value.front() != '{' && value.front() != '[') ||
      (value.back() != '}' && value.back() != ']'))
    std::abort();

  nlohmann::json written = {{"id", request->id}, {"method", request->method}, {"params", request->params}};
  auto again = vorlacastd::parse_client_request(vorlacastd::json_text(written));
  if (!again || again->id != request->id || again->method != request->method ||
      vorlacastd::json_text(again->params) != vorlacastd::json_text(request->params))
    std::abort();

  std::string out = vorlacastd::server_message_line(
      vorlacastd::ResponseMessage{request->id, std::nullopt, "unknown method \"" + request->method + "\""});
  if (out.empty() || out.find('\n') != out.size() - 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the size of the socket reads.
  const size_t chunk = 1 + data[0] % 64;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  // A small line limit, so that inputs reach it.
  vorlacastd::LineSplitter splitter(4096);
  while (!rest.empty()) {
    size_t n = rest.size() < chunk ? rest.size() : chunk;
    splitter.append(rest.substr(0, n));
    rest.remove_prefix(n);
    for (;;) {
      auto line = splitter.next();
      if (!line) return 0;  // the connection ends
      if (!*line) break;
      check_line(**line);
    }
  }
  auto last = splitter.finish();
  if (last && *last) check_line(**last);
  return 0;
}
