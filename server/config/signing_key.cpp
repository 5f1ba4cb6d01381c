/*
 * Loads the seed from the key file, or creates that file on first use, and keeps the finished key
 * in the store's cache. load_signing_key chooses between read_key_file and create_key_file, and
 * both end in key_from_seed.
 */
#include "server/config/signing_key.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/fs/atomic_file.hpp"
#include "core/text/hex.hpp"
#include "core/text/whitespace.hpp"
#include "server/config/fresh_secret.hpp"
#include "server/config/text_file.hpp"

namespace dravik::server::config {
namespace {

constexpr std::string_view kWrongLength = "server_signing.key must contain 32 bytes (64 hex chars)";
constexpr mode_t kKeyFileMode = 0600;

using KeyResult = std::expected<std::shared_ptr<const ServerSigningKey>, std::string>;

KeyResult key_from_seed(const ServerSigningKey::Seed& seed) {
  auto key = ServerSigningKey::from_seed(seed);
  if (!key) return std::unexpected(std::move(key.error()));
  return std::make_shared<const ServerSigningKey>(std::move(*key));
}

// A missing path and a failed lookup both give false and lead to create_key_file, whose exclusive
// write then refuses to touch whatever is there.
bool names_regular_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

KeyResult read_key_file(const std::filesystem::path& path) {
  auto text = read_utf8_file(path);
  if (!text) return std::unexpected(fmt::format("Could not read {}: {}", path.string(), text.error()));
  // Trimming first lets a key file that ends in a newline pass the strict hex decoding.
  auto bytes = core::text::hex_decode(core::text::trim(*text));
  if (!bytes) return std::unexpected(fmt::format("invalid signing key: {}", bytes.error()));
  ServerSigningKey::Seed seed{};
  // Valid hex can still have the wrong length: 62 digits give 31 bytes.
  if (bytes->size() != seed.size()) return std::unexpected(std::string(kWrongLength));
  std::ranges::copy(*bytes, seed.begin());
  return key_from_seed(seed);
}

// Builds the key before writing, so a seed that OpenSSL rejects leaves no file behind.
KeyResult create_key_file(const std::filesystem::path& path) {
  const ServerSigningKey::Seed seed = fresh_secret_or_die();
  auto key = key_from_seed(seed);
  if (!key) return key;
  // Exclusive: a key that appeared meanwhile, or a folder at the path, is never replaced.
  if (auto written = core::fs::write_file_exclusive(path, core::text::hex_encode(seed), kKeyFileMode); !written) {
    return std::unexpected(fmt::format("Could not create {}: {}", path.string(), written.error().message()));
  }
  return key;
}

}  // namespace

KeyResult load_signing_key(const ConfigStore& store) {
  SigningKeyCache& cache = store.signing_key_cache();
  // Held across the file work so that two first calls cannot both generate.
  std::lock_guard lock(cache.mutex);
  if (cache.key) return cache.key;
  const auto& path = store.signing_key_path();
  auto key = names_regular_file(path) ? read_key_file(path) : create_key_file(path);
  // Only a success is cached; after a failure the next call goes back to the file.
  if (key) cache.key = *key;
  return key;
}

}  // namespace dravik::server::config
