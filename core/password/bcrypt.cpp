/*
 * Makes and checks bcrypt hashes with the crypt library. Hashing builds a setting string from the
 * cost and a fresh salt and runs the phrase through it. Verifying passes the stored hash as the
 * setting, because it starts with the same prefix, cost and salt, and then compares the results.
 * Both ways must prepare the phrase alike, or a correct password would stop matching.
 */
#include "core/password/bcrypt.hpp"

#include <crypt.h>
#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "core/util/constant_time.hpp"
#include "core/util/random.hpp"

namespace dravik::core::password {
namespace {

constexpr std::string_view kPrefix = "$2b$";
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashLength = 60;
// 22 characters of salt and 31 of digest; with the 7 of "$2b$12$" they make up kHashLength.
constexpr std::size_t kSaltAndDigestLength = 53;
constexpr std::string_view kHashAlphabet = "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// crypt() reads a C string, so the phrase stops at 72 bytes and may hold no NUL.
std::string phrase_of(std::string_view password) {
  // Counts bytes, so the cut may fall inside a UTF-8 character.
  return std::string(password.substr(0, kBcryptMaxPasswordBytes));
}

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Reads errno, so callers set it to 0 before the library call; otherwise an older error could be
// reported.
std::string system_error_text(std::string_view what) {
  const int error = errno;
  return error == 0 ? std::string(what) : fmt::format("{}: {}", what, std::strerror(error));
}

}  // namespace

bool is_bcrypt_hash(std::string_view hash) {
  // The length is tested first, which keeps the indexed reads here and below in range.
  if (hash.size() != kHashLength || hash[0] != '$' || hash[1] != '2' || hash[3] != '$' || hash[6] != '$') {
    return false;
  }
  if (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'x' && hash[2] != 'y') return false;
  if (hash[4] < '0' || hash[4] > '9' || hash[5] < '0' || hash[5] > '9') return false;
  // "$2b$12$" gives 1 * 10 + 2 = 12.
  const unsigned cost = static_cast<unsigned>((hash[4] - '0') * 10 + (hash[5] - '0'));
  if (cost < kBcryptMinCost || cost > kBcryptMaxCost) return false;
  return hash.substr(7).find_first_not_of(kHashAlphabet) == std::string_view::npos &&
         hash.size() - 7 == kSaltAndDigestLength;
}

std::expected<std::string, std::string> bcrypt_hash(std::string_view password, unsigned cost) {
  if (cost < kBcryptMinCost || cost > kBcryptMaxCost) {
    return std::unexpected(fmt::format("bcrypt cost {} is outside {} to {}", cost, kBcryptMinCost, kBcryptMaxCost));
  }
  // Without this, "abc\0def" would hash the same as "abc".
  if (holds_nul(password)) return std::unexpected(std::string("password contains a NUL character"));
  auto salt = util::random_bytes(kSaltBytes);
  if (!salt) return std::unexpected(std::move(salt.error()));

  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> setting{};
  errno = 0;
  if (crypt_gensalt_rn(kPrefix.data(), cost, reinterpret_cast<const char*>(salt->data()),
                       static_cast<int>(salt->size()), setting.data(), static_cast<int>(setting.size())) == nullptr) {
    return std::unexpected(system_error_text("bcrypt could not make a salt"));
  }
  // The work area is large, so it lives on the heap; make_unique also zeroes it, as crypt_rn
  // expects before first use.
  auto data = std::make_unique<crypt_data>();
  const std::string phrase = phrase_of(password);
  errno = 0;
  const char* hashed = crypt_rn(phrase.c_str(), setting.data(), data.get(), sizeof(crypt_data));
  if (hashed == nullptr || !is_bcrypt_hash(hashed)) {
    return std::unexpected(system_error_text("bcrypt failed"));
  }
  return std::string(hashed);
}

bool bcrypt_verify(std::string_view password, std::string_view hash) {
  if (!is_bcrypt_hash(hash) || holds_nul(password)) return false;
  auto data = std::make_unique<crypt_data>();
  const std::string phrase = phrase_of(password);
  // A string_view need not end in NUL, which crypt_rn relies on, hence the copy.
  const std::string setting(hash);
  const char* hashed = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  if (hashed == nullptr) return false;
  return util::constant_time_equal(std::string_view(hashed), hash);
}

}  // namespace dravik::core::password
