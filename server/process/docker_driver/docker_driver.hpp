#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/process/execution_driver.hpp"

namespace dravik::server::process::docker {

// Connects to the Docker Engine on its local Unix socket: the path of
// `docker_host` when it is a "unix://" address, else /var/run/docker.sock.
// Only checks that the socket file is there; the first operation is the
// first contact. Fails with "Docker connect failed: {}".
std::expected<std::shared_ptr<ExecutionDriver>, std::string> connect_docker_driver(
    std::optional<std::string_view> docker_host);

}  // namespace dravik::server::process::docker
