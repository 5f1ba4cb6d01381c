/*
 * Turns a seed into a folder name whose prefix keeps the cases apart.
 */
#include "server/services/preview/seed_folder.hpp"

#include <algorithm>

#include "core/crypto/digest.hpp"
#include "core/text/whitespace.hpp"

namespace dravik::server::services::preview {
namespace {

constexpr std::size_t kPlainSeedMaxLength = 64;

bool is_plain_seed(std::string_view seed) {
  if (seed.empty() || seed.size() > kPlainSeedMaxLength) return false;
  return std::ranges::all_of(seed, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

}  // namespace

// Seed "abc" gives "s-abc" and "a b" gives "h-" plus its digest. The seed "default" becomes
// "s-default", so it cannot collide with the folder of the empty seed.
std::string seed_folder_name(std::string_view seed) {
  const std::string trimmed = core::text::trim(seed);
  if (trimmed.empty()) return std::string(kUnseededFolder);
  if (is_plain_seed(trimmed)) return "s-" + std::string(trimmed);
  return "h-" + core::crypto::sha256_hex(trimmed);
}

}  // namespace dravik::server::services::preview
