#ifndef CASTKIT_UTIL_BIT_VECTOR_H_
#define CASTKIT_UTIL_BIT_VECTOR_H_

#include <cstdint>
#include <vector>

namespace castkit {

// A fixed-length sequence of bits in 64-bit words. Bit i is bit (i mod 64) of
// word (i / 64); the bits of the last word beyond size() are always 0.
class BitVector {
 public:
  BitVector() = default;

  // Sets the length and every bit to |fill|; the previous bits are not kept.
  void Resize(int size, bool fill);

  void Set(int pos);
  void Clear(int pos);
  bool IsSet(int pos) const;

  // Index of the lowest set bit, or size() when none is set.
  int FindFirstSet() const;

  int size() const { return size_; }

 private:
  std::vector<uint64_t> words_;
  int size_ = 0;
};

}  // namespace castkit

#endif  // CASTKIT_UTIL_BIT_VECTOR_H_
