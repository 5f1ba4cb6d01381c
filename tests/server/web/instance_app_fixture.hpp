#pragma once

// The application start-up builds, served on loopback, signed in as the
// first admin, with the fake game server as java: for tests that drive
// instances over HTTP through their whole life.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <csignal>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/model/instance_config.hpp"
#include "server/instance/instance_lifecycle.hpp"
#include "tests/fixtures/fake_server_control.hpp"
#include "tests/fixtures/time_scale.hpp"
#include "tests/server/web/app_server_fixture.hpp"

namespace dravik::tests {

struct Reply {
  int status = 0;
  nlohmann::json body;
  std::string text;
};

class InstanceAppFixture : public AppServerFixture {
 protected:
  // Bounds on a hang, stretched by the suite's factor.
  static inline const std::chrono::milliseconds kDeadline = scaled(std::chrono::seconds(30));
  static inline const std::chrono::milliseconds kCallLimit = scaled(std::chrono::seconds(60));

  // `adjust` as in start_app; `env` adds to the fake Java home.
  void start_signed_in(const std::function<void(server::AppState&)>& adjust = {},
                       std::map<std::string, std::string> env = {}) {
    env["TOVRIN_JAVA_HOME"] = fake_java_home().string();
    start_app(std::move(env), adjust);
    if (HasFatalFailure()) return;

    std::string password = read_file(dir_ / "data/initial-admin-password");
    password.pop_back();
    auto login = call("POST", "/api/auth/login", nlohmann::json{{"username", "admin"}, {"password", password}});
    ASSERT_EQ(login.status, 200) << login.text;
    token_ = login.body.at("token").get<std::string>();
  }

  void TearDown() override {
    // No fake server may outlive the test.
    if (!state_.lifecycle) return;
    for (const auto& instance : state_.instances->list_instances()) {
      (void)state_.lifecycle->stop_instance_without_reason(instance.id);
    }
  }

  Reply call(std::string_view method, std::string_view path, std::optional<nlohmann::json> body = std::nullopt) {
    const std::string text = body ? body->dump() : std::string();
    const std::string request = fmt::format(
        "{} {} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n{}{}Content-Length: {}\r\n\r\n{}", method, path,
        token_.empty() ? std::string() : fmt::format("Authorization: Bearer {}\r\n", token_),
        body ? "Content-Type: application/json\r\n" : "", text.size(), text);
    // A hang is cut by this limit, not a slow answer: a loaded machine under
    // the sanitizers can take a start well past ten seconds.
    RawClient client(server_->port(), kCallLimit);
    client.send(request);
    const std::string raw = client.read_all();
    Reply reply;
    if (raw.size() > 12) reply.status = std::stoi(raw.substr(9, 3));
    const auto end = raw.find("\r\n\r\n");
    reply.text = end == std::string::npos ? raw : raw.substr(end + 4);
    reply.body = nlohmann::json::parse(reply.text, nullptr, false);
    return reply;
  }

  // Polls the instance view until `ready` holds for it.
  nlohmann::json wait_for_view(const std::string& id, const std::function<bool(const nlohmann::json&)>& ready) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    nlohmann::json view;
    while (std::chrono::steady_clock::now() < deadline) {
      view = call("GET", "/api/instances/" + id).body;
      if (ready(view)) return view;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "view of " << id << " never became ready: " << view.dump();
    return view;
  }

  // Polls a player list route until `ready` holds for its players.
  nlohmann::json wait_for_players(const std::string& path,
                                  const std::function<bool(const nlohmann::json&)>& ready) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    nlohmann::json list;
    while (std::chrono::steady_clock::now() < deadline) {
      list = call("GET", path).body.value("players", nlohmann::json::array());
      if (ready(list)) return list;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << path << " never became ready: " << list.dump();
    return list;
  }

  // This build installs nothing: the server folder gets the fake's jar.
  void place_server(const std::string& id, fake_server::Modes modes = {}) {
    FakeServerSetup setup;
    setup.write_eula = false;
    setup.modes = std::move(modes);
    prepare_fake_server(dir_ / "data/instances" / id / "server", setup);
  }

  // A new vanilla instance on a free internal port, so the servers of tests
  // running side by side never meet (fresh registries hand out the same ports).
  std::string create_instance(const std::string& name) {
    auto created = call("POST", "/api/instances",
                        nlohmann::json{{"name", name}, {"mcVersion", "1.20.1"}, {"loaderType", "vanilla"},
                                       {"javaArgs", "-Xmx512M"}});
    EXPECT_EQ(created.status, 201) << created.text;
    const std::string id = created.body.value("id", "");
    use_free_port(id);
    return id;
  }

  // Moves the instance off the registry's first ports, which every fresh data
  // directory hands out alike (to the tests and the browser suite running
  // beside this one).
  void use_free_port(const std::string& id) {
    const int port = pick_free_port();
    EXPECT_TRUE(state_.instances->modify_instance(
        id, [port](core::model::InstanceConfig& config) -> std::expected<void, core::model::InstanceError> {
          config.internal_mc_port = port;
          return {};
        }));
  }

  // SIGTERM as the forced kill of a stop, checked quickly: a fake that
  // ignores both "stop" and SIGTERM then outlives its stop (an `adjust`).
  static void use_outlivable_kill(server::AppState& state) {
    auto services = state.lifecycle->services();
    services.kill_signal = SIGTERM;
    services.timings.stop_poll_interval = std::chrono::milliseconds(20);
    services.timings.stop_poll_count = 10;
    services.timings.kill_poll_count = 10;
    state.lifecycle = std::make_shared<server::instance::InstanceLifecycle>(state.instances, services,
                                                                            state.shutdown_gate);
  }

  std::filesystem::path server_dir(const std::string& id) const { return dir_ / "data/instances" / id / "server"; }

  std::string token_;
};

}  // namespace dravik::tests
