/*
 * Defines the stages a preview reports as a variant of small structs, so a callback receives one
 * typed value per step and debug_text can render it for the logs.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <variant>

#include "core/world/preview_image.hpp"

namespace dravik::server::services::preview {

struct StartingWorker {
  std::string message;
};
// The worker sends 40 before the first square and 90 when it starts to flush.
struct Forceloading {
  std::uint8_t percent = 0;
  std::string message;
};
struct Rendering {
  std::string message;
};
struct Ready {
  core::world::WorldPreviewResult result;
};
struct Failed {
  std::string error;
};

using PreviewProgress = std::variant<StartingWorker, Forceloading, Rendering, Ready, Failed>;
using ProgressCallback = std::function<void(const PreviewProgress&)>;

// The value as the progress logs show it: `Forceloading { percent: 40, message: "..." }`.
std::string debug_text(const PreviewProgress& progress);

}  // namespace dravik::server::services::preview
