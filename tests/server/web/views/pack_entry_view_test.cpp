/*
 * Pins the JSON that pack_entry_to_json builds from a stored pack entry and a PackKind. Two tests
 * compare the whole text, once with every member filled and once with only a filename, and so fix
 * the keys, their order and the fallback values. The last test runs a table over origin, slug, id
 * and kind to show when a project link is built and which path it gets.
 */
#include <gtest/gtest.h>

#include "core/json/writer.hpp"
#include "server/web/views/pack_entry_view.hpp"

namespace dravik::server::web::views {
namespace {

using core::export_::PackEntry;
using services::PackKind;

TEST(PackEntryView, FullEntryInKeyOrder) {
  PackEntry entry;
  entry.id = "BVzZfTc1";
  entry.slug = "complementary";
  // Present but empty differs from absent: the expected text keeps "" even though origin and slug
  // would be enough to build a link.
  entry.project_url = "";
  entry.filename = "complementary.zip";
  entry.sha1 = "0a1b";
  entry.murmur3 = 4294967295u;
  entry.origin = "modrinth";
  entry.download_url = "https://cdn.modrinth.com/c.zip";
  entry.file_size = 18446744073709551615u;
  entry.title = "Complementary";
  entry.icon_url = "https://cdn.modrinth.com/icon.png";
  entry.author = "EminGT";
  entry.description = "Shaders";
  entry.version = "r5.2";
  entry.pack_format = 15;
  entry.server_enforced = true;
  entry.sanitized = true;
  EXPECT_EQ(core::json::to_compact(pack_entry_to_json(entry, PackKind::resourcepacks)),
            R"({"author":"EminGT","description":"Shaders","downloadUrl":"https://cdn.modrinth.com/c.zip",)"
            R"("fileSize":18446744073709551615,"filename":"complementary.zip",)"
            R"("iconUrl":"https://cdn.modrinth.com/icon.png","id":"BVzZfTc1","murmur3":4294967295,)"
            R"("origin":"modrinth","packFormat":15,"projectUrl":"","sanitized":true,"serverEnforced":true,)"
            R"("sha1":"0a1b","slug":"complementary","title":"Complementary","version":"r5.2"})");
}

TEST(PackEntryView, BareEntryFillsTextsFlagsAndNulls) {
  PackEntry entry;
  entry.filename = "custom.zip";
  // Two kinds of fallback meet here. Author, description and icon become empty strings, while id,
  // slug, hash, origin, links, pack format and version become null. The title falls back to the
  // filename, so it reads custom.zip.
  EXPECT_EQ(core::json::to_compact(pack_entry_to_json(entry, PackKind::shaderpacks)),
            R"({"author":"","description":"","downloadUrl":null,"fileSize":0,"filename":"custom.zip",)"
            R"("iconUrl":"","id":null,"murmur3":0,"origin":null,"packFormat":null,"projectUrl":null,)"
            R"("sanitized":false,"serverEnforced":false,"sha1":null,"slug":null,"title":"custom.zip",)"
            R"("version":null})");
}

TEST(PackEntryView, ProjectUrlIsDerivedOnlyForModrinthByKind) {
  struct Case {
    PackKind kind;
    std::optional<std::string> origin;
    std::optional<std::string> slug;
    std::optional<std::string> id;
    nlohmann::json expected;
  };
  // The slug wins over the id, and the id is used only when the slug is absent. An empty slug
  // counts as present, so the fourth row ends in "resourcepack/" with nothing after it. The origin
  // must match "modrinth" exactly: "Modrinth" with a capital gives null, as does a Modrinth entry
  // with neither slug nor id.
  const Case cases[] = {
      {PackKind::shaderpacks, "modrinth", "bsl", "Q1vvjJYV", "https://modrinth.com/shader/bsl"},
      {PackKind::resourcepacks, "modrinth", "bsl", "Q1vvjJYV", "https://modrinth.com/resourcepack/bsl"},
      {PackKind::shaderpacks, "modrinth", std::nullopt, "Q1vvjJYV", "https://modrinth.com/shader/Q1vvjJYV"},
      {PackKind::resourcepacks, "modrinth", "", "Q1vvjJYV", "https://modrinth.com/resourcepack/"},
      {PackKind::shaderpacks, "modrinth", std::nullopt, std::nullopt, nullptr},
      {PackKind::shaderpacks, "Modrinth", "bsl", std::nullopt, nullptr},
      {PackKind::resourcepacks, "curseforge", "faithful", "123", nullptr},
  };
  for (const Case& c : cases) {
    PackEntry entry;
    entry.filename = "x.zip";
    entry.origin = c.origin;
    entry.slug = c.slug;
    entry.id = c.id;
    EXPECT_EQ(pack_entry_to_json(entry, c.kind)["projectUrl"], c.expected) << c.origin.value_or("-");
  }
}

}  // namespace
}  // namespace dravik::server::web::views
