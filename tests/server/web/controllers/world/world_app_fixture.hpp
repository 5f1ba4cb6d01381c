#pragma once

// The signed-in application with an engine table and engine threads of its
// own, and helpers to lay out an instance's worlds and tile cache.
#include <filesystem>
#include <span>
#include <string>

#include "core/concurrency/worker_pool.hpp"
#include "server/services/preview/engine_table.hpp"
#include "tests/server/web/controllers/mods/mods_app_fixture.hpp"

namespace dravik::tests {

class WorldAppFixture : public ModsAppFixture {
 protected:
  static std::filesystem::path fixture_region() {
    return std::filesystem::path(DRAVIK_FIXTURES_DIR) / "world/real/1.21.1/r.0.0.mca";
  }

  // Engines of the test's own, and generations that end at once with "World
  // generation is not set up." (no properties locks): the routes around
  // them are what is tested.
  void start_world_app() {
    start_signed_in([](server::AppState& state) {
      state.engines = server::services::preview::EngineTable::create(2);
      state.engine_workers = std::make_shared<core::concurrency::WorkerPool>(2, 4);
      auto preview = std::make_shared<server::services::preview::PreviewServices>();
      preview->engines = state.engines;
      preview->instances = state.instances;
      state.preview = std::move(preview);
    });
  }

  void TearDown() override {
    // Detached generations end before the application does.
    if (state_.engines) state_.engines->kill_all();
    if (state_.engine_workers) state_.engine_workers->shutdown();
    ModsAppFixture::TearDown();
  }

  // Copies the real region file into `folder` (beneath the instance) as r.0.0.mca.
  std::filesystem::path place_region(const std::string& id, const std::filesystem::path& folder) {
    const auto target = instance_dir(id) / folder;
    std::filesystem::create_directories(target);
    std::filesystem::copy_file(fixture_region(), target / "r.0.0.mca",
                               std::filesystem::copy_options::overwrite_existing);
    return target / "r.0.0.mca";
  }

  RawReply post(const std::string& id, std::string_view route, std::string_view body) {
    return admin("POST", fmt::format("/api/instances/{}/{}", id, route), "x", "application/json", body);
  }

  // A body posted to a route of the instance and the reply: its status and
  // text (exactly, or as its start).
  struct BodyCase {
    std::string_view route;
    std::string_view body;
    int status;
    std::string_view text;
    bool prefix = false;
  };
  void expect_replies(const std::string& id, std::span<const BodyCase> cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.route) + " " + std::string(c.body));
      const auto reply = post(id, c.route, c.body);
      EXPECT_EQ(reply.status, c.status);
      if (c.prefix) {
        EXPECT_TRUE(reply.body.starts_with(c.text)) << reply.body;
      } else {
        EXPECT_EQ(reply.body, c.text);
      }
    }
  }

  RawReply tile(const std::string& id, std::string_view query) {
    return admin("GET", fmt::format("/api/instances/{}/world-map/tile?{}", id, query));
  }
};

}  // namespace dravik::tests
