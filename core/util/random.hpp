#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace dravik::core::util {

// Fills `out` from the operating system's cryptographic random source (through OpenSSL's
// generator). Error: a sentence; the caller decides whether it can go on without randomness.
std::expected<void, std::string> fill_random(std::span<std::uint8_t> out);

// `count` fresh random bytes.
std::expected<std::vector<std::uint8_t>, std::string> random_bytes(std::size_t count);

}  // namespace dravik::core::util
