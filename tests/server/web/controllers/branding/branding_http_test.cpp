/*
 * Uploads, queries, removes and downloads an instance's icon and banner over HTTP, then compares
 * what each step leaves behind. An upload has to agree in several places: the reply's SHA-1, the
 * stored bytes, the manifest record and, for icons, the server's own server-icon.png. The fixture
 * signs in and creates one instance before each of its tests, and the helpers build on that
 * instance's id. The last test uses the launcher fixture directly, because it needs an app without
 * instances.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "core/crypto/digest.hpp"
#include "core/image/image_decoder.hpp"
#include "tests/fixtures/sample_images.hpp"
#include "tests/server/web/controllers/launcher/launcher_app_fixture.hpp"

namespace dravik::tests {
namespace {

namespace fs = std::filesystem;

class BrandingHttpTest : public LauncherAppFixture {
 protected:
  void SetUp() override {
    start_signed_in();
    // A fatal assertion inside a helper only leaves that helper, so without this check the set-up
    // would go on to create an instance without a session.
    if (HasFatalFailure()) return;
    id_ = create_instance("Branded");
  }

  RawReply upload(std::string_view kind, const std::string& bytes) {
    return admin_multipart("POST", "/api/instances/" + id_ + "/branding/" + std::string(kind), {{"file", bytes}});
  }
  fs::path branding_dir() const { return dir_ / "data/instances" / id_ / "branding"; }
  // Asks the app's manifest store directly, so a test can compare the record with what the HTTP
  // replies claim. It is empty when neither image is recorded.
  std::optional<core::export_::ServerBranding> recorded() {
    return state_.bom_stores->store_for(dir_ / "data/instances" / id_ / "bom.json")->current()->branding;
  }

  std::string id_;
};

TEST_F(BrandingHttpTest, EachFormatIsStoredAndAnsweredExactly) {
  const struct {
    const char* kind;
    std::string bytes;
    const char* format;
    // Left empty for icons, whose reply has no isAnimated key at all; a still banner has the key
    // with false.
    std::optional<bool> animated;  // banners only
  } cases[] = {
      {"icon", sample_png(200, 100), "png", std::nullopt},
      {"icon", sample_webp(16, 16), "webp", std::nullopt},
      {"icon", sample_jpeg(16, 16), "jpg", std::nullopt},
      {"banner", sample_gif(2), "gif", true},
      {"banner", sample_gif(1), "gif", false},
      {"banner", sample_png(40, 10), "png", false},
      {"banner", sample_jpeg(40, 10), "jpg", false},
      {"banner", sample_webp(40, 10), "webp", false},
  };
  // The rows share one instance and run in order, so each upload replaces the previous image of
  // its kind. The checks after the loop depend on that order: the JPEG is the last icon and the
  // WebP the last banner.
  for (const auto& c : cases) {
    const auto reply = upload(c.kind, c.bytes);
    ASSERT_EQ(reply.status, 200) << c.kind << " " << c.format << ": " << reply.body;
    const std::string sha1 = core::crypto::sha1_hex(c.bytes);
    const std::string url = fmt::format("/files/branding/{}?v={}", c.kind, sha1);
    // The whole body is compared as text, so key order and spacing count too. The doubled braces
    // are fmt's escape for a single one, and the animated flag is dereferenced only in the branch
    // where it is set.
    const std::string expected =
        c.animated ? fmt::format(R"({{"format":"{}","isAnimated":{},"sha1":"{}","success":true,"url":"{}"}})",
                                 c.format, *c.animated, sha1, url)
                   : fmt::format(R"({{"format":"{}","sha1":"{}","success":true,"url":"{}"}})", c.format, sha1, url);
    EXPECT_EQ(reply.body, expected);
    EXPECT_EQ(read_file(branding_dir() / fmt::format("{}.{}", c.kind, c.format)), c.bytes);
  }
  // Only the last image of each kind is left.
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(branding_dir())) names.insert(entry.path().filename().string());
  // The formats have different file names, so storing a new one does not overwrite the old:
  // icon.png and icon.webp must have been deleted on the way to icon.jpg.
  EXPECT_EQ(names, (std::set<std::string>{"icon.jpg", "banner.webp"}));

  // The last icon was 16x16, so the server's copy has been scaled up to 64x64 and written as PNG,
  // while the branding directory keeps the uploaded bytes untouched.
  const auto icon = core::image::decode_image(read_file(server_dir(id_) / "server-icon.png"));
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width, 64u);
  EXPECT_EQ(icon->height, 64u);
  EXPECT_EQ(icon->channels, 3);  // the JPEG's

  const auto audit = read_file(dir_ / "data/audit.log");
  EXPECT_NE(audit.find(fmt::format("[USER:admin] [branding_icon_upload] Updated server icon for instance '{}'", id_)),
            std::string::npos);
  // Only the two-frame GIF row can produce this line, since the later banners are all still
  // images.
  EXPECT_NE(audit.find(fmt::format("[branding_banner_upload] Updated server banner for instance '{}' (animated: true)", id_)),
            std::string::npos);
}

TEST_F(BrandingHttpTest, RefusedUploadsTouchNoFile) {
  const std::string png_signature("\x89PNG\r\n\x1a\n", 8);
  std::string big_icon = png_signature;
  // One byte over the limit: 2 * 1024 * 1024 + 1 = 2097153. After the signature comes only filler
  // that cannot be decoded, so getting the size message shows that the size is judged before any
  // decoding.
  big_icon.resize(2 * 1024 * 1024 + 1, 'x');
  std::string big_banner = "GIF89a";
  big_banner.resize(10 * 1024 * 1024 + 1, 'x');
  // Two rows separate the pixel limits. The 20000 square is refused from its header's claim alone.
  // The 4096 square passes the side limit but needs 4096 * 4096 * 8 bytes = 128 MiB at four 16-bit
  // samples a pixel, twice what is allowed.
  const struct {
    const char* label;
    const char* kind;
    std::vector<std::pair<std::string, std::string>> fields;
    int status;
    std::string message;
  } cases[] = {
      {"icon over 2 MiB", "icon", {{"file", big_icon}}, 400,
       "Icon exceeds maximum allowed size of 2 MiB (got 2097153 bytes)"},
      {"banner over 10 MiB", "banner", {{"file", big_banner}}, 400,
       "Banner exceeds maximum allowed size of 10 MiB (got 10485761 bytes)"},
      {"gif icon", "icon", {{"file", sample_gif(1)}}, 400, "Server icons do not support GIF format. Use PNG or WebP."},
      {"header claiming 20000 square", "icon", {{"file", png_header_only(20000, 20000)}}, 400,
       "Image of 20000x20000 pixels exceeds the maximum of 4096x4096."},
      {"4096 square of 16-bit samples", "icon", {{"file", flat_png(4096, 4096, 16)}}, 400,
       "Image is too large to process: 4096\u00d74096 needs 128 MiB, the limit is 64 MiB"},
      {"no field with content", "icon", {{"file", ""}}, 400, "No icon file provided"},
      {"no banner at all", "banner", {}, 400, "No banner file provided"},
      {"text banner", "banner", {{"file", "hello"}}, 400,
       "Invalid banner image format. Must be GIF, WebP, PNG, or JPEG."},
  };
  for (const auto& c : cases) {
    const auto reply = admin_multipart("POST", "/api/instances/" + id_ + "/branding/" + c.kind, c.fields);
    EXPECT_EQ(reply.status, c.status) << c.label;
    EXPECT_EQ(reply.body, c.message) << c.label;
  }
  // is_empty throws for a path that does not exist, so this also requires the directory to be
  // there before the first successful upload.
  EXPECT_TRUE(fs::is_empty(branding_dir()));
  EXPECT_FALSE(fs::exists(server_dir(id_) / "server-icon.png"));
  EXPECT_FALSE(recorded());

  const auto not_multipart = admin_send("POST", "/api/instances/" + id_ + "/branding/icon");
  EXPECT_EQ(not_multipart.status, 400);
  EXPECT_EQ(not_multipart.body, "Invalid `boundary` for `multipart/form-data` request");

  // The same kind of image is accepted for the real instance, so the 404 that follows can only
  // come from the id.
  const auto unknown = upload("icon", sample_png(4, 4));
  ASSERT_EQ(unknown.status, 200);
  const auto missing = admin_multipart("POST", "/api/instances/nope/branding/icon", {{"file", sample_png(4, 4)}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "Instance not found: nope");
  EXPECT_FALSE(fs::exists(dir_ / "data/instances/nope"));
}

TEST_F(BrandingHttpTest, TheFirstFieldWithContentIsTheUpload) {
  const std::string png = sample_png(8, 8);
  const auto reply = admin_multipart("POST", "/api/instances/" + id_ + "/branding/icon",
                                     {{"empty", ""}, {"image", png}, {"later", sample_jpeg(4, 4)}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The digest tells which field was used: the empty one is skipped, the name "image" does as well
  // as "file", and the later JPEG is ignored.
  EXPECT_EQ(reply.json()["sha1"], core::crypto::sha1_hex(png));
}

TEST_F(BrandingHttpTest, QueryAndRemovalKeepTheManifestRecordInStep) {
  const std::string base = "/api/instances/" + id_ + "/branding";
  auto fresh = admin_send("GET", base);
  ASSERT_EQ(fresh.status, 200);
  // Both addresses are given even when there is no image; the v parameter is added only once there
  // is a digest to put in it.
  EXPECT_EQ(fresh.body,
            R"({"hasIcon":false,"hasBanner":false,"bannerIsAnimated":false,"iconSha1":null,"bannerSha1":null,)"
            R"("iconUrl":"/files/branding/icon","bannerUrl":"/files/branding/banner"})");

  const std::string icon = sample_png(70, 70);
  const std::string banner = sample_gif(3);
  ASSERT_EQ(upload("icon", icon).status, 200);
  ASSERT_EQ(upload("banner", banner).status, 200);
  const auto both = admin_send("GET", base).json();
  EXPECT_EQ(both["hasIcon"], true);
  EXPECT_EQ(both["bannerIsAnimated"], true);
  EXPECT_EQ(both["iconUrl"], "/files/branding/icon?v=" + core::crypto::sha1_hex(icon));
  EXPECT_EQ(both["bannerSha1"], core::crypto::sha1_hex(banner));

  const auto removed = admin_send("DELETE", base + "/icon");
  ASSERT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body, R"({"success":true})");
  EXPECT_FALSE(fs::exists(server_dir(id_) / "server-icon.png"));
  auto left = recorded();
  // Fatal, because the lines below dereference the record. Removing the icon must clear only the
  // icon's half of it and leave the banner's digest and animation flag.
  ASSERT_TRUE(left);
  EXPECT_FALSE(left->icon_sha1);
  EXPECT_FALSE(left->icon_url);
  EXPECT_EQ(left->banner_sha1, core::crypto::sha1_hex(banner));
  EXPECT_TRUE(left->banner_is_animated);

  ASSERT_EQ(admin_send("DELETE", base + "/banner").status, 200);
  // With the second image gone the whole record disappears, rather than staying behind with empty
  // fields.
  EXPECT_FALSE(recorded());
  EXPECT_TRUE(fs::is_empty(branding_dir()));
  // Removing what is not there still succeeds.
  EXPECT_EQ(admin_send("DELETE", base + "/banner").status, 200);
  const auto audit = read_file(dir_ / "data/audit.log");
  EXPECT_NE(audit.find(fmt::format("[USER:admin] [branding_icon_remove] Removed server icon for instance '{}'", id_)),
            std::string::npos);
  // Without a session the admin routes refuse.
  EXPECT_EQ(send("DELETE", base + "/icon", "x").status, 401);
  EXPECT_EQ(send("GET", base, "x").status, 401);
}

TEST_F(BrandingHttpTest, DownloadsCarryCachingHeadersAndTheUploadsSha1) {
  const std::string icon = sample_png(32, 32);
  const auto uploaded = upload("icon", icon);
  ASSERT_EQ(uploaded.status, 200);
  const std::string sha1 = uploaded.json()["sha1"];
  // The prefix does not have to name an instance: "/nothing" still gets the icon uploaded here.
  for (const std::string& path : std::vector<std::string>{"/files/branding/icon", "/" + id_ + "/files/branding/icon",
                                 "/nothing/files/branding/icon", "/api/instances/" + id_ + "/branding/icon"}) {
    const auto reply = launcher_get(path);
    ASSERT_EQ(reply.status, 200) << path << ": " << reply.body;
    EXPECT_EQ(reply.header("content-type"), "image/png") << path;
    EXPECT_EQ(reply.header("cache-control"), "public, max-age=3600, stale-while-revalidate=86400") << path;
    EXPECT_EQ(reply.header("etag"), "W/\"" + sha1 + "\"") << path;
    EXPECT_EQ(reply.header("content-length"), std::to_string(icon.size())) << path;
    EXPECT_EQ(reply.body, icon) << path;
  }
  // An icon.png holding JPEG bytes goes out as what it is.
  const std::string jpeg = sample_jpeg(8, 8);
  // Written behind the server's back, so the manifest still has the PNG's digest. The type and the
  // ETag below must therefore come from the bytes on disk. The temporary stream closes at the end
  // of the statement, which flushes the file before the request.
  std::ofstream(branding_dir() / "icon.png", std::ios::binary | std::ios::trunc) << jpeg;
  const auto sniffed = launcher_get("/files/branding/icon");
  EXPECT_EQ(sniffed.header("content-type"), "image/jpeg");
  EXPECT_EQ(sniffed.header("etag"), "W/\"" + core::crypto::sha1_hex(jpeg) + "\"");

  const auto no_banner = launcher_get("/files/branding/banner");
  EXPECT_EQ(no_banner.status, 404);
  EXPECT_EQ(no_banner.body, "Custom banner not configured");
}

TEST_F(LauncherAppFixture, BrandingDownloadsWithoutInstancesFindNone) {
  start_signed_in();
  // With no instance to fall back on, the plain path and the prefixed one give the same answer.
  for (const char* path : {"/files/branding/icon", "/25565/files/branding/banner"}) {
    const auto reply = launcher_get(path);
    EXPECT_EQ(reply.status, 404) << path;
    EXPECT_EQ(reply.body, "No server instances available") << path;
  }
}

}  // namespace
}  // namespace dravik::tests
