// A byte stream over a fixed buffer, handed out in small pieces, for fuzzing
// the frame reader without sockets.
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include "castwire/stream.h"

namespace castwire::fuzz {

class MemoryStream final : public ByteStream {
 public:
  MemoryStream(const uint8_t* data, size_t size) : bytes_(data, data + size) {}
  IoOutcome read_some(uint8_t* buf, size_t n, Deadline) override {
    if (pos_ == bytes_.size()) return {IoOutcome::Kind::End, 0, {}};
    // Vary the piece size with the data so partial reads are exercised.
    size_t piece = std::min({n, bytes_.size() - pos_, size_t{1} + bytes_[pos_] % 97});
    std::memcpy(buf, bytes_.data() + pos_, piece);
    pos_ += piece;
    return {IoOutcome::Kind::Data, piece, {}};
  }
  IoOutcome write_some(const uint8_t*, size_t n, Deadline) override { return {IoOutcome::Kind::Data, n, {}}; }
  bool has_buffered_input() const override { return pos_ < bytes_.size(); }
  int fd() const override { return -1; }

 private:
  std::vector<uint8_t> bytes_;
  size_t pos_ = 0;
};

}  // namespace castwire::fuzz
