#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "server/services/preview/preview_progress.hpp"
#include "server/services/preview/preview_request.hpp"
#include "tests/fixtures/fake_server_control.hpp"

namespace dravik::server::services::preview {

// A real 1.21.1 region (chunks 0..14 both ways) the fake game server saves
// as the world it "generated".
inline const std::filesystem::path kFixtureRegions =
    std::filesystem::path(DRAVIK_FIXTURES_DIR) / "world/real/1.21.1";

inline WorldPreviewRequest area(std::string seed, std::int32_t radius, std::int32_t x = 0, std::int32_t z = 0) {
  WorldPreviewRequest request;
  request.seed = std::move(seed);
  request.radius_blocks = radius;
  request.center_x = x;
  request.center_z = z;
  return request;
}

// Every byte the fake game server read on its console in `folder`.
inline std::string joined_input(const std::filesystem::path& folder) {
  std::string bytes;
  for (const auto& line : tests::recorded_stdin(folder)) bytes += line + "\n";
  return bytes;
}

// Collects the progress values in order, from whichever thread reports them.
class ProgressLog {
 public:
  ProgressCallback callback() {
    return [this](const PreviewProgress& value) {
      std::lock_guard lock(mutex_);
      values_.push_back(value);
    };
  }
  std::vector<PreviewProgress> values() const {
    std::lock_guard lock(mutex_);
    return values_;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> texts;
    for (const auto& value : values()) texts.push_back(debug_text(value));
    return texts;
  }
  // The variant names: "Rendering", "Ready", ...
  std::vector<std::string> names() const {
    std::vector<std::string> names;
    for (const auto& text : texts()) names.push_back(text.substr(0, text.find(" {")));
    return names;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<PreviewProgress> values_;
};

}  // namespace dravik::server::services::preview
