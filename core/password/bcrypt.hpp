#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace dravik::core::password {

// bcrypt reads no further than this; longer passwords are cut here.
inline constexpr std::size_t kBcryptMaxPasswordBytes = 72;
inline constexpr unsigned kBcryptMinCost = 4;
inline constexpr unsigned kBcryptMaxCost = 31;

// A "$2b$" bcrypt hash of `password` with a fresh 16-byte salt from the
// system's random source. Errors (a sentence): a cost out of range, a
// password holding a NUL byte, a failing random source or hasher.
std::expected<std::string, std::string> bcrypt_hash(std::string_view password, unsigned cost);

// True only when `hash` is a well-formed bcrypt hash ("$2a$", "$2b$", "$2x$"
// or "$2y$", two cost digits, 53 characters of salt and digest) and
// `password` matches it; the digests are compared in constant time. A
// password holding a NUL byte never matches.
bool bcrypt_verify(std::string_view password, std::string_view hash);

bool is_bcrypt_hash(std::string_view hash);

}  // namespace dravik::core::password
