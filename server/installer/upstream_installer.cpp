/*
 * Brings a server folder to the requested loader and Minecraft version, or leaves it alone when it
 * already matches. install_server checks the request, takes the folder's lock, clears leftovers
 * and, if needed, runs clean_and_install, which has install_by_kind write into a staging folder
 * and then moves the result over. The routes call back through begin_writing, the point where the
 * server folder itself is first changed. Work on one folder is serialized by a mutex from
 * folder_lock; the slow removal of leftovers is queued on leftovers_ and runs outside that lock.
 */
#include "server/installer/upstream_installer.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>

#include "core/fs/atomic_file.hpp"
#include "core/log/logging.hpp"
#include "server/installer/log_target.hpp"
#include "server/installer/forge_install.hpp"
#include "server/installer/install_context.hpp"
#include "server/installer/install_leftovers.hpp"
#include "server/installer/install_staging.hpp"
#include "server/installer/installed_marker.hpp"
#include "server/installer/installer_run.hpp"
#include "server/installer/java_version.hpp"
#include "server/installer/loader_install.hpp"
#include "server/installer/staged_output.hpp"

namespace dravik::server::installer {
namespace {

namespace fs = std::filesystem;
using core::model::LoaderType;

// Used only for the list in the error message, in this order. A new loader type needs an entry
// here as well as a case in install_by_kind.
constexpr std::array<LoaderType, 5> kLoaderOrder{LoaderType::forge, LoaderType::neoforge, LoaderType::fabric,
                                                 LoaderType::quilt, LoaderType::vanilla};

std::string allowed_loaders() {
  std::vector<std::string_view> names;
  for (const auto type : kLoaderOrder) names.push_back(core::model::loader_type_name(type));
  return fmt::format("{}", fmt::join(names, ", "));
}

// `server_dir` and `server_jar` are paths in the staging folder here, not the real ones. Vanilla
// and Fabric need only the jar's path; the other routes get the whole folder and the installer
// cache. Forge and NeoForge share one route, told apart by the last argument.
InstallResult install_by_kind(const InstallContext& context, LoaderType type, const fs::path& server_dir,
                              const fs::path& server_jar, const fs::path& installers_cache_dir,
                              std::string_view minecraft_version, const core::model::ModLoaderInfo& loader) {
  switch (type) {
    case LoaderType::vanilla:
      return install_vanilla(context, server_jar, minecraft_version);
    case LoaderType::fabric:
      return install_fabric(context, server_jar, minecraft_version, loader);
    case LoaderType::quilt:
      return install_quilt(context, server_dir, installers_cache_dir, minecraft_version, loader);
    case LoaderType::forge:
    case LoaderType::neoforge:
      return install_forge_family(context, server_dir, installers_cache_dir, minecraft_version, loader,
                                  type == LoaderType::neoforge);
  }
  // Reached only by a value outside the cases above; the switch has no default, so a compiler can
  // warn when a new type is left out.
  return std::unexpected(std::string("Unknown loader"));
}

// Installs into a fresh folder beside the server folder, then moves the
// output in; at the route's first write the in-progress sentinel goes down
// and the old binaries move aside. A failed install brings nothing in and,
// when no launch file is left, takes the sentinel away again: nothing of it
// can pass for an install, and a jar the operator drops in next is trusted.
InstallResult clean_and_install(const InstallContext& context, LoaderType type, const fs::path& server_dir,
                                const fs::path& server_jar, const fs::path& installers_cache_dir,
                                std::string_view minecraft_version, const core::model::ModLoaderInfo& loader) {
  std::error_code error;
  fs::create_directories(server_dir, error);
  if (error) return std::unexpected(error.message());
  auto staging = InstallStaging::create(server_dir);
  if (!staging) return std::unexpected(std::move(staging.error()));
  const auto sentinel = server_dir / kInstallingFile;
  // Turns true only once the sentinel is on disk, so a failure before that leaves the folder's
  // sentinel state as it was.
  bool writing = false;
  EarlierInstall earlier;
  std::vector<ReplacedFile> replaced;
  InstallContext routed = context;
  // Set on a copy because the caller's context is const. The lambda holds references to the locals
  // above, so it must not be kept beyond this function. An error from it is meant to end the route
  // before anything is installed.
  routed.begin_writing = [&]() -> InstallResult {
    // Read first: cleaning moves the marker away and the sentinel marks anew.
    earlier = read_earlier_install(server_dir);
    auto cleaned = clean_server_files(server_dir, earlier);
    if (!cleaned) return std::unexpected(std::move(cleaned.error()));
    // Kept so that files moved aside by the cleaning and by the later move are discarded together,
    // after success.
    replaced = std::move(*cleaned);
    if (auto marked = core::fs::write_file_atomic(sentinel, ""); !marked) return std::unexpected(marked.error().message());
    writing = true;
    return {};
  };
  // The jar keeps its file name in staging, so the move puts it in place: for a server_jar of
  // srv/server.jar, the route writes server.jar in staging and it lands as srv/server.jar.
  auto installed = install_by_kind(routed, type, staging->path(), staging->path() / server_jar.filename(),
                                   installers_cache_dir, minecraft_version, loader);
  if (installed) {
    auto moved = move_staged_output(staging->fd(), server_dir, earlier);
    if (moved) {
      replaced.insert(replaced.end(), moved->begin(), moved->end());
    } else {
      // A failed move is treated like a failed route, so both go through the same sentinel
      // handling below.
      installed = std::unexpected(std::move(moved.error()));
    }
  }
  if (!installed) {
    // When a launch file is present the sentinel stays, marking the folder as half installed. A
    // move can fail midway, with the jar already in place but its libraries not.
    if (writing && !launch_file_present(server_dir, server_jar, loader)) fs::remove(sentinel, error);
    return installed;
  }
  // Without a marker the launch file alone decides; no reason to fail.
  (void)write_installed_state(server_dir, minecraft_version, loader);
  // Goes only after the move and the marker: a panel killed before this line leaves the sentinel
  // behind, and the folder still counts as being installed.
  fs::remove(sentinel, error);
  // Comes last, since until the install is complete the replaced files may be the only working
  // copy.
  discard_panel_replaced(server_dir, replaced);
  return {};
}

}  // namespace

std::expected<void, std::string> UpstreamInstaller::install_server(const fs::path& server_dir,
                                                                   const fs::path& server_jar,
                                                                   const fs::path& installers_cache_dir,
                                                                   std::string_view minecraft_version,
                                                                   const core::model::ModLoaderInfo& loader,
                                                                   const process::CancelCheck& cancelled,
                                                                   const process::InstallProgress& progress) {
  // The request is checked before the lock is taken, so a bad loader or version fails at once
  // instead of waiting for another install.
  const auto type = core::model::parse_loader_type(loader.type);
  if (!type) {
    return std::unexpected(fmt::format("Invalid mod loader '{}'. Allowed loaders: {}", loader.type, allowed_loaders()));
  }
  if (auto checked = check_version("Minecraft version", minecraft_version); !checked) return checked;
  // The install holding the folder is itself bounded (its downloads by the
  // low-speed rule, its installer by the limit); a cancel ends the wait.
  const auto lock = folder_lock(server_dir);
  // Declared after `lock`, so it is destroyed first and unlocks while the mutex still exists.
  std::unique_lock hold(*lock, std::defer_lock);
  // Each try waits up to installer_poll, 50 ms by default, which is also about how late a cancel
  // is noticed. A free folder is taken without asking about a cancel; that is checked again before
  // installing.
  while (!hold.try_lock_for(settings_.installer_poll)) {
    if (cancelled && cancelled()) return std::unexpected(std::string(kInstallCancelled));
  }
  // On the skip path too: a start at boot may take the folder before the
  // start-up sweep does, which then passes it by. Only renames here: the
  // removal runs on its own thread, whatever the trees hold.
  clear_leftovers_locked(server_dir);

  const auto log = core::log::logger(kLogTarget);
  const auto name = core::model::loader_type_name(*type);
  // Asked only with the lock held: a call that waited for another install of the same version
  // finds it done and skips its own.
  if (is_server_installed(server_dir, server_jar, minecraft_version, loader)) {
    log->info("Server for {} ({}) is already installed", name, minecraft_version);
  } else {
    log->info("No server matching loader {} ({}) installed — cleaning old server binaries and installing...", name,
              minecraft_version);
    const InstallContext context{
        .http = settings_.http,
        .cancelled = cancelled,
        .progress = progress,
        .java_for = [this](std::string_view version) { return find_java_executable(required_java_major(version)); },
        .installer_limit = settings_.installer_limit,
        .installer_poll = settings_.installer_poll,
    };
    report(context, fmt::format("Installing the {} server for Minecraft {}: resolving the version...", name,
                                minecraft_version));
    // Last stop before clean_and_install starts; from there on, cancelling is up to the routes,
    // through the context.
    if (auto cancel = check_not_cancelled(context); !cancel) return cancel;
    if (auto installed = clean_and_install(context, *type, server_dir, server_jar, installers_cache_dir,
                                           minecraft_version, loader);
        !installed) {
      return installed;
    }
    report(context, "Verifying the installation...");
    // The same test as the skip above, so an install is reported as successful only if the next
    // start would accept it.
    if (!is_server_installed(server_dir, server_jar, minecraft_version, loader)) {
      return std::unexpected(std::string("Server installation finished but the server is still missing"));
    }
    log->info("Server installed successfully");
    report(context, "Server installed.");
  }
  // Runs for a skipped install too, so a folder that was already installed can still be refused
  // here.
  return check_forge_target_version(server_dir, minecraft_version, loader);
}

void UpstreamInstaller::clear_leftovers(const fs::path& server_dir) {
  const auto lock = folder_lock(server_dir);
  // Does not wait: a folder that is busy is passed by, since install_server clears the leftovers
  // itself once it has the lock.
  std::unique_lock hold(*lock, std::try_to_lock);
  if (hold.owns_lock()) clear_leftovers_locked(server_dir);
}

void UpstreamInstaller::clear_leftovers_locked(const fs::path& server_dir) {
  if (!set_aside_install_leftovers(server_dir)) return;
  // The job outlives this call and the caller's lock, so it captures the path by value and must
  // touch only what was set aside.
  leftovers_.queue(server_dir.string(),
                   [server_dir](std::stop_token stop) { remove_set_aside_leftovers(server_dir, std::move(stop)); });
}

void UpstreamInstaller::stop_clearing() { leftovers_.stop(); }

std::uint8_t UpstreamInstaller::required_java_major(std::string_view minecraft_version) const {
  // The qualifier matters: without it the name finds this member, which would call itself without
  // end.
  return installer::required_java_major(minecraft_version);
}

std::filesystem::path UpstreamInstaller::find_java_executable(std::uint8_t java_major) const {
  return installer::find_java_executable(java_major, settings_.java);
}

// Hands out one mutex per folder. The map holds weak pointers, so a mutex lives only as long as
// some caller keeps the returned pointer; a caller must hold it for as long as the lock.
std::shared_ptr<std::timed_mutex> UpstreamInstaller::folder_lock(const fs::path& server_dir) {
  std::error_code error;
  // Different spellings of a path must share a mutex: servers/a/../b and servers/b give the same
  // key, as does a link to the folder. The weak form also accepts a folder that does not exist
  // yet.
  auto key = fs::weakly_canonical(fs::absolute(server_dir, error), error).string();
  std::lock_guard guard(locks_mutex_);
  // Drops the folders nobody holds any more, so the map does not grow with each folder ever used.
  std::erase_if(locks_, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = locks_[key];
  // Empty for a new slot, and also when the last holder let go just after the sweep, as releasing
  // a pointer does not take locks_mutex_.
  auto lock = slot.lock();
  if (!lock) {
    lock = std::make_shared<std::timed_mutex>();
    slot = lock;
  }
  return lock;
}

}  // namespace dravik::server::installer
