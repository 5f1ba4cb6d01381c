#pragma once

// Shared by the listing and version-sync tests: an instance folder with a
// signed manifest store, platform clients and downloads answered by a
// CannedUpstream, jar builders, and a look at everything outside mods/.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/api/curseforge/client.hpp"
#include "core/api/modrinth/client.hpp"
#include "core/crypto/digest.hpp"
#include "core/net/http_client.hpp"
#include "server/services/mods/mods_context.hpp"
#include "tests/fixtures/canned_upstream.hpp"
#include "tests/fixtures/mods_fixture.hpp"
#include "tests/fixtures/zip_builder.hpp"
#include "tests/server/services/manifest/bom_test_support.hpp"

namespace dravik::server::services::listsync_testing {

namespace fs = std::filesystem;
using core::export_::ModEntry;
using testing::BomStoreFixture;

// The API paths the platform clients ask the fake upstream for.
inline constexpr std::string_view kModrinthApi = "/v2";
inline constexpr std::string_view kCurseforgeApi = "/v1";
inline constexpr std::string_view kCurseforgeKey = tests::kTestCurseForgeKey;

// A jar the metadata reader recognises (a Fabric mod named `name`).
inline std::string fabric_jar(const std::string& id, const std::string& name) {
  nlohmann::json manifest{{"schemaVersion", 1}, {"id", id}, {"version", "1.0.0"}, {"name", name}};
  return tests::build_zip({{"fabric.mod.json", manifest.dump()}});
}

class ModsWorldTest : public BomStoreFixture {
 protected:
  fs::path instance_dir() const { return temp_.path(); }
  fs::path mods_dir() const { return temp_ / "mods"; }

  // The instance's context with the platform clients and downloads routed to
  // upstream_; the store is the fixture's, so its writes can be made to fail.
  ModsContext context(std::string curseforge_key = std::string(kCurseforgeKey)) {
    return ModsContext{
        .mods_dir = mods_dir(),
        .store = store(),
        .curseforge_api_key = curseforge_key,
        .modrinth = std::make_shared<const core::api::modrinth::Client>(
            upstream_.routed(core::api::modrinth::Client::default_options())),
        .curseforge = std::make_shared<const core::api::curseforge::Client>(
            curseforge_key, upstream_.routed(core::api::curseforge::Client::default_options())),
        .downloads = std::make_shared<const core::net::HttpClient>(upstream_.client_options()),
    };
  }

  void add_file(const std::string& name, const std::string& bytes) const { temp_.write("mods/" + name, bytes); }
  bool has_file(const std::string& name) const { return fs::exists(mods_dir() / name); }

  void seed_mods(std::vector<ModEntry> rows) {
    auto bom = testing::manifest("1.21.1");
    bom.mod_loader = core::export_::ModLoaderInfo{"fabric", "0.16.5", std::nullopt};
    bom.mods = std::move(rows);
    seed(bom);
  }

  std::vector<ModEntry> rows() { return on_disk().mods; }
  std::optional<ModEntry> row(std::string_view filename) {
    for (auto& r : rows()) {
      if (r.filename == filename) return r;
    }
    return std::nullopt;
  }

  // Every file outside mods/ (and the manifest) with its bytes; the staging
  // folder of downloads counts only for what is left in it.
  std::map<std::string, std::string> outside_mods() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(temp_.path())) {
      const auto relative = fs::relative(entry.path(), temp_.path()).string();
      if (relative == "mods" || relative.starts_with("mods/") || relative == "bom.json" || relative == ".incoming") continue;
      files[relative] = entry.is_regular_file() ? tests::read_file(entry.path()) : "<dir>";
    }
    return files;
  }

  std::string modrinth(std::string_view path) const { return std::string(kModrinthApi) + std::string(path); }
  std::string curseforge(std::string_view path) const { return std::string(kCurseforgeApi) + std::string(path); }

  tests::CannedUpstream upstream_;
};

}  // namespace dravik::server::services::listsync_testing
