#pragma once

// The real executable run as a child in a folder of the test's, for the
// tests that watch what it does from outside.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <csignal>

#include "server/config/server_config.hpp"
#include "tests/fixtures/child_process.hpp"
#include "tests/fixtures/fake_server_control.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/server/web/router_test_support.hpp"

namespace dravik::tests {

// Sanitizer builds start slowly; these only bound a hung process.
constexpr auto kStartTimeout = std::chrono::seconds(30);
constexpr auto kExitTimeout = std::chrono::seconds(30);

inline bool any_line_contains(const std::vector<std::string>& lines, std::string_view needle) {
  for (const auto& line : lines) {
    if (line.find(needle) != std::string::npos) return true;
  }
  return false;
}

// A configuration with free ports, so tests never collide with each other or
// with a panel running on the machine.
inline server::config::ServerConfig free_port_config() {
  server::config::ServerConfig config;
  config.web_port = pick_free_port();
  config.public_port = pick_free_port();
  config.mc_port = pick_free_port();
  return config;
}

inline std::string config_with_free_ports() { return server::config::serialize_server_config(free_port_config()); }

// One request on a connection of its own, closed after the reply.
inline std::string http_request(std::string_view method, std::string_view path, std::string_view extra_headers = {},
                                std::string_view body = {}) {
  return fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n{}Content-Length: {}\r\n\r\n{}",
                     method, path, extra_headers, body.size(), body);
}

inline std::string body_of(const std::string& response) {
  auto end = response.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : response.substr(end + 4);
}

// A port of the panel's own that another program bound first: the admin
// port ends it, a game port is logged.
inline std::optional<std::string> lost_port_line(const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    if (line.find("Address already in use") != std::string::npos || line.find("Failed to bind") != std::string::npos) {
      return line;
    }
  }
  return std::nullopt;
}

inline constexpr int kPortAttempts = 3;

class PanelProcess {
 public:
  PanelProcess(const std::filesystem::path& cwd, std::vector<std::string> env,
               std::vector<std::string> args = {}) {
    env.push_back("NO_COLOR=1");
    // Without a fake upstream, outgoing requests fail at once at a closed
    // loopback port: no name lookup leaves the machine.
    if (std::none_of(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("HTTPS_PROXY="); })) {
      env.push_back("HTTPS_PROXY=http://127.0.0.1:9");
    }
    options_.folder = cwd;
    options_.program = DRAVIK_SERVER_EXE;
    options_.args = std::move(args);
    options_.env = std::move(env);
    start();
  }

  ChildProcess& operator*() { return *process_; }
  ChildProcess* operator->() { return &*process_; }

  // Waits for the ready line. pick_free_port keeps a port from every bind
  // but one that names it with SO_REUSEADDR: when another program took one
  // of the panel's ports that way, `new_ports` (when given) writes its
  // configuration on new ones and the panel starts again, the reason logged.
  void expect_ready(const std::function<void()>& new_ports = {}) {
    for (int attempt = 1;; ++attempt) {
      auto ready = process_->wait_for_stdout("Server manager ready. Public port: ", kStartTimeout);
      auto lost = lost_port_line(process_->stdout_lines());
      if (!lost) lost = lost_port_line(process_->stderr_lines());
      if (!lost || !new_ports || attempt == kPortAttempts) {
        ASSERT_TRUE(ready) << ready.error() << "\nstderr:\n" << joined(process_->stderr_lines());
        return;
      }
      std::cerr << "The panel lost a port to another program (attempt " << attempt << " of " << kPortAttempts
                << "), starting again on new ones: " << *lost << "\n";
      process_->kill(SIGKILL);
      ASSERT_TRUE(process_->wait_exit(kExitTimeout));
      new_ports();
      start();
      ASSERT_TRUE(process_);
    }
  }

  // SIGTERM after the ready line ends in the orderly shutdown with status 0.
  void expect_orderly_shutdown() {
    process_->kill(SIGTERM);
    auto ended = process_->wait_exit(kExitTimeout);
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_EQ(ended->exit_code, 0) << joined(process_->stderr_lines());
    EXPECT_TRUE(any_line_contains(process_->stdout_lines(), "Shutting down..."));
  }

  static std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
  }

 private:
  void start() {
    process_.reset();
    auto started = ChildProcess::start(options_);
    if (!started) {
      ADD_FAILURE() << started.error();
      return;
    }
    process_.emplace(std::move(*started));
  }

  ChildProcess::Options options_;
  std::optional<ChildProcess> process_;
};

// Writes `config` into <dir>/<file> on new free ports: what a panel that
// lost one of its ports starts again on.
inline std::function<void()> new_ports_for(server::config::ServerConfig& config, const TempDir& dir,
                                           std::string file) {
  return [&config, &dir, file = std::move(file)] {
    const auto fresh = free_port_config();
    config.web_port = fresh.web_port;
    config.public_port = fresh.public_port;
    config.mc_port = fresh.mc_port;
    dir.write(file, server::config::serialize_server_config(config));
  };
}

}  // namespace dravik::tests
