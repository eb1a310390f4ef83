// The mDNS message parser and the browse state on arbitrary datagrams.
#include <cstddef>
#include <cstdint>

#include "core/mdns/browse_state.h"
#include "core/mdns/dns_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace core::mdns;
  auto m = parse_dns_message(std::span<const uint8_t>(data, size));
  if (!m) return 0;
  // What parses must write and parse back to the same message (names that
  // cannot be written, such as empty labels, are allowed to fail).
  if (auto bytes = write_dns_message(*m)) {
    auto again = parse_dns_message(*bytes);
    if (!again || !(*again == *m)) __builtin_trap();
  }
  BrowseState state("_googlecast._tcp.local.", BrowseLimits{.max_records = 64});
  const TimePoint t0{};
  auto copy = *m;
  copy.flags |= kFlagResponse;
  state.handle_message(copy, 2, t0);
  state.handle_message(copy, 3, t0 + std::chrono::seconds(2));
  state.update(t0 + std::chrono::seconds(2));
  state.due_questions(t0 + std::chrono::seconds(100));
  // The cache never holds more than its bound, and every lifetime is
  // clamped: after the longest one nothing is left.
  if (state.record_count() > 64) __builtin_trap();
  state.update(t0 + std::chrono::seconds(5000));
  if (state.record_count() != 0 || state.instance_count() != 0) __builtin_trap();
  return 0;
}
