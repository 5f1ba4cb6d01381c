#pragma once

// The signed-in application with its import service, uploads of the fixture
// server archives over HTTP, and the staging root and TMPDIR watched for
// anything an import leaves behind.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/fixtures/scoped_env.hpp"
#include "tests/fixtures/server_archives.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/server/web/controllers/mods/mods_app_fixture.hpp"

namespace dravik::tests {

class ImportAppFixture : public ModsAppFixture {
 protected:
  static constexpr std::string_view kAnalyze = "/api/instances/import/analyze";
  static constexpr std::string_view kCommit = "/api/instances/import/commit";

  static std::string bytes_of(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // The archive's bytes as the form field `field`.
  RawReply analyze_bytes(const std::string& bytes, const std::string& field = "file") {
    return upload(kAnalyze, {{field, "server.zip", bytes}});
  }
  RawReply analyze(const std::filesystem::path& archive, const std::string& field = "file") {
    return analyze_bytes(bytes_of(archive), field);
  }
  RawReply analyze_fixture(std::string_view name) { return analyze(server_archive(name)); }

  // The import id of a successful analysis of the fixture `name`.
  std::string analysed_id(std::string_view name) {
    const auto reply = analyze_fixture(name);
    EXPECT_EQ(reply.status, 200) << name << ": " << reply.body;
    return reply.json().value("importId", "");
  }

  RawReply commit(const nlohmann::json& body) { return admin_json("POST", kCommit, body); }
  RawReply discard(std::string_view id) { return admin("DELETE", "/api/instances/import/" + std::string(id)); }

  std::filesystem::path staging() const { return state_.imports->staging_root(); }

  static std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> staged() const { return names_in(staging()); }
  std::vector<std::string> in_tmpdir() const { return names_in(tmpdir_.path()); }

  // Made before TMPDIR moves, so the archives' folder stays where it is.
  const std::filesystem::path archives_ = server_archives_dir();
  // Uploads must not land in TMPDIR: it points at a folder of the test's own.
  TempDir tmpdir_;
  ScopedEnv tmpdir_env_{"TMPDIR", tmpdir_.path().string()};
};

}  // namespace dravik::tests
