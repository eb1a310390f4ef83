// A stream of frames from a receiver: read and dispatch until the stream ends
// or breaks. Nothing may crash, and no read may allocate beyond the frame limit.
#include <cstdint>
#include <memory>

#include "castwire/lib.h"
#include "fuzz/castwire/frame_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto link = castwire::CastDeviceLink::from_stream(std::make_unique<castwire::fuzz::MemoryStream>(data, size));
  for (int i = 0; i < 1000; ++i) {
    auto m = link.receive();
    if (!m && m.error().kind == castwire::ChannelError::Kind::Io) break;
  }
  return 0;
}
