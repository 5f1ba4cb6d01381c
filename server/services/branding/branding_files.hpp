#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/fs/confined_path.hpp"
#include "core/image/image_format.hpp"
#include "server/services/branding/branding_image_check.hpp"

namespace dravik::server::services {

// An instance's images live in this folder of the instance's own folder.
inline constexpr std::string_view kBrandingFolder = "branding";
// The game's own icon in the server folder, made from the uploaded icon.
inline constexpr std::string_view kServerIconFile = "server-icon.png";
// Where a stored image of a kind is looked for, in this order; "jpeg" is
// never written.
inline constexpr std::array<std::string_view, 5> kBrandingExtensions{"png", "webp", "jpg", "jpeg", "gif"};

// Removes the kind's file under every extension; failures (a missing file
// above all) are ignored. Links are removed, never followed.
void remove_branding_files(const std::filesystem::path& folder, BrandingKind kind);

// Writes `bytes` as the kind's file with the format's extension: a temporary
// file renamed into place, so a link planted under the name is replaced, not
// written through. Only then are the other extensions removed. Gives the
// SHA-1 hex of the bytes.
std::expected<std::string, std::error_code> store_branding_file(const std::filesystem::path& folder,
                                                                BrandingKind kind, core::image::ImageFormat format,
                                                                std::string_view bytes);

// Replaces server-icon.png in the server folder the same way. Failures are
// the caller's to ignore.
std::expected<void, std::error_code> write_server_icon(const std::filesystem::path& server_dir,
                                                       std::string_view png);

// The current file of a kind, open for reading.
struct OpenedBranding {
  core::fs::OwnedFd fd;
  std::filesystem::path path;
  core::image::ImageFormat format;  // sniffed from the content, not the name
  std::uint64_t size = 0;
};

// The first candidate, in extension order, that opens as a regular file
// beneath the folder (a link leading out is skipped) and sniffs as an image.
std::optional<OpenedBranding> open_branding_file(const std::filesystem::path& folder, BrandingKind kind);

}  // namespace dravik::server::services
