/*
 * Small helpers for the steps of an installation, which guard the optional callbacks of
 * InstallContext so that callers need not test them, and word sizes and version errors for the
 * user.
 */
#include "server/installer/install_context.hpp"

#include <fmt/format.h>

#include <array>

#include "core/model/version_text.hpp"
#include "server/installer/installer_run.hpp"

namespace dravik::server::installer {

void report(const InstallContext& context, const std::string& note) {
  if (context.progress) context.progress(note);
}

std::string size_text(std::uint64_t bytes) {
  constexpr std::array<std::string_view, 4> kUnits{"B", "KB", "MB", "GB"};
  auto value = static_cast<double>(bytes);
  std::size_t unit = 0;
  // Stops at GB however large the value: 1536 bytes give "1.5 KB", while 2048 GB stays "2048.0
  // GB".
  while (value >= 1024 && unit + 1 < kUnits.size()) {
    value /= 1024;
    ++unit;
  }
  return unit == 0 ? fmt::format("{} B", bytes) : fmt::format("{:.1f} {}", value, kUnits[unit]);
}

InstallResult check_not_cancelled(const InstallContext& context) {
  if (context.cancelled && context.cancelled()) return std::unexpected(std::string(kInstallCancelled));
  return {};
}

InstallResult begin_writing(const InstallContext& context) {
  // Calling an empty std::function would throw, so a context without the hook simply succeeds.
  if (!context.begin_writing) return {};
  return context.begin_writing();
}

InstallResult check_version(std::string_view what, std::string_view text) {
  if (core::model::is_version_text(text)) return {};
  return std::unexpected(fmt::format(
      "{} '{}' is not a valid version (1-64 letters, digits, '.', '-', '_' or '+')", what, text));
}

}  // namespace dravik::server::installer
