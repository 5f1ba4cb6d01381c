#pragma once

#include <array>
#include <cstdint>

namespace dravik::server::config {

inline constexpr std::size_t kFreshSecretSize = 32;

// 32 bytes from the operating system's random source for a new key. A failing
// source ends the process with "failed to read OS entropy": no key may ever
// be made from anything weaker.
std::array<std::uint8_t, kFreshSecretSize> fresh_secret_or_die();

}  // namespace dravik::server::config
