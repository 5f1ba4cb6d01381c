#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "core/export/bill_of_materials.hpp"
#include "core/fs/file_identity.hpp"

namespace dravik::server::services {

// A manifest file larger than this is not read (a real one stays far below).
inline constexpr std::size_t kMaxBomFileBytes = 64u << 20;

// What reading bom.json found. `identity` is taken from the descriptor the
// bytes were read through, so it names exactly the version that was parsed.
struct BomFileRead {
  enum class Outcome {
    loaded,      // `bom` and `identity` are set
    missing,     // no file of that name
    unreadable,  // a link, not a regular file, or the system refused to read it; `problem` says why
    corrupt,     // not UTF-8 or not a manifest; `problem` holds the parser's message
  };

  Outcome outcome = Outcome::missing;
  std::optional<core::export_::BillOfMaterials> bom;
  core::fs::FileIdentity identity;
  std::string problem;
};

// Reads and parses the file at `path`, never following a link there; never
// fails otherwise.
BomFileRead read_bom_file(const std::filesystem::path& path);

}  // namespace dravik::server::services
