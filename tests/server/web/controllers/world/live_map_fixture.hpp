/*
 * Gives map tests a signed-in application, instances backed by a fake game server, and a
 * hand-moved clock for delayed steps. A test calls start_live_map first, then placed_instance,
 * then boot if the server has to run. Two kinds of time are in play: delayed calls wait until the
 * test advances calls_, whereas the fake server's recorded console and forced chunks appear in
 * real time and are polled through wait_lines.
 */
#pragma once

// The signed-in application with the fake game server and the map's
// delayed steps on a clock the test moves.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/server/runtime/manual_delayed_calls.hpp"
#include "tests/server/web/instance_app_fixture.hpp"

namespace dravik::tests {

class LiveMapFixture : public InstanceAppFixture {
 protected:
  using Lines = std::vector<std::string>;

  // The test's clock is put in before the extra setup runs, so a caller's own setup sees it and
  // may still replace it.
  void start_live_map(const std::function<void(server::AppState&)>& more = {}) {
    start_signed_in([this, more](server::AppState& state) {
      state.delayed_calls = calls_;
      if (more) more(state);
    });
  }

  // A new instance with the fake in its server folder (EULA not accepted).
  std::string placed_instance(const std::string& name, fake_server::Modes modes = {},
                              std::vector<std::pair<std::string, std::string>> properties = {}) {
    const std::string id = create_instance(name);
    FakeServerSetup setup;
    setup.write_eula = false;
    setup.modes = std::move(modes);
    setup.extra_properties = std::move(properties);
    prepare_fake_server(server_dir(id), setup);
    return id;
  }

  void boot(const std::string& id) {
    // The EULA is accepted first because placed_instance leaves it open. These assertions return
    // from the enclosing function, which therefore has to be void.
    ASSERT_EQ(call("POST", "/api/instances/" + id + "/eula", nlohmann::json{{"accepted", true}}).status, 200);
    ASSERT_EQ(call("POST", "/api/instances/" + id + "/start").status, 200);
    wait_for_view(id, [](const nlohmann::json& v) { return v.value("booted", false); });
  }

  Reply post_map(const std::string& id, std::string_view route, const nlohmann::json& body) {
    return call("POST", "/api/instances/" + id + "/world-map/" + std::string(route), body);
  }

  // Polls what the fake recorded until `ready` holds for it.
  Lines wait_lines(const std::function<Lines()>& read, const std::function<bool(const Lines&)>& ready,
                   std::string_view what) {
    // Measured on the real clock, since advancing calls_ does not make another process write
    // sooner.
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    Lines lines = read();
    while (!ready(lines) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      lines = read();
    }
    // Checks once more because the loop also ends at the deadline. The last lines read are
    // returned even then, so the caller's own comparison can show them.
    if (!ready(lines)) ADD_FAILURE() << what << " never became ready: " << ::testing::PrintToString(lines);
    return lines;
  }

  // The console lines from index `from` on, once there are `count` of them.
  Lines wait_console(const std::string& id, std::size_t from, std::size_t count) {
    const auto folder = server_dir(id);
    auto lines = wait_lines([&] { return recorded_stdin(folder); },
                            [&](const Lines& all) { return all.size() >= from + count; }, "the console");
    // After a timeout there may be fewer lines than the starting index, and an iterator past the
    // end would be invalid. Otherwise the whole tail is returned, even beyond the awaited count,
    // so an exact comparison also catches surplus lines.
    if (lines.size() < from) return {};
    return Lines(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end());
  }

  Lines wait_forced(const std::string& id, const std::function<bool(const Lines&)>& ready) {
    const auto folder = server_dir(id);
    return wait_lines([&] { return recorded_forced_chunks(folder); }, ready, "the forced chunks");
  }

  // Take this before an action and pass it to wait_console as the starting index.
  std::size_t console_size(const std::string& id) { return recorded_stdin(server_dir(id)).size(); }

  std::filesystem::path instance_dir(const std::string& id) const { return dir_ / "data/instances" / id; }

  // Shared with the application's state: the server schedules on the same object that the test
  // advances.
  std::shared_ptr<ManualDelayedCalls> calls_ = std::make_shared<ManualDelayedCalls>();
};

}  // namespace dravik::tests
