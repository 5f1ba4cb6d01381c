#pragma once

// Shared by the mod service tests: a fake of the two platform APIs and the
// download hosts (GET and POST answers by path, counted), and a ModsContext
// over a temporary instance folder whose clients reach it.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <algorithm>
#include <string>
#include <vector>

#include "core/api/curseforge/client.hpp"
#include "core/api/modrinth/client.hpp"
#include "core/crypto/digest.hpp"
#include "core/crypto/murmur3.hpp"
#include "core/export/bom_reader.hpp"
#include "core/net/http_client.hpp"
#include "server/services/bom_store.hpp"
#include "server/services/mods_context.hpp"
#include "tests/fixtures/fake_upstream.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace dravik::server::services::testing {

namespace fs = std::filesystem;
using core::export_::BillOfMaterials;
using core::export_::ModEntry;

inline constexpr std::string_view kCurseForgeApi = "https://api.curseforge.com/v1";
inline constexpr std::string_view kModrinthApi = "https://api.modrinth.com/v2";
inline constexpr std::string_view kTestKey = "test-key";

struct Answer {
  int status = 200;
  std::string body;
};

// The platform API hosts and the trusted download hosts on one loopback
// server. Paths without an answer get 404; a stalled path sends two bytes and
// then nothing until release() (or the destructor).
class PlatformFake {
 public:
  PlatformFake() : upstream_(hosts()) {
    upstream_.server().Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
      serve("GET " + request.path, request, response);
    });
    upstream_.server().Post(".*", [this](const httplib::Request& request, httplib::Response& response) {
      serve("POST " + request.path, request, response);
    });
  }
  ~PlatformFake() { release(); }

  // `route` is "GET /path" or "POST /path".
  void answer(const std::string& route, Answer answer) {
    std::lock_guard lock(mutex_);
    answers_[route] = std::move(answer);
  }
  // Forgets every answer and count.
  void clear() {
    std::lock_guard lock(mutex_);
    answers_.clear();
    counts_.clear();
    bodies_.clear();
  }
  void redirect(const std::string& path, std::string location) {
    std::lock_guard lock(mutex_);
    redirects_[path] = std::move(location);
  }
  void stall(const std::string& path) {
    std::lock_guard lock(mutex_);
    stalls_.insert(path);
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      releasing_ = true;
    }
    released_.notify_all();
  }
  int requests(const std::string& route) const {
    std::lock_guard lock(mutex_);
    const auto found = counts_.find(route);
    return found == counts_.end() ? 0 : found->second;
  }
  int total_requests() const {
    std::lock_guard lock(mutex_);
    int total = 0;
    for (const auto& [route, count] : counts_) total += count;
    return total;
  }
  std::string last_body(const std::string& route) const {
    std::lock_guard lock(mutex_);
    const auto found = bodies_.find(route);
    return found == bodies_.end() ? std::string() : found->second;
  }
  core::net::HttpClientOptions client_options() const { return upstream_.client_options(); }

 private:
  static std::vector<std::string> hosts() {
    auto hosts = tests::FakeUpstream::default_hosts();
    hosts.emplace_back("api.curseforge.com");
    hosts.emplace_back("api.modrinth.com");
    return hosts;
  }

  void serve(const std::string& route, const httplib::Request& request, httplib::Response& response) {
    std::unique_lock lock(mutex_);
    ++counts_[route];
    bodies_[route] = request.body;
    if (const auto found = answers_.find(route); found != answers_.end()) {
      response.status = found->second.status;
      response.set_content(found->second.body, "application/json");
      return;
    }
    if (const auto found = redirects_.find(request.path); found != redirects_.end()) {
      response.set_redirect(found->second);
      return;
    }
    if (stalls_.contains(request.path)) {
      response.set_chunked_content_provider("application/java-archive", [this](std::size_t, httplib::DataSink& sink) {
        sink.write("PK", 2);
        std::unique_lock wait(mutex_);
        released_.wait_for(wait, std::chrono::seconds(20), [this] { return releasing_; });
        return false;
      });
      return;
    }
    response.status = 404;
    response.set_content("not here", "text/plain");
  }

  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool releasing_ = false;
  std::map<std::string, Answer> answers_;
  std::map<std::string, std::string> redirects_;
  std::set<std::string> stalls_;
  std::map<std::string, int> counts_;
  std::map<std::string, std::string> bodies_;
  tests::FakeUpstream upstream_;
};

inline std::string sha512_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha512(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// The CurseForge fingerprint of bytes (white space removed, seed 1).
inline std::uint32_t fingerprint_of(std::string_view bytes) {
  std::string kept;
  for (const char c : bytes) {
    if (c != '\t' && c != '\n' && c != '\r' && c != ' ') kept += c;
  }
  return core::crypto::murmur3_32(kept, core::crypto::kFingerprintSeed);
}

// An instance folder <temp>/inst with mods/ and bom.json, its context's
// clients pointed at `fake`, and a CurseForge key (empty for none).
class ModsFixture : public ::testing::Test {
 protected:
  ModsContext context(std::string key = std::string(kTestKey), BomStoreOptions options = default_options()) {
    if (!store_) store_ = std::make_shared<BomStore>(temp_ / "inst" / "bom.json", nullptr, nullptr, std::move(options));
    ModsContext mods;
    mods.mods_dir = mods_dir();
    mods.store = store_;
    mods.curseforge_api_key = key;
    mods.modrinth = std::make_shared<const core::api::modrinth::Client>(fake_.client_options(), std::string(kModrinthApi));
    mods.curseforge =
        std::make_shared<const core::api::curseforge::Client>(key, fake_.client_options(), std::string(kCurseForgeApi));
    mods.downloads = std::make_shared<const core::net::HttpClient>(fake_.client_options());
    return mods;
  }

  static BomStoreOptions default_options() {
    BomStoreOptions options;
    options.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    return options;
  }

  // An empty instance folder and a new store over it.
  void fresh() {
    store_.reset();
    fs::remove_all(temp_ / "inst");
    context();
  }

  fs::path mods_dir() const { return temp_ / "inst" / "mods"; }
  fs::path incoming_dir() const { return temp_ / "inst" / ".incoming"; }

  // Every name at the top of a folder (none when it is missing).
  static std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& item : fs::directory_iterator(folder, error)) names.push_back(item.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  BillOfMaterials manifest() { return store_->current().value(); }
  std::vector<ModEntry> rows() { return manifest().mods; }

  // Puts a jar and its row in place, as an earlier install left them.
  void seed(const ModEntry& row, std::string_view content, bool disabled = false) {
    if (!store_) context();
    fs::create_directories(mods_dir());
    temp_.write("inst/mods/" + row.filename + (disabled ? ".disabled" : ""), content);
    ASSERT_TRUE(store_->update([&](BillOfMaterials& bom) {
      bom.mods.push_back(row);
      return true;
    }));
  }

  tests::TempDir temp_;
  PlatformFake fake_;
  std::shared_ptr<BomStore> store_;
};

inline ModEntry row(std::string filename, std::string id, std::string origin) {
  ModEntry entry;
  entry.filename = std::move(filename);
  entry.id = std::move(id);
  entry.origin = std::move(origin);
  return entry;
}

}  // namespace dravik::server::services::testing
