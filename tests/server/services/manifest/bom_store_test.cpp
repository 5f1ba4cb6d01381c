/*
 * Drives a manifest store through loading, repairing, signing and saving a real file in a
 * temporary folder. Reading a manifest can itself write: a missing or unusable file is replaced by
 * the default, and an unsigned or cleaned one is saved again with a signature. Updates run a
 * callback on the manifest and save when it returns true, after taking in changes made to the file
 * by others. The tests compare the returned value, the bytes on disk and the log, since a failure
 * must leave file and memory in agreement.
 */
#include "server/services/manifest/bom_store.hpp"

#include <gmock/gmock.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <latch>
#include <thread>
#include <vector>

#include "core/fs/atomic_file.hpp"
#include "tests/server/log_capture.hpp"
#include "tests/server/services/manifest/bom_test_support.hpp"

namespace dravik::server::services::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Fixes the member order, the two-space indent and the absence of a final newline. The signature
// is a placeholder because the comparison masks it, and the public key is the one that belongs to
// the fixed test seed.
const std::string kDefaultFile = R"({
  "schemaVersion": 1,
  "minecraftVersion": "1.21.1",
  "modLoader": {
    "type": "fabric",
    "version": "0.16.5"
  },
  "mods": [],
  "configs": [],
  "shaderpacks": [],
  "resourcepacks": [],
  "serverTitle": "Survival",
  "signature": "<signature>",
  "serverPublicKey": "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"
})";

// Written by hand: unsigned, so loading it with a key saves it signed.
constexpr std::string_view kHandWritten = R"({
  "minecraftVersion": "1.20.1",
  "mods": [{"filename": "sodium.jar", "side": "client", "unknownMember": 1}],
  "serverTitle": "Hand made"
})";

using BomStoreTest = BomStoreFixture;

TEST_F(BomStoreTest, MissingFileGivesTheInstanceDefaultWrittenAndSigned) {
  auto bom = store()->current();
  ASSERT_TRUE(bom) << bom.error();
  EXPECT_EQ(bom->schema_version, 1);
  EXPECT_EQ(bom->minecraft_version, "1.21.1");
  EXPECT_EQ(bom->server_title, "Survival");
  EXPECT_EQ(without_signature_value(file()), kDefaultFile);
  EXPECT_TRUE(has_valid_signature(file()));
}

// Guards the helper the other tests rely on: a checker that accepted everything would make their
// signature assertions worthless.
TEST_F(BomStoreTest, TheSignatureCheckRejectsAnEditedFile) {
  ASSERT_TRUE(store()->current());
  std::string text = file();
  ASSERT_TRUE(has_valid_signature(text));
  // Both words have eight letters, so the JSON stays well formed and just the signed content
  // differs.
  text.replace(text.find("Survival"), 8, "Survivor");
  EXPECT_FALSE(has_valid_signature(text));
}

// A store made without a provider has no default to write, so reading a missing file answers with
// an empty manifest of schema version 0 and leaves the folder as it was.
TEST_F(BomStoreTest, LegacyStoreWithoutFileAnswersEmptyAndCreatesTheFileOnlyWhenSaving) {
  tests::LogCapture log;
  auto bom = legacy_store()->current();
  ASSERT_TRUE(bom);
  EXPECT_EQ(*bom, empty_bom());
  EXPECT_EQ(bom->schema_version, 0);
  EXPECT_FALSE(fs::exists(bom_path()));
  EXPECT_THAT(log.lines(), HasSubstr("No default BOM configured for " + bom_path().string()));

  ASSERT_TRUE(legacy_store()->update([](BillOfMaterials& b) {
    b.server_title = "Legacy";
    return true;
  }));
  EXPECT_EQ(on_disk().schema_version, 0);
  EXPECT_EQ(on_disk().server_title, "Legacy");
  EXPECT_TRUE(has_valid_signature(file()));
}

TEST_F(BomStoreTest, UnusableFilesAreMovedAsideAndReplacedByTheDefault) {
  struct Case {
    const char* name;
    std::string content;
    const char* reason;
  };
  // The reasons cover separate stages: decoding the bytes, parsing the JSON, then matching the
  // members. Variant names are case-sensitive, so "Both" fails.
  const std::vector<Case> cases = {
      {"not JSON", "{\"minecraftVersion\": ", "EOF while parsing"},
      {"not UTF-8", "{\"minecraftVersion\": \"1.20\xff\"}", "stream did not contain valid UTF-8"},
      {"side spelled wrong", R"({"minecraftVersion": "1.20", "mods": [{"filename": "a.jar", "side": "Both"}]})",
       "unknown variant `Both`"},
      {"no game version", R"({"mods": []})", "missing field `minecraftVersion`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same store serves every case and has the previous default cached, so it must notice the
    // new content before it can reject it.
    write_file(c.content);
    tests::LogCapture log;
    auto bom = store()->current();
    ASSERT_TRUE(bom);
    EXPECT_EQ(bom->server_title, "Survival");
    EXPECT_EQ(tests::read_file(temp_ / kSetAsideName), c.content);
    EXPECT_EQ(without_signature_value(file()), kDefaultFile);
    EXPECT_THAT(log.lines(), HasSubstr("Could not parse " + bom_path().string() + ", recreating: "));
    EXPECT_THAT(log.lines(), HasSubstr(c.reason));
    EXPECT_THAT(log.lines(), HasSubstr("Moved the unusable " + bom_path().string() + " aside to "));
    // The clock is fixed, so each case produces the same set-aside name; a leftover file would
    // push the next one to a numbered name.
    fs::remove(temp_ / kSetAsideName);
  }
}

// Both files are set aside at the same fixed time. The second must not replace the first, so it
// gets the suffix "-1".
TEST_F(BomStoreTest, ASecondCorruptFileInTheSameSecondGetsANumberedName) {
  write_file("first");
  ASSERT_TRUE(store()->current());
  write_file("second");
  ASSERT_TRUE(store()->current());
  EXPECT_EQ(tests::read_file(temp_ / kSetAsideName), "first");
  EXPECT_EQ(tests::read_file(temp_ / (std::string(kSetAsideName) + "-1")), "second");
}

TEST_F(BomStoreTest, LegacyStoreMovesACorruptFileAsideAndWritesNothing) {
  write_file("[broken");
  auto bom = legacy_store()->current();
  ASSERT_TRUE(bom);
  EXPECT_EQ(*bom, empty_bom());
  EXPECT_EQ(tests::read_file(temp_ / kSetAsideName), "[broken");
  EXPECT_FALSE(fs::exists(bom_path()));
}

// A path that cannot be read is treated differently from bad content: nothing is moved aside or
// replaced, and readers get the default from memory. An update is refused even though its callback
// asks to save.
TEST_F(BomStoreTest, AFileThatCannotBeReadGivesTheDefaultInMemoryAndRefusesUpdates) {
  fs::create_directories(bom_path());  // a folder where the file should be
  auto bom = store()->current();
  ASSERT_TRUE(bom);
  EXPECT_EQ(bom->server_title, "Survival");
  EXPECT_TRUE(fs::is_directory(bom_path()));
  EXPECT_FALSE(fs::exists(temp_ / kSetAsideName));

  auto saved = store()->update([](BillOfMaterials&) { return true; });
  ASSERT_FALSE(saved);
  // The sentence reaches the clients of many routes: the file's name, no host path.
  EXPECT_EQ(saved.error(), "Could not read the client manifest (bom.json): it is not a regular file");
  EXPECT_TRUE(fs::is_directory(bom_path()));
}

// File names are compared without regard to case, so "Sodium.jar" and "sodium.jar" are duplicates.
// The first row goes, which moves lithium.jar to index 0 and leaves the "new" row at index 1.
TEST_F(BomStoreTest, LoadingRemovesDuplicateModsKeepingTheLastAndSavesSigned) {
  write_file(R"({"minecraftVersion": "1.20.1", "mods": [
    {"filename": "Sodium.jar", "version": "old"},
    {"filename": "lithium.jar"},
    {"filename": "sodium.jar", "version": "new"}]})");
  tests::LogCapture log;
  auto bom = store()->current();
  ASSERT_TRUE(bom);
  ASSERT_EQ(bom->mods.size(), 2u);
  EXPECT_EQ(bom->mods[0].filename, "lithium.jar");
  EXPECT_EQ(bom->mods[1].version, "new");
  EXPECT_THAT(log.lines(), HasSubstr("Cleaned 1 duplicate mod(s) from BOM on load"));
  EXPECT_THAT(log.lines(), HasSubstr("Loaded BOM: 2 mods for MC 1.20.1"));
  EXPECT_EQ(on_disk().mods.size(), 2u);
  EXPECT_TRUE(has_valid_signature(file()));
}

TEST_F(BomStoreTest, AnUnsignedFileIsSignedOnLoadAndASignedOneIsLeftAlone) {
  write_file(kHandWritten);
  ASSERT_TRUE(store()->current());
  EXPECT_TRUE(has_valid_signature(file()));
  // Saving writes the members the manifest type knows, so an unfamiliar one is lost when the file
  // is signed.
  EXPECT_THAT(file(), Not(HasSubstr("unknownMember")));
  EXPECT_EQ(on_disk().server_title, "Hand made");

  const auto signed_identity = identity();
  // A second registry has nothing cached and must load from disk. An unchanged identity then shows
  // that loading a signed file does not rewrite it.
  BomStoreRegistry fresh(test_signing_key(), nullptr, options_);  // reads the file anew
  ASSERT_TRUE(fresh.store_for(bom_path())->current());
  EXPECT_EQ(identity(), signed_identity);
}

TEST_F(BomStoreTest, ObjectStorageAddressesAreDroppedUnlessObjectStorageIsConfigured) {
  constexpr std::string_view kFile = R"({"minecraftVersion": "1.21", "mods": [
    {"filename": "a.jar", "downloadUrl": "https://cdn.dravik.invalid/objects/abc.jar"},
    {"filename": "b.jar", "downloadUrl": "https://cdn.modrinth.com/data/b.jar"}]})";
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool keeps;
  };
  const std::vector<Case> cases = {
      {"nothing set", {}, false},
      {"empty access key", {{"R2_PUBLIC_CDN_DOMAIN", "x"}, {"R2_ACCESS_KEY_ID", ""}, {"R2_SECRET_ACCESS_KEY", "s"}}, false},
      {"no secret", {{"R2_PUBLIC_CDN_DOMAIN", "x"}, {"R2_ACCESS_KEY_ID", "k"}}, false},
      {"access key not UTF-8",
       {{"R2_PUBLIC_CDN_DOMAIN", "x"}, {"R2_ACCESS_KEY_ID", "\xff"}, {"R2_SECRET_ACCESS_KEY", "s"}},
       false},
      {"all set", {{"R2_PUBLIC_CDN_DOMAIN", "cdn.example.com"}, {"R2_ACCESS_KEY_ID", "k"}, {"R2_SECRET_ACCESS_KEY", "s"}},
       true},
      {"all set, domain with scheme and slash",
       {{"R2_PUBLIC_CDN_DOMAIN", "https://cdn.example.com/"}, {"R2_ACCESS_KEY_ID", "k"}, {"R2_SECRET_ACCESS_KEY", "s"}},
       true},
      {"all set, empty domain", {{"R2_PUBLIC_CDN_DOMAIN", ""}, {"R2_ACCESS_KEY_ID", "k"}, {"R2_SECRET_ACCESS_KEY", "s"}}, false},
      {"all set, domain of only a scheme and slashes",
       {{"R2_PUBLIC_CDN_DOMAIN", "https:///"}, {"R2_ACCESS_KEY_ID", "k"}, {"R2_SECRET_ACCESS_KEY", "s"}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(kFile);
    auto options = options_;
    options.env = env_of(c.env);
    tests::LogCapture log;
    // Built directly, because the fixture's registry keeps the options it was made with and would
    // ignore this case's environment.
    auto bom = BomStore(bom_path(), test_signing_key(), nullptr, options).current();
    ASSERT_TRUE(bom);
    ASSERT_EQ(bom->mods.size(), 2u);
    EXPECT_EQ(bom->mods[0].download_url.has_value(), c.keeps);
    EXPECT_EQ(on_disk().mods[0].download_url.has_value(), c.keeps);
    // An address on another host survives in every case.
    EXPECT_EQ(bom->mods[1].download_url, "https://cdn.modrinth.com/data/b.jar");
    EXPECT_EQ(log.lines().find("Sanitized unconfigured cdn.dravik.invalid URLs from BOM on load") != std::string::npos,
              !c.keeps);
  }
}

// The store holds a cached manifest when the file changes underneath it. An update must reload
// first and apply its callback to the new content; otherwise the save would write the stale copy
// back.
TEST_F(BomStoreTest, ChangesMadeBehindTheStoresBackAreNeverOverwritten) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> edit;
    std::function<void(const BillOfMaterials&)> check;
  };
  const std::vector<Case> cases = {
      {"replaced by a new file (a restore)",
       [](const fs::path& path) {
         ASSERT_TRUE(core::fs::write_file_atomic(
             path, R"({"minecraftVersion": "1.21.1", "mods": [{"filename": "restored.jar"}]})"));
       },
       [](const BillOfMaterials& saved) {
         // One row comes from the restored file and one from the update.
         ASSERT_EQ(saved.mods.size(), 2u);
         EXPECT_EQ(saved.mods[0].filename, "restored.jar");
       }},
      {"edited in place to the same size",
       [](const fs::path& path) {
         std::string text = tests::read_file(path);
         text.replace(text.find("Survival"), 8, "Creative");
         // Truncating in place keeps the same inode, and "Creative" is as long as "Survival", so
         // neither inode nor size reveals the edit. The temporary stream closes at the end of this
         // statement, before the time is set; a later flush would change that time again.
         std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
         // Stands for an edit made later: within the test the file system's clock may not have moved.
         const struct timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 123}};
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       },
       [](const BillOfMaterials& saved) { EXPECT_EQ(saved.server_title, "Creative"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Makes the store write the default again, since the second case searches for the title
    // "Survival", which the first case's restored file lacks.
    fs::remove(bom_path());
    ASSERT_TRUE(store()->current());  // cached now
    c.edit(bom_path());
    ASSERT_TRUE(store()->update([](BillOfMaterials& bom) {
      bom.mods.push_back(mod("added.jar"));
      return true;
    }));
    const auto saved = on_disk();
    c.check(saved);
    EXPECT_EQ(saved.mods.back().filename, "added.jar");
    EXPECT_TRUE(has_valid_signature(file()));
  }
}

// Each update is a read, a change and a save. If two threads interleaved these steps, one would
// overwrite the other's row and the total would fall below 4 * 10 = 40.
TEST_F(BomStoreTest, ConcurrentUpdatesOfOneManifestLoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 10;
  ASSERT_TRUE(store());  // the fixture makes its registry on first use, before the threads share it
  std::vector<std::thread> threads;
  // Holds the threads until all four are running, so their updates really compete.
  std::latch start(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kPerThread; ++i) {
        // Each call asks the registry, as every request does.
        auto saved = store()->update([&](BillOfMaterials& bom) {
          // Thread and loop numbers make every name unique, so the removal of duplicates on load
          // cannot lower the count.
          bom.mods.push_back(mod(fmt::format("mod-{}-{}.jar", t, i)));
          return true;
        });
        EXPECT_TRUE(saved) << saved.error();
        EXPECT_TRUE(store()->current());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto saved = on_disk();
  EXPECT_EQ(saved.mods.size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(store()->current()->mods.size(), saved.mods.size());
  EXPECT_TRUE(has_valid_signature(file()));
}

// The two outcomes are reported differently: returning false is a success that holds false, while
// an exception becomes an error carrying its message. In both cases the title the callback already
// set must not show up in later reads.
TEST_F(BomStoreTest, AChangeThatIsDroppedOrThrowsLeavesFileAndMemoryAlone) {
  ASSERT_TRUE(store()->current());
  // Comparing the identity as well as the text catches a save that wrote identical bytes.
  const auto before = identity();
  const std::string text = file();

  auto kept = store()->update([](BillOfMaterials& bom) {
    bom.server_title = "dropped";
    return false;
  });
  ASSERT_TRUE(kept);
  EXPECT_FALSE(*kept);

  auto thrown = store()->update([](BillOfMaterials& bom) -> bool {
    bom.server_title = "half done";
    throw std::runtime_error("out of luck");
  });
  ASSERT_FALSE(thrown);
  EXPECT_THAT(thrown.error(), HasSubstr("out of luck"));

  EXPECT_EQ(identity(), before);
  EXPECT_EQ(file(), text);
  EXPECT_EQ(store()->current()->server_title, "Survival");
}

TEST_F(BomStoreTest, AFailedSaveChangesNeitherFileNorMemory) {
  // Puts a good file on disk and in memory while writes still work. The flag is shared with the
  // writer, so setting it afterwards affects the store that already exists.
  ASSERT_TRUE(store()->current());
  const std::string text = file();
  *writes_fail_ = true;
  auto saved = store()->update([](BillOfMaterials& bom) {
    bom.server_title = "lost";
    return true;
  });
  ASSERT_FALSE(saved);
  // The sentence reaches clients: it names the file, not the host's path.
  EXPECT_THAT(saved.error(), HasSubstr("Could not write the client manifest (bom.json)"));
  EXPECT_THAT(saved.error(), Not(HasSubstr(bom_path().parent_path().string())));
  EXPECT_EQ(file(), text);
  EXPECT_EQ(store()->current()->server_title, "Survival");

  *writes_fail_ = false;
  // Saves what the store holds in memory, so "Survival" on disk shows that the failed change left
  // no trace there.
  ASSERT_TRUE(store()->resave());
  EXPECT_EQ(on_disk().server_title, "Survival");
}

TEST_F(BomStoreTest, ADefaultThatCannotBeWrittenIsStillAnswered) {
  // The folder is never created, so the default has nowhere to go. Reading still succeeds and
  // merely logs the failure, whereas an explicit save reports it.
  auto store = registry().store_for(temp_ / "missing-folder" / "bom.json", [] { return instance_default(); });
  tests::LogCapture log;
  auto bom = store->current();
  ASSERT_TRUE(bom);
  EXPECT_EQ(bom->server_title, "Survival");
  EXPECT_THAT(log.lines(), HasSubstr("Could not write default BOM: "));
  EXPECT_FALSE(store->resave());
}

// Ed25519 signatures are deterministic: the same content and key give the same signature, so the
// whole file can be compared without masking it.
TEST_F(BomStoreTest, SavingTwiceWritesTheSameBytes) {
  auto bom = manifest("1.21");
  bom.mods.push_back(mod("a.jar"));
  bom.mods[0].sha1 = "00";
  seed(bom);
  const std::string first = file();
  ASSERT_TRUE(store()->resave());
  EXPECT_EQ(file(), first);
  EXPECT_TRUE(has_valid_signature(first));
}

// Reads take the same lock as updates. The holder thread stays inside its callback, so the read
// here runs out of its 20 ms and returns an error instead of blocking.
TEST_F(BomStoreTest, ACallThatCannotGetTheLockInTimeFails) {
  options_.lock_wait = std::chrono::milliseconds(20);
  ASSERT_TRUE(store()->current());
  std::latch inside(1);
  std::latch release(1);
  std::thread holder([&] {
    EXPECT_TRUE(store()->update([&](BillOfMaterials&) {
      inside.count_down();
      release.wait();
      return false;
    }));
  });
  // Waits until the callback is running, which means the lock is taken before the competing read
  // starts.
  inside.wait();
  auto bom = store()->current();
  // Release and join come before the assertions, because a failed ASSERT returns at once and
  // destroying a thread that is still joinable ends the process.
  release.count_down();
  holder.join();
  ASSERT_FALSE(bom);
  EXPECT_EQ(bom.error(), "The manifest bom.json is busy; try again in a moment");
}

}  // namespace
}  // namespace dravik::server::services::testing
