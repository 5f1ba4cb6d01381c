#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "server/auth/password_hasher.hpp"
#include "server/auth/user_store.hpp"

namespace dravik::server::auth {

inline constexpr std::string_view kAdminPasswordAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!@#$%^&*";
inline constexpr std::size_t kAdminPasswordLength = 16;

// Each byte picks the character at (byte mod 70) of the alphabet.
std::string admin_password_from(std::span<const std::uint8_t, kAdminPasswordLength> bytes);

// The six banner lines (with their line breaks); line 4 names the password file.
std::string first_admin_banner(const std::filesystem::path& password_file);

// Creates the account "admin" with a random password: the password goes to
// `password_file` (exclusive create, 0600), then the account to `users_file`
// (atomic, 0600). If either write fails, both files are removed and the
// error names the file. Prints the banner and logs where the password is.
// A failing random source stops the process ("failed to read OS entropy").
std::expected<UserProfiles, std::string> create_first_admin(const std::filesystem::path& users_file,
                                                            const std::filesystem::path& password_file,
                                                            const PasswordHasher& hasher, std::ostream& banner);

}  // namespace dravik::server::auth
