/*
 * Tests the signed manifest text that served_bom_json gives out and the copy of it that is kept
 * for a store. A test seeds a store, asks for the served text, and compares it with made_afresh(),
 * which builds the answer from the current manifest without the kept copy. The store's environment
 * lookup and the test share one settings map, so object storage can be switched while a store is
 * open. Tests that need a new store drop the registry first and then call SetUp() again by hand.
 */
#include "server/services/manifest/served_bom.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "core/export/bom_writer.hpp"
#include "server/services/manifest/branding_bom_operations.hpp"
#include "server/services/manifest/config_bom_operations.hpp"
#include "server/services/manifest/mod_bom_operations.hpp"
#include "tests/server/services/manifest/bom_test_support.hpp"

namespace dravik::server::services::testing {
namespace {

constexpr std::string_view kStoredUrl = "https://cdn.dravik.invalid/objects/stored.jar";

// An empty url leaves download_url as mod() made it, so rows without an address need no third
// argument.
core::export_::ModEntry mod_on(std::string filename, core::export_::ModSide side, std::string url = {}) {
  auto entry = mod(std::move(filename));
  entry.side = side;
  if (!url.empty()) entry.download_url = std::move(url);
  return entry;
}

// A store whose object-storage setting the test can turn, seeded with rows of
// every side and one object-storage address.
class ServedBomTest : public BomStoreFixture {
 protected:
  void SetUp() override {
    // The lookup captures the shared pointer, not the map's contents, so a later object_storage()
    // call is seen by a store that is already open.
    options_.env = [settings = settings_](std::string_view name) -> std::optional<std::string> {
      const auto found = settings->find(std::string(name));
      if (found == settings->end()) return std::nullopt;
      return found->second;
    };
    object_storage(true);
    auto bom = manifest("1.21.1");
    // Tests below remove or alter both.jar by name. stored.jar is the one row given an address
    // here, which gives the case that turns object storage off something to change.
    bom.mods = {mod_on("both.jar", core::export_::ModSide::both),
                mod_on("server.jar", core::export_::ModSide::server),
                mod_on("stored.jar", core::export_::ModSide::client, std::string(kStoredUrl))};
    seed(bom);
  }

  // Changes the map in place through the pointer. Pointing settings_ at a new map instead would
  // leave the store's lookup reading the old one.
  void object_storage(bool on) {
    if (on) {
      *settings_ = {
          {"R2_ACCESS_KEY_ID", "k"}, {"R2_SECRET_ACCESS_KEY", "s"}, {"R2_PUBLIC_CDN_DOMAIN", "cdn.example.com"}};
    } else {
      settings_->clear();
    }
  }

  // Uses EXPECT because a fatal gtest assertion cannot stand in a function that returns a value.
  // On failure the caller gets an empty string and the test runs on.
  std::string served() {
    auto body = served_bom_json(*store());
    EXPECT_TRUE(body) << body.error();
    return body ? **body : std::string();
  }

  // What a launcher must get now, made from the store's manifest without any kept copy.
  std::string made_afresh() {
    // object_storage() either fills in all three settings or clears the map, so a map that is not
    // empty means storage is on.
    const bool storage = !settings_->empty();
    return core::export_::write_bom_pretty(
        prepare_served_bom(store()->current().value(), test_signing_key().get(), storage));
  }

  using Settings = std::map<std::string, std::string>;
  std::shared_ptr<Settings> settings_ = std::make_shared<Settings>();
};

TEST_F(ServedBomTest, TheKeptCopyIsSharedUntilSomethingChanges) {
  EXPECT_EQ(kept_served_bom(*store()), nullptr);  // nothing served yet
  const auto first = served_bom_json(*store());
  ASSERT_TRUE(first);
  EXPECT_EQ(**first, made_afresh());
  EXPECT_TRUE(has_valid_signature(**first));
  EXPECT_EQ(kept_served_bom(*store()), *first);  // the very same bytes, not a copy
  // With nothing changed in between, a second request hands out the same object again and builds
  // no new text.
  EXPECT_EQ(served_bom_json(*store()).value(), *first);
}

// Every way the served manifest can change: the next request shows it.
TEST_F(ServedBomTest, EveryChangeIsServedOnTheNextRequest) {
  // The changes are void functions because ASSERT_TRUE returns from the function it stands in. It
  // ends the lambda alone, so the loop has to look for a fatal failure itself.
  const struct {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      {"mod added",
       [this] {
         ASSERT_TRUE(upsert_mod_entries(*store(), mod_on("added.jar", core::export_::ModSide::both)));
       }},
      {"mod removed", [this] { ASSERT_TRUE(remove_mod_entry(*store(), "both.jar").value()); }},
      {"mod made server-only",
       [this] {
         ASSERT_TRUE(upsert_mod_entries(*store(), mod_on("both.jar", core::export_::ModSide::server)));
       }},
      {"config sync toggled",
       [this] {
         ASSERT_TRUE(toggle_config_sync(*store(), "options.toml", std::expected<std::string, std::string>("a=1")));
       }},
      {"branding changed",
       [this] { ASSERT_TRUE(set_branding_icon(*store(), std::string(40, 'a'), "")); }},
      {"object storage turned off", [this] { object_storage(false); }},
      {"file replaced behind the store's back",
       [this] {
         // Writes straight to the path and bypasses the store's own save, so the change can be
         // noticed only from the file.
         auto bom = on_disk();
         bom.minecraft_version = "1.21.4";
         write_file(core::export_::write_bom_pretty(bom));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    registry_.reset();  // a fresh store over a fresh file per case
    // Also switches object storage on again, which the case after "object storage turned off"
    // depends on.
    SetUp();
    const std::string before = served();
    // Without a kept copy at this point, the change would have nothing to make stale and the case
    // would prove nothing.
    ASSERT_NE(kept_served_bom(*store()), nullptr);
    c.change();
    if (HasFatalFailure()) return;
    const std::string after = served();
    EXPECT_NE(after, before);
    // Differing from the old text is not enough: the new text must also match what the current
    // manifest and settings give.
    EXPECT_EQ(after, made_afresh());
    EXPECT_TRUE(has_valid_signature(after));
  }
}

// A save that leaves bom.json with the identity it had (an inode number freed
// and reused within one timestamp tick) still makes the kept copy stale.
TEST_F(ServedBomTest, ASaveIsSeenEvenWhenTheFileKeepsItsIdentity) {
  registry_.reset();
  options_.write_file = [](const fs::path& path, std::string_view text) -> std::expected<void, std::error_code> {
    struct stat old {};
    const bool existed = ::stat(path.c_str(), &old) == 0;
    // Truncating in place keeps the inode. The stream is a temporary, so it is flushed and closed
    // at the end of this statement; a later flush would move the modification time again after it
    // was put back.
    std::ofstream(path, std::ios::trunc | std::ios::binary) << text;
    const timespec times[2] = {old.st_atim, old.st_mtim};
    // The first save finds no earlier file, so there are no times to restore.
    if (existed) ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    return {};
  };
  SetUp();
  const std::string before = served();
  const auto identity_before = identity();
  // A name of the same length: size, inode and time all stay.
  ASSERT_TRUE(remove_mod_entry(*store(), "both.jar").value());
  ASSERT_TRUE(upsert_mod_entries(*store(), mod_on("bath.jar", core::export_::ModSide::both)));
  // A precondition of the test: if the identity had moved, the file alone would give the change
  // away and the store's own notice of a save would go untested.
  ASSERT_EQ(identity(), identity_before);
  const std::string after = served();
  EXPECT_NE(after, before);
  EXPECT_EQ(after, made_afresh());
}

TEST_F(ServedBomTest, TwoStoresNeverShareACopy) {
  fs::create_directories(temp_ / "other");
  // No bom.json exists in the new folder, so this store starts from the 1.19.2 manifest its
  // factory returns.
  const auto other = registry().store_for(temp_ / "other" / "bom.json", [] { return manifest("1.19.2"); });
  ASSERT_TRUE(other->resave());
  const std::string mine = served();
  const auto theirs = served_bom_json(*other);
  ASSERT_TRUE(theirs);
  EXPECT_NE(**theirs, mine);
  EXPECT_EQ(parse(**theirs).minecraft_version, "1.19.2");
  // Looked up after both stores have served. With one shared slot, the second request would have
  // replaced the first store's copy and this would fail.
  EXPECT_EQ(*kept_served_bom(*store()), mine);
  EXPECT_EQ(*kept_served_bom(*other), **theirs);
}

}  // namespace
}  // namespace dravik::server::services::testing
