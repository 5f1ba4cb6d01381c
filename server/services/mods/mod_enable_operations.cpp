/*
 * Switches mods on or off in three stages: plan the renames, carry them out, then bring the
 * manifest rows into line. The planning stage only reads the disk, so a refused name costs
 * nothing. Renames go through a journal, which puts the files back in reverse if a later rename or
 * the manifest save fails. Rows are saved last, so they are not changed for files that could not
 * be renamed.
 */
#include "server/services/mods/mod_enable_operations.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "core/export/filenames.hpp"
#include "core/fs/rename_no_replace.hpp"
#include "core/log/logging.hpp"
#include "server/services/mods/mod_file_state.hpp"

namespace dravik::server::services {
namespace {

namespace fs = std::filesystem;

struct Rename {
  fs::path from;
  fs::path to;
};

// The two lists can differ in length: names also holds mods already in the wanted state and
// repeats from the request, while renames holds one step for each file that must change.
struct Plan {
  std::vector<std::string> names;  // the answer: safe names with a file, in request order
  std::vector<Rename> renames;
};

fs::path disabled_path(const fs::path& mods_dir, const std::string& name) {
  return mods_dir / (name + std::string(kDisabledSuffix));
}

// Looks at the entry itself, so a link with a missing target still counts as present. A status
// that cannot be read counts as absent.
bool entry_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

// Checks every name and works out the renames; changes nothing.
std::expected<Plan, BomOperationError> plan_renames(const fs::path& mods_dir, const std::vector<std::string>& filenames,
                                                    bool enabled) {
  Plan plan;
  std::set<std::string> planned;
  for (const auto& filename : filenames) {
    auto safe = core::export_::sanitize_mod_filename(filename);
    if (!safe) return std::unexpected(BomOperationError::invalid(std::move(safe.error())));
    const auto file = resolve_mod_file(mods_dir, *safe);
    if (file.kind == ModFileState::Kind::not_found) continue;
    plan.names.push_back(*safe);
    const bool is_enabled = file.kind == ModFileState::Kind::enabled;
    // Disabling "a.jar" named twice plans one rename, as a second would find its source gone; the
    // name is still answered twice.
    if (is_enabled == enabled || !planned.insert(*safe).second) continue;
    const auto plain = mods_dir / *safe;
    const auto disabled = disabled_path(mods_dir, *safe);
    if (enabled) {
      plan.renames.push_back({disabled, plain});
      continue;
    }
    if (entry_exists(disabled)) {
      return std::unexpected(BomOperationError::invalid(fmt::format(fmt::runtime(kDisabledCopyExists), *safe)));
    }
    plan.renames.push_back({plain, disabled});
  }
  return plan;
}

// Renames done so far, so a later failure can put the files back.
class RenameJournal {
 public:
  std::error_code apply(const Rename& rename) {
    // Only a rename that succeeded is noted, so undo never tries to reverse one that did not
    // happen.
    auto error = core::fs::rename_no_replace(rename.from, rename.to);
    if (!error) done_.push_back(rename);
    return error;
  }

  void undo() {
    // Newest first, with from and to swapped. A file that cannot go back is logged and the rest
    // are still tried.
    for (auto it = done_.rbegin(); it != done_.rend(); ++it) {
      if (auto error = core::fs::rename_no_replace(it->to, it->from)) {
        core::log::logger(kBomLogTarget)->warn("Could not rename {} back to {}: {}", it->to.string(), it->from.string(),
                                            error.message());
      }
    }
    done_.clear();
  }

 private:
  std::vector<Rename> done_;
};

}  // namespace

std::expected<std::vector<std::string>, BomOperationError> set_mods_enabled(const ModsContext& context,
                                                                            const std::vector<std::string>& filenames,
                                                                            bool enabled) {
  auto plan = plan_renames(context.mods_dir, filenames, enabled);
  if (!plan) return std::unexpected(std::move(plan.error()));

  RenameJournal journal;
  for (const auto& rename : plan->renames) {
    if (auto error = journal.apply(rename)) {
      journal.undo();
      return std::unexpected(BomOperationError::io(
          fmt::format("Could not rename {} to {}: {}", rename.from.string(), rename.to.string(), error.message())));
    }
  }

  // Built from all names with a file, not just the renamed ones, so a row that disagrees with its
  // jar is corrected even when no rename was needed.
  const std::set<std::string> named(plan->names.begin(), plan->names.end());
  auto saved = context.store->update([&](BillOfMaterials& bom) {
    bool changed = false;
    for (auto& row : bom.mods) {
      if (row.enabled == enabled || !named.contains(row.filename)) continue;
      row.enabled = enabled;
      changed = true;
    }
    return changed;
  });
  // The files have already moved by now, so a failed save must move them back to match the
  // unchanged rows.
  if (!saved) {
    journal.undo();
    return std::unexpected(BomOperationError::io(std::move(saved.error())));
  }
  return std::move(plan->names);
}

}  // namespace dravik::server::services
