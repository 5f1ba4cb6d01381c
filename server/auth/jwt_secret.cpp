/*
 * Loads the token signing secret from the data folder, or creates it on first use, and publishes
 * it to the whole process. JwtUtil::initialize must succeed before JwtUtil::secret returns
 * anything but an empty span. The pointer in g_secret is set once, and the vector behind it does
 * not change afterwards, so readers need no lock.
 */
#include "server/auth/jwt_secret.hpp"

#include <fmt/format.h>

#include <atomic>

#include "core/fs/atomic_file.hpp"
#include "core/log/logging.hpp"
#include "core/text/base64.hpp"
#include "core/text/whitespace.hpp"
#include "server/config/data_dir.hpp"
#include "server/config/fresh_secret.hpp"
#include "server/config/text_file.hpp"

namespace dravik::server::auth {
namespace {

constexpr std::string_view kFileName = "jwt-secret.key";
constexpr std::string_view kJwtLogTarget = "dravik_server::auth::jwt";
constexpr std::string_view kUndecodable = "jwt-secret.key is empty or invalid base64";
constexpr std::string_view kTooShort = "jwt-secret.key holds a secret shorter than 32 bytes";
constexpr mode_t kKeyFileMode = 0600;

using SecretResult = std::expected<std::vector<std::uint8_t>, std::string>;

bool names_regular_file(const std::filesystem::path& path) {
  std::error_code ec;
  // A missing path or a failed lookup gives false rather than an exception. The caller then tries
  // to create the file, which fails if something is there after all.
  return std::filesystem::is_regular_file(path, ec);
}

SecretResult read_secret_file(const std::filesystem::path& path) {
  auto text = config::read_utf8_file(path);
  if (!text) return std::unexpected(fmt::format("Could not read {}: {}", path.string(), text.error()));
  // Allows for a line break at the end of a key file edited by hand.
  const std::string trimmed = core::text::trim(*text);
  auto secret = core::text::base64_decode_lenient(trimmed);
  // An empty file ends here too, so it never becomes an empty signing key.
  if (!secret || secret->empty()) return std::unexpected(std::string(kUndecodable));
  if (secret->size() < kMinJwtSecretSize) return std::unexpected(std::string(kTooShort));
  return std::move(*secret);
}

SecretResult create_secret_file(const std::filesystem::path& data_dir, const std::filesystem::path& path) {
  const auto secret = config::fresh_secret_or_die();
  if (auto made = config::create_private_folder(data_dir); !made) return std::unexpected(std::move(made.error()));
  // Exclusive and 0600 from the first byte: an existing key, even one that
  // appeared meanwhile, is never replaced, and a folder at the path fails.
  if (auto written = core::fs::write_file_exclusive(path, core::text::base64_encode(secret), kKeyFileMode);
      !written) {
    return std::unexpected(fmt::format("Could not create {}: {}", path.string(), written.error().message()));
  }
  core::log::logger(kJwtLogTarget)->info("Generated new JWT signing secret at {}", path.string());
  return std::vector<std::uint8_t>(secret.begin(), secret.end());
}

// Published once and never freed: readers on any thread hold spans into it.
std::atomic<const std::vector<std::uint8_t>*> g_secret{nullptr};

}  // namespace

SecretResult load_or_create_jwt_secret(const std::filesystem::path& data_dir) {
  const auto path = data_dir / kFileName;
  // A key file that is damaged or too short is reported, not regenerated: a new secret would
  // invalidate every token signed with the old one.
  return names_regular_file(path) ? read_secret_file(path) : create_secret_file(data_dir, path);
}

std::expected<void, std::string> JwtUtil::initialize(const std::filesystem::path& data_dir) {
  auto secret = load_or_create_jwt_secret(data_dir);
  if (!secret) return std::unexpected(std::move(secret.error()));
  auto* candidate = new std::vector<std::uint8_t>(std::move(*secret));
  const std::vector<std::uint8_t>* expected = nullptr;
  // The first caller wins. A later or concurrent call drops its own copy and still reports
  // success, even if it read a different folder, and the published secret stays.
  if (!g_secret.compare_exchange_strong(expected, candidate, std::memory_order_acq_rel)) delete candidate;
  return {};
}

std::span<const std::uint8_t> JwtUtil::secret() {
  // Pairs with the release in initialize, so a thread that sees the pointer also sees the finished
  // vector.
  const auto* secret = g_secret.load(std::memory_order_acquire);
  if (secret == nullptr) return {};
  return *secret;
}

}  // namespace dravik::server::auth
