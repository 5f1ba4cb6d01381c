#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/process/execution_driver.hpp"

namespace dravik::server::process::docker {

struct DockerDriverOptions {
  // How long one Engine request may take (a stop adds its grace period); a
  // followed log is bounded only until its answer begins.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(120);
};

// Connects to the Docker Engine on its local Unix socket: the path of
// `docker_host` when it is a "unix://" address, else /var/run/docker.sock.
// Only checks that the socket file is there; the first operation is the
// first contact. Fails with "Docker connect failed: {}".
std::expected<std::shared_ptr<ExecutionDriver>, std::string> connect_docker_driver(
    std::optional<std::string_view> docker_host);

// The driver on the socket at `socket`, checked by nothing.
std::shared_ptr<ExecutionDriver> make_docker_driver(std::filesystem::path socket, DockerDriverOptions options = {});

}  // namespace dravik::server::process::docker
