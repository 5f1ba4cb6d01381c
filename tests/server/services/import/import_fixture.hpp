#pragma once

// An import service over a real instance registry and manifest stores, with
// import folders written straight onto disk.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/world/nbt_value.hpp"
#include "core/world/nbt_writer.hpp"
#include "server/instance/instance_manager.hpp"
#include "server/services/import/import_service.hpp"
#include "server/services/manifest/bom_store_registry.hpp"
#include "tests/server/instance/registry_fixture.hpp"
#include "tests/server/services/manifest/bom_test_support.hpp"

namespace dravik::server::services::testing {

namespace fs = std::filesystem;

inline constexpr std::string_view kImportId = "3f2b8c1e-4d5a-4b6c-9e7f-0a1b2c3d4e5f";
inline constexpr std::string_view kOtherImportId = "a0b1c2d3-e4f5-4a6b-8c7d-9e0f1a2b3c4d";
// Waits that end a test which would otherwise hang.
inline constexpr std::chrono::seconds kTestWait{30};

// A commit held in flight: the service's mark hook waits in it until released.
class CommitGate {
 public:
  ImportServiceOptions options() {
    ImportServiceOptions options;
    options.on_commit_marked = [this](std::string_view) {
      entered_.set_value();
      (void)release_future_.wait_for(kTestWait);
    };
    return options;
  }
  // True once a commit holds its mark.
  bool wait_entered() { return entered_future_.wait_for(kTestWait) == std::future_status::ready; }
  void release() { release_.set_value(); }

 private:
  std::promise<void> entered_;
  std::future<void> entered_future_ = entered_.get_future();
  std::promise<void> release_;
  std::shared_future<void> release_future_ = release_.get_future().share();
};

class ImportFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_ = registry_fixture_.open();
    ASSERT_TRUE(registry_);
    make_service({});
  }

  void make_service(ImportServiceOptions options) {
    auto made = ImportService::create(data_dir(), registry_, stores_, std::move(options));
    ASSERT_TRUE(made) << made.error().message();
    service_ = *made;
  }

  const fs::path& data_dir() const { return registry_fixture_.dir().path(); }
  fs::path import_dir(std::string_view id = kImportId) const { return service_->staging_root() / id; }
  fs::path unpacked(std::string_view id = kImportId) const { return import_dir(id) / "unpacked"; }
  fs::path instance_dir(const std::string& id) const { return registry_->instances_dir() / id; }
  fs::path server_dir(const std::string& id) const { return instance_dir(id) / "server"; }

  // An empty unpacked folder for `id`.
  void make_import(std::string_view id = kImportId) const { fs::create_directories(unpacked(id)); }
  // Writes a file inside the unpacked folder of kImportId.
  fs::path put(std::string_view rel, std::string_view content) const {
    const fs::path path = unpacked() / rel;
    fs::create_directories(path.parent_path());
    return registry_fixture_.dir().write(path.lexically_relative(data_dir()).string(), content);
  }
  // A gzip level.dat naming a data version and a release.
  void put_level_dat(std::string_view rel, std::int32_t data_version, std::string version_name) const {
    using core::world::NbtCompound;
    using core::world::NbtValue;
    NbtCompound version{{"Name", NbtValue{std::move(version_name)}}};
    NbtCompound data{{"DataVersion", NbtValue{data_version}}, {"Version", NbtValue{std::move(version)}}};
    NbtCompound root{{"Data", NbtValue{std::move(data)}}};
    const auto packed = core::world::nbt_encode_gzip(root);
    ASSERT_TRUE(packed);
    put(rel, std::string_view(reinterpret_cast<const char*>(packed->data()), packed->size()));
  }

  ImportCommitRequest request(std::string_view id = kImportId) const {
    ImportCommitRequest request;
    request.import_id = std::string(id);
    return request;
  }

  tests::RegistryFixture registry_fixture_;
  std::shared_ptr<instance::InstanceManager> registry_;
  std::shared_ptr<BomStoreRegistry> stores_ = std::make_shared<BomStoreRegistry>(test_signing_key(), nullptr);
  std::shared_ptr<ImportService> service_;
};

}  // namespace dravik::server::services::testing
