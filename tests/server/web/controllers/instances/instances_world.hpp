#pragma once

// The instance endpoints behind the real router on a loopback listener, over
// a registry in a temporary data directory, with a fake of the start and
// stop operations that drives the registry the way the process supervisor
// does (starting mark, registered process, readiness, stopping reason).

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/model/jvm_args.hpp"
#include "core/net/http_client.hpp"
#include "server/instance/eula.hpp"
#include "server/instance/instance_manager.hpp"
#include "server/services/manifest/bom_store_registry.hpp"
#include "server/services/manifest/instance_bom_store.hpp"
#include "server/web/controllers/instances/instances_routes.hpp"
#include "server/web/guard/auth_guard.hpp"
#include "server/web/http/http_listener.hpp"
#include "server/web/routing/route_adapters.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/server/instance/registry_fixture.hpp"
#include "tests/server/services/manifest/bom_test_support.hpp"

namespace dravik::tests {

namespace instances_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace web = server::web;
namespace net = core::net;
using core::model::InstanceError;

inline constexpr std::string_view kToken = "instances-test-token";
inline constexpr std::chrono::seconds kWaitLimit{10};

// Polls `done` until it holds or kWaitLimit passed; the result of the last look.
template <class Predicate>
bool eventually(Predicate done) {
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Start and stop as the supervisor does them, recording every call as
// "start <id>" / "stop <id> <reason or ->". A held gate keeps starts in
// their starting phase until released.
class FakeLifecycle : public std::enable_shared_from_this<FakeLifecycle> {
 public:
  explicit FakeLifecycle(RegistryFixture& registry) : registry_(registry) {}

  // A delete stops the server of the instance it holds through the
  // registry's stopper, recorded as a stop without a reason.
  void attach(std::shared_ptr<server::instance::InstanceManager> instances) {
    instances_ = std::move(instances);
    std::weak_ptr<FakeLifecycle> weak = weak_from_this();
    instances_->set_process_stopper([weak](server::instance::InstanceManager& registry,
                                           const std::string& id) -> std::expected<void, InstanceError> {
      auto self = weak.lock();
      if (self) self->record("stop " + id + " -");
      registry.begin_stopping(id, "manual");
      while (self && self->stops_held_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (auto stopped = registry.unregister_process(id)) {
        std::lock_guard lock(stopped->state()->mutex);
        stopped->state()->state.running = false;
      }
      registry.end_stopping(id, std::nullopt);
      return {};
    });
  }
  void hold_starts() { held_ = true; }
  void release_starts() { held_ = false; }
  // A held delete's stop stays in its stopping phase until released.
  void hold_stops() { stops_held_ = true; }
  void release_stops() { stops_held_ = false; }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::size_t count(std::string_view call) const {
    const auto all = calls();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), call));
  }

  web::controllers::instances::InstanceLifecycle seam() {
    auto self = shared_from_this();
    return web::controllers::instances::InstanceLifecycle{
        .start = [self](std::string id) { return self->start(std::move(id)); },
        .stop = [self](std::string id, std::optional<std::string> reason) {
          return self->stop(std::move(id), std::move(reason));
        },
    };
  }

 private:
  asio::awaitable<std::expected<void, InstanceError>> start(std::string id) {
    record("start " + id);
    auto& instances = *instances_;
    auto config = instances.get_instance(id);
    if (!config) co_return std::unexpected(config.error());
    if (auto busy = instances.operation_conflict(id)) co_return std::unexpected(*busy);
    if (instances.is_instance_running(id)) {
      co_return std::unexpected(InstanceError::conflict(fmt::format("Instance '{}' is already running", config->name)));
    }
    if (!server::instance::is_eula_accepted(instances.instances_dir(), id)) {
      co_return std::unexpected(InstanceError::conflict(fmt::format(
          "The Minecraft EULA has not been accepted for instance '{}'. Accept it in the admin UI (Settings tab) "
          "first.",
          config->name)));
    }
    if (!instances.try_mark_starting(id)) {
      co_return std::unexpected(InstanceError::conflict(fmt::format("Instance '{}' is already running", config->name)));
    }
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (held_) {
      timer.expires_after(std::chrono::milliseconds(10));
      co_await timer.async_wait(asio::use_awaitable);
    }
    auto process = registry_.register_running(instances, id);
    process->console()->players().mark_ready();
    // Recorded before the mark goes: a delete waiting for the start stops it only then.
    record("started " + id);
    instances.clear_starting(id);
    instances.make_active(id);
    co_return std::expected<void, InstanceError>{};
  }

  asio::awaitable<std::expected<void, InstanceError>> stop(std::string id, std::optional<std::string> reason) {
    record("stop " + id + " " + reason.value_or("-"));
    auto& instances = *instances_;
    if (auto busy = instances.operation_conflict(id)) co_return std::unexpected(*busy);
    if (!instances.is_instance_running(id)) co_return std::expected<void, InstanceError>{};
    instances.begin_stopping(id, reason.value_or("manual"));
    instances.unregister_process(id);
    (void)instances.modify_instance(id, [&](core::model::InstanceConfig& config) -> std::expected<void, InstanceError> {
      config.last_shutdown_reason = reason.value_or("manual");
      return {};
    });
    instances.end_stopping(id, std::nullopt);
    co_return std::expected<void, InstanceError>{};
  }

  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

  RegistryFixture& registry_;
  std::shared_ptr<server::instance::InstanceManager> instances_;
  std::atomic<bool> held_{false};
  std::atomic<bool> stops_held_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

struct InstanceReply {
  int status = 0;
  std::string body;
  std::string content_type;

  nlohmann::json json() const {
    auto value = nlohmann::json::parse(body, nullptr, false);
    EXPECT_FALSE(value.is_discarded()) << body;
    return value;
  }
};

class InstancesWorld {
 public:
  explicit InstancesWorld(web::controllers::instances::LifecycleTimings timings = {}) : timings_(timings) {
    workers_ = std::make_shared<core::concurrency::WorkerPool>(2, 64);
    fake_ = std::make_shared<FakeLifecycle>(registry_);
  }
  // The pools end first: their jobs (a clone's copy among them) post their
  // results to io_, and must not outlive it.
  ~InstancesWorld() {
    if (server_) server_->stop();
    workers_->shutdown();
    registry_.shut_down_workers();
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }
  InstancesWorld(const InstancesWorld&) = delete;
  InstancesWorld& operator=(const InstancesWorld&) = delete;

  // Runs on the state before it is served (platform clients, keys).
  void prepare_state(std::function<void(server::AppState&)> prepare) { prepare_ = std::move(prepare); }

  // Records written before this are loaded by the registry's scan.
  void serve() { serve_with(fake_->seam()); }
  void serve_without_lifecycle() { serve_with({}); }

 private:
  void serve_with(web::controllers::instances::InstanceLifecycle lifecycle) {
    instances_ = registry_.open();
    fake_->attach(instances_);
    server::AppState state;
    state.config = registry_.options().config;
    state.instances = instances_;
    state.workers = workers_;
    state.signing_key = server::services::testing::test_signing_key();
    bom_stores_ = std::make_shared<server::services::BomStoreRegistry>(state.signing_key, workers_);
    state.bom_stores = bom_stores_;
    if (prepare_) prepare_(state);
    auto guard = web::routing::guard_from<web::guard::CurrentUser>(
        [](const web::http::Request& request) -> std::expected<web::guard::CurrentUser, web::http::Response> {
          if (request["Authorization"] != "Bearer " + std::string(kToken)) {
            return std::unexpected(web::routing::plain_text_response(401, "Authentication required.", request.version()));
          }
          return web::guard::CurrentUser{.username = "admin", .jti = "session", .exp = 0};
        });
    web::routing::AdminRouterBuilder builder(std::move(guard));
    web::controllers::instances::register_instances_routes(builder, state, std::move(lifecycle), timings_);
    auto router = builder.build(web::routing::RootSettings{});
    if (!router) throw std::runtime_error(router.error());
    auto acceptor = web::http::bind_listener(io_.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
    if (!acceptor) throw std::runtime_error(acceptor.error().message());
    server_ = std::make_shared<web::http::HttpServer>(io_.get_executor(), std::move(*acceptor), (*router)->service());
    server_->start();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

 public:
  std::uint16_t port() const { return server_->port(); }

  InstanceReply send(std::string method, std::string_view path, std::optional<std::string> json_body = {},
             std::optional<std::string> content_type = std::nullopt) {
    std::vector<net::HttpHeader> headers{{"Authorization", "Bearer " + std::string(kToken)}};
    if (json_body) headers.push_back({"Content-Type", content_type.value_or("application/json")});
    net::HttpClientOptions options;
    options.proxy = "";
    options.total_timeout = std::chrono::seconds(30);
    net::HttpClient client(options);
    auto response = client.request({.method = std::move(method),
                                    .url = "http://127.0.0.1:" + std::to_string(port()) + std::string(path),
                                    .headers = std::move(headers),
                                    .body = json_body.value_or("")},
                                   1 << 20);
    EXPECT_TRUE(response.has_value()) << (response ? "" : response.error().message);
    if (!response) return {};
    return InstanceReply{response->status, response->body, std::string(response->header("Content-Type").value_or(""))};
  }

  // POST /api/instances with `body`; the new id (empty when refused).
  std::string create(std::string body = R"({"name":"Alpha","mcVersion":"1.20.1","loaderType":"fabric"})") {
    const auto reply = send("POST", "/api/instances", std::move(body));
    EXPECT_EQ(reply.status, 201) << reply.body;
    return reply.status == 201 ? reply.json()["id"].get<std::string>() : std::string();
  }

  nlohmann::json view(const std::string& id) {
    const auto reply = send("GET", "/api/instances/" + id);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json();
  }

  // What lies on disk below the instances folder, for "nothing changed".
  std::vector<std::pair<std::string, std::string>> disk() const {
    std::vector<std::pair<std::string, std::string>> files;
    if (!fs::exists(registry_.instances())) return files;
    for (const auto& entry : fs::recursive_directory_iterator(registry_.instances())) {
      const auto relative = fs::relative(entry.path(), registry_.instances()).string();
      files.emplace_back(relative, entry.is_regular_file() ? read_file(entry.path()) : std::string("<dir>"));
    }
    std::sort(files.begin(), files.end());
    return files;
  }

  fs::path folder(const std::string& id) const { return registry_.instances() / id; }
  // The store the routes use for instance `id`'s bom.json.
  std::shared_ptr<server::services::BomStore> bom_store(const std::string& id) {
    return server::services::instance_bom_store(*bom_stores_, *instances_, id);
  }
  fs::path server_file(const std::string& id, std::string_view name) const { return folder(id) / "server" / name; }

  RegistryFixture& registry() { return registry_; }
  server::instance::InstanceManager& instances() { return *instances_; }
  FakeLifecycle& lifecycle() { return *fake_; }

 private:
  RegistryFixture registry_;
  web::controllers::instances::LifecycleTimings timings_;
  std::shared_ptr<core::concurrency::WorkerPool> workers_;
  std::shared_ptr<FakeLifecycle> fake_;
  std::shared_ptr<server::instance::InstanceManager> instances_;
  std::function<void(server::AppState&)> prepare_;
  std::shared_ptr<server::services::BomStoreRegistry> bom_stores_;

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::shared_ptr<web::http::HttpServer> server_;
  std::vector<std::thread> threads_;
};

}  // namespace instances_test

}  // namespace dravik::tests
