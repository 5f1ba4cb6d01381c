#pragma once

// Packs for the pack service tests, and what a refused pack must leave behind.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/crypto/file_digests.hpp"
#include "server/services/packs/packs_context.hpp"
#include "tests/fixtures/mods_fixture.hpp"
#include "tests/fixtures/zip_builder.hpp"

namespace dravik::server::services::testing {

namespace stdfs = std::filesystem;

inline std::string resource_pack(std::string_view description = "Crisp textures", int format = 34) {
  return tests::build_zip({
      {.name = "pack.mcmeta",
       .content = fmt::format(R"({{"pack":{{"pack_format":{},"description":"{}"}}}})", format, description)},
      {.name = "assets/minecraft/textures/block/stone.png", .content = "\x89PNG stone"},
      {.name = "README", .content = "read me"},
  });
}

inline std::string shader_pack() {
  return tests::build_zip({
      {.name = "shaders/shaders.properties", .content = "version=2.1.0\n"},
      {.name = "shaders/composite.fsh", .content = "void main() {}"},
  });
}

// A pack with a file type refused for packs from elsewhere.
inline std::string pack_with_executable() {
  return tests::build_zip({{.name = "pack.mcmeta", .content = R"({"pack":{"pack_format":34,"description":"x"}})"},
                           {.name = "assets/run.exe", .content = "MZ"}});
}

inline std::string fixture_bytes(std::string_view name) {
  return tests::read_file(stdfs::path(DRAVIK_FIXTURES_DIR) / "zip" / name);
}

inline core::crypto::FileDigests digests_of(const tests::TempDir& temp, const std::string& bytes) {
  const auto path = temp.write("digest-me.bin", bytes);
  auto digests = core::crypto::digest_file(path).value();
  stdfs::remove(path);
  return digests;
}

// The regular files directly in a folder, by name; none when it is missing.
inline std::vector<std::string> files_in(const stdfs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& item : stdfs::directory_iterator(folder, error)) names.push_back(item.path().filename().string());
  std::ranges::sort(names);
  return names;
}

inline std::vector<std::string> row_names(const std::vector<core::export_::PackEntry>& rows) {
  std::vector<std::string> names;
  for (const auto& row : rows) names.push_back(row.filename);
  return names;
}

// A pack "kept.zip" and its row already in the resource packs, as an earlier install left them.
inline core::export_::PackEntry seed_kept_pack(tests::ModsWorld& world, const std::string& content = "old bytes") {
  const auto folder = world.packs().resourcepacks_dir;
  stdfs::create_directories(folder);
  std::ofstream(folder / "kept.zip", std::ios::binary) << content;
  core::export_::PackEntry row;
  row.filename = "kept.zip";
  row.id = "old-id";
  row.origin = "direct";
  row.sha1 = "0000";
  row.file_size = content.size();
  EXPECT_TRUE(world.store()->update([&](BillOfMaterials& bom) {
    bom.resourcepacks.push_back(row);
    return true;
  }));
  return row;
}

// A CurseForge file record for a pack of these digests, listing `sha1` as its SHA-1.
inline nlohmann::json curseforge_file(std::int64_t id, std::int64_t mod_id, const core::crypto::FileDigests& digests,
                                      std::string sha1) {
  return {{"id", id},
          {"modId", mod_id},
          {"fileName", "pack.zip"},
          {"fileFingerprint", digests.fingerprint},
          {"fileLength", digests.size},
          {"hashes", nlohmann::json::array({{{"value", std::move(sha1)}, {"algo", 1}}})}};
}

// A world with its folders, and the checks every refusal must pass.
class PackServiceTest : public ::testing::Test {
 protected:
  tests::ModsWorld world;
  tests::TempDir scratch;

  stdfs::path resourcepacks() const { return world.packs().resourcepacks_dir; }
  std::vector<std::string> incoming_left() const { return files_in(incoming_dir_beside(resourcepacks())); }

  // CurseForge's answer to every fingerprint search: these files.
  void curseforge_matches(const nlohmann::json& files) {
    nlohmann::json matches = nlohmann::json::array();
    for (const auto& file : files) matches.push_back({{"id", file["id"]}, {"file", file}});
    world.upstream().post("/v1/fingerprints", nlohmann::json{{"data", {{"exactMatches", matches}}}}.dump());
  }

  // The seeded pack, its row and the incoming folder are as they were.
  void expect_nothing_kept(const core::export_::PackEntry& kept, std::string_view what) {
    EXPECT_EQ(tests::read_file(resourcepacks() / "kept.zip"), "old bytes") << what;
    EXPECT_THAT(files_in(resourcepacks()), ::testing::ElementsAre("kept.zip")) << what;
    EXPECT_THAT(world.bom().resourcepacks, ::testing::ElementsAre(kept)) << what;
    EXPECT_THAT(incoming_left(), ::testing::IsEmpty()) << what;
  }
};

}  // namespace dravik::server::services::testing
