// Engine folders: copying trees without links, preparing a seed-cache folder
// and copying terrain mods into a fresh server folder.

#include "server/services/preview/engine_folders.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/model/java_properties.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/fixtures/text_checks.hpp"
#include "tests/server/services/preview/engine_test_support.hpp"

namespace dravik::server::services::preview {
namespace {

namespace stdfs = std::filesystem;
using tests::TempDir;
using tests::engine::entry_exists;
using tests::engine::is_link;
using tests::engine::Sentinel;
using tests::engine::snapshot_tree;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Passed by SeedCache::prepare and read back as text from the server.properties it writes.
constexpr std::uint16_t kEnginePort = 40001;

// Lists the direct children by name, in whatever order the system gives them, so more than one
// name needs an unordered comparison. An error ends the loop instead of throwing: a missing folder
// gives an empty list, just like an empty one.
std::vector<std::string> entry_names(const stdfs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = stdfs::directory_iterator(dir, ec); !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  return names;
}

TEST(CopyDirRecursive, CopiesFilesAndFoldersWithTheirModes) {
  TempDir dir;
  dir.write("src/a.txt", "a");
  dir.write("src/deep/b/c.txt", "c");
  // A folder without files, which the copy cannot create merely as the parent of some file.
  stdfs::create_directories(dir / "src" / "empty");
  dir.write("src/deep/set-user-id", "s");
  ::chmod((dir / "src" / "a.txt").c_str(), 0750);
  ::chmod((dir / "src" / "deep" / "set-user-id").c_str(), 06755);
  // Neither "out" nor "out/nested" exists yet, so the copy has to make both levels.
  ASSERT_TRUE(copy_dir_recursive(dir / "src", dir / "out" / "nested"));
  EXPECT_EQ(snapshot_tree(dir / "out" / "nested"), snapshot_tree(dir / "src"));
  struct stat info {};
  ASSERT_EQ(::stat((dir / "out/nested/a.txt").c_str(), &info), 0);
  // The mask 07777 takes in the set-user-ID, set-group-ID and sticky bits besides the nine
  // permission bits, so a stray special bit would fail the comparison too.
  EXPECT_EQ(info.st_mode & 07777, 0750U);
  // A file the game server planted never becomes set-user-ID as the panel's.
  ASSERT_EQ(::stat((dir / "out/nested/deep/set-user-id").c_str(), &info), 0);
  // The source has 06755. The copy loses 04000 and 02000, the set-user-ID and set-group-ID bits,
  // and keeps 0755.
  EXPECT_EQ(info.st_mode & 07777, 0755U);
}

TEST(CopyDirRecursive, SkipsLinksAndRefusesFifos) {
  TempDir dir;
  Sentinel outside;
  dir.write("src/keep.txt", "k");
  stdfs::create_symlink(outside.path() / "server.properties", dir / "src" / "file-link");
  stdfs::create_directory_symlink(outside.path(), dir / "src" / "dir-link");
  // Links are passed over without an error: the call succeeds and the one regular file arrives.
  ASSERT_TRUE(copy_dir_recursive(dir / "src", dir / "out"));
  EXPECT_THAT(entry_names(dir / "out"), ElementsAre("keep.txt"));

  // Made after the first copy, so the failure below can be put down to the fifo and not to the
  // links. A plain open of a fifo for reading waits for a writer, so treating it as a file could
  // hang the copy.
  ASSERT_EQ(::mkfifo((dir / "src" / "pipe").c_str(), 0600), 0);
  // A second target, so nothing from the first copy is already in place.
  const auto copied = copy_dir_recursive(dir / "src", dir / "out2");
  ASSERT_FALSE(copied);
  EXPECT_TRUE(tests::contains(copied.error(), "neither a file nor a folder")) << copied.error();
  EXPECT_TRUE(outside.unchanged());
}

TEST(CopyDirRecursive, NeverWritesThroughALinkInTheTarget) {
  TempDir dir;
  Sentinel outside;
  dir.write("src/server.properties", "mine");
  dir.write("src/tree/unix_args.txt", "mine");
  // The target holds links named like the source's entries.
  stdfs::create_directories(dir / "out");
  stdfs::create_symlink(outside.path() / "server.properties", dir / "out" / "server.properties");
  stdfs::create_directory_symlink(outside.path() / "tree", dir / "out" / "tree");
  (void)copy_dir_recursive(dir / "src", dir / "out");
  // The result of the copy is dropped on purpose. This part holds the function to leaving the
  // outside folder alone, whether it reports an error or replaces the links.
  EXPECT_TRUE(outside.unchanged());
  // The target itself a link out.
  stdfs::create_directory_symlink(outside.path(), dir / "linked-out");
  // For a target that is itself a link the result does count: the call has to fail.
  EXPECT_FALSE(copy_dir_recursive(dir / "src", dir / "linked-out"));
  EXPECT_TRUE(outside.unchanged());
}

// An instance with a server folder holding launch files, libraries, mods
// and datapacks, and its seed-cache folder.
struct SeedCache {
  // Members are initialised in the order they are declared, and instance, root and seed_dir are
  // built from the ones above them. The temporary folder must therefore stay first.
  TempDir instances;
  stdfs::path instance = instances / "alpha";
  stdfs::path root = instance / "server";
  // The constructor does not create this folder. Preparing has to make it, and a case that plants
  // links in it makes it first.
  stdfs::path seed_dir = instance / ".cache" / "world-seeds" / "s-42";
  process::PropertiesLocks locks;

  // Makes no mods folder in either place; tests add one through mod(). The world is written so
  // that a test can check it is left behind.
  SeedCache() {
    instances.write("alpha/server/server.jar", "vanilla");
    instances.write("alpha/server/user_jvm_args.txt", "-Xmx2G");
    instances.write("alpha/server/libraries/net/lib.jar", "lib");
    instances.write("alpha/server/datapacks/pack.zip", "pack");
    instances.write("alpha/server/world/level.dat", "world");
  }
  // The folder is relative to the instance, so "server/mods" and "tectonic.jar" give
  // alpha/server/mods/tectonic.jar. The content is the file's own name, which lets a test tell a
  // first copy from a later one.
  void mod(std::string_view folder, std::string_view name) const {
    instances.write("alpha/" + std::string(folder) + "/" + std::string(name), name);
  }
  std::expected<void, std::string> prepare(const WorldPreviewRequest& request) {
    return prepare_seed_cache_dir(locks, instance, root, seed_dir, request, kEnginePort);
  }
};

// Without a value no selection was made and the likely terrain mods are taken, while an empty list
// selects nothing. The blanks around the seed are there to be trimmed: the written file must say
// 42.
WorldPreviewRequest with_selection(std::optional<std::vector<std::string>> selection) {
  WorldPreviewRequest request;
  request.seed = " 42 ";
  request.selected_mods = std::move(selection);
  return request;
}

TEST(PrepareSeedCacheDir, MakesARunnableEngineFolder) {
  SeedCache cache;
  ASSERT_TRUE(cache.prepare(with_selection(std::nullopt)));
  EXPECT_EQ(tests::read_file(cache.seed_dir / "server.jar"), "vanilla");
  EXPECT_EQ(tests::read_file(cache.seed_dir / "user_jvm_args.txt"), "-Xmx2G");
  EXPECT_EQ(tests::read_file(cache.seed_dir / "libraries/net/lib.jar"), "lib");
  EXPECT_EQ(tests::read_file(cache.seed_dir / "datapacks/pack.zip"), "pack");
  EXPECT_EQ(tests::read_file(cache.seed_dir / "eula.txt"), "eula=true\n");
  // The server folder does hold world/level.dat, so its absence here shows that the copy picks
  // entries instead of taking the whole folder.
  EXPECT_FALSE(entry_exists(cache.seed_dir / "world"));
  // The folder is expected although this instance has no mods to put into it.
  EXPECT_TRUE(stdfs::is_directory(cache.seed_dir / "mods"));
  // Read through the parser, so the test depends on the values and not on the order or form of the
  // lines.
  auto view = core::model::load_java_properties(tests::read_file(cache.seed_dir / "server.properties"));
  ASSERT_TRUE(view);
  EXPECT_EQ(view->at("level-seed"), "42");
  EXPECT_EQ(view->at("server-port"), std::to_string(kEnginePort));
  EXPECT_EQ(view->at("server-ip"), "127.0.0.1");
}

TEST(PrepareSeedCacheDir, ModSelectionRule) {
  struct Case {
    std::string_view name;
    std::optional<std::vector<std::string>> selection;
    // Names as they are on disk: "SODIUM-0.5.JAR" selects sodium-0.5.jar, and the copy keeps the
    // file's own spelling.
    std::vector<std::string> copied;
  };
  const Case cases[] = {
      {"no selection copies the likely terrain mods", std::nullopt, {"terralith-2.5.jar", "Tectonic.jar"}},
      {"a name differing only in letter case", std::vector<std::string>{"SODIUM-0.5.JAR"}, {"sodium-0.5.jar"}},
      {"an empty selection copies none", std::vector<std::string>{}, {}},
      {"a name that is no candidate", std::vector<std::string>{"readme.txt", "../server.jar"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SeedCache cache;
    // The four files are the same for each case and go into the instance's own mods folder. With
    // server/mods absent, that folder is the source.
    for (const auto* name : {"terralith-2.5.jar", "Tectonic.jar", "sodium-0.5.jar", "readme.txt"}) {
      cache.mod("mods", name);
    }
    ASSERT_TRUE(cache.prepare(with_selection(c.selection)));
    EXPECT_THAT(entry_names(cache.seed_dir / "mods"), ::testing::UnorderedElementsAreArray(c.copied));
  }
}

TEST(PrepareSeedCacheDir, ModsComeFromTheServerFolderWhenItHasAny) {
  SeedCache cache;
  cache.mod("mods", "terralith-2.5.jar");
  cache.mod("server/mods", "tectonic.jar");
  ASSERT_TRUE(cache.prepare(with_selection(std::nullopt)));
  // The two folders are not merged: with a mod in server/mods, terralith from the instance's own
  // folder stays out.
  EXPECT_THAT(entry_names(cache.seed_dir / "mods"), ElementsAre("tectonic.jar"));
}

TEST(PrepareSeedCacheDir, ASecondRunKeepsTheFirstCopiesAndFillsIn) {
  SeedCache cache;
  cache.mod("mods", "terralith-2.5.jar");
  ASSERT_TRUE(cache.prepare(with_selection(std::nullopt)));
  // Both sources change after the first run, so a second copy over the existing files would show
  // as "newer".
  cache.instances.write("alpha/server/server.jar", "newer");
  cache.instances.write("alpha/mods/terralith-2.5.jar", "newer");
  cache.mod("mods", "tectonic.jar");
  // Removes one copied file, so the second run has a gap to fill among files it must leave alone.
  stdfs::remove(cache.seed_dir / "user_jvm_args.txt");
  ASSERT_TRUE(cache.prepare(with_selection(std::nullopt)));
  EXPECT_EQ(tests::read_file(cache.seed_dir / "server.jar"), "vanilla");
  // The expected content is the file name, as mod() wrote it before the source was overwritten.
  EXPECT_EQ(tests::read_file(cache.seed_dir / "mods/terralith-2.5.jar"), "terralith-2.5.jar");
  EXPECT_EQ(tests::read_file(cache.seed_dir / "mods/tectonic.jar"), "tectonic.jar");
  EXPECT_EQ(tests::read_file(cache.seed_dir / "user_jvm_args.txt"), "-Xmx2G");
}

// Links planted by a hostile server in its folder or in ".cache" leave the
// outside folder as it was, and nothing is copied through them.
TEST(PrepareSeedCacheDir, PlantedLinksLeadNowhere) {
  struct Case {
    std::string_view name;
    std::function<void(SeedCache&, const stdfs::path& outside)> plant;
    // A link found where files are read is skipped and preparing goes on. A link found where files
    // are to be written, at .cache or inside the seed folder, makes it fail.
    bool prepared;
  };
  const Case cases[] = {
      {"mods folder linked out",
       [](SeedCache& c, const stdfs::path& out) { stdfs::create_directory_symlink(out, c.root / "mods"); }, true},
      {"a mod jar linked out",
       [](SeedCache& c, const stdfs::path& out) {
         stdfs::create_directories(c.root / "mods");
         stdfs::create_symlink(out / "terralith-2.5.jar", c.root / "mods" / "terralith-2.5.jar");
         // Puts a regular jar beside the linked one, so the folder holds an entry that may be
         // copied and one that may not.
         c.mod("server/mods", "tectonic.jar");
       },
       true},
      {"libraries holding links",
       [](SeedCache& c, const stdfs::path& out) {
         stdfs::create_directory_symlink(out / "tree", c.root / "libraries" / "tree");
         stdfs::create_symlink(out / "server.properties", c.root / "libraries" / "server.properties");
       },
       true},
      {"libraries linked out",
       [](SeedCache& c, const stdfs::path& out) {
         // The constructor already made libraries as a real folder, and a link cannot be created
         // under a name that is taken.
         stdfs::remove_all(c.root / "libraries");
         stdfs::create_directory_symlink(out / "tree", c.root / "libraries");
       },
       true},
      {"server.jar linked out",
       [](SeedCache& c, const stdfs::path& out) {
         stdfs::remove(c.root / "server.jar");
         stdfs::create_symlink(out / "terralith-2.5.jar", c.root / "server.jar");
       },
       true},
      {".cache linked out",
       [](SeedCache& c, const stdfs::path& out) { stdfs::create_directory_symlink(out, c.instance / ".cache"); },
       false},
      {"seed folder's mods linked out",
       [](SeedCache& c, const stdfs::path& out) {
         // The seed folder must exist before a link can be put into it, as nothing has been
         // prepared yet.
         stdfs::create_directories(c.seed_dir);
         stdfs::create_directory_symlink(out, c.seed_dir / "mods");
       },
       false},
      {"seed folder's files linked out",
       [](SeedCache& c, const stdfs::path& out) {
         stdfs::create_directories(c.seed_dir);
         stdfs::create_symlink(out / "eula.txt", c.seed_dir / "eula.txt");
         stdfs::create_symlink(out / "server.properties", c.seed_dir / "server.properties");
         stdfs::create_directory_symlink(out / "tree", c.seed_dir / "datapacks");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both folders are new for each case, so a link planted by one case cannot affect the next.
    Sentinel outside;
    SeedCache cache;
    cache.mod("mods", "geophilic.jar");
    c.plant(cache, outside.path());
    const auto prepared = cache.prepare(with_selection(std::nullopt));
    // error() may be read only when there is no value, hence the check before it goes into the
    // message.
    EXPECT_EQ(prepared.has_value(), c.prepared) << (prepared ? "" : prepared.error());
    EXPECT_TRUE(outside.unchanged());
    // Goes through the whole instance and not just the seed folder, so outside content copied to
    // an unexpected place is found too.
    for (const auto& [rel, content] : snapshot_tree(cache.instance)) {
      EXPECT_FALSE(tests::contains(content, "outside")) << rel;
      EXPECT_FALSE(tests::contains(content, "sentinel")) << rel;
    }
  }
}

TEST(CopyTerrainMods, CopiesTheSelectionIntoAnEmptyServerMods) {
  TempDir dir;
  dir.write("mods/terralith-2.5.jar", "t");
  dir.write("mods/sodium-0.5.jar", "s");
  // The server folder exists but has no mods folder, so the call has to create that one.
  stdfs::create_directories(dir / "server");
  copy_terrain_mods(dir.path(), dir / "server", with_selection(std::nullopt));
  EXPECT_THAT(entry_names(dir / "server/mods"), ElementsAre("terralith-2.5.jar"));
  // Filled now: a later call with another selection adds nothing.
  copy_terrain_mods(dir.path(), dir / "server", with_selection(std::vector<std::string>{"sodium-0.5.jar"}));
  EXPECT_THAT(entry_names(dir / "server/mods"), ElementsAre("terralith-2.5.jar"));
}

TEST(CopyTerrainMods, SameFolderOrLinkedModsCopyNothing) {
  TempDir dir;
  dir.write("mods/terralith-2.5.jar", "t");
  // Source and target are the same mods folder here. The jar must still be there afterwards, and
  // alone.
  copy_terrain_mods(dir.path(), dir.path(), with_selection(std::nullopt));
  EXPECT_THAT(entry_names(dir / "mods"), ElementsAre("terralith-2.5.jar"));

  TempDir other;
  Sentinel outside;
  stdfs::create_directory_symlink(outside.path(), other / "mods");
  // First the link is on the source side, and the jar behind it must not reach the server folder.
  copy_terrain_mods(other.path(), other / "server", with_selection(std::nullopt));
  EXPECT_FALSE(entry_exists(other / "server" / "mods" / "terralith-2.5.jar"));
  stdfs::create_directories(other / "server");
  // Removing a link takes away the link and not the folder behind it, so the outside folder is
  // untouched and a real mods folder can take the name.
  stdfs::remove(other / "mods");
  other.write("mods/terralith-2.5.jar", "t");
  // Now the link is on the target side: there is a real jar to copy, and following the link would
  // write it into the outside folder.
  stdfs::create_directory_symlink(outside.path(), other / "server" / "mods");
  copy_terrain_mods(other.path(), other / "server", with_selection(std::nullopt));
  EXPECT_TRUE(outside.unchanged());
}

}  // namespace
}  // namespace dravik::server::services::preview
