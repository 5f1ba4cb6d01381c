#include "server/process/docker_driver/docker_driver.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

namespace dravik::server::process::docker {

std::expected<std::shared_ptr<ExecutionDriver>, std::string> connect_docker_driver(
    std::optional<std::string_view> docker_host) {
  constexpr std::string_view kScheme = "unix://";
  std::string path = "/var/run/docker.sock";
  if (docker_host && docker_host->starts_with(kScheme)) path = std::string(docker_host->substr(kScheme.size()));
  std::error_code error;
  if (!std::filesystem::exists(path, error) || error) {
    return std::unexpected(fmt::format("Docker connect failed: Socket not found: {}", path));
  }
  return std::unexpected(std::string("Docker connect failed: the Engine client is not built yet"));
}

}  // namespace dravik::server::process::docker
