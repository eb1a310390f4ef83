#include "castkit/cast/streaming/impl/frame_crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <algorithm>
#include <cstdlib>

#include "castkit/util/logging.h"

namespace castkit::cast {
namespace {

// EVP_EncryptUpdate takes an int length; larger chunks go in slices of this
// size (a multiple of the block size, so nothing changes in the keystream).
constexpr size_t kMaxUpdateSize = size_t{1} << 30;

[[noreturn]] void FailKeySetup() {
  ERR_clear_error();
  CK_LOG_FATAL << "Failure when setting encryption key; unsafe to continue.";
  NOTREACHED();
  std::abort();
}

}  // namespace

void FrameCrypto::CipherContextDeleter::operator()(EVP_CIPHER_CTX* context) const {
  // Frees the key schedule after wiping it.
  EVP_CIPHER_CTX_free(context);
}

FrameCrypto::FrameCrypto(const std::array<uint8_t, 16>& aes_key,
                         const std::array<uint8_t, 16>& cast_iv_mask)
    : cipher_context_(EVP_CIPHER_CTX_new()), cast_iv_mask_(cast_iv_mask) {
  if (!cipher_context_) {
    FailKeySetup();
  }
  const std::array<uint8_t, 16> zero_counter{};
  if (EVP_EncryptInit_ex2(cipher_context_.get(), EVP_aes_128_ctr(), aes_key.data(),
                          zero_counter.data(), nullptr) != 1) {
    FailKeySetup();
  }
}

FrameCrypto::~FrameCrypto() = default;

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
  // A new initial counter block on the keyed context; the keystream starts
  // at its first byte.
  std::array<uint8_t, 16> nonce = MakeNonce(frame_id);
  CK_CHECK_EQ(EVP_EncryptInit_ex2(cipher_context_.get(), nullptr, nullptr, nonce.data(), nullptr),
              1);
  OPENSSL_cleanse(nonce.data(), nonce.size());

  uint8_t* dest = out.data();
  size_t remaining_out = out.size();
  for (const std::span<const uint8_t>& chunk : in) {
    CK_CHECK_LE(chunk.size(), remaining_out);
    remaining_out -= chunk.size();
    // The keystream position carries over from one chunk to the next.
    for (size_t done = 0; done < chunk.size();) {
      const size_t n = std::min(chunk.size() - done, kMaxUpdateSize);
      int written = 0;
      CK_CHECK_EQ(EVP_EncryptUpdate(cipher_context_.get(), dest, &written, chunk.data() + done,
                                    static_cast<int>(n)),
                  1);
      CK_CHECK_EQ(static_cast<size_t>(written), n);
      dest += n;
      done += n;
    }
  }
  CK_CHECK_EQ(remaining_out, size_t{0});
}

}  // namespace castkit::cast
