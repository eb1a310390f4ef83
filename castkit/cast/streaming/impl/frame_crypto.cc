#include "castkit/cast/streaming/impl/frame_crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <cstring>

#include "castkit/util/osp_logging.h"

namespace castkit::cast {
namespace {

constexpr size_t kBlockSize = AES_BLOCK_SIZE;  // 16

// Adds one to the 16-byte block as a 128-bit big-endian number.
inline void IncrementCounter(uint8_t* block) {
  for (int i = static_cast<int>(kBlockSize) - 1; i >= 0; --i) {
    if (++block[i] != 0) {
      break;
    }
  }
}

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
  std::array<uint8_t, 16> counter = MakeNonce(frame_id);
  uint8_t keystream[kBlockSize] = {};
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
      AES_encrypt(counter.data(), keystream, &aes_key_);
      IncrementCounter(counter.data());
      for (size_t i = 0; i < kBlockSize; ++i) {
        dest[i] = src[i] ^ keystream[i];
      }
      dest += kBlockSize;
      src += kBlockSize;
      n -= kBlockSize;
    }
    // A tail shorter than a block.
    if (n > 0) {
      AES_encrypt(counter.data(), keystream, &aes_key_);
      IncrementCounter(counter.data());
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
