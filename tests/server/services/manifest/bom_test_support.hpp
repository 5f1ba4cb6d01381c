#pragma once

// Shared by the manifest store tests: a fixed signing key, an independent
// check of a saved manifest's signature, and a store over a temporary folder.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/export/bom_reader.hpp"
#include "core/fs/file_identity.hpp"
#include "core/text/hex.hpp"
#include "server/config/server_signing_key.hpp"
#include "server/services/manifest/bom_defaults.hpp"
#include "server/services/manifest/bom_store.hpp"
#include "server/services/manifest/bom_store_registry.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace dravik::server::services::testing {

namespace fs = std::filesystem;

// The file names of mod rows, in their order.
inline std::vector<std::string> filenames(const std::vector<core::export_::ModEntry>& rows) {
  std::vector<std::string> names;
  for (const auto& row : rows) names.push_back(row.filename);
  return names;
}

using core::export_::BillOfMaterials;

// RFC 8032, section 7.1, TEST 1.
inline constexpr std::string_view kSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
inline constexpr std::string_view kPublicKeyHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

inline std::shared_ptr<const config::ServerSigningKey> test_signing_key() {
  config::ServerSigningKey::Seed seed{};
  const auto bytes = core::text::hex_decode(kSeedHex).value();
  std::copy(bytes.begin(), bytes.end(), seed.begin());
  return std::make_shared<const config::ServerSigningKey>(config::ServerSigningKey::from_seed(seed).value());
}

// 2026-12-14T08:34:57.250Z, so set-aside files get a known name.
inline const std::chrono::system_clock::time_point kNow{std::chrono::milliseconds(1797237297250)};
inline constexpr std::string_view kSetAsideName = "bom.json.corrupt-20261214T083457Z";

inline config::EnvLookup env_of(std::map<std::string, std::string> table) {
  return [table = std::move(table)](std::string_view name) -> std::optional<std::string> {
    const auto found = table.find(std::string(name));
    if (found == table.end()) return std::nullopt;
    return found->second;
  };
}

// Checks a saved file the way a launcher would: the public key is ours and
// the signature is Ed25519 over SHA-256 of the document with both signature
// members removed, keys sorted, no whitespace (built here with nlohmann, not
// with the code under test).
inline ::testing::AssertionResult has_valid_signature(const std::string& text) {
  nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded()) return ::testing::AssertionFailure() << "not JSON: " << text;
  if (!document.contains("signature") || !document.contains("serverPublicKey")) {
    return ::testing::AssertionFailure() << "unsigned: " << text;
  }
  const std::string signature_hex = document["signature"];
  const std::string public_key_hex = document["serverPublicKey"];
  if (public_key_hex != kPublicKeyHex) return ::testing::AssertionFailure() << "foreign key " << public_key_hex;
  document.erase("signature");
  document.erase("serverPublicKey");
  const std::string canonical = document.dump();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(canonical.data()), canonical.size(), digest);

  const auto signature = core::text::hex_decode(signature_hex);
  const auto public_key = core::text::hex_decode(public_key_hex);
  if (!signature || signature->size() != 64) return ::testing::AssertionFailure() << "bad signature text";
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key->data(), public_key->size());
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  const bool valid = key != nullptr && context != nullptr &&
                     EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key) == 1 &&
                     EVP_DigestVerify(context, signature->data(), signature->size(), digest, sizeof digest) == 1;
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(key);
  if (!valid) return ::testing::AssertionFailure() << "signature does not verify over " << canonical;
  return ::testing::AssertionSuccess();
}

// The file with its signature value replaced by "<signature>", for golden comparisons.
inline std::string without_signature_value(std::string text) {
  constexpr std::string_view kMember = "\"signature\": \"";
  const auto start = text.find(kMember);
  if (start == std::string::npos) return text;
  const auto value = start + kMember.size();
  const auto end = text.find('"', value);
  if (end == std::string::npos || end - value != 128) return text;
  return text.replace(value, 128, "<signature>");
}

inline BillOfMaterials parse(const std::string& text) {
  auto bom = core::export_::parse_bom_json(text);
  EXPECT_TRUE(bom) << bom.error().message;
  return bom.value_or(BillOfMaterials{});
}

// Records built member by member (designated initialisers would have to name every member).
inline BillOfMaterials manifest(std::string minecraft_version) {
  BillOfMaterials bom;
  bom.minecraft_version = std::move(minecraft_version);
  return bom;
}

inline core::export_::ModEntry mod(std::string filename) {
  core::export_::ModEntry entry;
  entry.filename = std::move(filename);
  return entry;
}

// A store over <temp>/bom.json from its own registry, signing with the test
// key, with no object storage configured, a fixed clock, and a writer that
// fails with an I/O error while `writes_fail_` is set. Change `options_`
// before the first store() call.
class BomStoreFixture : public ::testing::Test {
 protected:
  BomStoreFixture() {
    options_.env = env_of({});
    options_.clock = [] { return kNow; };
    options_.write_file = [failing = writes_fail_](const fs::path& path,
                                                   std::string_view text) -> std::expected<void, std::error_code> {
      if (*failing) return std::unexpected(std::make_error_code(std::errc::io_error));
      return write_bom_file_atomic(path, text);
    };
  }

  BomStoreRegistry& registry() {
    if (!registry_) registry_ = std::make_unique<BomStoreRegistry>(test_signing_key(), nullptr, options_);
    return *registry_;
  }

  // The instance default of a fabric server named "Survival".
  static BillOfMaterials instance_default() {
    return default_instance_bom("1.21.1", core::export_::ModLoaderInfo{"fabric", "0.16.5", std::nullopt}, "Survival");
  }

  std::shared_ptr<BomStore> store() { return registry().store_for(bom_path(), [] { return instance_default(); }); }
  std::shared_ptr<BomStore> legacy_store() { return registry().store_for(bom_path()); }

  fs::path bom_path() const { return temp_ / "bom.json"; }
  std::string file() const { return tests::read_file(bom_path()); }
  BillOfMaterials on_disk() const { return parse(file()); }
  void write_file(std::string_view text) const { temp_.write("bom.json", text); }
  // Changes whenever the file is written (saves replace it with a new inode).
  core::fs::FileIdentity identity() const { return core::fs::file_identity(bom_path()).value(); }

  // Replaces the manifest through the store (so it is saved and signed).
  void seed(const BillOfMaterials& bom) {
    ASSERT_TRUE(store()->update([&](BillOfMaterials& current) {
      current = bom;
      return true;
    }));
  }

  tests::TempDir temp_;
  std::shared_ptr<std::atomic<bool>> writes_fail_ = std::make_shared<std::atomic<bool>>(false);
  BomStoreOptions options_;
  std::unique_ptr<BomStoreRegistry> registry_;
};

}  // namespace dravik::server::services::testing
