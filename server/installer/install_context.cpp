#include "server/installer/install_context.hpp"

#include <fmt/format.h>

#include "core/model/version_text.hpp"
#include "server/installer/installer_run.hpp"

namespace dravik::server::installer {

InstallResult check_not_cancelled(const InstallContext& context) {
  if (context.cancelled && context.cancelled()) return std::unexpected(std::string(kInstallCancelled));
  return {};
}

InstallResult begin_writing(const InstallContext& context) {
  if (!context.begin_writing) return {};
  return context.begin_writing();
}

InstallResult check_version(std::string_view what, std::string_view text) {
  if (core::model::is_version_text(text)) return {};
  return std::unexpected(fmt::format(
      "{} '{}' is not a valid version (1-64 letters, digits, '.', '-', '_' or '+')", what, text));
}

}  // namespace dravik::server::installer
