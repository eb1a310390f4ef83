#include "castkit/cast/streaming/impl/frame_crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <vector>

namespace castkit::cast {
namespace {

using Block = std::array<uint8_t, 16>;

// Independent oracle: OpenSSL's own CTR mode with the nonce the receiver
// derives (bytes 8-11 the frame id's low 32 bits, XORed with the IV mask).
std::vector<uint8_t> OracleEncrypt(const Block& key, const Block& mask, int64_t frame_id,
                                   const std::vector<uint8_t>& in) {
  Block iv{};
  const uint32_t id = static_cast<uint32_t>(frame_id);
  iv[8] = static_cast<uint8_t>(id >> 24);
  iv[9] = static_cast<uint8_t>(id >> 16);
  iv[10] = static_cast<uint8_t>(id >> 8);
  iv[11] = static_cast<uint8_t>(id);
  for (size_t i = 0; i < 16; ++i) iv[i] ^= mask[i];
  std::vector<uint8_t> out(in.size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, key.data(), iv.data()), 1);
  int len = 0;
  if (!in.empty()) {
    EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size())), 1);
  }
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

MediaFrame FrameOf(int64_t id, const std::vector<uint8_t>& bytes) {
  return MediaFrame(FrameDependency::kDependent, FrameId(id), FrameId(0), RtpTime(id * 3000),
                    Clock::time_point(std::chrono::seconds(2)), std::chrono::milliseconds(0),
                    bytes);
}

TEST(FrameCryptoTest, MatchesOpenSslCtrForAllLengthsAndCarries) {
  std::mt19937 rng(42);
  Block key;
  for (auto& b : key) b = static_cast<uint8_t>(rng());
  // Masks whose low bytes are all ones force the counter to carry out of
  // byte 15 (and, with the frame id, through the frame-id bytes).
  const std::vector<Block> masks = {
      Block{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
      Block{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xF0},
      Block{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
            0xFF, 0xFF},
  };
  const std::vector<int64_t> frame_ids = {0, 1, 255, (int64_t{1} << 32) - 1, int64_t{1} << 33};
  for (const Block& mask : masks) {
    const FrameCrypto crypto(key, mask);
    for (int64_t id : frame_ids) {
      for (size_t len : {0u, 1u, 15u, 16u, 17u, 1449u, 33333u}) {
        SCOPED_TRACE(testing::Message() << "id " << id << " len " << len);
        std::vector<uint8_t> plain(len);
        for (auto& b : plain) b = static_cast<uint8_t>(rng());
        const EncryptedMediaFrame enc = crypto.Encrypt(FrameOf(id, plain));
        ASSERT_EQ(enc.payload_buffer, OracleEncrypt(key, mask, id, plain));
        ASSERT_EQ(enc.data.data(), enc.payload_buffer.data());
        ASSERT_EQ(enc.data.size(), len);
        // Running it again on the ciphertext decrypts.
        const std::vector<uint8_t> cipher = enc.payload_buffer;
        ASSERT_EQ(crypto.Encrypt(FrameOf(id, cipher)).payload_buffer, plain);
      }
    }
  }
}

std::vector<uint8_t> Hex(const char* text) {
  std::vector<uint8_t> bytes;
  for (const char* p = text; p[0] && p[1]; p += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
  }
  return bytes;
}

Block BlockOf(const char* text) {
  const std::vector<uint8_t> bytes = Hex(text);
  Block block{};
  std::copy(bytes.begin(), bytes.end(), block.begin());
  return block;
}

// Known answers of AES-128 in counter mode (NIST SP 800-38A, F.5.1), with
// no OpenSSL counter mode in the loop. Frame id 0 leaves the IV mask as the
// initial counter block, so the mask is the published counter; frame id
// 0x01020304 puts those bytes into 8-11 of the same counter.
TEST(FrameCryptoTest, KnownAnswers) {
  struct Case {
    int64_t frame_id;
    const char* mask;
    const char* plain;
    const char* cipher;
  };
  const char* kKey = "2b7e151628aed2a6abf7158809cf4f3c";
  const char* kPlain =
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
  const char* kCipher =
      "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
      "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee";
  const std::vector<Case> cases = {
      {0, "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff", kPlain, kCipher},
      {0x01020304, "f0f1f2f3f4f5f6f7f9fbf9fffcfdfeff", kPlain, kCipher},
      // Ids that differ only above bit 31 share the nonce.
      {0x501020304, "f0f1f2f3f4f5f6f7f9fbf9fffcfdfeff", kPlain, kCipher},
      // A frame shorter than a block uses the start of the first block only.
      {0, "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff", "6bc1bee22e", "874d6191b6"},
      // One byte into the second block.
      {0, "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
       "6bc1bee22e409f96e93d7e117393172aae", "874d6191b620e3261bef6864990db6ce98"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "frame " << c.frame_id << " mask " << c.mask);
    const FrameCrypto crypto(BlockOf(kKey), BlockOf(c.mask));
    EXPECT_EQ(crypto.Encrypt(FrameOf(c.frame_id, Hex(c.plain))).payload_buffer, Hex(c.cipher));
    EXPECT_EQ(crypto.Encrypt(FrameOf(c.frame_id, Hex(c.cipher))).payload_buffer, Hex(c.plain));
  }
}

TEST(FrameCryptoTest, NonceDependsOnLow32BitsOfTheFrameId) {
  const Block key{9, 8, 7};
  const Block mask{1};
  const FrameCrypto crypto(key, mask);
  const std::vector<uint8_t> zeros(32, 0);
  const auto a = crypto.Encrypt(FrameOf(5, zeros)).payload_buffer;
  const auto b = crypto.Encrypt(FrameOf(5 + (int64_t{1} << 32), zeros)).payload_buffer;
  const auto c = crypto.Encrypt(FrameOf(6, zeros)).payload_buffer;
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
}

TEST(FrameCryptoTest, CopiesMetadataAndChunksContinueTheKeystream) {
  const Block key{1};
  const Block mask{2};
  const FrameCrypto crypto(key, mask);
  std::vector<uint8_t> plain(100);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7);
  MediaFrame in = FrameOf(12, plain);
  in.new_playout_delay = std::chrono::milliseconds(321);
  in.capture_begin_time = Clock::time_point(std::chrono::seconds(9));
  const EncryptedMediaFrame whole = crypto.Encrypt(in);
  EXPECT_EQ(whole.frame_id, in.frame_id);
  EXPECT_EQ(whole.rtp_timestamp, in.rtp_timestamp);
  EXPECT_EQ(whole.reference_time, in.reference_time);
  EXPECT_EQ(whole.new_playout_delay, in.new_playout_delay);
  EXPECT_EQ(whole.capture_begin_time, in.capture_begin_time);
  EXPECT_EQ(whole.dependency, in.dependency);

  std::vector<uint8_t> out(plain.size());
  const std::span<const uint8_t> all(plain);
  const std::span<const uint8_t> chunks[] = {all.first(3), all.subspan(3, 29), all.subspan(32)};
  crypto.EncryptCommon(FrameId(12), chunks, out);
  EXPECT_EQ(out, whole.payload_buffer);
}

TEST(FrameCryptoDeathTest, NullFrameIdAndBadChunksEndTheProcess) {
  const FrameCrypto crypto(Block{1}, Block{2});
  const std::vector<uint8_t> bytes(4);
  EXPECT_DEATH(crypto.Encrypt(MediaFrame()), "is_null");
  std::vector<uint8_t> out(3);
  const std::span<const uint8_t> chunks[] = {bytes};
  EXPECT_DEATH(crypto.EncryptCommon(FrameId(1), chunks, out), "remaining_out");
}

}  // namespace
}  // namespace castkit::cast
