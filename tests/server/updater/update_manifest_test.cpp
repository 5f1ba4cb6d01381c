/*
 * Pins down how a manifest's JSON text becomes a record and is written back. Reading is lenient
 * about keys it does not know but strict about missing, repeated or wrongly typed ones. The error
 * sentences are compared in full, position included, so a change in the reader's wording or column
 * counting fails here.
 */
#include "server/updater/update_manifest.hpp"

#include <gtest/gtest.h>

#include "core/json/writer.hpp"

namespace dravik::server::updater {
namespace {

constexpr std::string_view kArtifact = R"({"url":"https://downloads.dravik.invalid/a.zip","sha256":"AB","binName":"bin/dravik"})";

TEST(UpdateManifest, ReadsTheRecordAndIgnoresUnknownKeys) {
  const std::string text = std::string(R"({"version":"0.4.22","releaseDate":"2024-05-01","channel":"stable",)") +
                           R"("platforms":{"linux-x86_64":)" +
                           R"({"url":"https://downloads.dravik.invalid/a.zip","sha256":"AB","binName":"bin/dravik","size":9},)" +
                           R"("windows-x86_64":)" + std::string(kArtifact) + "}}";
  auto manifest = read_update_manifest(text);
  ASSERT_TRUE(manifest.has_value()) << manifest.error().message;
  EXPECT_EQ(manifest->version, "0.4.22");
  EXPECT_FALSE(manifest->notes.has_value());
  ASSERT_EQ(manifest->platforms.size(), 2u);
  EXPECT_EQ(manifest->platforms.at("linux-x86_64"),
            (PlatformArtifact{"https://downloads.dravik.invalid/a.zip", "AB", "bin/dravik"}));

  // Written back, the unknown channel and size are gone, and the notes missing from the input
  // appear as null.
  EXPECT_EQ(core::json::to_compact(manifest_json(*manifest)),
            R"({"version":"0.4.22","releaseDate":"2024-05-01","notes":null,"platforms":{)"
            R"("linux-x86_64":{"url":"https://downloads.dravik.invalid/a.zip","sha256":"AB","binName":"bin/dravik"},)"
            R"("windows-x86_64":{"url":"https://downloads.dravik.invalid/a.zip","sha256":"AB","binName":"bin/dravik"}}})");
}

TEST(UpdateManifest, NotesMayBeNullOrText) {
  // An explicit null reads the same as a missing key: empty notes, not an error.
  auto with_null = read_update_manifest(R"({"version":"1.0.0","releaseDate":"d","notes":null,"platforms":{}})");
  ASSERT_TRUE(with_null.has_value());
  EXPECT_FALSE(with_null->notes.has_value());
  auto with_text = read_update_manifest(R"({"version":"1.0.0","releaseDate":"d","notes":"Fixes","platforms":{}})");
  ASSERT_TRUE(with_text.has_value());
  EXPECT_EQ(with_text->notes, "Fixes");
}

TEST(UpdateManifest, RefusesInvalidDocuments) {
  struct Case {
    std::string text;
    std::string_view message;
  };
  // Columns count from 1 and point at the character where reading stopped. A missing field is
  // reported at the brace closing its object, column 34 in the first text; for binName that is the
  // artifact's brace at 89, not the document's at 91. A duplicate is reported at the closing quote
  // of the second key, 1 + 9 + 1 + 7 + 1 + 9 = 28, before its value is read. Key case matters, so
  // Version is skipped as unknown and version is then missing.
  const Case cases[] = {
      {R"({"releaseDate":"d","platforms":{}})", "missing field `version` at line 1 column 34"},
      {R"({"version":"1.0.0","platforms":{}})", "missing field `releaseDate` at line 1 column 34"},
      {R"({"version":"1.0.0","releaseDate":"d"})", "missing field `platforms` at line 1 column 37"},
      {R"({"version":"1.0.0","version":"1.0.1","releaseDate":"d","platforms":{}})",
       "duplicate field `version` at line 1 column 28"},
      {R"({"Version":"1.0.0","releaseDate":"d","platforms":{}})", "missing field `version` at line 1 column 52"},
      {R"({"version":1,"releaseDate":"d","platforms":{}})",
       "invalid type: integer `1`, expected a string at line 1 column 12"},
      {R"({"version":"1.0.0","releaseDate":"d","platforms":{"linux-x86_64":{"url":"u","sha256":"s"}}})",
       "missing field `binName` at line 1 column 89"},
      {R"({"version":"1.0.0","releaseDate":"d","platforms":{}} x)", "trailing characters at line 1 column 54"},
  };
  for (const Case& c : cases) {
    auto manifest = read_update_manifest(c.text);
    ASSERT_FALSE(manifest.has_value()) << c.text;
    EXPECT_EQ(manifest.error().message, c.message) << c.text;
  }
}

}  // namespace
}  // namespace dravik::server::updater
