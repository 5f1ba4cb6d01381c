/*
 * Feeds literal texts and small lists to the functions that order versions, choose loader versions
 * and read the Mojang manifest, with no network or clock involved. The loader functions write into
 * a list owned by the caller, so each case starts from a fresh one. Malformed loader data yields
 * fewer or no versions, whereas an incomplete Mojang entry is reported as an error.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/api/versions/compare_versions.hpp"
#include "core/api/versions/loader_lists.hpp"
#include "core/api/versions/mojang_versions.hpp"

namespace dravik::core::api::versions {
namespace {

using Strings = std::vector<std::string>;

// Parts between dots are compared in turn: 100 beats 77 by value, though "1" sorts before "7".
// "9-beta" is no number, so bytes decide and it lands after plain "9". An empty part sorts before
// "0". For "+5" against "5" byte order alone would give the opposite result, since '+' sorts
// before '5'.
TEST(CompareVersionsTest, NumbersByValueOtherPartsByBytesThenLength) {
  const std::vector<std::tuple<std::string, std::string, int>> cases = {
      {"21.1.100", "21.1.77", 1}, {"21.1.9-beta", "21.1.9", 1}, {"1.2", "1.2", 0},  {"1.a", "1.b", -1},
      {"1..2", "1.0.2", -1},      {"+5", "5", 1},                {"99999999999999999999", "1", 1},
      {"1.10", "1.9", 1},         {"", "0", -1},
  };
  for (const auto& [a, b, expected] : cases) {
    const auto order = compare_versions(a, b);
    // Only the sign of the result matters, so it is folded to -1, 0 or 1 to fit the table.
    const int sign = order < 0 ? -1 : (order > 0 ? 1 : 0);
    EXPECT_EQ(sign, expected) << a << " vs " << b;
  }
}

TEST(LoaderListsTest, NeoForgeVersionsForAGameVersionNewestFirst) {
  const Strings all = {"21.1.9", "21.1.10-beta", "21.1.77", "21.0.5", "20.4.1", "21.0.6-beta"};
  // The leading "1." is dropped and a missing patch number counts as 0: "1.21.1" selects "21.1."
  // and "1.21" selects "21.0.". The recommended version is the newest one that is no beta, hence
  // 21.0.5 although 21.0.6-beta is listed first.
  const std::vector<std::tuple<std::string, Strings, std::optional<std::string>>> cases = {
      {"1.21.1", {"21.1.77", "21.1.10-beta", "21.1.9"}, "21.1.77"},
      {" 1.21.1 ", {"21.1.77", "21.1.10-beta", "21.1.9"}, "21.1.77"},
      {"1.21", {"21.0.6-beta", "21.0.5"}, "21.0.5"},
      {"1.20.4", {"20.4.1"}, "20.4.1"},
      {"1.19", {}, std::nullopt},
  };
  for (const auto& [mc, versions, recommended] : cases) {
    LoaderVersionList list;
    select_neoforge_versions(all, mc, list);
    EXPECT_EQ(list.versions, versions) << mc;
    EXPECT_EQ(list.recommended, recommended) << mc;
  }
  // With nothing but betas to choose from, the newest beta is recommended rather than none.
  LoaderVersionList betas;
  select_neoforge_versions({"21.1.1-beta", "21.1.2-beta"}, "1.21.1", betas);
  EXPECT_EQ(betas.recommended, "21.1.2-beta");
  // A game version that doesn't start with "1." keeps its first number.
  EXPECT_EQ(neoforge_version_prefix("26.1"), "26.1.");
}

TEST(LoaderListsTest, ForgePromotionsGiveRecommendedThenLatest) {
  // Recommended comes before latest, and equal values are listed once. With only a latest entry,
  // that one becomes the recommendation. A number in place of text, or an array in place of an
  // object, leaves the list empty without an error.
  const std::vector<std::tuple<std::string, Strings, std::optional<std::string>>> cases = {
      {R"({"promos":{"1.20.1-recommended":"47.2.0","1.20.1-latest":"47.3.0"}})", {"47.2.0", "47.3.0"}, "47.2.0"},
      {R"({"promos":{"1.20.1-recommended":"47.2.0","1.20.1-latest":"47.2.0"}})", {"47.2.0"}, "47.2.0"},
      {R"({"promos":{"1.20.1-latest":"47.3.0"}})", {"47.3.0"}, "47.3.0"},
      {R"({"promos":{"1.20.1-latest":5}})", {}, std::nullopt},
      {R"({"promos":[]})", {}, std::nullopt},
      {R"([])", {}, std::nullopt},
  };
  for (const auto& [text, versions, recommended] : cases) {
    LoaderVersionList list;
    read_forge_promotions(nlohmann::json::parse(text), "1.20.1", list);
    EXPECT_EQ(list.versions, versions) << text;
    EXPECT_EQ(list.recommended, recommended) << text;
  }
}

TEST(LoaderListsTest, MetaListsSkipMalformedElements) {
  LoaderVersionList list;
  read_meta_loader_versions(
      nlohmann::json::parse(R"([{"x":1},{"loader":{"version":"0.16.5"}},{"loader":{"version":3}},
                                {"loader":{"version":"0.16.4"}},{"loader":{"version":"0.16.5"}},"text"])"),
      list);
  // Document order is kept and the repeated 0.16.5 stays, unlike in the Forge list. The first
  // usable element is the recommendation.
  EXPECT_EQ(list.versions, (Strings{"0.16.5", "0.16.4", "0.16.5"}));
  EXPECT_EQ(list.recommended, "0.16.5");
}

TEST(LoaderListsTest, MavenMetadataIsScannedByLine) {
  const std::string text =
      "<metadata>\r\n  <versioning>\n    <versions>\n      <version>21.1.9</version>\r\n"
      "      <version> 21.1.10 </version>\n<version></version>\n<version>a</version><version>b</version>\n"
      "<version>\n21.0.1</version>\n<version a=\"1\">x</version>\n    </versions>";
  // A line counts only if it holds both the bare opening tag and the closing tag, so the version
  // split over two lines and the tag with an attribute are left out. Two versions on one line come
  // out as a single text, from the first opening tag to the last closing one.
  EXPECT_EQ(read_maven_versions(text), (Strings{"21.1.9", "21.1.10", "a</version><version>b"}));
}

TEST(MojangVersionsTest, OffersReleasesFromOneSevenAndSnapshotsOnRequest) {
  // The second part must be a number of at least 7 when the first is 1. In "1.20.5-pre1" it is 20,
  // but in "1.21-pre1" it is "21-pre1", which is no number. Outer spaces and leading "v"s are
  // ignored.
  const std::vector<std::pair<std::string, bool>> ids = {
      {"1.7.10", true}, {"1.21.4", true}, {"1.6.4", false}, {" v1.8 ", true}, {"vv2.0", true},
      {"1.20.5-pre1", true}, {"1.21-pre1", false}, {"24w14a", false}, {"b1.7.3", false}, {"1", false},
  };
  for (const auto& [id, supported] : ids) EXPECT_EQ(is_supported_version_id(id), supported) << id;

  const std::vector<MojangVersionEntry> entries = {
      {"1.21.4", "release", "t1"}, {"1.20.5-pre1", "snapshot", "t2"}, {"24w14a", "snapshot", "t3"},
      {"1.6.4", "release", "t4"},  {"1.7.10", "release", "t5"},
  };
  const auto ids_of = [](const std::vector<MojangVersionEntry>& list) {
    Strings out;
    for (const auto& entry : list) out.push_back(entry.id);
    return out;
  };
  EXPECT_EQ(ids_of(filter_minecraft_versions(entries, false)), (Strings{"1.21.4", "1.7.10"}));
  // Asking for snapshots lifts only the type filter. 24w14a still fails the id rule, as does the
  // release 1.6.4.
  EXPECT_EQ(ids_of(filter_minecraft_versions(entries, true)), (Strings{"1.21.4", "1.20.5-pre1", "1.7.10"}));
}

TEST(MojangVersionsTest, ManifestEntriesNeedTheirThreeTexts) {
  auto read = read_mojang_manifest(
      R"({"latest":{},"versions":[{"id":"1.21","type":"release","releaseTime":"t","url":"u","sha1":"s"}]})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->front(), (MojangVersionEntry{"1.21", "release", "t"}));
  // One incomplete entry fails the whole manifest instead of being skipped, and the error names
  // the missing field.
  auto missing = read_mojang_manifest(R"({"versions":[{"id":"1.21","type":"release"}]})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("missing field `releaseTime`"), std::string::npos);
}

}  // namespace
}  // namespace dravik::core::api::versions
