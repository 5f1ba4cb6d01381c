/*
 * Checks the rules that decide when two mod rows mean the same mod, and what follows from them. A
 * row is known by its project (origin and id), else its slug, else its file name. Deduplication
 * uses project and file name but not slugs, while the diff matches current rows to incoming ones
 * by the full key and sorts them into added, updated, unchanged and removed. Small builders make
 * the rows, and results are compared as lists of file names.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/export/bom_diff.hpp"
#include "core/export/mod_identity.hpp"
#include "core/json/writer.hpp"

namespace dravik::core::export_ {
namespace {

using Opt = std::optional<std::string>;

ModEntry row(std::string filename, Opt origin = {}, Opt id = {}, Opt slug = {}) {
  ModEntry entry;
  entry.filename = std::move(filename);
  entry.origin = std::move(origin);
  entry.id = std::move(id);
  entry.slug = std::move(slug);
  return entry;
}

// Keeps the order of the rows, so the comparisons below check positions as well as which rows are
// present.
std::vector<std::string> filenames(const std::vector<ModEntry>& rows) {
  std::vector<std::string> names;
  for (const ModEntry& r : rows) names.push_back(r.filename);
  return names;
}

TEST(ModDedupe, LastRowOfEachFileOrProjectStays) {
  struct Case {
    std::vector<ModEntry> rows;
    std::vector<std::string> kept;
  };
  // Origins and ids are compared trimmed and without letter case, so " abc123 " under Modrinth
  // equals ABC123 under modrinth. To trace the curseforge case, read from the last row back: c.jar
  // claims project 2, A.JAR is dropped as the same project without claiming its file name, and so
  // the first a.jar stays.
  const Case cases[] = {
      {{row("Sodium.jar"), row("sodium.jar")}, {"sodium.jar"}},
      {{row("a.jar", "modrinth", "ABC123"), row("b.jar", "Modrinth", " abc123 ")}, {"b.jar"}},
      // Blank id or no origin: file name alone decides.
      {{row("a.jar", "modrinth", "  "), row("b.jar", "modrinth", " ")}, {"a.jar", "b.jar"}},
      {{row("a.jar", {}, "x"), row("b.jar", {}, "x")}, {"a.jar", "b.jar"}},
      // Slugs play no part.
      {{row("a.jar", {}, {}, "sodium"), row("b.jar", {}, {}, "sodium")}, {"a.jar", "b.jar"}},
      {{row("x.jar"), row("y.jar"), row("z.jar")}, {"x.jar", "y.jar", "z.jar"}},
      {{}, {}},
      // The kept row stays where it was; a dropped project row records nothing.
      {{row("a.jar", "curseforge", "1"), row("m.jar"), row("A.JAR", "curseforge", "2"), row("c.jar", "curseforge", "2")},
       {"a.jar", "m.jar", "c.jar"}},
      {{row("one.jar", "modrinth", "p"), row("two.jar", "modrinth", "p"), row("one.jar")}, {"two.jar", "one.jar"}},
  };
  for (const Case& c : cases) {
    BillOfMaterials bom;
    bom.minecraft_version = "1";
    bom.mods = c.rows;
    dedupe_bom_mods(bom);
    EXPECT_EQ(filenames(bom.mods), c.kept);
    EXPECT_EQ(bom.minecraft_version, "1");
  }
}

TEST(ModIdentityKey, ProjectThenSlugThenFile) {
  // A blank id or slug falls through to the next choice, and an id without an origin is ignored.
  // Only ASCII letters are lowered in a file name: the two-byte capital in the last case is
  // unchanged while JAR becomes jar. An origin spelled "slug" gives the same key as a slug.
  const std::pair<ModEntry, std::string_view> cases[] = {
      {row("A.jar", "Modrinth", " AbC "), "modrinth:abc"},
      {row("A.jar", "slug", "x"), "slug:x"},
      {row("B.jar", {}, {}, " X "), "slug:x"},
      {row("A.jar", "modrinth", " ", "Sodium"), "slug:sodium"},
      {row("A.jar", {}, "id", " "), "a.jar"},
      {row("\xC3\x89 Mod.JAR"), "\xC3\x89 mod.jar"},
  };
  for (const auto& [entry, key] : cases) EXPECT_EQ(mod_identity_key(entry), key) << entry.filename;
}

// With no origin, id or slug, these rows are matched by lower-cased file name, which leaves
// version and sha1 to decide the outcome.
ModEntry versioned(std::string filename, Opt version, Opt sha1 = {}) {
  ModEntry entry = row(std::move(filename));
  entry.version = std::move(version);
  entry.sha1 = std::move(sha1);
  return entry;
}

TEST(ModDiff, ClassifiesByIdentityKey) {
  struct Case {
    const char* name;
    std::vector<ModEntry> current;
    std::vector<ModEntry> incoming;
    std::vector<std::string> add, update, unchanged, remove;
  };
  // Differs from its current row in enabled, side and size only, which must not count as an
  // update.
  ModEntry disabled = versioned("same.jar", "1");
  disabled.enabled = false;
  disabled.side = ModSide::client;
  disabled.file_size = 5;
  // A version counts as changed only when both rows have one. Under a shared slug, a new file name
  // alone makes an update. Duplicate keys are not merged: two current rows with one key are both
  // removed when it is gone, but if an incoming row matches, only 2.jar is reported and 1.jar
  // appears in no list.
  const Case cases[] = {
      {"version change", {versioned("a.jar", "1.0")}, {versioned("a.jar", "1.1")}, {}, {"a.jar"}, {}, {}},
      {"absent version", {versioned("a.jar", "1.0")}, {versioned("a.jar", {})}, {}, {}, {"a.jar"}, {}},
      {"sha1 ignoring case", {versioned("a.jar", {}, "ABC")}, {versioned("A.JAR", {}, "abc")}, {}, {}, {"a.jar"}, {}},
      {"sha1 differs", {versioned("a.jar", {}, "abc")}, {versioned("a.jar", {}, "abd")}, {}, {"a.jar"}, {}, {}},
      {"other members ignored", {versioned("same.jar", "1")}, {disabled}, {}, {}, {"same.jar"}, {}},
      {"add and remove", {row("old.jar")}, {row("new.jar")}, {"new.jar"}, {}, {}, {"old.jar"}},
      {"same slug, other file", {row("a.jar", {}, {}, "s")}, {row("b.jar", {}, {}, "s")}, {}, {"a.jar"}, {}, {}},
      {"project key across slug", {row("a.jar", "slug", "x")}, {row("a.jar", {}, {}, "x")}, {}, {}, {"a.jar"}, {}},
      {"duplicate current key kept", {row("1.jar", "m", "p"), row("2.jar", "m", "p")}, {row("2.jar", "m", "p")},
       {}, {}, {"2.jar"}, {}},
      {"duplicate current key removed", {row("1.jar", "m", "p"), row("2.jar", "m", "p")}, {}, {}, {}, {},
       {"1.jar", "2.jar"}},
      {"duplicate incoming key", {}, {row("1.jar", "m", "p"), row("2.jar", "m", "p")}, {"1.jar", "2.jar"}, {}, {}, {}},
      {"empty", {}, {}, {}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    const BomDiff diff = diff_bom_mods(c.current, c.incoming);
    std::vector<std::string> updated;
    // Takes the name from the current half of each pair, which is why the shared slug case expects
    // a.jar and not b.jar.
    for (const ModUpdate& u : diff.to_update) updated.push_back(u.current.filename);
    EXPECT_EQ(filenames(diff.to_add), c.add) << c.name;
    EXPECT_EQ(updated, c.update) << c.name;
    EXPECT_EQ(filenames(diff.unchanged), c.unchanged) << c.name;
    EXPECT_EQ(filenames(diff.to_remove), c.remove) << c.name;
  }
}

TEST(ModDiff, JsonFormPairsCurrentWithIncoming) {
  const BomDiff diff = diff_bom_mods(std::vector{versioned("a.jar", "1")}, std::vector{versioned("a.jar", "2")});
  // Stops the test here if the list is empty, since the next lines index element 0.
  ASSERT_EQ(diff.to_update.size(), 1u);
  EXPECT_EQ(diff.to_update[0].incoming.version, "2");
  // Keys come out in alphabetical order. Optional members without a value, such as sha1, are left
  // out, while plain members appear even at their defaults.
  EXPECT_EQ(json::to_compact(bom_diff_to_json(diff)),
            R"({"toAdd":[],"toRemove":[],"toUpdate":[{"current":{"compatible":true,"enabled":true,"fileSize":0,)"
            R"("filename":"a.jar","murmur3":0,"side":"both","version":"1"},"incoming":{"compatible":true,)"
            R"("enabled":true,"fileSize":0,"filename":"a.jar","murmur3":0,"side":"both","version":"2"}}],)"
            R"("unchanged":[]})");
}

}  // namespace
}  // namespace dravik::core::export_
