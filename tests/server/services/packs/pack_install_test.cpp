#include "server/services/packs/pack_install.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/server/services/packs/packs_test_support.hpp"

namespace dravik::server::services::testing {
namespace {

using core::export_::PackEntry;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Kind = ModServiceError::Kind;

// The id used in requests. The project's own answers say P-ID instead, so a row reveals which of
// the two was recorded.
constexpr std::string_view kProject = "AANobbMI";

// The helpers build Modrinth's answers from the inside out: version_file describes one download,
// version wraps a list of them, and modrinth_project publishes the versions with the project's
// details.
class PackInstallTest : public PackServiceTest {
 protected:
  // Size and hashes describe `bytes`, whatever `url` really serves, so a test can list one content
  // and deliver another. The space in the file name lets tests see it being cleaned.
  nlohmann::json version_file(const std::string& url, const std::string& bytes, bool primary = true) {
    const auto digests = digests_of(scratch, bytes);
    return {{"url", url},
            {"filename", "Crisp Pack.zip"},
            {"primary", primary},
            {"size", bytes.size()},
            {"hashes", {{"sha1", digests.sha1}, {"sha512", digests.sha512}}}};
  }

  // One project with these versions, newest first, and its details.
  void modrinth_project(const nlohmann::json& versions) {
    // Both answers are filed under the requested id, so they are found only by requests for
    // kProject.
    world.upstream().put_json(fmt::format("/v2/project/{}/version", kProject), versions.dump());
    world.upstream().put_json(fmt::format("/v2/project/{}", kProject),
                              nlohmann::json{{"id", "P-ID"},
                                             {"slug", "crisp"},
                                             {"title", "Crisp"},
                                             {"description", "Sharp"},
                                             {"author", "ana"},
                                             {"icon_url", "https://cdn.modrinth.com/icon.png"}}
                                  .dump());
  }

  nlohmann::json version(std::string id, std::string number, nlohmann::json files) {
    return {{"id", std::move(id)}, {"project_id", "P-ID"}, {"version_number", std::move(number)}, {"files", std::move(files)}};
  }
};

TEST_F(PackInstallTest, AModrinthVersionIsDownloadedCheckedAndRecordedWithItsProject) {
  // Different contents, so that the file read back later tells which version was downloaded.
  const std::string old_bytes = resource_pack("old"), new_bytes = resource_pack("new");
  modrinth_project(nlohmann::json::array(
      {version("v2", "2.0", {version_file(world.serve_download("/data/new.zip", new_bytes), new_bytes, false)}),
       version("v1", "1.0", {version_file(world.serve_download("/data/old.zip", old_bytes), old_bytes)})}));

  // v1 is second in the list, so getting it proves that the version id is followed and not just
  // the first entry taken.
  const auto row = install_pack(world.packs(), PackKind::resourcepacks,
                                PackInstallRequest{.project_id = std::string(kProject), .version_id = "v1"});
  ASSERT_TRUE(row) << row.error().message;
  // The name comes from the version's file entry, with the space replaced, and not from the
  // address, which ends in old.zip.
  EXPECT_EQ(row->filename, "Crisp_Pack.zip");
  EXPECT_EQ(row->origin, "modrinth");
  EXPECT_EQ(row->version, "1.0");
  EXPECT_EQ(row->id, "P-ID");
  EXPECT_EQ(row->slug, "crisp");
  EXPECT_EQ(row->title, "Crisp");
  EXPECT_EQ(row->project_url, "https://modrinth.com/resourcepack/crisp");
  EXPECT_EQ(tests::read_file(resourcepacks() / "Crisp_Pack.zip"), old_bytes);

  // Without a version id the first listed one comes, from its only (non-primary) file, replacing the row.
  const auto newer = install_pack(world.packs(), PackKind::resourcepacks,
                                  PackInstallRequest{.project_id = std::string(kProject)});
  ASSERT_TRUE(newer) << newer.error().message;
  EXPECT_EQ(newer->version, "2.0");
  // Both installs share a file name and a project id, so the second displaces the first row
  // instead of adding one.
  EXPECT_THAT(world.bom().resourcepacks, ElementsAre(*newer));
  EXPECT_EQ(tests::read_file(resourcepacks() / "Crisp_Pack.zip"), new_bytes);
  EXPECT_THAT(incoming_left(), IsEmpty());
}

TEST_F(PackInstallTest, AShaderPackLinksToTheShaderPage) {
  const std::string bytes = shader_pack();
  modrinth_project(nlohmann::json::array({version("v1", "1.0", {version_file(world.serve_download("/s.zip", bytes), bytes)})}));
  const auto row = install_pack(world.packs(), PackKind::shaderpacks, PackInstallRequest{.project_id = std::string(kProject)});
  ASSERT_TRUE(row) << row.error().message;
  // The project details are the same as for a resource pack; the kind passed to install_pack is
  // what turns the path into /shader/.
  EXPECT_EQ(row->project_url, "https://modrinth.com/shader/crisp");
  EXPECT_THAT(row_names(world.bom().shaderpacks), ElementsAre("Crisp_Pack.zip"));
}

TEST_F(PackInstallTest, RefusedModrinthInstallsKeepNothing) {
  const std::string bytes = resource_pack();
  // The listed hashes belong to `bytes` while the served content has "tail" added, so the download
  // itself succeeds and the mismatch shows only when the hashes are compared.
  auto tampered = version_file(world.serve_download("/data/pack.zip", bytes + "tail"), bytes);
  // Takes the seeded pack's name, so a file placed too early would overwrite it.
  tampered["filename"] = "kept.zip";
  // Copied after the rename, since the expected message names kept.zip here too.
  auto sha1_only = tampered;
  // When both hashes are listed the message speaks of SHA-512. Removing that one leaves SHA-1 to
  // decide.
  sha1_only["hashes"].erase("sha512");
  auto bad_host = version_file(fmt::format("https://{}/pack.zip", tests::kUntrustedHost), bytes);
  auto missing = version_file(world.serve_download("/data/gone.zip", bytes), bytes);
  // Comes after serve_download, which set up this same path; from here on it answers 404.
  world.upstream().put_json("/data/gone.zip", "{}", 404);
  // The listed address is on an accepted host and only the redirect leads away, so this case needs
  // the target of the redirect to be checked as well.
  world.upstream().redirect("/data/hop.zip", fmt::format("https://{}/pack.zip", tests::kUntrustedHost));
  auto hop = version_file("https://cdn.modrinth.com/data/hop.zip", bytes);
  const auto tampered_digests = digests_of(scratch, bytes + "tail");
  const auto listed = digests_of(scratch, bytes);

  struct Case {
    nlohmann::json file;
    // A listed address that is rejected up front is a BadRequest, whereas the same host reached
    // through a redirect counts as a failed download and is Upstream.
    Kind kind;
    std::string message;
  } cases[] = {
      {tampered, Kind::BadRequest,
       fmt::format("Modrinth pack hash mismatch for kept.zip: expected SHA512 {}, got {}", listed.sha512,
                   tampered_digests.sha512)},
      {sha1_only, Kind::BadRequest,
       fmt::format("Modrinth pack hash mismatch for kept.zip: expected SHA1 {}, got {}", listed.sha1,
                   tampered_digests.sha1)},
      {bad_host, Kind::BadRequest,
       fmt::format("Rejected download URL (host is not an allowed CDN): https://{}/pack.zip", tests::kUntrustedHost)},
      {missing, Kind::Upstream, "Download failed: HTTP 404 Not Found"},
      {hop, Kind::Upstream,
       fmt::format("Download failed: Refused a URL outside the trusted download hosts: https://{}/pack.zip",
                   tests::kUntrustedHost)},
  };
  const PackEntry kept = seed_kept_pack(world);
  for (const auto& c : cases) {
    // Publishes the project again with this case's file as the only one, so the install cannot
    // pick another.
    modrinth_project(nlohmann::json::array({version("v1", "1.0", {c.file})}));
    const auto result =
        install_pack(world.packs(), PackKind::resourcepacks, PackInstallRequest{.project_id = std::string(kProject)});
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error().kind, c.kind) << result.error().message;
    EXPECT_EQ(result.error().message, c.message);
    expect_nothing_kept(kept, c.message);
  }
  // Covers the directly listed address and the redirect: neither led to a request.
  EXPECT_EQ(world.upstream().host_requests(tests::kUntrustedHost), 0);
}

TEST_F(PackInstallTest, RequestsWithoutASourceAreRefusedBeforeAnyCall) {
  struct Case {
    PackInstallRequest request;
    // An absent file name and an empty one are told apart: with only an address the general
    // sentence comes back, with an empty name "filename is required". A CurseForge project id
    // alone is not enough, as that origin needs an address.
    std::string message;
  } cases[] = {
      {PackInstallRequest{}, "projectId or (downloadUrl and filename) is required"},
      {PackInstallRequest{.download_url = "https://cdn.modrinth.com/x.zip"}, "projectId or (downloadUrl and filename) is required"},
      {PackInstallRequest{.origin = "CurseForge", .project_id = "123"},
       "downloadUrl and filename are required for curseforge pack installation"},
      {PackInstallRequest{.download_url = "https://cdn.modrinth.com/x.zip", .filename = ""}, "filename is required"},
  };
  for (const auto& c : cases) {
    const auto result = install_pack(world.packs(), PackKind::resourcepacks, c.request);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ModServiceError::bad_request(c.message));
  }
  // The only version has an empty file list, which serves both checks below: v9 is not in the
  // list, and without a version id v1 is chosen but offers nothing to download.
  modrinth_project(nlohmann::json::array({version("v1", "1.0", nlohmann::json::array())}));
  EXPECT_EQ(install_pack(world.packs(), PackKind::resourcepacks,
                         PackInstallRequest{.project_id = std::string(kProject), .version_id = "v9"})
                .error(),
            ModServiceError::bad_request("No matching pack version found"));
  EXPECT_EQ(install_pack(world.packs(), PackKind::resourcepacks, PackInstallRequest{.project_id = std::string(kProject)})
                .error(),
            ModServiceError::bad_request("No downloadable file found in version"));
  // The count spans the whole test. One version listing for each of the last two installs leaves
  // none for the four table cases and none for project details.
  EXPECT_EQ(world.upstream().total_requests(), 2);
}

TEST_F(PackInstallTest, APackByAddressIsRecordedWithItsAddress) {
  const std::string bytes = resource_pack();
  const auto url = world.serve_download("/files/1234/567/crisp.zip", bytes, "edge.forgecdn.net");
  // Nothing ties an address to a Modrinth project, so such a claim is recorded as direct.
  const auto row = install_pack(world.packs(), PackKind::resourcepacks,
                                PackInstallRequest{.download_url = url, .filename = "crisp.zip"});
  ASSERT_TRUE(row) << row.error().message;
  EXPECT_EQ(row->origin, "direct");
  EXPECT_EQ(row->download_url, url);
  EXPECT_THAT(world.bom().resourcepacks, ElementsAre(*row));
  EXPECT_EQ(tests::read_file(resourcepacks() / "crisp.zip"), bytes);

  // Held to the direct rules too.
  const auto exe = world.serve_download("/files/1234/568/exe.zip", pack_with_executable(), "edge.forgecdn.net");
  // An upload claiming Modrinth may carry this file type, but with an address the claim does not
  // lift the direct rules.
  EXPECT_EQ(install_pack(world.packs(), PackKind::resourcepacks,
                         PackInstallRequest{.origin = "modrinth", .download_url = exe, .filename = "exe.zip"})
                .error()
                .kind,
            Kind::BadRequest);
}

TEST_F(PackInstallTest, ACurseForgePackByAddressIsVerified) {
  const std::string bytes = resource_pack();
  const auto digests = digests_of(scratch, bytes);
  const auto url = world.serve_download("/files/1/2/faithful.zip", bytes, "edge.forgecdn.net");
  // The record carries the digests of the bytes served above, so the downloaded file is recognised
  // as file 2 of mod 456.
  curseforge_matches(nlohmann::json::array({curseforge_file(2, 456, digests, digests.sha1)}));
  world.upstream().put_json("/v1/mods/456", nlohmann::json{{"data", {{"id", 456}, {"name", "Faithful"}}}}.dump());
  const auto row = install_pack(world.packs(), PackKind::resourcepacks,
                                PackInstallRequest{.origin = "CURSEFORGE", .download_url = url, .filename = "f.zip"});
  ASSERT_TRUE(row) << row.error().message;
  EXPECT_EQ(row->origin, "curseforge");
  EXPECT_EQ(row->id, "456");
  // The details registered above have no slug, so the page address is built from the id instead.
  EXPECT_EQ(row->project_url, "https://www.curseforge.com/projects/456");
  EXPECT_EQ(row->download_url, url);
}

TEST_F(PackInstallTest, RefusedDownloadsByAddressKeepNothing) {
  const PackEntry kept = seed_kept_pack(world);
  world.upstream().put_json("/files/gone.zip", "{}", 404);
  world.upstream().redirect("/files/hop.zip", fmt::format("https://{}/x.zip", tests::kUntrustedHost));
  // An ordinary, successful download whose archive holds an entry named ../evil, so the last case
  // gets past the download and fails on the pack's contents.
  world.upstream().put(std::string("/files/slip.zip"), fixture_bytes("slip_parent.zip"));
  struct Case {
    std::string url;
    // Failures met while downloading are Upstream; a rejected address or a rejected pack is
    // BadRequest.
    Kind kind;
  } cases[] = {
      {"https://edge.forgecdn.net/files/gone.zip", Kind::Upstream},
      {"https://edge.forgecdn.net/files/hop.zip", Kind::Upstream},
      {fmt::format("https://{}/files/slip.zip", tests::kUntrustedHost), Kind::BadRequest},
      {"http://edge.forgecdn.net/files/slip.zip", Kind::BadRequest},
      {"https://edge.forgecdn.net/files/slip.zip", Kind::BadRequest},
  };
  for (const auto& c : cases) {
    const auto result = install_pack(world.packs(), PackKind::resourcepacks,
                                     PackInstallRequest{.download_url = c.url, .filename = "kept.zip"});
    ASSERT_FALSE(result) << c.url;
    EXPECT_EQ(result.error().kind, c.kind) << c.url << ": " << result.error().message;
    expect_nothing_kept(kept, c.url);
  }
  // The loop compares kinds only, so one case is repeated here for its exact sentence.
  EXPECT_EQ(install_pack(world.packs(), PackKind::resourcepacks,
                         PackInstallRequest{.download_url = "https://edge.forgecdn.net/files/gone.zip", .filename = "kept.zip"})
                .error()
                .message,
            "Download failed: HTTP 404 Not Found");
  EXPECT_EQ(world.upstream().host_requests(tests::kUntrustedHost), 0);
}

}  // namespace
}  // namespace dravik::server::services::testing
