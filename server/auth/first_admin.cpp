/*
 * Creates the first account together with a file that holds its random password. The order carries
 * the guarantees: hash, password file, users file, and only then the banner and the log entry. A
 * failure at one step returns an error before the next begins, so success is announced only when
 * both files are in place.
 */
#include "server/auth/first_admin.hpp"

#include <fmt/format.h>

#include "core/fs/atomic_file.hpp"
#include "core/log/logging.hpp"
#include "server/auth/log_target.hpp"
#include "server/auth/user_file.hpp"
#include "server/config/fresh_secret.hpp"

namespace dravik::server::auth {
namespace {

constexpr std::string_view kBannerRule = "=================================================";
constexpr mode_t kPrivateFileMode = 0600;

std::string fresh_admin_password() {
  const auto entropy = config::fresh_secret_or_die();
  // Takes just the first 16 bytes, so the fresh secret must hold at least that many.
  return admin_password_from(std::span<const std::uint8_t, kAdminPasswordLength>(entropy.data(), kAdminPasswordLength));
}

void remove_quietly(const std::filesystem::path& path) {
  // The error_code overload does not throw, and dropping its error lets the caller report the
  // write failure that led here.
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

std::unexpected<std::string> write_failure(const std::filesystem::path& path, const std::error_code& error) {
  return std::unexpected(fmt::format("Could not write {}: {}", path.string(), error.message()));
}

}  // namespace

std::string admin_password_from(std::span<const std::uint8_t, kAdminPasswordLength> bytes) {
  std::string password;
  password.reserve(bytes.size());
  // The alphabet has 70 characters, so byte 75 gives index 5, "F", and byte 255 gives index 45,
  // "t".
  for (const std::uint8_t byte : bytes) password += kAdminPasswordAlphabet[byte % kAdminPasswordAlphabet.size()];
  return password;
}

std::string first_admin_banner(const std::filesystem::path& password_file) {
  return fmt::format(
      "{0}\n"
      "  DRAVIK SERVER CREATED INITIAL ADMIN USER\n"
      "  Username: admin\n"
      "  Password file: {1}\n"
      "  Please log in and change your password!\n"
      "{0}\n",
      kBannerRule, password_file.string());
}

std::expected<UserProfiles, std::string> create_first_admin(const std::filesystem::path& users_file,
                                                            const std::filesystem::path& password_file,
                                                            const PasswordHasher& hasher, std::ostream& banner) {
  const std::string password = fresh_admin_password();
  // Hashing comes before any write, so a failure here leaves the disk untouched.
  auto hash = hasher.hash(password);
  if (!hash) return std::unexpected(fmt::format("Could not hash the initial admin password: {}", hash.error()));

  UserProfile admin;
  admin.username = kFirstAdminName;
  admin.password_hash = std::move(*hash);
  admin.initial_password_file = true;
  UserProfiles profiles;
  profiles.emplace(admin.username, std::move(admin));

  // The password file first: an account whose password nobody can read must
  // never be left behind. A stale file is not ours to remove.
  if (auto written = core::fs::write_file_exclusive(password_file, password + "\n", kPrivateFileMode); !written) {
    // The users file has not been touched yet, so no account exists without its password.
    return write_failure(password_file, written.error());
  }
  if (auto written = core::fs::write_file_atomic(users_file, users_file_text(profiles), kPrivateFileMode);
      !written) {
    // A password file left behind would make the exclusive create fail on the next attempt, so it
    // goes as well.
    remove_quietly(users_file);
    remove_quietly(password_file);
    return write_failure(users_file, written.error());
  }

  // Names the file, not the password, so console output and logs do not disclose it.
  banner << first_admin_banner(password_file) << std::flush;
  core::log::logger(kLogTarget)->info("Created initial admin user; password written to {}", password_file.string());
  return profiles;
}

}  // namespace dravik::server::auth
