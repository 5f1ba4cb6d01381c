/*
 * Drives upload_pack from request body to stored pack: each test writes bytes to a scratch file,
 * hands them over with a name and metadata, then compares the returned row with the bill of
 * materials, the pack folder and the incoming folder. Answers from CurseForge are registered on
 * the world's upstream before the upload that needs them, and its request counters show whether a
 * call was made. Refusal tests seed an earlier pack first and require it to survive unchanged. The
 * last test exercises replaces_pack_entry, the rule for which rows an incoming pack displaces, on
 * bare rows without a world.
 */
#include "server/services/packs/pack_import.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/server/services/packs/packs_test_support.hpp"

namespace dravik::server::services::testing {
namespace {

using core::export_::PackEntry;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Kind = ModServiceError::Kind;

class PackUploadTest : public PackServiceTest {
 protected:

  // An upload as the request body left it on disk.
  std::expected<PackEntry, ModServiceError> upload(const std::string& bytes, std::string_view name,
                                                   const PackImportMeta& meta = {},
                                                   PackKind kind = PackKind::resourcepacks) {
    // The name on disk is fixed and separate from the claimed one, which travels in `name`, so a
    // test can pair any bytes with any file name.
    const auto body = scratch.write("body.tmp", bytes);
    return upload_pack(world.packs(), kind, body, name, meta);
  }
};

// Four of the five uploads claim the seeded pack's own name, so a file moved into place before the
// checks are over would overwrite the old bytes and be noticed.
TEST_F(PackUploadTest, RefusedPacksLeaveTheEarlierPackAndRowAlone) {
  struct Case {
    std::string bytes;
    std::string name;
    // The executable case leaves this out because a Modrinth origin lets that file type through.
    // The traversal, ratio and corrupt cases set it to show that those checks hold whatever the
    // origin.
    std::optional<std::string> origin;
    Kind kind;
    // The whole sentence is compared, figures included: 8388608 / 8157 is about 1028.4, reported
    // as 1028:1 against the ceiling of 200:1.
    std::string message;
  } cases[] = {
      {fixture_bytes("slip_parent.zip"), "kept.zip", "modrinth", Kind::BadRequest,
       "Security validation failed: Security violation in pack entry '../evil': Path traversal or dangerous "
       "component detected"},
      {fixture_bytes("bomb.zip"), "kept.zip", "modrinth", Kind::BadRequest,
       "Security validation failed: Archive resource limit or structure error: Decompression ratio 1028:1 exceeds "
       "ceiling 200:1 (8388608 decompressed from 8157 bytes; potential zip bomb)"},
      {pack_with_executable(), "kept.zip", std::nullopt, Kind::BadRequest,
       "Security validation failed: Security violation in pack entry 'assets/run.exe': Extension '.exe' is not in "
       "the allowed resource pack whitelist"},
      {"not a zip at all", "kept.zip", "modrinth", Kind::BadRequest,
       "Security validation failed: Corrupted or invalid ZIP archive: no end of central directory record found; "
       "this is not a ZIP archive"},
      {resource_pack(), "", std::nullopt, Kind::BadRequest, "filename is required"},
  };
  const PackEntry kept = seed_kept_pack(world);
  for (const auto& c : cases) {
    const auto result = upload(c.bytes, c.name, PackImportMeta{.origin = c.origin});
    // Has to end the test on failure, since error() may only be called on an expected that holds
    // no value.
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error(), (ModServiceError{c.kind, c.message}));
    expect_nothing_kept(kept, c.message);
  }
  // Claiming Modrinth causes no lookup either; these uploads are judged from their bytes and name
  // alone.
  EXPECT_EQ(world.upstream().total_requests(), 0);
}

TEST_F(PackUploadTest, AnUploadIsCheckedHashedIdentifiedAndRecorded) {
  const std::string bytes = resource_pack();
  const auto digests = digests_of(scratch, bytes);
  // The folders before the last backslash are dropped, then the space and the exclamation mark
  // each become an underscore, giving My_Pack_.zip.
  const auto row = upload(bytes, "C:\\packs\\My Pack!.zip");
  ASSERT_TRUE(row) << row.error().message;

  EXPECT_EQ(row->filename, "My_Pack_.zip");
  EXPECT_EQ(row->origin, "direct");
  // A lower-case version 4 UUID, hence the fixed 4 opening the third group. A missing id turns
  // into an empty string and fails the match.
  EXPECT_THAT(row->id.value_or(""), ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}"));
  EXPECT_EQ(row->sha1, digests.sha1);
  // This field holds the same fingerprint that curseforge_file lists as fileFingerprint.
  EXPECT_EQ(row->murmur3, digests.fingerprint);
  EXPECT_EQ(row->file_size, bytes.size());
  // Description and format are read out of pack.mcmeta inside the archive; the expected values are
  // the defaults of resource_pack().
  EXPECT_EQ(row->description, "Crisp textures");
  EXPECT_EQ(row->pack_format, 34u);
  EXPECT_EQ(row->sanitized, true);
  EXPECT_EQ(tests::read_file(resourcepacks() / "My_Pack_.zip"), bytes);
  EXPECT_THAT(world.bom().resourcepacks, ElementsAre(*row));
  EXPECT_THAT(incoming_left(), IsEmpty());
}

TEST_F(PackUploadTest, AnOwnerDeletedBeforeThePackIsPlacedGetsNothing) {
  const PackEntry kept = seed_kept_pack(world);
  auto packs = world.packs();
  // The hook is replaced on a local context, which is why this test calls upload_pack itself. The
  // pack is valid, so the refusal can only come from here, and its error must be passed on
  // unchanged.
  packs.hold_owner = []() -> std::expected<OwnerHold, ModServiceError> {
    return std::unexpected(ModServiceError::not_found("Instance not found: gone"));
  };
  const auto body = scratch.write("body.tmp", resource_pack());
  const auto row = upload_pack(packs, PackKind::resourcepacks, body, "kept.zip", {});
  ASSERT_FALSE(row);
  EXPECT_EQ(row.error(), ModServiceError::not_found("Instance not found: gone"));
  expect_nothing_kept(kept, "owner gone");
}

TEST_F(PackUploadTest, OriginsDecideIdAndFileTypeRules) {
  world.set_curseforge_key("");
  struct Case {
    std::optional<std::string> origin;
    // Under a Modrinth origin this becomes the row's id, and the file name stands in when it is
    // absent: m.zip in the first case. A pack recorded as direct gets a random id even though the
    // third case claims project 123.
    std::optional<std::string> project;
    std::string bytes;
    std::string recorded_origin;
    std::optional<std::string> id;  // none: a random one
  } cases[] = {
      {"Modrinth", std::nullopt, pack_with_executable(), "modrinth", "m.zip"},
      {"modrinth", "AANobbMI", pack_with_executable(), "modrinth", "AANobbMI"},
      // Without a key CurseForge cannot vouch for it, so it is held to the direct rules.
      {"CurseForge", "123", resource_pack(), "direct", std::nullopt},
      {"somewhere", std::nullopt, resource_pack(), "direct", std::nullopt},
  };
  // All cases upload m.zip into one world, so each accepted pack displaces the one before it and
  // only the returned row is examined.
  for (const auto& c : cases) {
    const auto row = upload(c.bytes, "m.zip", PackImportMeta{.origin = c.origin, .expected_project_id = c.project});
    ASSERT_TRUE(row) << row.error().message;
    EXPECT_EQ(row->origin, c.recorded_origin);
    if (c.id) {
      EXPECT_EQ(row->id, c.id);
    } else {
      EXPECT_EQ(row->id.value_or("").size(), 36u);
    }
  }
  // The first two cases had these same bytes accepted under Modrinth. Here the claim falls back to
  // direct, where the .exe entry is refused.
  EXPECT_EQ(upload(pack_with_executable(), "m.zip", PackImportMeta{.origin = "CurseForge"}).error().kind,
            Kind::BadRequest);
  EXPECT_EQ(world.upstream().total_requests(), 0);
}

TEST_F(PackUploadTest, AReuploadReplacesTheFileAndLeavesOneRowAtTheEnd) {
  ASSERT_TRUE(upload(resource_pack("first"), "a.zip"));
  ASSERT_TRUE(upload(resource_pack(), "b.zip"));
  const auto again = upload(resource_pack("second"), "a.zip");
  ASSERT_TRUE(again);
  // The new row is appended rather than put in the old one's place, so a, b becomes b, a. The
  // folder listing below is sorted by name and says nothing about order.
  EXPECT_THAT(row_names(world.bom().resourcepacks), ElementsAre("b.zip", "a.zip"));
  EXPECT_EQ(world.bom().resourcepacks.back().description, "second");
  EXPECT_THAT(files_in(resourcepacks()), ElementsAre("a.zip", "b.zip"));
}

// Both uploads carry id P1 from Modrinth, so the second displaces the first despite the new name.
// The old file has to go with its row, or the folder would keep a pack that no row describes.
TEST_F(PackUploadTest, ARowOfAnotherNameForTheSameProjectTakesItsFileAlong) {
  ASSERT_TRUE(upload(resource_pack("v1"), "pack-1.0.zip", PackImportMeta{.origin = "modrinth", .expected_project_id = "P1"}));
  ASSERT_TRUE(upload(resource_pack("v2"), "pack-2.0.zip", PackImportMeta{.origin = "modrinth", .expected_project_id = "P1"}));
  EXPECT_THAT(row_names(world.bom().resourcepacks), ElementsAre("pack-2.0.zip"));
  EXPECT_THAT(files_in(resourcepacks()), ElementsAre("pack-2.0.zip"));
}

TEST_F(PackUploadTest, ShaderPacksGoToTheirOwnFolderAndList) {
  const auto row = upload(shader_pack(), "Fancy.jar", {}, PackKind::shaderpacks);
  ASSERT_TRUE(row) << row.error().message;
  // The extension is changed to .zip as well; the version comes from shaders.properties, and with
  // no pack.mcmeta in the archive there is no format.
  EXPECT_EQ(row->filename, "Fancy.zip");
  EXPECT_EQ(row->version, "2.1.0");
  EXPECT_EQ(row->pack_format, std::nullopt);
  EXPECT_THAT(files_in(world.packs().shaderpacks_dir), ElementsAre("Fancy.zip"));
  EXPECT_THAT(row_names(world.bom().shaderpacks), ElementsAre("Fancy.zip"));
  EXPECT_THAT(world.bom().resourcepacks, IsEmpty());
}

TEST_F(PackUploadTest, ACurseForgePackIsVerifiedAndEnriched) {
  const std::string bytes = resource_pack();
  const auto digests = digests_of(scratch, bytes);
  // The record repeats the uploaded bytes' fingerprint, length and SHA-1, so verification passes.
  // Its mod id, 456, selects the details to fetch and becomes the row's id; the file id 77 does
  // not.
  curseforge_matches(nlohmann::json::array({curseforge_file(77, 456, digests, digests.sha1)}));
  world.upstream().put_json("/v1/mods/456",
                            nlohmann::json{{"data",
                                            {{"id", 456},
                                             {"name", "Faithful"},
                                             {"slug", "faithful"},
                                             {"summary", "32x"},
                                             {"authors", {{{"name", "xMrVizzy"}}, {{"name", " "}}}},
                                             {"logo", {{"thumbnailUrl", "https://media.forgecdn.net/t.png"}}}}}}
                                .dump());
  const auto row = upload(bytes, "faithful.zip", PackImportMeta{.origin = "curseforge"});
  ASSERT_TRUE(row) << row.error().message;
  EXPECT_EQ(row->origin, "curseforge");
  EXPECT_EQ(row->id, "456");
  EXPECT_EQ(row->title, "Faithful");
  // The second listed author is a single space and must add nothing, not even a separator.
  EXPECT_EQ(row->author, "xMrVizzy");
  EXPECT_EQ(row->icon_url, "https://media.forgecdn.net/t.png");
  EXPECT_EQ(row->project_url, "https://www.curseforge.com/minecraft/texture-packs/faithful");
}

TEST_F(PackUploadTest, CurseForgeRefusalsKeepNothing) {
  const std::string bytes = resource_pack();
  const auto digests = digests_of(scratch, bytes);
  struct Case {
    nlohmann::json matches;
    PackImportMeta meta;
    Kind kind;
    std::string message;
  } cases[] = {
      {nlohmann::json::array(), PackImportMeta{.origin = "curseforge"}, Kind::BadRequest,
       "File verification failed: CurseForge does not recognize 'kept.zip' as an official pack file."},
      {nlohmann::json::array({curseforge_file(77, 456, digests, digests.sha1)}),
       PackImportMeta{.origin = "curseforge", .expected_project_id = "123"}, Kind::BadRequest,
       "Pack mismatch: Uploaded file is for pack ID 456, but you are installing pack ID 123. Please upload the "
       "correct file."},
      // The fingerprint matches, but CurseForge's SHA-1 is another file's.
      {nlohmann::json::array({curseforge_file(77, 456, digests, "ffff")}), PackImportMeta{.origin = "curseforge"},
       Kind::BadRequest,
       fmt::format("CurseForge upload security verification failed: SHA-1 mismatch (expected ffff, got {})",
                   digests.sha1)},
  };
  const PackEntry kept = seed_kept_pack(world);
  for (const auto& c : cases) {
    // Must come before the upload, which asks for the matches while it runs.
    curseforge_matches(c.matches);
    const auto result = upload(bytes, "kept.zip", c.meta);
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error(), (ModServiceError{c.kind, c.message}));
    expect_nothing_kept(kept, c.message);
  }
}

TEST_F(PackUploadTest, NamedFilesMatchOnlyByContent) {
  const std::string bytes = resource_pack();
  const auto digests = digests_of(scratch, bytes);
  // The named file has the pack's length but other content: it proves nothing, so the fingerprint search decides.
  auto other = curseforge_file(9, 123, digests, "eeee");
  // curseforge_file copied the pack's real fingerprint, so without this line the named file would
  // agree with the upload on it.
  other["fileFingerprint"] = 1;
  world.upstream().put_json("/v1/mods/123/files/9", nlohmann::json{{"data", other}}.dump());
  curseforge_matches(nlohmann::json::array());
  const auto result =
      upload(bytes, "x.zip", PackImportMeta{.origin = "curseforge", .expected_project_id = "123", .expected_file_id = "9"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "File verification failed: CurseForge does not recognize 'x.zip' as an official pack file.");
  // One search shows that the mismatch with file 9 did not end the upload at once but led on to
  // the fingerprint lookup.
  EXPECT_EQ(world.upstream().requests("/v1/fingerprints"), 1);
}

// An equal file name is enough whatever the id and origin. Otherwise id and origin must both
// agree, the origin regardless of case but the id exactly: P1 from "Modrinth" is displaced, while
// p1 is not. A row without an origin never matches by id, and New.zip does not count as new.zip.
TEST(PackReplacement, SameNameOrSameIdFromTheSameOrigin) {
  auto row = [](std::string name, std::optional<std::string> id, std::optional<std::string> origin) {
    PackEntry entry;
    entry.filename = std::move(name);
    entry.id = std::move(id);
    entry.origin = std::move(origin);
    return entry;
  };
  const PackEntry incoming = row("new.zip", "P1", "modrinth");
  EXPECT_TRUE(replaces_pack_entry(row("new.zip", "other", "direct"), incoming));
  EXPECT_TRUE(replaces_pack_entry(row("old.zip", "P1", "Modrinth"), incoming));
  EXPECT_FALSE(replaces_pack_entry(row("old.zip", "P1", "curseforge"), incoming));
  EXPECT_FALSE(replaces_pack_entry(row("old.zip", "P1", std::nullopt), incoming));
  EXPECT_FALSE(replaces_pack_entry(row("old.zip", "p1", "modrinth"), incoming));
  EXPECT_FALSE(replaces_pack_entry(row("New.zip", std::nullopt, "modrinth"), incoming));
}

}  // namespace
}  // namespace dravik::server::services::testing
