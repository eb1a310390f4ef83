#include "castkit/cast/streaming/impl/frame_crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <cstring>

#include "castkit/util/logging.h"

namespace castkit::cast {
namespace {

constexpr size_t kBlockSize = AES_BLOCK_SIZE;  // 16

// Compilers turn these loops into a load or store and a byte swap.
inline uint64_t LoadBigEndian64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) {
    v = (v << 8) | p[i];
  }
  return v;
}

inline void StoreBigEndian64(uint64_t v, uint8_t* p) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

// XORs one block of |keystream| over |src| into |dest|, 8 bytes at a time.
inline void XorBlock(const uint8_t* src, const uint8_t* keystream, uint8_t* dest) {
  uint64_t a0, a1, k0, k1;
  std::memcpy(&a0, src, 8);
  std::memcpy(&a1, src + 8, 8);
  std::memcpy(&k0, keystream, 8);
  std::memcpy(&k1, keystream + 8, 8);
  a0 ^= k0;
  a1 ^= k1;
  std::memcpy(dest, &a0, 8);
  std::memcpy(dest + 8, &a1, 8);
}

// The 128-bit big-endian counter block, kept as two native halves and
// written into |block| only when it changes.
class Counter {
 public:
  explicit Counter(const std::array<uint8_t, 16>& initial)
      : high_(LoadBigEndian64(initial.data())), low_(LoadBigEndian64(initial.data() + 8)) {
    std::memcpy(block_, initial.data(), kBlockSize);
  }
  ~Counter() { OPENSSL_cleanse(block_, sizeof(block_)); }

  const uint8_t* block() const { return block_; }

  void Increment() {
    if (++low_ == 0) {
      ++high_;
      StoreBigEndian64(high_, block_);
    }
    StoreBigEndian64(low_, block_ + 8);
  }

 private:
  uint64_t high_;
  uint64_t low_;
  alignas(16) uint8_t block_[kBlockSize];
};

}  // namespace

FrameCrypto::FrameCrypto(const std::array<uint8_t, 16>& aes_key,
                         const std::array<uint8_t, 16>& cast_iv_mask)
    : cast_iv_mask_(cast_iv_mask) {
  std::memset(&aes_key_, 0, sizeof(aes_key_));
  if (AES_set_encrypt_key(aes_key.data(), 128, &aes_key_) != 0) {
    ERR_clear_error();
    CK_LOG_FATAL << "Failure when setting encryption key; unsafe to continue.";
    NOTREACHED();
  }
}

FrameCrypto::~FrameCrypto() {
  // The key schedule is as secret as the key.
  OPENSSL_cleanse(&aes_key_, sizeof(aes_key_));
}

std::array<uint8_t, 16> FrameCrypto::MakeNonce(FrameId frame_id) const {
  std::array<uint8_t, 16> nonce{};
  const uint32_t low_bits = static_cast<uint32_t>(frame_id.value());
  nonce[8] = static_cast<uint8_t>(low_bits >> 24);
  nonce[9] = static_cast<uint8_t>(low_bits >> 16);
  nonce[10] = static_cast<uint8_t>(low_bits >> 8);
  nonce[11] = static_cast<uint8_t>(low_bits);
  for (size_t i = 0; i < nonce.size(); ++i) {
    nonce[i] ^= cast_iv_mask_[i];
  }
  return nonce;
}

EncryptedMediaFrame FrameCrypto::Encrypt(const MediaFrame& frame) const {
  EncryptedMediaFrame result;
  frame.CopyMetadataTo(&result);
  result.payload_buffer.resize(frame.data.size());
  const std::span<const uint8_t> chunks[] = {frame.data};
  EncryptCommon(frame.frame_id, chunks, result.payload_buffer);
  result.data = std::span<const uint8_t>(result.payload_buffer.data(),
                                         result.payload_buffer.size());
  return result;
}

void FrameCrypto::EncryptCommon(FrameId frame_id,
                                std::span<const std::span<const uint8_t>> in,
                                std::span<uint8_t> out) const {
  CK_CHECK(!frame_id.is_null());
  Counter counter(MakeNonce(frame_id));
  alignas(16) uint8_t keystream[kBlockSize] = {};
  size_t offset = 0;

  uint8_t* dest = out.data();
  size_t remaining_out = out.size();
  for (const std::span<const uint8_t>& chunk : in) {
    CK_CHECK_LE(chunk.size(), remaining_out);
    const uint8_t* src = chunk.data();
    size_t n = chunk.size();
    remaining_out -= n;
    // Finish a partly used keystream block first.
    while (n > 0 && offset != 0) {
      *dest++ = *src++ ^ keystream[offset];
      offset = (offset + 1) % kBlockSize;
      --n;
    }
    // Whole blocks.
    while (n >= kBlockSize) {
      AES_encrypt(counter.block(), keystream, &aes_key_);
      counter.Increment();
      XorBlock(src, keystream, dest);
      dest += kBlockSize;
      src += kBlockSize;
      n -= kBlockSize;
    }
    // A tail shorter than a block.
    if (n > 0) {
      AES_encrypt(counter.block(), keystream, &aes_key_);
      counter.Increment();
      for (size_t i = 0; i < n; ++i) {
        dest[i] = src[i] ^ keystream[i];
      }
      dest += n;
      offset = n;
    }
  }
  CK_CHECK_EQ(remaining_out, size_t{0});
  OPENSSL_cleanse(keystream, sizeof(keystream));
}

}  // namespace castkit::cast
