// Cryptographically strong random bytes (OpenSSL RAND_bytes). A generator
// failure ends the process: no weak bytes are ever returned.
#ifndef CASTKIT_UTIL_CRYPTO_RANDOM_BYTES_H_
#define CASTKIT_UTIL_CRYPTO_RANDOM_BYTES_H_

#include <array>
#include <cstdint>
#include <span>

namespace castkit {

void GenerateRandomBytes(std::span<uint8_t> out);
std::array<uint8_t, 16> GenerateRandomBytes16();

}  // namespace castkit

#endif  // CASTKIT_UTIL_CRYPTO_RANDOM_BYTES_H_
