#pragma once

#include <optional>
#include <string>

#include "core/json/strict_reader.hpp"

namespace dravik::server::web::controllers::auth {

// Bodies of the account endpoints. Nothing is trimmed or changed when read;
// each endpoint decides what it trims.

// Also read as the array [username, password, totp_code].
struct LoginRequest {
  std::string username;
  std::string password;
  std::optional<std::string> totp_code;  // absent and null: no code sent
};

// Also read as the array [username, currentPassword, newPassword].
struct ChangePasswordRequest {
  std::string username;
  std::string current_password;
  std::string new_password;
};

struct TotpEnableRequest {
  std::string code;
};

struct ProfileUpdateRequest {
  std::string current_username;
  std::string current_password;
  std::optional<std::string> new_username;
  std::optional<std::string> new_password;
  std::optional<std::string> icon;
};

core::json::Result<LoginRequest> read_login_request(const core::json::Node& node);
core::json::Result<ChangePasswordRequest> read_change_password_request(const core::json::Node& node);
core::json::Result<TotpEnableRequest> read_totp_enable_request(const core::json::Node& node);
core::json::Result<ProfileUpdateRequest> read_profile_update_request(const core::json::Node& node);

}  // namespace dravik::server::web::controllers::auth
