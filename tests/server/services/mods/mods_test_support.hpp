#pragma once

// Shared by the mod service tests: a ModsWorld (instance folder, manifest
// store, platform clients on a CannedUpstream) with the few steps the tests
// repeat: seeding earlier jars and rows, and listing what a folder holds.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/digest.hpp"
#include "core/crypto/murmur3.hpp"
#include "server/services/file_helpers/incoming_file.hpp"
#include "server/services/manifest/bom_store.hpp"
#include "server/services/mods/mods_context.hpp"
#include "tests/fixtures/mods_fixture.hpp"

namespace dravik::server::services::testing {

namespace fs = std::filesystem;

// A canned platform answer.
struct Answer {
  int status = 200;
  std::string body;
};

// Modrinth's download host, which the trusted-host rule lets through.
inline constexpr std::string_view kModrinthCdn = "https://cdn.modrinth.com";
using core::export_::BillOfMaterials;
using core::export_::ModEntry;

// The CurseForge fingerprint of bytes (white space removed, seed 1).
inline std::uint32_t fingerprint_of(std::string_view bytes) {
  core::crypto::FingerprintStream stream;
  stream.update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return stream.finish();
}

inline ModEntry row(std::string filename, std::string id, std::string origin) {
  ModEntry entry;
  entry.filename = std::move(filename);
  entry.id = std::move(id);
  entry.origin = std::move(origin);
  return entry;
}

class ModsFixture : public ::testing::Test {
 protected:
  // The world's context with `key` (empty: no CurseForge checks).
  ModsContext context(std::string key = std::string(tests::kTestCurseForgeKey)) {
    world_.set_curseforge_key(std::move(key));
    auto mods = world_.mods();
    if (own_store_) mods.store = own_store_;
    return mods;
  }

  // From now on the contexts use a store of their own, built with `options`,
  // over a manifest file no other test step has used.
  void use_store(BomStoreOptions options) {
    own_store_ = std::make_shared<BomStore>(world_.temp() / ("bom-" + std::to_string(++stores_) + ".json"), nullptr,
                                            nullptr, std::move(options));
  }

  static BomStoreOptions store_options() {
    BomStoreOptions options;
    options.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    return options;
  }

  BomStore& store() { return own_store_ ? *own_store_ : *world_.store(); }
  tests::CannedUpstream& upstream() { return world_.upstream(); }
  fs::path mods_dir() const { return world_.mods_dir(); }
  fs::path incoming_dir() const { return world_.incoming_dir(); }

  // Every name at the top of a folder, sorted (none when it is missing).
  static std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& item : fs::directory_iterator(folder, error)) names.push_back(item.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::vector<ModEntry> rows() { return store().current().value().mods; }

  // Puts a jar and its row in place, as an earlier install left them.
  void seed(const ModEntry& row, std::string_view content, bool disabled = false) {
    fs::create_directories(mods_dir());
    world_.temp().write("instance/mods/" + row.filename + (disabled ? ".disabled" : ""), content);
    ASSERT_TRUE(store().update([&](BillOfMaterials& bom) {
      bom.mods.push_back(row);
      return true;
    }));
  }

  // No mods and no rows.
  void fresh() {
    fs::remove_all(mods_dir());
    fs::remove_all(incoming_dir());
    fs::create_directories(world_.folder());
    const auto cleared = store().update([](BillOfMaterials& bom) {
      bom.mods.clear();
      return true;
    });
    ASSERT_TRUE(cleared) << cleared.error();
  }

  // A file waiting in .incoming/ with `content`, as an upload leaves it.
  IncomingFile incoming(std::string_view content) {
    auto file = IncomingFile::create(incoming_dir()).value();
    std::ofstream(file.path(), std::ios::binary) << content;
    return file;
  }

  // Nothing of an addition is left waiting in .incoming/.
  void expect_nothing_incoming() { EXPECT_EQ(names_in(incoming_dir()), std::vector<std::string>{}); }

  tests::ModsWorld world_;
  std::shared_ptr<BomStore> own_store_;
  int stores_ = 0;
};

}  // namespace dravik::server::services::testing
