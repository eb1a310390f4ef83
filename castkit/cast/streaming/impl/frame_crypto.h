#ifndef CASTKIT_CAST_STREAMING_IMPL_FRAME_CRYPTO_H_
#define CASTKIT_CAST_STREAMING_IMPL_FRAME_CRYPTO_H_

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "castkit/cast/streaming/impl/media_frame.h"
#include "castkit/cast/streaming/public/frame_id.h"

namespace castkit::cast {

// AES-128 in counter mode over whole frames. The initial counter block of a
// frame is its nonce: 16 bytes, zero but for the low 32 bits of the frame id
// (big-endian) in bytes 8-11, XORed with the IV mask; the counter block then
// rises by one per 16 bytes as a 128-bit big-endian number (a carry runs on
// into the frame-id and mask bytes). Encrypting the same frame twice gives
// the same bytes, and encrypting ciphertext decrypts it.
//
// The block cipher and the counter run inside OpenSSL's EVP AES-128-CTR,
// which uses the processor's AES instructions where it has them. The cipher
// context holds the key schedule; it is keyed once and wiped when the
// FrameCrypto goes. Task-runner thread only.
class FrameCrypto {
 public:
  FrameCrypto(const std::array<uint8_t, 16>& aes_key,
              const std::array<uint8_t, 16>& cast_iv_mask);
  FrameCrypto(const FrameCrypto&) = delete;
  FrameCrypto& operator=(const FrameCrypto&) = delete;
  ~FrameCrypto();

  EncryptedMediaFrame Encrypt(const MediaFrame& frame) const;

  // Runs the keystream of |frame_id| over |in|, a sequence of consecutive
  // chunks, writing |out| (which the chunks must fill exactly).
  void EncryptCommon(FrameId frame_id,
                     std::span<const std::span<const uint8_t>> in,
                     std::span<uint8_t> out) const;

 private:
  struct CipherContextDeleter {
    void operator()(EVP_CIPHER_CTX* context) const;
  };

  std::array<uint8_t, 16> MakeNonce(FrameId frame_id) const;

  // Keyed at construction; each frame only sets a new initial counter block,
  // so the keystream position it holds means nothing between two calls.
  const std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter> cipher_context_;
  const std::array<uint8_t, 16> cast_iv_mask_;
};

}  // namespace castkit::cast

#endif  // CASTKIT_CAST_STREAMING_IMPL_FRAME_CRYPTO_H_
