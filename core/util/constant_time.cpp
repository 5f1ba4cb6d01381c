/*
 * Compares two byte sequences or strings with OpenSSL's CRYPTO_memcmp once their lengths are known
 * to match.
 */
#include "core/util/constant_time.hpp"

#include <openssl/crypto.h>

namespace dravik::core::util {

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  // Empty views may carry a null data pointer, so they are answered without passing it on.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace dravik::core::util
