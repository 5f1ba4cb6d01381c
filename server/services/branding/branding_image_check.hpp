#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/concurrency/fair_timed_semaphore.hpp"
#include "core/image/image_format.hpp"

namespace dravik::server::services {

// The two images an instance can carry, named as their files are.
enum class BrandingKind { icon, banner };

// "icon" or "banner".
std::string_view kind_name(BrandingKind kind);

inline constexpr std::uint64_t kIconMaxBytes = 2ULL * 1024 * 1024;
inline constexpr std::uint64_t kBannerMaxBytes = 10ULL * 1024 * 1024;

// The largest upload of the kind, inclusive.
std::uint64_t branding_ceiling(BrandingKind kind);

// What an accepted upload is.
struct BrandingImage {
  core::image::ImageFormat format;
  bool animated = false;  // banners only: a GIF with two frames or more
  // The game's server-icon.png made from an icon; nothing when the icon
  // does not decode (it is stored all the same) and for banners.
  std::optional<std::string> server_icon;
};

// Turns for decoding icons: each decode may take up to the decoder's 64 MiB
// budget, so only two run at once and the others wait in line, for no
// longer than `wait`.
struct ImageDecodeTurns {
  static constexpr std::size_t kAtOnce = 2;
  core::concurrency::FairTimedSemaphore places{kAtOnce};
  std::chrono::milliseconds wait{std::chrono::seconds(20)};
};

inline constexpr std::string_view kImageDecodeBusy =
    "Too many images are being processed at once; try again in a moment.";

// Why an upload is refused: a bad request, or (busy) no decoding turn came
// in time.
struct BrandingRefusal {
  std::string message;
  bool busy = false;
};

// The refusal of an upload of `received` bytes past the kind's ceiling, or
// nothing.
std::optional<std::string> check_branding_size(BrandingKind kind, std::uint64_t received);

// Checks an upload in order: size, format (no GIF icon), and for an icon the
// dimensions in its header (at most 4096 × 4096) and its decoded size (at
// most 64 MiB), then decodes it into the server icon on one of `turns`.
std::expected<BrandingImage, BrandingRefusal> check_branding_image(BrandingKind kind, std::string_view bytes,
                                                                   ImageDecodeTurns& turns);

}  // namespace dravik::server::services
