/*
 * Checks on a real temporary folder how a server's icon and banner files are stored, removed and
 * looked up. The tests plant files, folders and symbolic links first, call the service, then
 * compare the folder and a file outside it with what is expected. A link must neither carry a
 * write outside the folder nor let an outside image be found. Work on one kind must leave the
 * other kind's file alone.
 */
#include "server/services/branding/branding_files.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "core/crypto/digest.hpp"
#include "tests/fixtures/sample_images.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace dravik::server::services {
namespace {

namespace fs = std::filesystem;
using core::image::ImageFormat;

// The sorted set makes comparisons independent of directory order, and comparing whole sets also
// exposes any leftover file. The folder must exist, since directory_iterator throws otherwise.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// The folder starts with icon.png, icon.jpeg, a link named icon.jpg and a banner. Storing a JPEG
// icon must leave one regular icon.jpg: both strays go, and the link is replaced although it holds
// the very name the new file needs.
TEST(BrandingFilesTest, StoringLeavesOneFileOfTheKindAndReplacesPlantedLinks) {
  tests::TempDir dir;
  const fs::path folder = dir / "branding";
  const std::string outside = dir.write("outside.txt", "keep").string();
  dir.write("branding/icon.png", "old");
  dir.write("branding/icon.jpeg", "stray");
  dir.write("branding/banner.gif", "banner");
  fs::create_symlink(outside, folder / "icon.jpg");

  const std::string jpeg = tests::sample_jpeg(4, 4);
  auto sha1 = store_branding_file(folder, BrandingKind::icon, ImageFormat::jpeg, jpeg);
  ASSERT_TRUE(sha1);
  EXPECT_EQ(*sha1, core::crypto::sha1_hex(jpeg));
  EXPECT_EQ(names_in(folder), (std::set<std::string>{"banner.gif", "icon.jpg"}));
  EXPECT_FALSE(fs::is_symlink(folder / "icon.jpg"));
  EXPECT_EQ(tests::read_file(folder / "icon.jpg"), jpeg);
  // Had the write followed the link, the JPEG bytes would be here instead.
  EXPECT_EQ(tests::read_file(outside), "keep");

  remove_branding_files(folder, BrandingKind::icon);
  EXPECT_EQ(names_in(folder), (std::set<std::string>{"banner.gif"}));
}

TEST(BrandingFilesTest, TheServerIconReplacesALinkInsteadOfWritingThroughIt) {
  tests::TempDir dir;
  const std::string outside = dir.write("outside.png", "keep").string();
  fs::create_directories(dir / "server");
  fs::create_symlink(outside, dir / "server/server-icon.png");
  ASSERT_TRUE(write_server_icon(dir / "server", "new"));
  EXPECT_FALSE(fs::is_symlink(dir / "server/server-icon.png"));
  EXPECT_EQ(tests::read_file(dir / "server/server-icon.png"), "new");
  EXPECT_EQ(tests::read_file(outside), "keep");
}

TEST(BrandingFilesTest, LookupTakesTheFirstCandidateThatIsAnImageInside) {
  const std::string jpeg = tests::sample_jpeg(4, 4);
  const std::string webp = tests::sample_webp(4, 4);
  const struct {
    const char* label;
    std::vector<std::pair<std::string, std::string>> files;  // name, content ("->" links out, "/" a folder)
    // Unset when the lookup must find nothing; format is set exactly when this is.
    std::optional<std::string> found;
    std::optional<ImageFormat> format;
  } cases[] = {
      {"nothing there", {}, std::nullopt, std::nullopt},
      {"unrecognised png before a webp", {{"icon.png", "garbage"}, {"icon.webp", webp}}, "icon.webp",
       ImageFormat::webp},
      {"format from content", {{"icon.png", jpeg}}, "icon.png", ImageFormat::jpeg},
      {"empty file passed over", {{"icon.png", ""}, {"icon.gif", "GIF89a"}}, "icon.gif", ImageFormat::gif},
      {"folder of the name passed over", {{"icon.png", "/"}, {"icon.jpeg", jpeg}}, "icon.jpeg", ImageFormat::jpeg},
      {"link leading out passed over", {{"icon.png", "->"}}, std::nullopt, std::nullopt},
      {"other kind ignored", {{"banner.png", jpeg}}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    tests::TempDir dir;
    const fs::path folder = dir / "branding";
    fs::create_directories(folder);
    // The link target is a real JPEG, so only its place outside the folder can be the reason for
    // passing it over.
    const std::string outside = dir.write("outside.png", jpeg).string();
    for (const auto& [name, content] : c.files) {
      if (content == "->") {
        fs::create_symlink(outside, folder / name);
      } else if (content == "/") {
        fs::create_directories(folder / name);
      } else {
        dir.write("branding/" + name, content);
      }
    }
    auto opened = open_branding_file(folder, BrandingKind::icon);
    // This must stop the test on a mismatch, because the checks below dereference both the result
    // and the expected name.
    ASSERT_EQ(opened.has_value(), c.found.has_value()) << c.label;
    if (!opened) continue;
    EXPECT_EQ(opened->path.filename(), *c.found) << c.label;
    // The bytes decide the format and not the extension: icon.png holding JPEG data is reported as
    // jpeg.
    EXPECT_EQ(opened->format, *c.format) << c.label;
    EXPECT_EQ(opened->size, fs::file_size(folder / *c.found)) << c.label;
  }
}

}  // namespace
}  // namespace dravik::server::services
