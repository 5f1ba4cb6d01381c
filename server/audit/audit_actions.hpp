#pragma once

#include <string_view>

namespace dravik::server::audit {

// Action codes written to audit.log. Account, console and update codes are
// upper case; file-manager and branding codes lower case, as existing logs
// and log readers know them.
inline constexpr std::string_view kLoginSuccess = "LOGIN_SUCCESS";
inline constexpr std::string_view kLoginFailed = "LOGIN_FAILED";
inline constexpr std::string_view kLogout = "LOGOUT";
inline constexpr std::string_view kPasswordChanged = "PASSWORD_CHANGED";
inline constexpr std::string_view kProfileUpdated = "PROFILE_UPDATED";
inline constexpr std::string_view kTwoFactorEnabled = "2FA_ENABLED";
inline constexpr std::string_view kTwoFactorDisabled = "2FA_DISABLED";
inline constexpr std::string_view kServerUpdateApply = "SERVER_UPDATE_APPLY";
inline constexpr std::string_view kWsConsoleConnect = "WS_CONSOLE_CONNECT";
inline constexpr std::string_view kWsConsoleDisconnect = "WS_CONSOLE_DISCONNECT";
inline constexpr std::string_view kConsoleCommand = "CONSOLE_COMMAND";
inline constexpr std::string_view kConsoleClear = "CONSOLE_CLEAR";
inline constexpr std::string_view kCswshBlocked = "CSWSH_BLOCKED";
inline constexpr std::string_view kFileCreate = "file_create";
inline constexpr std::string_view kFileSave = "file_save";
inline constexpr std::string_view kFileDelete = "file_delete";
inline constexpr std::string_view kFileDownload = "file_download";
inline constexpr std::string_view kBrandingIconUpload = "branding_icon_upload";
inline constexpr std::string_view kBrandingIconRemove = "branding_icon_remove";
inline constexpr std::string_view kBrandingBannerUpload = "branding_banner_upload";
inline constexpr std::string_view kBrandingBannerRemove = "branding_banner_remove";

// User names recorded when there is no signed-in user to name.
inline constexpr std::string_view kAnonymousUser = "ANONYMOUS";
inline constexpr std::string_view kFileManagerUser = "admin";

}  // namespace dravik::server::audit
