/*
 * Exercises the life of a file that waits in an `.incoming` folder until it is moved to its
 * destination. Files get there by being created empty, adopted from an upload or downloaded, and
 * the tests check the disk after success and after failure. Refusals are checked for side effects
 * too: no stray temporary files, no folders brought back, nothing written through links. The
 * download tests use a real HttpClient against a canned upstream that answers by path.
 */
#include "server/services/file_helpers/incoming_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/net/http_client.hpp"
#include "tests/fixtures/canned_upstream.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace dravik::server::services {
namespace {

namespace fs = std::filesystem;

// Sorted because directory order is unspecified. The error code makes a missing folder read as an
// empty list instead of throwing, so an empty result alone does not prove that the folder exists.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder, ignored)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(IncomingDirBeside, IsASiblingOfTheOwnerFolder) {
  EXPECT_EQ(incoming_dir_beside("/srv/inst/mods"), fs::path("/srv/inst/.incoming"));
  // With the trailing slash, std::filesystem takes `/srv/inst/mods` as the parent path, so a plain
  // parent_path() would put the folder inside mods.
  EXPECT_EQ(incoming_dir_beside("/srv/inst/mods/"), fs::path("/srv/inst/.incoming"));
  EXPECT_EQ(incoming_dir_beside("/srv/inst/resourcepacks"), fs::path("/srv/inst/.incoming"));
}

class IncomingFileTest : public ::testing::Test {
 protected:
  // Just a path: the folder does not exist until a test or the code under test makes it.
  fs::path incoming() const { return folder_ / ".incoming"; }

  tests::TempDir folder_;
};

TEST_F(IncomingFileTest, ADroppedFileLeavesNothing) {
  // Declared outside the block so that it can still be checked after the owners are destroyed.
  fs::path path;
  {
    auto file = IncomingFile::create(incoming());
    ASSERT_TRUE(file) << file.error().message;
    path = file->path();
    EXPECT_EQ(path.parent_path(), incoming());
    EXPECT_TRUE(path.filename().string().starts_with(".tmp."));
    EXPECT_TRUE(fs::is_regular_file(path));
    // Moving the owner hands the file on without removing it.
    IncomingFile moved = std::move(*file);
    EXPECT_TRUE(fs::exists(path));
  }
  // Both the moved-to and the moved-from object are destroyed by now, and the file went with them.
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(entries(incoming()).empty());
}

TEST_F(IncomingFileTest, MoveIntoReplacesTheDestinationAtomically) {
  const fs::path destination = folder_.write("mods/a.jar", "old jar");
  // Inode numbers tell a rename from a rewrite. Overwriting the old jar in place would keep this
  // number.
  struct stat before {};
  ASSERT_EQ(::stat(destination.c_str(), &before), 0);
  auto file = IncomingFile::create(incoming());
  ASSERT_TRUE(file);
  { std::ofstream(file->path(), std::ios::binary) << "new jar"; }
  struct stat written {};
  // Taken after the stream has closed and before the move, while the incoming path is still valid.
  ASSERT_EQ(::stat(file->path().c_str(), &written), 0);

  ASSERT_TRUE(file->move_into(destination));
  // After a successful move the object no longer names a file, so nothing is left for it to clean
  // up.
  EXPECT_TRUE(file->path().empty());
  EXPECT_EQ(tests::read_file(destination), "new jar");
  // A rename, not a copy: the destination is the incoming file's own inode.
  struct stat after {};
  ASSERT_EQ(::stat(destination.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, written.st_ino);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_TRUE(entries(incoming()).empty());
  // The exact list also rules out a backup or temporary file left beside the jar.
  EXPECT_EQ(entries(folder_ / "mods"), std::vector<std::string>{"a.jar"});
}

// The owner's folder is made when missing, never the folder holding it: an
// instance's folder a delete took away does not come back.
TEST_F(IncomingFileTest, MissingFoldersAreMadeButNeverTheirOwners) {
  auto file = IncomingFile::create(incoming());
  ASSERT_TRUE(file);
  // The temp folder exists and `mods` does not, so one missing level is created here.
  ASSERT_TRUE(file->move_into(folder_ / "mods" / "b.jar"));
  EXPECT_TRUE(fs::is_regular_file(folder_ / "mods" / "b.jar"));

  const fs::path gone = folder_ / "deleted-instance";
  // Here the parent of `.incoming` is missing as well. Creating the whole chain would bring the
  // deleted instance back, so the call has to fail.
  auto waiting = IncomingFile::create(gone / ".incoming");
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error().kind, ModServiceError::Kind::Io);
  auto other = IncomingFile::create(incoming());
  ASSERT_TRUE(other);
  ASSERT_FALSE(other->move_into(gone / "mods" / "b.jar"));
  // Covers both refusals above: neither create nor move_into left any part of the path behind.
  EXPECT_FALSE(fs::exists(gone));
}

// The game server may turn its folders into links; the panel's writes never follow them.
TEST_F(IncomingFileTest, LinkedFoldersAreRefusedAndNothingLandsWhereTheyPoint) {
  const fs::path elsewhere = folder_ / "elsewhere";
  fs::create_directories(elsewhere);

  fs::create_directory_symlink(elsewhere, incoming());
  auto linked = IncomingFile::create(incoming());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind, ModServiceError::Kind::Io);
  // Removes the link itself, not its target, so the next create can make a real folder in its
  // place.
  fs::remove(incoming());

  auto file = IncomingFile::create(incoming());
  ASSERT_TRUE(file) << file.error().message;
  // The link appears after the file was created, so move_into has to check the folder itself at
  // the time of the move.
  fs::create_directory_symlink(elsewhere, folder_ / "mods");
  auto moved = file->move_into(folder_ / "mods" / "c.jar");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind, ModServiceError::Kind::Io);
  EXPECT_TRUE(entries(elsewhere).empty());
  // The reply names the instance's folder, never the host's data path.
  EXPECT_EQ(moved.error().message,
            "The instance's mods folder is a link or a file, not a folder; nothing was written through it.");
  fs::create_directories(folder_ / "server");
  fs::create_directory_symlink(elsewhere, folder_ / "server" / "mods");
  // A refused move leaves the object usable, so the same file can be tried against a second
  // destination. This one sits two levels down, and the message has to show `server/mods` rather
  // than just the last name.
  auto server_side = file->move_into(folder_ / "server" / "mods" / "c.jar");
  ASSERT_FALSE(server_side);
  EXPECT_EQ(server_side.error().message,
            "The instance's server/mods folder is a link or a file, not a folder; nothing was written through it.");
  EXPECT_EQ(server_side.error().message.find(folder_.path().string()), std::string::npos);
}

TEST_F(IncomingFileTest, AdoptTakesAnUploadIntoTheIncomingFolder) {
  // Starts outside the incoming folder, as a body already stored elsewhere on disk would.
  const fs::path upload = folder_.write("upload-body", "jar bytes");
  auto file = IncomingFile::adopt(incoming(), upload);
  ASSERT_TRUE(file) << file.error().message;
  // Adopting takes the upload away from its old place, so the caller must not expect to read it
  // there afterwards.
  EXPECT_FALSE(fs::exists(upload));
  EXPECT_EQ(file->path().parent_path(), incoming());
  EXPECT_EQ(tests::read_file(file->path()), "jar bytes");

  auto missing = IncomingFile::adopt(incoming(), folder_ / "gone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ModServiceError::Kind::Io);
  EXPECT_EQ(entries(incoming()).size(), 1u);  // only the adopted one; the failed one's file is gone
}

TEST_F(IncomingFileTest, LeftoversGoButFoldersAndLinkTargetsStay) {
  folder_.write(".incoming/.tmp.1", "partial");
  // A second name pattern, with two leading dots and a part suffix, has to be cleared as well.
  folder_.write(".incoming/..tmp.2.part-00", "partial");
  folder_.write(".incoming/keep/inner", "not ours to judge");
  const fs::path outside = folder_.write("outside.jar", "outside");
  fs::create_symlink(outside, incoming() / "link");

  remove_incoming_leftovers(incoming());
  // The link is gone along with the partial files, while the real subfolder stays.
  EXPECT_EQ(entries(incoming()), std::vector<std::string>{"keep"});
  EXPECT_EQ(tests::read_file(outside), "outside");

  // A folder that is itself a link is never entered.
  fs::create_directories(folder_ / "elsewhere");
  folder_.write("elsewhere/precious", "x");
  fs::create_directory_symlink(folder_ / "elsewhere", folder_ / "linked");
  remove_incoming_leftovers(folder_ / "linked");
  // A missing folder is accepted quietly; an exception here would fail the test.
  remove_incoming_leftovers(folder_ / "missing");
  EXPECT_TRUE(fs::exists(folder_ / "elsewhere" / "precious"));
}

// Adds a client wired to the canned upstream, so the real CDN addresses in these tests are
// answered locally by their path.
class DownloadIncomingTest : public IncomingFileTest {
 protected:
  std::expected<IncomingFile, ModServiceError> download(std::string_view url, std::uint64_t cap = kJarDownloadCap) {
    return download_incoming(client_, url, incoming(), cap);
  }

  // Must be declared before client_, whose initialiser reads its options. Members are destroyed in
  // reverse, so the client also goes first.
  tests::CannedUpstream upstream_;
  core::net::HttpClient client_{upstream_.client_options()};
};

TEST_F(DownloadIncomingTest, DownloadsIntoTheIncomingFolder) {
  upstream_.put("/data/a.jar", "jar bytes");
  auto file = download("https://cdn.modrinth.com/data/a.jar");
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_EQ(tests::read_file(file->path()), "jar bytes");
  EXPECT_EQ(entries(incoming()), std::vector<std::string>{file->path().filename().string()});
}

TEST_F(DownloadIncomingTest, UntrustedFirstAddressIsABadRequestAndNothingIsFetched) {
  upstream_.put("/x.jar", "jar");
  // One address for each reason to refuse: a host that is not allowed, an allowed host over plain
  // http, and text that is no URL at all.
  for (const std::string url : {"https://untrusted.example/x.jar", "http://cdn.modrinth.com/x.jar", "not a url"}) {
    auto file = download(url);
    ASSERT_FALSE(file) << url;
    EXPECT_EQ(file.error(),
              ModServiceError::bad_request("Rejected download URL (host is not an allowed CDN): " + url));
  }
  EXPECT_EQ(upstream_.total_requests(), 0);
  // The address is checked before anything touches the disk, so not even the folder is made.
  EXPECT_FALSE(fs::exists(incoming()));
}

TEST_F(DownloadIncomingTest, UntrustedRedirectHopIsAnUpstreamFailure) {
  upstream_.redirect("/start", "https://untrusted.example/never");
  upstream_.put("/never", "should not be fetched");
  auto file = download("https://cdn.modrinth.com/start");
  ASSERT_FALSE(file);
  // The caller's own address was acceptable and the upstream sent the bad one, hence Upstream here
  // instead of a bad request.
  EXPECT_EQ(file.error().kind, ModServiceError::Kind::Upstream);
  EXPECT_TRUE(file.error().message.starts_with("Download failed: ")) << file.error().message;
  // The target is stocked on purpose: zero requests shows that the hop was refused before it was
  // contacted, not after.
  EXPECT_EQ(upstream_.requests("/never"), 0);
  EXPECT_TRUE(entries(incoming()).empty());
}

TEST_F(DownloadIncomingTest, NotFoundNamesTheStatus) {
  // No answer is registered for this path, so the upstream replies 404.
  auto file = download("https://cdn.modrinth.com/data/missing.jar");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), ModServiceError::upstream("Download failed: HTTP 404 Not Found"));
  EXPECT_TRUE(entries(incoming()).empty());
}

TEST_F(DownloadIncomingTest, ADownloadOverTheCapLeavesNothing) {
  // 65,537 bytes, one more than the cap of 65,536 used first.
  upstream_.put("/big.jar", std::string(64 * 1024 + 1, 'x'));
  auto file = download("https://edge.forgecdn.net/big.jar", 64 * 1024);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().kind, ModServiceError::Kind::Upstream);
  EXPECT_TRUE(file.error().message.starts_with("Download failed: ")) << file.error().message;
  EXPECT_TRUE(entries(incoming()).empty());

  // The cap is inclusive: the same body passes once the cap equals its size.
  auto exact = download("https://edge.forgecdn.net/big.jar", 64 * 1024 + 1);
  ASSERT_TRUE(exact) << exact.error().message;
  EXPECT_EQ(fs::file_size(exact->path()), 64u * 1024 + 1);
}

}  // namespace
}  // namespace dravik::server::services
