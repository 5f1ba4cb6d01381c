/*
 * Tests adding a jar to an instance, where a manifest row and a file in mods/ have to change
 * together. A test seeds earlier rows and jars, gives the fake upstream its platform answers,
 * passes in a new jar made by incoming(), and then compares the returned row with the saved rows
 * and the folder's contents. Refused and failed additions are checked the other way round: the
 * earlier row and jar must be unchanged and nothing may be left among the incoming files. Tests
 * that loop over cases call fresh() so that no case sees the files of the one before.
 */
#include "server/services/mods/mod_addition.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "server/services/mods/mod_download.hpp"
#include "server/services/mods/mod_verification.hpp"
#include "tests/fixtures/zip_builder.hpp"
#include "tests/server/services/mods/mods_test_support.hpp"

namespace dravik::server::services::testing {
namespace {

using nlohmann::json;

// Plain text and not a zip, so no mod metadata can be read from it. Tests that need metadata build
// a real archive.
constexpr std::string_view kJar = "jar bytes of the new version";

class AddingTest : public ModsFixture {
 protected:
  // The search finds `content` as file 5 of mod 10, named "Thing".
  void curseforge_knows(std::string_view content) {
    // The fingerprint in the answer is computed from the content, so the match fits a jar with
    // exactly these bytes. The project answer supplies the name that ends up as the row's title.
    const json file = {{"id", 5}, {"modId", 10}, {"fileFingerprint", fingerprint_of(content)}};
    upstream().post("/v1/fingerprints", json{{"data", {{"exactMatches", json::array({{{"id", 5}, {"file", file}}})}}}}.dump());
    upstream().put_json("/v1/mods/10", R"({"data":{"id":10,"name":"Thing","slug":"thing"}})");
  }

};

TEST_F(AddingTest, VerifiedUploadIsRecordedAndPlaced) {
  curseforge_knows(kJar);
  // The name comes with a folder and the platform in mixed case. The row must hold the bare
  // "Thing.jar" and the lower-case "curseforge".
  const auto added = add_mod_to_bom(context(), incoming(kJar), "dir/Thing.jar", "CurseForge",
                                    ModDetails{.project_id = "10"});
  ASSERT_TRUE(added) << added.error().message;
  EXPECT_EQ(added->filename, "Thing.jar");
  EXPECT_EQ(added->origin, "curseforge");
  EXPECT_EQ(added->id, "10");
  EXPECT_EQ(added->title, "Thing");
  EXPECT_EQ(added->sha1, core::crypto::sha1_hex(kJar));
  EXPECT_EQ(added->sha256, core::crypto::sha256_hex(kJar));
  EXPECT_EQ(added->murmur3, fingerprint_of(kJar));
  EXPECT_EQ(added->file_size, kJar.size());
  EXPECT_FALSE(added->download_url);
  EXPECT_TRUE(added->enabled);
  EXPECT_EQ(tests::read_file(mods_dir() / "Thing.jar"), kJar);
  // The returned row must be the one that was saved, with all its fields, not just a similar one.
  EXPECT_EQ(rows(), std::vector<ModEntry>{*added});
  EXPECT_TRUE(has_valid_signature(tests::read_file(world_.bom_path())));
  expect_nothing_incoming();
}

// Two additions of one name at once: whichever file stays, the row is its own.
TEST_F(AddingTest, RacingAdditionsOfOneNameKeepRowAndFileTogether) {
  const ModsContext mods = context("");  // no CurseForge key: nothing asks the platforms
  // The outcome depends on how the threads interleave, so a single round could pass by luck. From
  // the second round on, both additions also replace a jar that is already there.
  for (int round = 0; round < 150; ++round) {
    auto first = incoming("first jar of round " + std::to_string(round));
    auto second = incoming("second jar of round " + std::to_string(round));
    // The lambda is mutable because the captured file is moved out of it into the call.
    std::thread other([&mods, file = std::move(second)]() mutable {
      EXPECT_TRUE(add_mod_to_bom(mods, std::move(file), "Same.jar", std::nullopt));
    });
    EXPECT_TRUE(add_mod_to_bom(mods, std::move(first), "Same.jar", std::nullopt));
    // Both additions must be finished before the row and the file are read, or the check would
    // itself race with them.
    other.join();
    const auto listed = rows();
    ASSERT_EQ(listed.size(), 1U);
    // Either jar may win. The two texts differ, so a row from "first jar of round 3" beside the
    // file from "second jar of round 3" gives two different digests and fails.
    EXPECT_EQ(listed[0].sha1, core::crypto::sha1_hex(tests::read_file(mods_dir() / "Same.jar"))) << "round " << round;
  }
}

TEST_F(AddingTest, RefusedUploadLeavesTheEarlierJarAndRow) {
  // The earlier jar has the same name as the upload, so placing the new file before the check has
  // passed would show up as lost "old jar" bytes.
  const ModEntry earlier = row("Thing.jar", "10", "curseforge");
  seed(earlier, "old jar");
  // An empty match list is a valid answer meaning that the platform does not know the file, so
  // this is a refusal and not a failed request.
  upstream().post("/v1/fingerprints", R"({"data":{"exactMatches":[]}})");
  const auto added = add_mod_to_bom(context(), incoming(kJar), "Thing.jar", "curseforge");
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error(), ModServiceError::bad_request("File verification failed: CurseForge does not recognize "
                                                        "'Thing.jar' as an official mod file."));
  EXPECT_EQ(tests::read_file(mods_dir() / "Thing.jar"), "old jar");
  EXPECT_EQ(rows(), std::vector<ModEntry>{earlier});
  expect_nothing_incoming();
}

// The CurseForge hand-off names a project and file; a dropped jar that is not
// that file (same length, other bytes) is refused, whatever the platform says.
TEST_F(AddingTest, HandOffOfAJarThatIsNotTheNamedFileLeavesTheRowAlone) {
  ModEntry earlier = row("Thing.jar", "2d0f7d5e-0000-4000-8000-000000000000", "direct");
  // The side and the digest are set so that the comparison of whole rows at the end also notices
  // an addition that rewrote just part of the row.
  earlier.side = core::export_::ModSide::server;
  earlier.sha1 = core::crypto::sha1_hex("old jar");
  seed(earlier, "old jar");
  // The listed length equals the length of kJar, so the size cannot give the wrong jar away. The
  // fingerprint and the hash belong to other bytes.
  const json named = {{"id", 77},
                      {"modId", 10},
                      {"fileLength", kJar.size()},
                      {"fileFingerprint", fingerprint_of("the official jar")},
                      {"hashes", json::array({{{"value", core::crypto::sha1_hex("the official jar")}, {"algo", 1}}})}};
  upstream().put_json("/v1/mods/10/files/77", json{{"data", named}}.dump());
  // The search answers with file 77 although the dropped jar has another fingerprint. A check that
  // trusted the mere presence of a match would let the jar in.
  upstream().post("/v1/fingerprints", json{{"data", {{"exactMatches", json::array({{{"id", 77}, {"file", named}}})}}}}.dump());
  upstream().put_json("/v1/mods/10", R"({"data":{"id":10,"name":"Thing","slug":"thing"}})");

  const auto added = add_mod_to_bom(context(), incoming(kJar), "Thing.jar", "curseforge",
                                    ModDetails{.project_id = "10", .file_id = "77"});
  ASSERT_FALSE(added);
  // The message gives the fingerprint of the dropped jar first and the one listed for file 77
  // second.
  EXPECT_EQ(added.error(),
            ModServiceError::bad_request(fmt::format("File verification failed: 'Thing.jar' is not CurseForge file 77: "
                                                     "its fingerprint is {}, CurseForge lists {}.",
                                                     fingerprint_of(kJar), fingerprint_of("the official jar"))));
  EXPECT_EQ(tests::read_file(mods_dir() / "Thing.jar"), "old jar");
  EXPECT_EQ(rows(), std::vector<ModEntry>{earlier});
  expect_nothing_incoming();
}

TEST_F(AddingTest, CurseForgeClaimWithoutKeyIsRecordedAsDirect) {
  const auto added = add_mod_file(context(""), incoming(kJar), "claimed.jar", "curseforge");
  ASSERT_TRUE(added) << added.error().message;
  EXPECT_EQ(added->origin, "direct");
  EXPECT_EQ(added->id->size(), 36u) << "a random id, not the claimed project";
  // Without a key the claim cannot be checked, so it is dropped without a request being sent, and
  // the jar is still accepted.
  EXPECT_EQ(upstream().total_requests(), 0);
}

TEST_F(AddingTest, ModrinthUploadIsEnrichedAndDetailsAreFallbacks) {
  upstream().put_json("/v2/project/P1", R"({"id":"P1","slug":"sodium","title":"Sodium","server_side":"unsupported"})");
  // The name in the jar is empty, while its version and author are filled in. Those two reach the
  // row from here, since neither the project answer nor the details carry them.
  const std::string jar = tests::build_zip(
      {{"fabric.mod.json", R"({"schemaVersion":1,"id":"sodium","name":"","version":"0.5.8","authors":["jelly"]})"}});
  const auto added = add_mod_to_bom(context(), incoming(jar), "sodium.jar", "modrinth",
                                    ModDetails{.icon_url = "https://cdn.modrinth.com/icon.png",
                                               .title = "Ignored",
                                               .project_id = "P1",
                                               .project_url = "https://example.invalid/ignored"});
  ASSERT_TRUE(added) << added.error().message;
  EXPECT_EQ(added->id, "P1");
  // The platform's title wins over the "Ignored" detail, and the project address is built from the
  // slug in place of the given one. The icon detail is used because the project answer has none.
  EXPECT_EQ(added->title, "Sodium");
  EXPECT_EQ(added->version, "0.5.8");
  EXPECT_EQ(added->author, "jelly");
  EXPECT_EQ(added->icon_url, "https://cdn.modrinth.com/icon.png");
  EXPECT_EQ(added->project_url, "https://modrinth.com/mod/sodium");
  // The project says the server side is unsupported, which makes the row a client mod.
  EXPECT_EQ(added->side, core::export_::ModSide::client);

  // No metadata and no project: the title detail.
  const auto direct = add_mod_to_bom(context(), incoming(kJar), "other.jar", std::nullopt, ModDetails{.title = "Given"});
  ASSERT_TRUE(direct) << direct.error().message;
  EXPECT_EQ(direct->title, "Given");
  EXPECT_EQ(direct->origin, "direct");
}

// A new version of a project replaces the row and jar of the old one, in
// whichever form the old one was, and a disabled mod stays disabled.
TEST_F(AddingTest, NewVersionReplacesTheOldJarInEitherForm) {
  // files_after leaves out keep.jar, which stays in both cases and is added to the expected list
  // in the loop.
  struct Case {
    bool old_disabled;
    std::vector<std::string> files_after;
  };
  const Case cases[] = {
      {false, {"sodium-2.jar"}},
      {true, {"sodium-2.jar.disabled"}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.old_disabled);
    fresh();
    ModEntry old = row("sodium-1.jar", "P1", "modrinth");
    old.enabled = !test.old_disabled;
    seed(old, "old", test.old_disabled);
    // In the enabled case a disabled copy of the old version lies beside the live jar. Both must
    // go, or the stale copy would outlive its row.
    if (!test.old_disabled) world_.temp().write("instance/mods/sodium-1.jar.disabled", "older copy");
    seed(row("keep.jar", "K", "modrinth"), "kept");

    const auto added = add_mod_to_bom(context(), incoming(kJar), "sodium-2.jar", "modrinth", ModDetails{.project_id = "P1"});
    ASSERT_TRUE(added) << added.error().message;
    EXPECT_EQ(added->enabled, !test.old_disabled);
    auto expected_files = test.files_after;
    // The names are compared in order, and keep.jar comes before both forms of sodium-2.jar.
    expected_files.insert(expected_files.begin(), "keep.jar");
    EXPECT_EQ(names_in(mods_dir()), expected_files);
    const auto after = rows();
    ASSERT_EQ(after.size(), 2u);
    // The replaced row was seeded first, yet the new one is last: the old row is taken out and the
    // new one appended, not written into its place.
    EXPECT_EQ(after[0].filename, "keep.jar");
    EXPECT_EQ(after[1], *added);
  }
}

// Which earlier rows an addition replaces: its project's on the same platform
// (origin compared under ASCII case), or one under an id the caller names; the
// replaced row's jar goes, a link without its target.
TEST_F(AddingTest, ReplacedRowsAreTheProjectsOnItsPlatformOrUnderTheIdsNamed) {
  // The addition in the loop is for project P1 on modrinth and names F7 as an earlier id. old_id
  // and old_origin describe the seeded row, and replaced says whether that row and its jar must be
  // gone afterwards.
  struct Case {
    std::string name;
    std::string old_id;
    std::string old_origin;
    bool old_jar_a_link;
    bool replaced;
  };
  const Case cases[] = {
      {"project id", "P1", "modrinth", false, true},
      {"project id, origin in capitals", "P1", "MODRINTH", false, true},
      {"an id the caller names", "F7", "modrinth", false, true},
      {"the named id on another platform", "F7", "curseforge", false, false},
      {"another project", "P2", "modrinth", false, false},
      {"project id, jar a link out of mods/", "P1", "modrinth", true, true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    fresh();
    world_.temp().write("instance/outside.jar", "not ours");
    seed(row("old.jar", test.old_id, test.old_origin), "old");
    if (test.old_jar_a_link) {
      // seed() has written an ordinary file, so it is swapped for a link. The relative target is
      // resolved from mods/ and leads to outside.jar in the instance folder.
      fs::remove(mods_dir() / "old.jar");
      fs::create_symlink("../outside.jar", mods_dir() / "old.jar");
    }
    // The complete callback overrides the title after the other sources. Since the saved row is
    // compared with the returned one below, its change has to be made before the save.
    const ModDetails details{.project_id = "P1", .earlier_ids = {"F7", ""}, .complete = [](ModEntry& entry) {
                               entry.title = "Last word";
                             }};
    const auto added = add_mod_to_bom(context(), incoming(kJar), "new.jar", "modrinth", details);
    ASSERT_TRUE(added) << added.error().message;
    EXPECT_EQ(added->title, "Last word");
    EXPECT_EQ(rows().back(), *added);
    // When nothing is replaced, the old row stays beside the new one, giving two rows; otherwise
    // the new row is alone.
    EXPECT_EQ(rows().size(), test.replaced ? 1u : 2u);
    const std::vector<std::string> files = test.replaced ? std::vector<std::string>{"new.jar"}
                                                          : std::vector<std::string>{"new.jar", "old.jar"};
    EXPECT_EQ(names_in(mods_dir()), files);
    // Checked in all cases, but it matters for the link: deleting or writing through it would have
    // changed this file.
    EXPECT_EQ(tests::read_file(world_.folder() / "outside.jar"), "not ours");
  }
}

// Re-adding a disabled jar under its own name keeps it disabled and leaves one file.
TEST_F(AddingTest, ReuploadOfADisabledJarStaysDisabled) {
  context();
  ModEntry old = row("a.jar", "A", "modrinth");
  old.enabled = false;
  // The last argument stores the jar in its disabled form, to agree with the row's enabled flag.
  seed(old, "old", true);
  const auto added = add_mod_file(context(), incoming(kJar), "a.jar", "modrinth");
  ASSERT_TRUE(added) << added.error().message;
  EXPECT_FALSE(added->enabled);
  // The new bytes go straight under the disabled name. An a.jar beside it would bring back a mod
  // that was turned off.
  EXPECT_EQ(names_in(mods_dir()), std::vector<std::string>{"a.jar.disabled"});
  EXPECT_EQ(tests::read_file(mods_dir() / "a.jar.disabled"), kJar);
}

// Rows whose names differ only in letter case are one mod to the manifest:
// the old spelling's jar goes, the new one stays.
TEST_F(AddingTest, OtherSpellingOfTheNameIsTheOldJar) {
  seed(row("Foo.jar", "F", "direct"), "old");
  const auto added = add_mod_file(context(""), incoming(kJar), "foo.jar", std::nullopt);
  ASSERT_TRUE(added) << added.error().message;
  // On a file system that tells letter case apart, Foo.jar and foo.jar are two files, so the old
  // one has to be removed explicitly. Writing the new one does not overwrite it.
  EXPECT_EQ(names_in(mods_dir()), std::vector<std::string>{"foo.jar"});
  EXPECT_EQ(rows(), std::vector<ModEntry>{*added});
}

// A row whose name is not a safe one (an import's) is replaced, but its name
// never reaches the file system.
TEST_F(AddingTest, UnsafeRowNameIsNeverUsedForFiles) {
  context();
  // The name climbs out of mods/, so this jar lands in the instance folder as x.jar. The row still
  // belongs to project P1, which is why the addition below replaces it.
  seed(row("../x.jar", "P1", "modrinth"), "outside");
  const auto added = add_mod_to_bom(context(), incoming(kJar), "x.jar", "modrinth", ModDetails{.project_id = "P1"});
  ASSERT_TRUE(added) << added.error().message;
  // Joining the old row's name to mods/ in order to delete its jar would have removed this file.
  EXPECT_EQ(tests::read_file(world_.folder() / "x.jar"), "outside");
  EXPECT_EQ(rows(), std::vector<ModEntry>{*added});
}

TEST_F(AddingTest, FailedSaveKeepsTheOldFileAndRow) {
  // The flag is shared with the store's write function, so saves work while the earlier row is
  // seeded and fail from the moment the test sets it.
  auto failing = std::make_shared<std::atomic<bool>>(false);
  auto options = store_options();
  options.write_file = [failing](const fs::path& path, std::string_view text) -> std::expected<void, std::error_code> {
    if (*failing) return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
    return write_bom_file_atomic(path, text);
  };
  use_store(options);
  const ModEntry earlier = row("a.jar", "A", "modrinth");
  seed(earlier, "old");
  *failing = true;
  const auto added = add_mod_file(context(""), incoming(kJar), "a.jar", "modrinth");
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().kind, ModServiceError::Kind::Io);
  // The upload has the same name as the old jar, so a failed save must end with the old bytes in
  // place; otherwise the surviving row would describe another file.
  EXPECT_EQ(tests::read_file(mods_dir() / "a.jar"), "old");
  *failing = false;
  EXPECT_EQ(rows(), std::vector<ModEntry>{earlier});
  expect_nothing_incoming();
}

// An address is recorded when all three settings are present and not empty and the domain still
// has a host once its scheme is taken off.
TEST_F(AddingTest, ObjectStorageAddressRules) {
  struct Case {
    std::map<std::string, std::string> env;
    bool address;
  };
  // The domain carries a scheme and two trailing slashes. The expected address has the scheme once
  // and a single slash before "objects".
  const std::map<std::string, std::string> configured = {{"R2_PUBLIC_CDN_DOMAIN", "https://cdn.example.com//"},
                                                         {"R2_ACCESS_KEY_ID", "id"},
                                                         {"R2_SECRET_ACCESS_KEY", "secret"}};
  auto with = [&](std::string name, std::string value) {
    auto env = configured;
    env[name] = std::move(value);
    return env;
  };
  auto without = [&](const std::string& name) {
    auto env = configured;
    env.erase(name);
    return env;
  };
  const Case cases[] = {
      {configured, true},
      {with("R2_SECRET_ACCESS_KEY", ""), false},
      {with("R2_ACCESS_KEY_ID", ""), false},
      {without("R2_PUBLIC_CDN_DOMAIN"), false},
      {with("R2_PUBLIC_CDN_DOMAIN", "https://"), false},
  };
  for (const auto& test : cases) {
    fresh();
    auto options = store_options();
    // The lookup keeps its own copy of the case's settings, so it does not depend on the loop's
    // data staying alive.
    options.env = [env = test.env](std::string_view name) -> std::optional<std::string> {
      const auto found = env.find(std::string(name));
      if (found == env.end()) return std::nullopt;
      return found->second;
    };
    use_store(options);
    const auto added = add_mod_file(context(""), incoming(kJar), "a.jar", std::nullopt);
    ASSERT_TRUE(added) << added.error().message;
    if (test.address) {
      // The address is made from the digest of the content and not from the name a.jar, so equal
      // bytes get the same address whatever they are called.
      EXPECT_EQ(added->download_url, "https://cdn.example.com/objects/" + core::crypto::sha256_hex(kJar) + ".jar");
    } else {
      // The streamed value is evaluated only when the check fails, and in that case there is an
      // address to print.
      EXPECT_FALSE(added->download_url) << *added->download_url;
    }
  }
}

// The owner (an instance) is held from the file's placement to the saved
// row; one deleted before that gets nothing, and what it had stays as it was.
TEST_F(AddingTest, TheOwnerIsHeldWhileTheJarIsPlacedAndAGoneOneGetsNothing) {
  auto held = std::make_shared<std::atomic<int>>(0);
  std::vector<bool> saved_while_held;
  auto options = store_options();
  options.write_file = [&](const fs::path& path, std::string_view text) {
    // Notes at the moment of each save whether the owner is held, since looking at the counter
    // after the call could not show that.
    saved_while_held.push_back(*held > 0);
    return write_bom_file_atomic(path, text);
  };
  use_store(options);
  const ModEntry earlier = row("a.jar", "A", "modrinth");
  seed(earlier, "old");
  // Seeding saves the manifest too, with no owner held. Those notes are dropped so that what
  // remains comes from the addition alone.
  saved_while_held.clear();

  ModsContext mods = context("");
  mods.hold_owner = [held]() -> std::expected<OwnerHold, ModServiceError> {
    ++*held;
    // The hold runs its deleter when it is let go, which lowers the counter. The deleter has its
    // own share of the counter, so the counter lives at least as long as the hold.
    return OwnerHold(held.get(), [held](void*) { --*held; });
  };
  ASSERT_TRUE(add_mod_file(mods, incoming(kJar), "b.jar", "modrinth"));
  // Exactly one save, made while the owner was held. A second save, or one made after letting go,
  // would change this list.
  EXPECT_EQ(saved_while_held, std::vector<bool>{true});
  EXPECT_EQ(*held, 0) << "let go once the jar is in";

  mods.hold_owner = []() -> std::expected<OwnerHold, ModServiceError> {
    return std::unexpected(ModServiceError::not_found("Instance not found: gone"));
  };
  const auto before = rows();
  const std::string jar = tests::build_zip({{"Main.class", "code"}});
  // Both ways in are tried, since the server-only addition and the recorded one must each stop
  // when the owner is gone. The name is that of the earlier jar, so a file placed too soon would
  // overwrite "old".
  for (const bool server_only : {false, true}) {
    SCOPED_TRACE(server_only ? "server only" : "recorded");
    const auto added = server_only ? add_server_only_mod(mods, incoming(jar), "a.jar")
                                   : add_mod_file(mods, incoming(jar), "a.jar", "modrinth");
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error(), ModServiceError::not_found("Instance not found: gone")) << added.error().message;
    EXPECT_EQ(tests::read_file(mods_dir() / "a.jar"), "old");
    EXPECT_EQ(rows(), before);
    expect_nothing_incoming();
  }
}

TEST_F(AddingTest, EmptyNameIsRefusedBeforeAnythingIsWritten) {
  const auto added = add_mod_file(context(), incoming(kJar), "", "modrinth");
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error(), ModServiceError::bad_request("filename is required"));
  // The folder does not even exist yet, so the name has to be checked before mods/ is created.
  EXPECT_FALSE(fs::exists(mods_dir()));
  expect_nothing_incoming();
}

}  // namespace
}  // namespace dravik::server::services::testing
