/*
 * Fills buffers with random bytes from OpenSSL and turns a failure into a sentence for the caller.
 */
#include "core/util/random.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include <algorithm>
#include <climits>

namespace dravik::core::util {
namespace {

// RAND_bytes takes an int length, so large requests go in chunks.
constexpr std::size_t kMaxChunk = INT_MAX;

std::string random_failure() {
  // Takes the oldest entry of this thread's OpenSSL error queue and drops the rest, so that they
  // do not surface in a later, unrelated report.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "The system random number generator failed";
  char detail[256];
  ERR_error_string_n(code, detail, sizeof detail);
  return fmt::format("The system random number generator failed: {}", detail);
}

}  // namespace

std::expected<void, std::string> fill_random(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const std::size_t chunk = std::min(out.size(), kMaxChunk);
    // RAND_bytes returns 1 on success. If a later chunk fails, the earlier ones are already
    // written, so out must not be used after an error.
    if (RAND_bytes(out.data(), static_cast<int>(chunk)) != 1) return std::unexpected(random_failure());
    out = out.subspan(chunk);
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, std::string> random_bytes(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  auto filled = fill_random(bytes);
  if (!filled) return std::unexpected(std::move(filled.error()));
  return bytes;
}

}  // namespace dravik::core::util
