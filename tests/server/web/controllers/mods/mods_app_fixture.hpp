#pragma once

// The signed-in application with helpers for the mod and pack routes:
// requests with any Host, hand-made multipart bodies, instances written
// before start-up, and the manifest and folders read back from disk.
#include <fmt/format.h>

#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/export/bill_of_materials.hpp"
#include "core/export/bom_reader.hpp"
#include "core/model/instance_config.hpp"
#include "server/services/manifest/instance_bom_store.hpp"
#include "tests/fixtures/time_scale.hpp"
#include "tests/server/web/controllers/launcher/launcher_app_fixture.hpp"
#include "tests/server/web/controllers/openssl_bom_check.hpp"

namespace dravik::tests {

// One part of a multipart body; no filename sends none.
struct FormPartSpec {
  std::string name;
  std::optional<std::string> filename;
  std::string content;
};

class ModsAppFixture : public LauncherAppFixture {
 protected:
  // An instance registered before start-up (call before start_signed_in).
  void add_instance(const std::string& id, const std::string& name, int internal, int external) {
    core::model::InstanceConfig config;
    config.id = id;
    config.name = name;
    config.minecraft_version = "1.20.1";
    config.internal_mc_port = internal;
    config.external_mc_port = external;
    dir_.write("data/instances/" + id + "/instance.json", core::model::serialize_instance_config(config));
  }

  static std::string multipart_body(const std::vector<FormPartSpec>& parts, bool closed = true) {
    std::string body;
    for (const auto& part : parts) {
      body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"{}\r\n\r\n", kBoundary, part.name,
                          part.filename ? fmt::format("; filename=\"{}\"", *part.filename) : std::string());
      body += part.content;
      body += "\r\n";
    }
    if (closed) body += fmt::format("--{}--\r\n", kBoundary);
    return body;
  }

  static std::string multipart_type() {
    return fmt::format("multipart/form-data; boundary={}", kBoundary);
  }

  // A signed-in request with that Host (none: no header), content type and body.
  RawReply admin(std::string_view method, std::string_view path, std::optional<std::string> host = "x",
                 std::string_view content_type = {}, std::string_view body = {}) {
    const std::string type = content_type.empty() ? std::string() : fmt::format("Content-Type: {}\r\n", content_type);
    return send(method, path, std::move(host), fmt::format("Authorization: Bearer {}\r\n{}", token_, type), body);
  }

  RawReply admin_json(std::string_view method, std::string_view path, const nlohmann::json& body,
                      std::optional<std::string> host = "x") {
    return admin(method, path, std::move(host), "application/json", body.dump());
  }

  RawReply upload(std::string_view path, const std::vector<FormPartSpec>& parts, std::optional<std::string> host = "x") {
    return admin("POST", path, std::move(host), multipart_type(), multipart_body(parts));
  }

  // An upload sent in two halves with the delete of instance `id` between
  // them: the first half ends inside the "file" part, and the delete goes
  // once the file waits in the instance's incoming folder.
  RawReply upload_across_delete(std::string_view path, const std::string& id, std::optional<std::string> host = "x") {
    const std::string body = multipart_body({{"file", "late.jar", std::string(4096, 'j')}});
    const std::string head =
        fmt::format("POST {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\nAuthorization: Bearer {}\r\n"
                    "Content-Type: {}\r\nContent-Length: {}\r\n\r\n",
                    path, host.value_or("x"), token_, multipart_type(), body.size());
    const std::size_t cut = body.size() / 2;
    RawClient client(server_->port());
    client.send(head + body.substr(0, cut));
    const auto deadline = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(10));
    while (incoming_left(id).empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_THAT(incoming_left(id), ::testing::Not(::testing::IsEmpty())) << "the file never waited";
    const auto deleted = admin("DELETE", "/api/instances/" + id);
    EXPECT_EQ(deleted.status, 204) << deleted.body;
    client.send(body.substr(cut));
    return parse_reply(client.read_all());
  }

  // What the instances folder holds, set-aside folders included.
  std::vector<std::string> instance_folders() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / "data/instances")) {
      names.push_back(entry.path().filename().string());
    }
    std::ranges::sort(names);
    return names;
  }

  std::filesystem::path instance_dir(const std::string& id) const { return dir_ / "data/instances" / id; }
  // An instance's mods folder, or the legacy server's for an empty id.
  std::filesystem::path mods_dir(const std::string& id) const {
    return id.empty() ? state_.config->mods_dir() : instance_dir(id) / "mods";
  }
  std::filesystem::path bom_path(const std::string& id) const {
    return id.empty() ? state_.bom->path() : instance_dir(id) / "bom.json";
  }

  void put_mod_file(const std::string& id, const std::string& name, std::string content = "jar bytes") {
    std::filesystem::create_directories(mods_dir(id));
    std::ofstream(mods_dir(id) / name, std::ios::binary | std::ios::trunc) << content;
  }
  bool has_mod_file(const std::string& id, const std::string& name) const {
    return std::filesystem::exists(mods_dir(id) / name);
  }

  // The store every route of the instance (or of the legacy server) shares.
  std::shared_ptr<server::services::BomStore> store_of(const std::string& id) {
    if (id.empty()) return state_.bom;
    return server::services::instance_bom_store(*state_.bom_stores, *state_.instances, id);
  }

  // Rows written through the store, so the file is signed as the routes sign it.
  void seed_rows(const std::string& id, const std::vector<core::export_::ModEntry>& rows) {
    ASSERT_TRUE(store_of(id)->update([&](core::export_::BillOfMaterials& bom) {
      bom.mods = rows;
      return true;
    }));
  }

  static core::export_::ModEntry mod_row(std::string filename, std::string origin = "modrinth") {
    core::export_::ModEntry row;
    row.filename = std::move(filename);
    row.id = "P-" + row.filename;
    row.origin = std::move(origin);
    return row;
  }

  // The manifest as bom.json holds it; none when there is no file.
  std::optional<core::export_::BillOfMaterials> bom_on_disk(const std::string& id) const {
    if (!std::filesystem::exists(bom_path(id))) return std::nullopt;
    auto bom = core::export_::parse_bom_json(read_file(bom_path(id)));
    EXPECT_TRUE(bom) << read_file(bom_path(id));
    if (!bom) return std::nullopt;
    return std::move(*bom);
  }

  std::vector<std::string> row_names(const std::string& id) const {
    std::vector<std::string> names;
    if (auto bom = bom_on_disk(id)) {
      for (const auto& row : bom->mods) names.push_back(row.filename);
    }
    return names;
  }

  // openssl's verdict on the manifest's signature (a manifest must exist).
  bool manifest_verifies(const std::string& id) {
    auto bom = bom_on_disk(id);
    return bom && openssl_verifies(*bom, dir_);
  }

  // What waits in the incoming folder beside a mods folder.
  std::vector<std::string> incoming_left(const std::string& id) const {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(mods_dir(id).parent_path() / ".incoming", ignored)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }
};

}  // namespace dravik::tests
