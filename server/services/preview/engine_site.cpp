/*
 * Answers what has to be known before a headless engine runs for an instance: its name, version
 * and loader, where its server files lie, which seed it uses and whether generation may start. The
 * lookups fall back to defaults instead of failing, while the refusals return a ready
 * GenerationError. hold_live_folder joins the running check with the instance's operation mark and
 * touches eula.txt only after both have passed.
 */
#include "server/services/preview/engine_site.hpp"

#include <fmt/format.h>

#include "core/fs/atomic_file.hpp"
#include "core/model/instance_config.hpp"
#include "core/model/server_properties.hpp"
#include "core/text/whitespace.hpp"
#include "core/world/level_dat.hpp"
#include "server/instance/bounded_text_file.hpp"

namespace dravik::server::services::preview {
namespace {

constexpr std::string_view kEulaAccepted = "eula=true\n";
constexpr std::size_t kMaxEulaBytes = 64 * 1024;
constexpr std::string_view kNativeDriverOnly =
    "World generation needs a headless server, which runs only with the native execution driver; under the Docker "
    "driver the map shows the terrain the server has already generated.";

// Accepts the EULA for an engine in the live folder; a file that cannot be
// read is left alone, write errors only cost the engine its start.
void accept_eula(const std::filesystem::path& server_root) {
  const auto eula = server_root / "eula.txt";
  std::error_code error;
  // symlink_status looks at the entry itself, so a dangling link counts as existing; reading it
  // then fails and the link is left alone.
  const bool exists = std::filesystem::exists(std::filesystem::symlink_status(eula, error));
  if (exists) {
    auto text = instance::read_bounded_text_file(eula, kMaxEulaBytes);
    // A readable file without "eula=true", such as one saying "eula=false", is replaced whole by
    // the single accepted line.
    if (!text || text->find("eula=true") != std::string::npos) return;
  }
  (void)core::fs::write_file_atomic(eula, kEulaAccepted);
}

}  // namespace

InstanceFacts read_instance_facts(const std::filesystem::path& instance_dir, const std::string& id) {
  InstanceFacts facts;
  // Set before anything can fail, so the early returns below still carry a usable name.
  facts.name = id;
  auto text = instance::read_bounded_text_file(instance_dir / core::model::kInstanceFileName);
  if (!text) return facts;
  auto config = core::model::read_instance_config(*text, id);
  if (!config) return facts;
  facts.name = config->name;
  // An empty version is not copied, so the field keeps its default and callers can tell it is
  // unknown.
  if (!config->minecraft_version.empty()) facts.minecraft_version = config->minecraft_version;
  facts.loader = config->mod_loader;
  return facts;
}

std::filesystem::path server_root_of(const std::filesystem::path& instance_dir) {
  // The error code decides, not the file type: a missing "server" entry sets it, and the instance
  // folder itself is then the root.
  std::error_code error;
  (void)std::filesystem::status(instance_dir / "server", error);
  return error ? instance_dir : instance_dir / "server";
}

std::string active_seed(const std::filesystem::path& instance_dir, const std::filesystem::path& server_root) {
  if (auto properties = core::model::read_server_properties(server_root / "server.properties")) {
    if (auto value = properties->value("level-seed")) {
      std::string seed = core::text::trim(*value);
      // A blank level-seed makes the game choose a seed itself, so the search goes on to the
      // number stored in the world's level.dat.
      if (!seed.empty()) return seed;
    }
  }
  // With the root at instance_dir the first two paths are the same, and with it at
  // instance_dir/server the first and third are; the repeat costs just another look.
  for (const auto& level : {server_root / "world" / "level.dat", instance_dir / "world" / "level.dat",
                            instance_dir / "server" / "world" / "level.dat"}) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(level, error))) continue;
    auto summary = core::world::read_level_dat_summary(level);
    if (summary && summary->seed) return std::to_string(*summary->seed);
  }
  // An empty string tells the caller that no seed was found.
  return {};
}

std::optional<GenerationError> driver_refusal(const PreviewServices& services) {
  if (services.execution_driver == config::ExecutionDriverKind::native) return std::nullopt;
  return GenerationError{GenerationError::Kind::conflict, std::string(kNativeDriverOnly)};
}

std::optional<GenerationError> running_conflict(const PreviewServices& services, const std::string& id,
                                                const InstanceFacts& facts) {
  // Without an instances service there is no phase to ask for, so no conflict is reported;
  // hold_live_folder refuses that case itself. Any phase other than stopped counts as running.
  if (!services.instances || services.instances->phase(id) == instance::InstancePhase::stopped) return std::nullopt;
  return GenerationError{GenerationError::Kind::conflict,
                         fmt::format("Instance '{}' is running; stop it before generating terrain with a headless "
                                     "engine.",
                                     facts.name)};
}

std::expected<instance::OperationMark, GenerationError> hold_live_folder(const PreviewServices& services,
                                                                         const std::string& id,
                                                                         const InstanceFacts& facts,
                                                                         const std::filesystem::path& server_root) {
  if (!services.instances) return std::unexpected(GenerationError{GenerationError::Kind::failed, "World generation is not set up."});
  auto held = services.instances->mark_operation(id, instance::OperationKind::world_generation);
  if (!held) {
    // Only a Conflict is passed on as one; other errors become a failure, with the message kept in
    // both cases.
    const bool busy = held.error().kind == core::model::InstanceError::Kind::Conflict;
    return std::unexpected(GenerationError{busy ? GenerationError::Kind::conflict : GenerationError::Kind::failed,
                                           held.error().message});
  }
  // A start that slipped in before the mark still wins.
  if (auto conflict = running_conflict(services, id, facts)) return std::unexpected(*conflict);
  // Done after the mark and the second check, so a refused request leaves eula.txt as it was. The
  // mark then moves to the caller.
  accept_eula(server_root);
  return std::move(*held);
}

}  // namespace dravik::server::services::preview
