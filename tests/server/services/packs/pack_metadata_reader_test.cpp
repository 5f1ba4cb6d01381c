/*
 * Checks that refreshing pack rows fills in what the archives say about themselves. Packs are
 * written to both folders and rows holding only file names are saved; refresh_pack_entries then
 * reads the packs through PackMetadataReader, and the result is read back from disk. Files and
 * rows must both exist before the refresh.
 */
#include "server/services/packs/pack_metadata_reader.hpp"

#include <gtest/gtest.h>

#include "server/services/manifest/pack_bom_operations.hpp"
#include "tests/fixtures/zip_builder.hpp"
#include "tests/server/services/manifest/bom_test_support.hpp"

namespace dravik::server::services::testing {
namespace {

using core::export_::PackEntry;

// Only the name is set, so anything else found in a refreshed row was put there by the refresh.
PackEntry pack_row(std::string filename) {
  PackEntry entry;
  entry.filename = std::move(filename);
  return entry;
}

class PackMetadataReaderTest : public BomStoreFixture {
 protected:
  PacksContext context() { return PacksContext{temp_ / "shaderpacks", temp_ / "resourcepacks", store()}; }
};

TEST_F(PackMetadataReaderTest, RefreshedRowsCarryWhatThePacksSay) {
  std::filesystem::create_directories(temp_ / "resourcepacks");
  std::filesystem::create_directories(temp_ / "shaderpacks");
  tests::write_zip(temp_ / "resourcepacks/faithful.zip",
                   {{"pack.mcmeta", R"({"pack":{"pack_format":15,"description":{"text":"Faithful ","extra":["32x"]}}})",
                     true}});
  tests::write_zip(temp_ / "resourcepacks/stay-2.1.zip", {{"assets/a.png", "png"}});
  temp_.write("resourcepacks/broken.zip", "not a zip");
  // A proper ZIP with unfinished JSON inside, unlike broken.zip, which cannot be opened as a ZIP
  // at all.
  tests::write_zip(temp_ / "resourcepacks/bad-json.zip", {{"pack.mcmeta", "{"}});
  tests::write_zip(temp_ / "shaderpacks/soft.zip",
                   {{"shaders/shaders.properties", "# Description: Soft shadows\nversion=r5.1\n"}});
  auto bom = manifest("1.21.1");
  bom.resourcepacks = {pack_row("faithful.zip"), pack_row("stay-2.1.zip"), pack_row("broken.zip"),
                       pack_row("bad-json.zip")};
  bom.shaderpacks = {pack_row("soft.zip")};
  seed(bom);

  const PackMetadataReader reader;
  ASSERT_TRUE(refresh_pack_entries(context(), PackKind::resourcepacks, reader));
  ASSERT_TRUE(refresh_pack_entries(context(), PackKind::shaderpacks, reader));

  const auto saved = on_disk();
  ASSERT_EQ(saved.resourcepacks.size(), 4u);
  // With no version in the file name, the pack format supplies one: 15 becomes v15.
  EXPECT_EQ(saved.resourcepacks[0].version, "v15");
  EXPECT_EQ(saved.resourcepacks[0].pack_format, 15u);
  // The text component is flattened by joining "Faithful " and its extra part "32x".
  EXPECT_EQ(saved.resourcepacks[0].description, "Faithful 32x");
  // This archive has no pack.mcmeta, so the version is taken from stay-2.1.zip.
  EXPECT_EQ(saved.resourcepacks[1].version, "2.1");
  EXPECT_FALSE(saved.resourcepacks[1].pack_format);
  EXPECT_FALSE(saved.resourcepacks[2].pack_format);  // not a ZIP: only its name is read, which gives nothing
  EXPECT_FALSE(saved.resourcepacks[2].version);
  EXPECT_EQ(saved.resourcepacks[3], pack_row("bad-json.zip"));  // unreadable: left as it was
  EXPECT_EQ(saved.shaderpacks[0].version, "r5.1");
  EXPECT_EQ(saved.shaderpacks[0].description, "Soft shadows");
  // The refresh rewrites the file, so its signature has to match the new content.
  EXPECT_TRUE(has_valid_signature(file()));
}

TEST(PackMetadataReaderErrorsTest, FailuresAreTheReadersSentences) {
  const PackMetadataReader reader;
  auto missing = reader.read_resource_pack("/nonexistent/pack.zip");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}

}  // namespace
}  // namespace dravik::server::services::testing
