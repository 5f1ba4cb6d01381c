/*
 * Builds the map of instances at start-up from the folders on disk. Each folder's record is read
 * and checked by itself; the accepted ones are then sorted by id and go through the port repair
 * together, because a port can only be judged against the other records. A record enters the map
 * once its repaired ports, if any, are on disk. Trouble with one folder is logged and costs only
 * that folder.
 */
#include "server/instance/instance_scan.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include "core/log/logging.hpp"
#include "core/model/instance_id.hpp"
#include "server/instance/bounded_text_file.hpp"
#include "server/instance/deleted_folders.hpp"
#include "server/instance/instance_folder.hpp"
#include "server/instance/log_target.hpp"

namespace dravik::server::instance {
namespace {

using core::model::InstanceConfig;

constexpr const char* kVanillaName = "vanilla";

// The folder is kept beside the record so a later warning can still name it.
struct LoadedRecord {
  std::filesystem::path folder;
  InstanceConfig config;
};

// Folders in name order, so the outcome does not depend on the file system.
std::vector<std::filesystem::path> instance_folders(const std::filesystem::path& instances_dir) {
  std::vector<std::filesystem::path> folders;
  std::error_code ec;
  std::filesystem::directory_iterator it(instances_dir, ec);
  // The error_code overloads end the walk instead of throwing, so a missing or unreadable
  // directory yields just the folders listed so far.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // Separate from `ec`, so an entry whose type cannot be read is left out without ending the
    // walk.
    std::error_code type_ec;
    // What a delete set aside holds the record of an instance that is gone.
    if (is_deleted_folder_name(it->path().filename().native())) continue;
    if (it->is_directory(type_ec)) folders.push_back(it->path());
  }
  std::ranges::sort(folders);
  return folders;
}

std::optional<InstanceConfig> read_folder_record(const std::filesystem::path& folder) {
  auto log = core::log::logger(kLogTarget);
  const std::filesystem::path file = folder / core::model::kInstanceFileName;
  auto text = read_bounded_text_file(file);
  if (!text) {
    // A folder without a record file is passed over silently; other read errors are worth a
    // warning.
    if (text.error().code != std::errc::no_such_file_or_directory) {
      log->warn("Could not parse {:?}, skipping: {}", file.string(), text.error().message);
    }
    return std::nullopt;
  }
  const std::string folder_name = folder.filename().string();
  auto config = core::model::read_instance_config(*text, folder_name);
  if (!config) {
    log->warn("Could not parse {:?}, skipping: {}", file.string(), config.error().message);
    return std::nullopt;
  }
  if (!core::model::is_valid_instance_id(config->id)) {
    log->warn("Skipping instance folder {:?}: its id is not 1-64 ASCII letters, digits, '-' or '_'",
              folder.string());
    return std::nullopt;
  }
  // A copy named "survival-2" that still holds id "survival" stops here, so it cannot compete with
  // the original folder.
  if (config->id != folder_name) {
    log->warn("Skipping instance folder {:?}: it holds the record of instance '{}' (a copied folder?)",
              folder.string(), config->id);
    return std::nullopt;
  }
  return std::move(*config);
}

std::vector<LoadedRecord> read_records(const std::filesystem::path& instances_dir) {
  std::vector<LoadedRecord> records;
  for (const auto& folder : instance_folders(instances_dir)) {
    auto config = read_folder_record(folder);
    if (!config) continue;
    const bool loaded = std::ranges::any_of(records, [&](const LoadedRecord& r) { return r.config.id == config->id; });
    if (loaded) {
      core::log::logger(kLogTarget)
          ->warn("Skipping instance folder {:?}: instance '{}' is already loaded from another folder",
                 folder.string(), config->id);
      continue;
    }
    records.push_back({folder, std::move(*config)});
  }
  return records;
}

}  // namespace

InstanceMap scan_instances(const std::filesystem::path& instances_dir, const PanelPorts& panel) {
  auto log = core::log::logger(kLogTarget);
  remove_unfinished_instances(instances_dir);
  std::vector<LoadedRecord> loaded = read_records(instances_dir);
  // This order decides who keeps a contested port, since repair_ports favours earlier records:
  // between ids "alpha" and "beta" on one external port, "beta" moves.
  std::ranges::sort(loaded, {}, [](const LoadedRecord& r) { return r.config.id; });

  // Filled in the order of `loaded`, so index i means the same instance in `loaded`, `configs` and
  // `repaired`; sorting or dropping entries in one alone would mix up records.
  std::vector<InstanceConfig> configs;
  configs.reserve(loaded.size());
  for (auto& record : loaded) configs.push_back(record.config);
  const std::vector<bool> repaired = repair_ports(configs, panel);

  InstanceMap registered;
  for (std::size_t i = 0; i < configs.size(); ++i) {
    const InstanceConfig& config = configs[i];
    if (repaired[i]) {
      // Saved before it is registered, so no instance is registered with repaired ports that its
      // file lacks. A record skipped here still counted as a port holder when the others were
      // repaired.
      if (auto saved = core::model::save_instance_config(instances_dir, config); !saved) {
        log->warn("Could not save the repaired ports of {:?}, skipping: {}", loaded[i].folder.string(),
                  saved.error().message);
        continue;
      }
    }
    log->info("Loaded instance '{}' ({} {}, internal port {})", config.name, config.minecraft_version,
              config.mod_loader ? config.mod_loader->type : kVanillaName, config.internal_mc_port);
    registered.emplace(config.id, config);
  }
  log->info("Loaded {} instance(s) from {}", registered.size(), instances_dir.string());
  return registered;
}

}  // namespace dravik::server::instance
