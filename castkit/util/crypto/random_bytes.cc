#include "castkit/util/crypto/random_bytes.h"

#include <openssl/rand.h>

#include "castkit/util/logging.h"

namespace castkit {

void GenerateRandomBytes(std::span<uint8_t> out) {
  CK_CHECK(RAND_bytes(out.data(), out.size()) == 1);
}

std::array<uint8_t, 16> GenerateRandomBytes16() {
  std::array<uint8_t, 16> result;
  GenerateRandomBytes(result);
  return result;
}

}  // namespace castkit
