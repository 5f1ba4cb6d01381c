/*
 * Turns the error code of a refused open into a sentence for the user, or into nothing when the
 * code is not one of the listed refusals.
 */
#include "server/process/server_entry_refusal.hpp"

#include <fmt/format.h>

namespace dravik::server::process {
namespace {

constexpr std::string_view kRefusedFormat =
    "{} in the server folder {}; the start was refused and nothing was read or written through it.";

std::optional<std::string> reason(std::error_code error, std::size_t limit) {
  // Opening a link with O_NOFOLLOW fails with this code, so it stands for a link here.
  if (error == std::errc::too_many_symbolic_link_levels) return "is a link, not a file";
  if (error == std::errc::is_a_directory) return "is a folder, not a file";
  if (error == std::errc::not_a_directory) return "is not a real folder";
  if (error == std::errc::invalid_argument) return "is not a regular file (a FIFO or a device)";
  // Whole KiB, rounded down: a limit of 65536 bytes reads as 64 KiB.
  if (error == std::errc::file_too_large) return fmt::format("is larger than {} KiB", limit / 1024);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> refused_entry_sentence(std::string_view name, std::error_code error, std::size_t limit) {
  const auto why = reason(error, limit);
  if (!why) return std::nullopt;
  return fmt::format(fmt::runtime(kRefusedFormat), name, *why);
}

}  // namespace dravik::server::process
