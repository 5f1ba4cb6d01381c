/*
 * Pins how Modrinth and CurseForge API records are turned into the JSON shown to the web client.
 * Each test fills a record, compares the whole dump, and the tests with fallbacks then change that
 * same record step by step to reach them. The fallbacks covered are the project page, the chosen
 * file of a version, the website and the icon.
 */
#include "server/web/views/platform_views.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace dravik::server::web::views {
namespace {

using nlohmann::json;
namespace curseforge = core::api::curseforge;
namespace modrinth = core::api::modrinth;

TEST(PlatformViews, ModrinthHitShowsCamelCaseMembersAndAPageOfItsSlugElseItsId) {
  modrinth::SearchHit hit{.project_id = "P1", .title = "T", .description = "D", .client_side = "required",
                          .author = "A", .downloads = 7, .icon_url = "https://i", .slug = "sl",
                          .versions = {"1.20.1", "1.21"}};
  EXPECT_EQ(render_modrinth_hit(hit).dump(),
            R"({"author":"A","description":"D","downloads":7,"iconUrl":"https://i","id":"P1","origin":"modrinth",)"
            R"("projectId":"P1","projectUrl":"https://modrinth.com/project/sl","slug":"sl","title":"T",)"
            R"("versions":["1.20.1","1.21"]})");
  // A slug of spaces only counts as missing for the link, which then uses the id P1, but the slug
  // member itself is passed on unchanged.
  hit.slug = "   ";
  const json blank = render_modrinth_hit(hit);
  EXPECT_EQ(blank.at("projectUrl"), "https://modrinth.com/project/P1");
  EXPECT_EQ(blank.at("slug"), "   ");
  // Blankness only decides between slug and id. A slug with other characters goes into the link
  // untrimmed, spaces included.
  hit.slug = " s ";
  EXPECT_EQ(render_modrinth_hit(hit).at("projectUrl"), "https://modrinth.com/project/ s ");
}

TEST(PlatformViews, ModrinthVersionShowsThePrimaryFileElseTheFirstElseNull) {
  // This file comes first in the list but is not primary, so picking b.jar below proves that the
  // flag beats the position. It also carries only a sha512 hash, which matters for the fallback
  // case.
  const modrinth::VersionFile first{.hashes = {{"sha512", "x"}}, .url = "https://a", .filename = "a.jar", .size = 1};
  const modrinth::VersionFile primary{
      .hashes = {{"sha1", "abc"}}, .url = "https://b", .filename = "b.jar", .primary = true, .size = 2};
  modrinth::Version version{.id = "V", .project_id = "P", .name = "N", .version_number = "1.0", .changelog = "c",
                            .url = "u", .game_versions = {"1.20.1"}, .loaders = {"fabric"},
                            .files = {first, primary}};
  EXPECT_EQ(render_modrinth_version(version).dump(),
            R"({"file":{"filename":"b.jar","primary":true,"sha1":"abc","size":2,"url":"https://b"},)"
            R"("gameVersions":["1.20.1"],"id":"V","loaders":["fabric"],"name":"N","projectId":"P","url":"u",)"
            R"("versionNumber":"1.0"})");
  // With no primary file the first one is shown. Its sha1 is null rather than left out, because
  // the file has no hash under that key.
  version.files = {first, first};
  EXPECT_EQ(render_modrinth_version(version).at("file").dump(),
            R"({"filename":"a.jar","primary":false,"sha1":null,"size":1,"url":"https://a"})");
  version.files.clear();
  EXPECT_TRUE(render_modrinth_version(version).at("file").is_null());
}

TEST(PlatformViews, CurseForgeModJoinsAuthorsConcatenatesVersionsAndFindsItsWebsite) {
  // The two blank author names are dropped and the others are joined with ", " without trimming,
  // so "a" and " b" give "a,  b" with two spaces. Game versions of all files are strung together
  // in file order and duplicates stay, hence 1.20.1 twice.
  curseforge::Mod mod{.id = 42, .name = "Name", .slug = "slug", .summary = "Sum", .download_count = 9,
                      .links = curseforge::Links{.website_url = "https://site"},
                      .logo = curseforge::Logo{.thumbnail_url = "https://thumb", .url = "https://full"},
                      .latest_files = {curseforge::File{.game_versions = {"1.20.1", "Forge"}},
                                       curseforge::File{.game_versions = {"1.20.1"}}},
                      .authors = {{.name = "a"}, {.name = "  "}, {.name = ""}, {.name = " b"}}};
  EXPECT_EQ(render_curseforge_mod(mod).dump(),
            R"({"author":"a,  b","description":"Sum","downloadCount":9,"gameVersions":["1.20.1","Forge","1.20.1"],)"
            R"("iconUrl":"https://thumb","id":42,"name":"Name","origin":"curseforge","projectId":"42",)"
            R"("projectUrl":"https://site","slug":"slug","summary":"Sum","title":"Name","websiteUrl":"https://site"})");

  struct Case {
    std::optional<curseforge::Links> links;
    std::string slug;
    std::string website;
  };
  // An empty website_url is treated like absent links: both fall back to a page built from the
  // slug. When the slug is empty too, the numeric id is used, giving projects/42. The structured
  // binding follows the member order of Case.
  for (const auto& [links, slug, website] : std::vector<Case>{
           {curseforge::Links{.website_url = ""}, "slug", "https://www.curseforge.com/minecraft/mc-mods/slug"},
           {std::nullopt, "slug", "https://www.curseforge.com/minecraft/mc-mods/slug"},
           {curseforge::Links{}, "", "https://www.curseforge.com/projects/42"}}) {
    mod.links = links;
    mod.slug = slug;
    const json view = render_curseforge_mod(mod);
    EXPECT_EQ(view.at("websiteUrl"), website);
    EXPECT_EQ(view.at("projectUrl"), website);
  }

  // The icon is tried in order: thumbnail, then full image, then null. Each step empties one more
  // source on the same mod, so these steps depend on their order.
  mod.logo->thumbnail_url.clear();
  EXPECT_EQ(render_curseforge_mod(mod).at("iconUrl"), "https://full");
  mod.logo->url.clear();
  EXPECT_TRUE(render_curseforge_mod(mod).at("iconUrl").is_null());
  mod.logo.reset();
  // Without authors the member is an empty string, unlike the icon, which becomes null.
  mod.authors.clear();
  const json bare = render_curseforge_mod(mod);
  EXPECT_TRUE(bare.at("iconUrl").is_null());
  EXPECT_EQ(bare.at("author"), "");
}

TEST(PlatformViews, CurseForgeFileShowsItsNameThriceAndItsIdAsTextAndNumber) {
  // The mod id, hashes and game versions are filled in but do not appear in the expected text, so
  // adding them to the view would break this test. The fingerprint is the largest unsigned 32-bit
  // value and would turn negative in a signed 32-bit integer.
  const curseforge::File file{.id = 2001, .mod_id = 1001, .display_name = "Shown 1.0", .file_name = "f.jar",
                              .download_url = "https://edge.forgecdn.net/f.jar", .fingerprint = 4294967295u,
                              .length = 252, .hashes = {{"abc", 1}}, .game_versions = {"1.20.1"}};
  EXPECT_EQ(render_curseforge_file(file).dump(),
            R"({"displayName":"Shown 1.0","downloadUrl":"https://edge.forgecdn.net/f.jar","fileFingerprint":4294967295,)"
            R"("fileId":2001,"fileName":"f.jar","id":"2001","length":252,"name":"Shown 1.0","versionNumber":"Shown 1.0"})");
}

}  // namespace
}  // namespace dravik::server::web::views
