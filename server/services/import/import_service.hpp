#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/model/instance_config.hpp"
#include "server/services/import/import_analysis.hpp"
#include "server/services/import/import_error.hpp"

namespace dravik::server::instance {
class InstanceManager;
}

namespace dravik::server::services {

class BomStoreRegistry;

inline constexpr std::string_view kImportLogTarget = "dravik_server::services::import";

// An import folder left neither committed nor discarded goes after this long.
inline constexpr std::chrono::hours kImportFolderLifetime{24};

// What the administrator sends back to turn an analysed upload into an instance.
struct ImportCommitRequest {
  std::string import_id;
  std::optional<std::string> name;
  std::optional<std::string> mc_version;
  std::optional<std::string> loader_type;
  std::optional<std::string> loader_version;
  std::optional<std::int32_t> external_port;
  bool convert_dimensions = false;
  std::optional<std::string> java_args;

  friend bool operator==(const ImportCommitRequest&, const ImportCommitRequest&) = default;
};

// The new instance's record as the registry holds it after the commit, and a
// sentence for every step that failed without failing the commit.
struct ImportCommitResult {
  core::model::InstanceConfig instance;
  std::vector<std::string> warnings;
};

struct ImportServiceOptions {
  // Threads inflating archive entries beside the reading one; 0: one per core.
  std::size_t extraction_workers = 0;
  // Tests only: runs while a commit holds its import id's mark, before it
  // touches any file, so a test can keep a commit in flight.
  std::function<void(std::string_view import_id)> on_commit_marked;
};

// Owns `.staging` in the data directory. A pending import is nothing but its
// folder there, named by its id, holding the unpacked upload in `unpacked`;
// the service keeps in memory only which ids are being committed, so one id
// never has two operations at once.
class ImportService {
 public:
  // Creates the staging root (and its parents); its error ends start-up.
  static std::expected<std::shared_ptr<ImportService>, std::error_code> create(
      const std::filesystem::path& data_dir, std::shared_ptr<instance::InstanceManager> instances,
      std::shared_ptr<BomStoreRegistry> bom_stores, ImportServiceOptions options = {});

  const std::filesystem::path& staging_root() const { return staging_root_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }

  // Unpacks the uploaded ZIP at `upload` (the caller's file, only read) into
  // a fresh import folder and analyses it. On failure no import folder is
  // left. Blocking, for a worker thread.
  std::expected<ImportAnalysis, ImportError> analyze(const std::filesystem::path& upload) const;

  // Turns the import folder of `request.import_id` into a new instance and
  // removes the folder. NotFound for an id that names no import folder,
  // InvalidInput for a game or loader version that is no version text,
  // Conflict for a downgrade or while the id is being committed; each of
  // these before anything changed. Steps that fail after the instance exists
  // only add to `warnings`. Blocking.
  std::expected<ImportCommitResult, ImportError> commit(const ImportCommitRequest& request);

  // Removes the import folder of `import_id`: false when there is none,
  // Conflict while it is being committed, Io when it cannot be removed.
  std::expected<bool, ImportError> discard(std::string_view import_id);

  // Removes import folders created more than kImportFolderLifetime before
  // `now`, skipping those being committed. Gives how many went.
  std::size_t expire_stale(std::chrono::system_clock::time_point now);

 private:
  ImportService(std::filesystem::path data_dir, std::filesystem::path staging_root,
                std::shared_ptr<instance::InstanceManager> instances, std::shared_ptr<BomStoreRegistry> bom_stores,
                ImportServiceOptions options);

  // Marks `import_id` busy for the life of the returned guard; none when it is busy already.
  class BusyMark {
   public:
    BusyMark(ImportService* owner, std::string id) : owner_(owner), id_(std::move(id)) {}
    BusyMark(BusyMark&& other) noexcept;
    BusyMark& operator=(BusyMark&&) = delete;
    ~BusyMark();

   private:
    ImportService* owner_;
    std::string id_;
  };
  std::optional<BusyMark> mark_busy(std::string_view import_id);
  // The Conflict a second operation on a busy import id answers.
  static ImportError busy_error(std::string_view import_id);

  std::filesystem::path data_dir_;
  std::filesystem::path staging_root_;
  std::shared_ptr<instance::InstanceManager> instances_;
  std::shared_ptr<BomStoreRegistry> bom_stores_;
  ImportServiceOptions options_;
  std::mutex busy_mutex_;
  std::set<std::string, std::less<>> busy_;
};

}  // namespace dravik::server::services
