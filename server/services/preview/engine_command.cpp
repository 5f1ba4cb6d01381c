/*
 * Builds the command line that starts a game server as the preview engine, and finds a local port
 * for it. build_engine_command first asks launch_args what to run; that chooses by loader type,
 * falls back to default_rule, and prefers the work folder to the server root. The launch arguments
 * are then set between the fixed JVM options and nogui. Nothing is started or written here, so the
 * server's files must be in place before the call.
 */
#include "server/services/preview/engine_command.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>

#include "core/fs/confined_path.hpp"
#include "server/process/launch_command.hpp"

namespace dravik::server::services::preview {
namespace {

namespace stdfs = std::filesystem;
using core::model::LoaderType;

// Enough heap for terrain generation, and nothing of the instance's own javaArgs.
constexpr std::array<std::string_view, 4> kEngineJvmOptions{"-Xmx1536M", "-Xms512M", "-Djava.awt.headless=true",
                                                           "-Dmixin.debug.countInjections=false"};
constexpr std::string_view kServerJar = "server.jar";
constexpr std::string_view kFabricLaunchJar = "fabric-server-launch.jar";
constexpr std::string_view kQuiltLaunchJar = "quilt-server-launch.jar";
constexpr std::string_view kUserJvmArgs = "user_jvm_args.txt";

// Links are followed, so a dangling link counts as missing; a failed lookup does not throw.
bool names_something(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::exists(stdfs::status(path, ec));
}

// The first of the paths that exists.
std::optional<stdfs::path> first_existing(std::initializer_list<stdfs::path> paths) {
  for (const auto& path : paths) {
    if (names_something(path)) return path;
  }
  return std::nullopt;
}

// The java launcher replaces an @ argument with the contents of that file.
std::string at_file(const stdfs::path& path) { return "@" + path.native(); }

using LaunchArgs = std::vector<std::string>;

std::optional<LaunchArgs> jar_args(const std::optional<stdfs::path>& jar) {
  if (!jar) return std::nullopt;
  return LaunchArgs{"-jar", jar->native()};
}

// The file name outranks the folder: a server.jar in root is taken before a
// fabric-server-launch.jar in work.
std::optional<LaunchArgs> default_rule(const stdfs::path& root, const stdfs::path& work) {
  return jar_args(
      first_existing({work / kServerJar, root / kServerJar, work / kFabricLaunchJar, root / kFabricLaunchJar}));
}

// Forge and NeoForge start from their argument files; without one the
// command holds no launch argument and the caller starts it unchanged.
LaunchArgs forge_args(const stdfs::path& root, const stdfs::path& work, std::string_view loader_version) {
  LaunchArgs args;
  // The user's file goes first because the loader's file may name the main class, and java takes
  // what follows that as program arguments.
  if (auto user_args = first_existing({work / kUserJvmArgs, root / kUserJvmArgs})) args.push_back(at_file(*user_args));
  auto args_file = process::find_forge_args_file(work, loader_version);
  if (!args_file) args_file = process::find_forge_args_file(root, loader_version);
  if (args_file) {
    args.push_back(at_file(*args_file));
  } else if (names_something(work / kServerJar)) {
    args.insert(args.end(), {"-jar", (work / kServerJar).native()});
  }
  return args;
}

std::optional<LaunchArgs> launch_args(const stdfs::path& root, const stdfs::path& work,
                                      const std::optional<core::model::ModLoaderInfo>& loader) {
  // No loader, or a type parse_loader_type does not know, counts as vanilla, so the Forge cases
  // can read loader without a check.
  const LoaderType kind =
      loader ? core::model::parse_loader_type(loader->type).value_or(LoaderType::vanilla) : LoaderType::vanilla;
  switch (kind) {
    case LoaderType::forge:
    case LoaderType::neoforge:
      return forge_args(root, work, loader->version);
    case LoaderType::fabric:
      // Without its own launcher, a Fabric or Quilt instance leaves the switch and gets
      // default_rule, so a plain server.jar may still start it.
      if (auto jar = jar_args(first_existing({work / kFabricLaunchJar, root / kFabricLaunchJar}))) return jar;
      break;
    case LoaderType::quilt:
      if (auto jar = jar_args(first_existing({work / kQuiltLaunchJar, root / kQuiltLaunchJar}))) return jar;
      break;
    case LoaderType::vanilla:
      break;
  }
  return default_rule(root, work);
}

}  // namespace

std::optional<EngineCommand> build_engine_command(const process::ServerInstaller& installer,
                                                  const std::filesystem::path& server_root,
                                                  const std::filesystem::path& work_dir,
                                                  std::string_view minecraft_version,
                                                  const std::optional<core::model::ModLoaderInfo>& loader) {
  auto launch = launch_args(server_root, work_dir, loader);
  if (!launch) return std::nullopt;
  EngineCommand command;
  command.program = installer.find_java_executable(installer.required_java_major(minecraft_version));
  command.working_dir = work_dir;
  // Order matters to java: JVM options must stand before -jar or the main class, and what comes
  // after goes to the server, as nogui does.
  command.args.assign(kEngineJvmOptions.begin(), kEngineJvmOptions.end());
  command.args.insert(command.args.end(), launch->begin(), launch->end());
  command.args.emplace_back("nogui");
  return command;
}

std::uint16_t find_free_local_port() {
  // The socket closes on return, which frees the port for the engine to bind.
  core::fs::OwnedFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return kFallbackEnginePort;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port 0 lets the kernel choose a free port; getsockname below reads back which one.
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return kFallbackEnginePort;
  }
  socklen_t length = sizeof address;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return kFallbackEnginePort;
  const std::uint16_t port = ntohs(address.sin_port);
  return port == 0 ? kFallbackEnginePort : port;
}

}  // namespace dravik::server::services::preview
