/*
 * Runs an update from download to swapped executable against the fake release host, and checks
 * after refusals and failures that the installation is unchanged. The fixture's stage() publishes
 * a release, checks for it and stages it; install() then puts the staged binary in place of the
 * old one. A StagedRelease owns its folder in the temporary directory, so it has to be dropped
 * before that directory can be expected empty. The last tests cover what a killed apply or swap
 * leaves behind and the slot that admits one apply at a time.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "core/crypto/digest.hpp"
#include "server/updater/executable_swap.hpp"
#include "server/updater/updater.hpp"
#include "tests/server/updater/release_fixture.hpp"

namespace dravik::server::updater {
namespace {

using testing::FakeReleaseHost;
using testing::make_zip;

std::vector<std::string> folder_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class UpdateApplyTest : public ::testing::Test {
 protected:
  // install_ is declared before executable_ and so is constructed first; with the two members in
  // the other order, this would use a folder that is not built yet.
  UpdateApplyTest() : executable_(testing::install_old_executable(install_)) {}

  // Builds a new Updater at each call, so stage() gets what check() found through the manifest
  // passed to it and not through a shared object.
  Updater updater() { return Updater(host_.updater_options(temporary_.path(), executable_)); }

  // Publishes `archive` as 0.4.22 and runs the apply's fetch and staging.
  std::expected<StagedRelease, std::string> stage(const std::string& archive, std::string_view bin_name = "dravik-server",
                                                  std::optional<std::string> digest = std::nullopt, int status = 200) {
    host_.set_archive(archive, status);
    // The manifest is served with 200 even when the status given makes the archive fail, so such a
    // failure is met in staging and not in the check. Without a digest given, the archive's real
    // one is used.
    host_.set_manifest(host_.release_manifest("0.4.22", archive, bin_name, std::move(digest)));
    auto manifest = updater().check();
    EXPECT_TRUE(manifest && *manifest);
    // Two layers are opened here: the check's success and the release it found. Both are there
    // because 0.4.22 is newer than the running 0.4.21.
    return updater().stage(**manifest);
  }

  // Call it when no StagedRelease is alive, because a live one keeps its folder in temporary_. The
  // last check also catches a swap copy left beside the executable.
  void expect_untouched() {
    EXPECT_EQ(tests::read_file(executable_), testing::kOldScript);
    EXPECT_TRUE(folder_names(temporary_.path()).empty());
    EXPECT_EQ(folder_names(executable_.parent_path()), std::vector<std::string>{"dravik-server"});
  }

  FakeReleaseHost host_;
  tests::TempDir temporary_;
  tests::TempDir install_;
  std::filesystem::path executable_;
};

TEST_F(UpdateApplyTest, StagesVerifiesAndSwapsTheExecutable) {
  // The binary is the second entry, so it has to be found by name and not by position.
  const std::string archive = make_zip({{"README.md", "notes"}, {"dravik-server", std::string(testing::kNewScript)}});
  auto staged = stage(archive);
  ASSERT_TRUE(staged.has_value()) << staged.error();
  EXPECT_EQ(tests::read_file(staged->executable()), testing::kNewScript);
  EXPECT_EQ(testing::permission_bits(staged->executable()), 0700u);
  EXPECT_EQ(testing::permission_bits(staged->folder()), 0700u);
  EXPECT_TRUE(staged->folder().filename().string().starts_with("dravik_update_0.4.22_"));
  EXPECT_EQ(tests::read_file(executable_), testing::kOldScript);  // nothing installed yet

  // Reached through a link, as a package manager installs it.
  const auto link = install_ / "current";
  std::filesystem::create_symlink(executable_, link);
  Updater through_link(host_.updater_options(temporary_.path(), link));
  auto installed = through_link.install(std::move(*staged));
  ASSERT_TRUE(installed.has_value()) << installed.error();
  // The link has to be resolved before the swap: renaming onto the link itself would replace it
  // with a file and leave the real executable old.
  EXPECT_EQ(*installed, std::filesystem::canonical(executable_));
  EXPECT_EQ(tests::read_file(executable_), testing::kNewScript);
  EXPECT_EQ(testing::permission_bits(executable_), 0751u);  // the replaced file's bits
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_TRUE(folder_names(temporary_.path()).empty());
  EXPECT_EQ(folder_names(executable_.parent_path()), std::vector<std::string>{"dravik-server"});
}

TEST_F(UpdateApplyTest, DigestIsComparedWithoutLetterCase) {
  const std::string archive = make_zip({{"dravik-server", std::string(testing::kNewScript)}});
  std::string upper = core::crypto::sha256_hex(archive);
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return std::toupper(c); });
  EXPECT_TRUE(stage(archive, "dravik-server", upper).has_value());

  auto spaced = stage(archive, "dravik-server", upper + " ");
  ASSERT_FALSE(spaced.has_value());
  // The space before the comma belongs to the digest given. It shows that the digest is neither
  // trimmed nor changed in case for the message, while the computed one appears as sha256_hex
  // writes it.
  EXPECT_EQ(spaced.error(),
            fmt::format("Checksum mismatch! Expected {} , got {}", upper, core::crypto::sha256_hex(archive)));
  expect_untouched();
}

TEST_F(UpdateApplyTest, RefusesBadReleasesBeforeTouchingAnything) {
  const std::string bare = std::string(testing::kNewScript);
  const std::string nested = make_zip({{"server", "top"}, {"bin/server", std::string(testing::kNewScript)}});
  const std::string good = make_zip({{"dravik-server", std::string(testing::kNewScript)}});

  // The digest matches this plain script, so the refusal comes from reading it as a ZIP.
  EXPECT_TRUE(stage(bare).error().starts_with("Corrupt zip: ")) << stage(bare).error();
  EXPECT_EQ(stage(nested, "bin/dravik").error(), "Binary 'bin/dravik' not found inside archive");
  // "bin" is just the folder part of bin/server and has no entry of its own.
  EXPECT_EQ(stage(nested, "bin").error(), "Binary 'bin' not found inside archive");
  // Full names are compared: the top-level server holds "top", so the content check below would
  // fail if that entry were taken.
  auto folder_part = stage(nested, "bin/server");
  ASSERT_TRUE(folder_part.has_value()) << folder_part.error();
  EXPECT_EQ(tests::read_file(folder_part->executable()), testing::kNewScript);
  folder_part = std::unexpected("");  // removes its folder

  // The digest given is that of another archive, so a checksum error would appear here if the
  // status were not judged first.
  const auto not_found = stage("<html>missing</html>", "dravik-server", core::crypto::sha256_hex(good), 404);
  EXPECT_TRUE(not_found.error().starts_with("Download failed: ")) << not_found.error();

  {
    testing::ScopedEnv limit("ZIP_MAX_UNCOMPRESSED_BYTES", "10");
    // The script's 27 bytes exceed the limit of 10, and the message names the size found, not the
    // limit.
    EXPECT_EQ(stage(good).error(),
              fmt::format("Binary inside archive exceeds maximum allowed size: {} bytes", testing::kNewScript.size()));
  }
  {
    testing::ScopedEnv limit("ZIP_MAX_UNCOMPRESSED_BYTES", std::to_string(testing::kNewScript.size()).c_str());
    EXPECT_TRUE(stage(good).has_value());  // equal is allowed
  }
  expect_untouched();
}

TEST_F(UpdateApplyTest, RefusesManifestsWithoutAUsableArtifact) {
  ServerUpdateManifest manifest{"0.4.22", "d", std::nullopt, {}};
  manifest.platforms["windows-x86_64"] = {"https://downloads.dravik.invalid/a.zip", "00", "x"};
  EXPECT_EQ(updater().stage(manifest).error(), "No release available for platform linux-x86_64");

  manifest.platforms["linux-x86_64"] = {"https://untrusted.example/a.zip", "00", "x"};
  // The digest 00 cannot match a SHA-256, so this sentence also shows that the host is judged
  // before the content.
  EXPECT_EQ(updater().stage(manifest).error(), "Untrusted update source host: https://untrusted.example/a.zip");

  // A trusted first address that redirects elsewhere is refused as well.
  host_.upstream().server().Get("/hop.zip", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("https://untrusted.example/a.zip");
  });
  manifest.platforms["linux-x86_64"] = {"https://downloads.dravik.invalid/hop.zip", "00", "x"};
  EXPECT_TRUE(updater().stage(manifest).error().starts_with("Download failed: ")) << updater().stage(manifest).error();
  expect_untouched();
}

TEST_F(UpdateApplyTest, AFailedSwapLeavesTheOldExecutable) {
  const std::string archive = make_zip({{"dravik-server", std::string(testing::kNewScript)}});
  auto staged = stage(archive);
  ASSERT_TRUE(staged.has_value()) << staged.error();
  // The release is staged normally and then installed over a path that does not exist, so the swap
  // itself is what fails. install() takes over the release, and its folder must be gone afterwards
  // all the same.
  Updater missing(host_.updater_options(temporary_.path(), install_ / "bin" / "gone"));
  auto installed = missing.install(std::move(*staged));
  ASSERT_FALSE(installed.has_value());
  EXPECT_TRUE(installed.error().starts_with("Failed to swap executable: ")) << installed.error();
  expect_untouched();
}

// An apply killed after its download leaves the staging folder behind; the
// next start removes it, but not one a running apply holds, nor what only
// looks like one.
TEST_F(UpdateApplyTest, AbandonedStagingFoldersAreRemoved) {
  const std::string archive = make_zip({{"dravik-server", std::string(testing::kNewScript)}});
  auto staged = stage(archive);
  ASSERT_TRUE(staged.has_value()) << staged.error();
  const std::string held = staged->folder().filename();
  temporary_.write("dravik_update_0.4.22_3f1c2a9e-0b7d-4c55-9a61-2e8f0d4b7c10/executable", "killed mid-apply");
  temporary_.write("dravik_update_notes.txt", "a file, not a folder");
  temporary_.write("kept/dravik_update_inside", "not at the top");
  tests::TempDir outside;
  outside.write("target/file", "outside");
  std::filesystem::create_directory_symlink(outside.path() / "target", temporary_.path() / "dravik_update_link");

  // The one removal is the folder named like a staging and held by nobody. The plain file and the
  // link share the prefix but stay, the entry under kept is not searched for, and the link's
  // target is left alone.
  EXPECT_EQ(remove_abandoned_stagings(temporary_.path()), 1U);
  auto expected = std::vector<std::string>{held, "dravik_update_link", "dravik_update_notes.txt", "kept"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(folder_names(temporary_.path()), expected);
  EXPECT_EQ(tests::read_file(outside.path() / "target" / "file"), "outside");
  EXPECT_TRUE(std::filesystem::exists(staged->executable()));

  staged = std::unexpected(std::string("dropped"));  // the apply ends: its folder goes
  EXPECT_EQ(remove_abandoned_stagings(temporary_.path()), 0U);
  EXPECT_EQ(remove_abandoned_stagings(temporary_.path() / "missing"), 0U);
}

TEST(ExecutableSwap, FindsTheRunningExecutable) {
  auto path = running_executable();
  ASSERT_TRUE(path.has_value()) << path.error();
  EXPECT_TRUE(path->is_absolute());
  EXPECT_TRUE(std::filesystem::exists(*path));
}

// A swap killed between writing its copy and renaming it leaves the copy
// beside the executable; the next start removes it, and only it.
TEST(ExecutableSwap, StaleCopiesOfAKilledSwapAreRemoved) {
  tests::TempDir install;
  const auto executable = testing::install_old_executable(install);
  const auto folder = executable.parent_path();
  install.write("bin/.dravik-server.__temp__3f1c2a9e-0b7d-4c55-9a61-2e8f0d4b7c10", "half a copy");
  install.write("bin/.dravik-server.__temp__", "");
  install.write("bin/.other.__temp__3f1c2a9e-0b7d-4c55-9a61-2e8f0d4b7c10", "not ours");
  install.write("bin/dravik-server.conf", "kept");
  install.write("elsewhere/target", "outside");
  std::filesystem::create_directory(folder / ".dravik-server.__temp__folder");
  std::filesystem::create_symlink(install.path() / "elsewhere" / "target", folder / ".dravik-server.__temp__link");

  // Two go: the copy with an id after the prefix and the one with nothing after it. The folder and
  // the link carry the prefix too but are not regular files, and the .other copy belongs to
  // another executable.
  EXPECT_EQ(remove_stale_swap_copies(executable), 2U);
  EXPECT_EQ(folder_names(folder),
            (std::vector<std::string>{".dravik-server.__temp__folder", ".dravik-server.__temp__link",
                                      ".other.__temp__3f1c2a9e-0b7d-4c55-9a61-2e8f0d4b7c10", "dravik-server",
                                      "dravik-server.conf"}));
  EXPECT_EQ(tests::read_file(install.path() / "elsewhere" / "target"), "outside");
  EXPECT_EQ(tests::read_file(executable), testing::kOldScript);
  EXPECT_EQ(remove_stale_swap_copies(install.path() / "bin" / "gone"), 0U);
}

TEST(ApplySlot, OneApplyAtATime) {
  Updater updater;
  auto first = updater.try_begin_apply();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(updater.try_begin_apply().has_value());
  first.reset();
  auto second = updater.try_begin_apply();
  ASSERT_TRUE(second.has_value());
  // keep() leaves the slot taken after its holder is gone; without it the reset below would free
  // the slot, as first.reset() did above.
  second->keep();
  second.reset();
  EXPECT_FALSE(updater.try_begin_apply().has_value());
}

}  // namespace
}  // namespace dravik::server::updater
