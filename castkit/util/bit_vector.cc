#include "castkit/util/bit_vector.h"

#include <algorithm>
#include <bit>

#include "castkit/util/logging.h"

namespace castkit {

void BitVector::Resize(int size, bool fill) {
  CK_CHECK_GE(size, 0);
  size_ = size;
  const size_t num_words = (static_cast<size_t>(size) + 63) / 64;
  words_.assign(num_words, fill ? ~uint64_t{0} : uint64_t{0});
  const int tail_bits = size % 64;
  if (fill && tail_bits != 0) {
    words_.back() = (uint64_t{1} << tail_bits) - 1;
  }
}

void BitVector::Set(int pos) {
  CK_CHECK_LT(pos, size_);
  words_[static_cast<size_t>(pos) / 64] |= uint64_t{1} << (pos % 64);
}

void BitVector::Clear(int pos) {
  CK_CHECK_LT(pos, size_);
  words_[static_cast<size_t>(pos) / 64] &= ~(uint64_t{1} << (pos % 64));
}

bool BitVector::IsSet(int pos) const {
  CK_CHECK_LT(pos, size_);
  return (words_[static_cast<size_t>(pos) / 64] >> (pos % 64)) & 1;
}

int BitVector::FindFirstSet() const {
  for (size_t i = 0; i < words_.size(); ++i) {
    if (words_[i] != 0) {
      const int pos = static_cast<int>(i * 64) + std::countr_zero(words_[i]);
      return std::min(pos, size_);
    }
  }
  return size_;
}

}  // namespace castkit
