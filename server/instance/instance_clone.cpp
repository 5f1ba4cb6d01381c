/*
 * Clones an instance in two phases. The first runs in the caller: it marks the source, builds the
 * new record, reserves ports and creates the target folder, so a bad request fails at once. The
 * second owns a job holding all of that, copies the tree, saves the record and registers the
 * clone, on a worker or in the caller when there is no pool. Its outcome travels through the done
 * callback, which the blocking form turns into a future.
 */
#include "server/instance/instance_clone.hpp"

#include <fmt/format.h>

#include <future>
#include <memory>

#include "core/fs/atomic_file.hpp"
#include "core/log/logging.hpp"
#include "core/model/instance_id.hpp"
#include "core/text/whitespace.hpp"
#include "server/instance/clone_properties.hpp"
#include "server/instance/instance_creation.hpp"
#include "server/instance/instance_folder.hpp"
#include "server/instance/instance_tree_copy.hpp"
#include "core/model/jvm_args.hpp"
#include "server/instance/log_target.hpp"

namespace dravik::server::instance {
namespace {

// Everything the copy phase needs; moved into the worker task.
struct CloneJob {
  // Keeps the registry alive while the job waits in the queue or runs.
  std::shared_ptr<InstanceManager> manager;
  // Held while the tree is read, so the source cannot start or be deleted under the copy.
  OperationMark source_mark;
  // Keeps the two port numbers reserved until registration takes them over or the job gives them
  // up.
  PortReservation ports;
  InstanceConfig record;
  std::string source_name;
  std::filesystem::path source_folder;
  std::filesystem::path target_folder;
  TreeCopyOptions copy_options;
  CloneDone done;
};

// Folds absent, empty and all-blank input into one case, so callers can use value_or or a plain
// if.
std::optional<std::string> non_blank_trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string trimmed = core::text::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::expected<InstanceConfig, InstanceError> clone_record(const InstanceConfig& source,
                                                          const CloneInstanceRequest& request,
                                                          std::uint64_t host_total_memory) {
  // The copy still carries the source's id and ports; begin_clone overwrites these once the new
  // ones are known. Cleared here is what must not be shared or inherited: automatic start, the
  // subdomain and the last shutdown reason.
  InstanceConfig record = source;
  // For a source named "Survival", a requested name of "  " trims to nothing and gives "Survival
  // (Copy)".
  record.name = non_blank_trimmed(request.name).value_or(fmt::format("{} (Copy)", source.name));
  record.auto_start = false;
  record.subdomain.reset();
  record.last_shutdown_reason.reset();
  if (auto loader_text = non_blank_trimmed(request.loader_type)) {
    auto loader = core::model::parse_loader_type(*loader_text);
    if (!loader) return std::unexpected(invalid_loader_error(*request.loader_type));
    core::model::set_loader_type(record, core::model::loader_type_name(*loader));
  }
  if (auto version = non_blank_trimmed(request.loader_version)) core::model::set_loader_version(record, *version);
  // The source's own arguments are checked again against the host's memory, so a source whose
  // arguments do not pass cannot be cloned.
  auto java_args = core::model::sanitize_java_args(record.java_args, host_total_memory);
  if (!java_args) return std::unexpected(java_args.error());
  record.java_args = std::move(*java_args);
  return record;
}

// Each step runs only if the ones before it succeeded, with the first error kept in `copied`. The
// clone becomes visible in the registry last, when its files and record are already in place.
CloneResult copy_and_register(CloneJob& job) {
  InstanceManager& manager = *job.manager;
  auto copied = copy_instance_tree(job.source_folder, job.target_folder, job.copy_options);
  if (copied) copied = create_content_folders(job.target_folder);
  if (copied) {
    // Returns no result: a port rewrite that fails leaves a warning and the clone carries on.
    rewrite_clone_ports(*manager.properties_locks(), job.target_folder / kServerFolder, job.record.internal_mc_port);
    copied = core::model::save_instance_config(manager.instances_dir(), job.record);
  }
  if (copied) {
    // The record is written: the folder is a whole instance from here on.
    std::error_code ignored;
    std::filesystem::remove(job.target_folder / kUnfinishedCloneMarker, ignored);
  }
  if (copied) {
    // The reservation moves into the registry here, so the job no longer owns the ports after this
    // call.
    auto inserted = manager.insert_new_instance(job.record, std::move(job.ports), false);
    if (!inserted) copied = std::unexpected(inserted.error());
  }
  // The source is not needed beyond this point, so it is freed before a possibly long removal of a
  // failed target.
  job.source_mark.release();
  if (!copied) {
    remove_folder_made(job.target_folder);
    return std::unexpected(copied.error());
  }
  manager.bind_new_instance(job.record);
  core::log::logger(kLogTarget)
      ->info("Cloned instance '{}' from '{}' (id: {}, internal port {}, external port {})", job.record.name,
             job.source_name, job.record.id, job.record.internal_mc_port, job.record.external_mc_port);
  return job.record;
}

// `done` hears of every outcome, an unexpected exception included, once the
// job holds nothing of the registry any more.
void run_clone_job(CloneJob& job) {
  CloneResult result = std::unexpected(InstanceError::io("The clone failed unexpectedly."));
  try {
    result = copy_and_register(job);
  } catch (const std::exception& error) {
    remove_folder_made(job.target_folder);
    result = std::unexpected(InstanceError::io(error.what()));
  }
  // Repeats the release for the path where an exception skipped the one in copy_and_register. All
  // three go before the callback, so that it can, for example, start or delete the source straight
  // away.
  job.source_mark.release();
  job.ports.release();
  job.manager.reset();
  // The callback is taken out of the job before it is called, so it cannot run twice and its
  // captures are freed right after the call, even while the job object lives on.
  if (job.done) std::exchange(job.done, nullptr)(std::move(result));
}

}  // namespace

std::expected<void, InstanceError> begin_clone(InstanceManager& manager, const std::string& source_id,
                                               const CloneInstanceRequest& request, CloneDone done) {
  // Taken before the record is read, so the source cannot start or be deleted between the checks
  // and the copy.
  auto mark = manager.mark_operation(source_id, OperationKind::clone);
  if (!mark) return std::unexpected(mark.error());
  auto source = manager.get_instance(source_id);
  if (!source) return std::unexpected(source.error());
  const auto source_folder = core::model::instance_folder(manager.instances_dir(), source_id);
  std::error_code ec;
  // An id that gives no folder, a missing directory and a failed lookup all end in the same
  // answer; the error code is not used.
  if (!source_folder || !std::filesystem::is_directory(*source_folder, ec)) {
    // Named within the data folder: no answer shows where that lies on the host.
    const auto shown = manager.instances_dir().filename() / source_id;
    return std::unexpected(
        InstanceError::not_found(fmt::format("Source instance directory not found: {}", shown.string())));
  }
  // Done before ports and folder are taken, so a refused loader or argument leaves nothing to
  // undo.
  auto record = clone_record(*source, request, manager.host_total_memory());
  if (!record) return std::unexpected(record.error());
  auto ports = manager.reserve_new_instance_ports();
  if (!ports) return std::unexpected(ports.error());
  auto target = create_new_instance_folder(manager.instances_dir(), core::model::new_clone_instance_id,
                                           [&](const std::string& id) { return manager.is_registered(id); });
  if (!target) return std::unexpected(target.error());
  // Marked before anything is copied, so start-up can tell a copy the panel
  // died in from an instance folder.
  if (auto marked = core::fs::write_file_atomic(target->path / kUnfinishedCloneMarker, ""); !marked) {
    remove_folder_made(target->path);
    return std::unexpected(InstanceError::io(marked.error()));
  }
  // Ports are read here because the reservation is moved into the job below.
  record->id = target->id;
  record->internal_mc_port = *ports->internal_port();
  record->external_mc_port = *ports->external_port();

  auto job = std::make_shared<CloneJob>(CloneJob{manager.shared_from_this(), std::move(*mark), std::move(*ports),
                                                 std::move(*record), source->name, *source_folder, target->path,
                                                 TreeCopyOptions{request.copy_world, request.copy_mods,
                                                                 core::backup::ArchiveCeilings::of_restore()},
                                                 std::move(done)});
  const auto workers = manager.workers();
  if (!workers) {
    // Without a pool the copy runs before this function returns. Success is still returned, since
    // the clone's own result has already gone to `done`.
    run_clone_job(*job);
    return {};
  }
  auto queued = workers->submit([job] { run_clone_job(*job); });
  if (!queued) {
    // The job never ran, so its cleanup did not either: the folder is removed here, and the error
    // is returned instead of being passed to `done`.
    remove_folder_made(target->path);
    return std::unexpected(InstanceError::io(std::string(core::concurrency::describe(queued.error()))));
  }
  return {};
}

CloneResult clone_instance(InstanceManager& manager, const std::string& source_id,
                           const CloneInstanceRequest& request) {
  // Shared because std::function needs a copyable callable and a promise can only be moved. It
  // also lets a copy that outlasts the wait below deliver its result after this function has
  // returned.
  auto promise = std::make_shared<std::promise<CloneResult>>();
  auto result = promise->get_future();
  auto begun = begin_clone(manager, source_id, request,
                           [promise](CloneResult outcome) { promise->set_value(std::move(outcome)); });
  // Must come before the wait: when the start failed, the callback is not called and no result
  // would arrive.
  if (!begun) return std::unexpected(begun.error());
  if (result.wait_for(kCloneWaitLimit) != std::future_status::ready) {
    return std::unexpected(
        InstanceError::io("The copy is taking very long; the clone will appear in the list once it has finished."));
  }
  return result.get();
}

}  // namespace dravik::server::instance
