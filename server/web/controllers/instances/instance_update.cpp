/*
 * Applies a settings update to one instance in two phases. The first checks the request against
 * the stored record and turns it into a plan; the second turns the plan into an ordered list of
 * steps over a settings batch. Most steps change the batch's copy of the record, which is
 * committed once at the end, while server.properties is written during its own step. When a step
 * fails, the earlier ones are still committed and the reply names them. A version or loader change
 * then runs the caller's mod sync after the commit, on a freshly read record.
 */
#include "server/web/controllers/instances/instance_update.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <functional>
#include <map>
#include <vector>

#include "core/log/logging.hpp"
#include "core/model/mod_loader_info.hpp"
#include "core/text/whitespace.hpp"
#include "server/instance/instance_settings.hpp"
#include "server/instance/settings_batch.hpp"
#include "core/model/jvm_args.hpp"
#include "server/web/controllers/instances/instance_create_clone.hpp"
#include "server/web/controllers/instances/instance_paths.hpp"
#include "server/web/controllers/instances/instance_server_files.hpp"
#include "server/web/controllers/instances/instance_views.hpp"
#include "server/web/controllers/instances/log_target.hpp"

namespace dravik::server::web::controllers::instances {

using namespace dravik::server::web::routing;

namespace {

using core::model::InstanceConfig;
using core::model::InstanceError;

constexpr int kHoursPerDay = 24;
constexpr int kMinutesPerHour = 60;

// The parts of the schedule a request changes; the others stay as stored
// when the change is applied.
struct BackupSchedule {
  // An unset member means keep the stored value. Both may be unset when the request sent only
  // blank text.
  std::optional<std::string> frequency;
  std::optional<std::string> time;
};

// A new game version and loader, as the record takes them.
struct VersionChange {
  std::optional<std::string> mc_version;      // trimmed
  std::optional<std::string> loader_type;     // canonical name
  std::optional<std::string> loader_version;  // as sent, empty included
};

// What a checked request will change, group by group.
struct UpdatePlan {
  // An unset member means the request leaves that group alone, and update_steps then makes no step
  // for it.
  std::optional<std::int32_t> external_port;
  std::optional<bool> auto_start;
  std::optional<std::int32_t> backup_retention;
  std::optional<BackupSchedule> backup_schedule;
  std::optional<bool> idle_enabled;
  std::optional<std::uint32_t> idle_minutes;
  std::optional<std::map<std::string, std::string>> server_properties;
  // Not optional itself: its name and java_args say whether there is anything to do.
  instance::LaunchSettingsChange launch;
  std::optional<VersionChange> version;
};

// Both error types end up as a status with a plain sentence. Registry errors pass through the
// ApiError mapping first, so they get the status that mapping gives them in the other handlers.
UpdateFailure failure(const ApiError& error) { return UpdateFailure{error.status(), error.message()}; }
UpdateFailure failure(const InstanceError& error) { return failure(api_error_from_registry_error(error)); }

// A failure after validation names what the request already changed.
UpdateFailure after_applied(UpdateFailure failed, const std::vector<std::string_view>& applied) {
  // With externalPort and autoStart applied, the sentence gains " (already applied: externalPort,
  // autoStart)". With nothing applied it stays as it was.
  if (!applied.empty()) failed.message += fmt::format(" (already applied: {})", fmt::join(applied, ", "));
  return failed;
}

// Unset, empty and whitespace-only text are treated alike, so a form may send an empty field
// without changing anything.
bool is_blank(const std::optional<std::string>& text) { return !text || core::text::trim(*text).empty(); }

// Takes one or two decimal digits and nothing else, so signs and spaces are refused. "07" goes 0,
// then 0 * 10 + 7 = 7. The length limit keeps the result at 99 or below, which rules out overflow;
// the caller applies the range of hours or minutes.
std::optional<int> small_number(std::string_view digits) {
  if (digits.empty() || digits.size() > 2) return std::nullopt;
  int value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

std::expected<std::optional<BackupSchedule>, UpdateFailure> check_backup(const InstanceConfig& current,
                                                                        const UpdateRequest& request) {
  // An empty optional here means that no schedule was sent, which is success. A refusal travels in
  // the error part instead.
  if (!request.backup_frequency && !request.backup_time) return std::nullopt;
  const auto refused = [] {
    return std::unexpected(UpdateFailure{status_of(ApiError::Kind::BadRequest), std::string(kBackupScheduleMessage)});
  };
  BackupSchedule schedule;
  if (request.backup_frequency) {
    // Blank text leaves the member unset, so it falls back to the stored value below and is not
    // refused.
    if (std::string frequency = core::text::trim(*request.backup_frequency); !frequency.empty()) {
      schedule.frequency = std::move(frequency);
    }
  }
  if (request.backup_time) {
    if (std::string time = core::text::trim(*request.backup_time); !time.empty()) {
      auto normalized = normalize_backup_time(time);
      if (!normalized) return refused();
      schedule.time = std::move(*normalized);
    }
  }
  // What is stored must be what the scheduler accepts, including a kept value;
  // the setter checks again against the record it changes.
  if (!instance::check_backup_schedule(schedule.frequency.value_or(current.backup_frequency),
                                       schedule.time.value_or(current.backup_time))) {
    return refused();
  }
  return schedule;
}

// Each of the three counts as changed when given, not blank, and different
// byte for byte (letter case counts) from the record.
bool changes_version_or_loader(const InstanceConfig& current, const UpdateRequest& request) {
  const auto differs = [](const std::optional<std::string>& sent, std::string_view now) {
    return !is_blank(sent) && *sent != now;
  };
  // A record without a mod loader is compared as "vanilla" with an empty version, so sending
  // "vanilla" for such an instance is no change and starts no mod sync.
  const std::string_view loader_type = current.mod_loader ? std::string_view(current.mod_loader->type) : "vanilla";
  const std::string_view loader_version = current.mod_loader ? std::string_view(current.mod_loader->version) : "";
  return differs(request.mc_version, current.minecraft_version) || differs(request.loader_version, loader_version) ||
         differs(request.loader_type, loader_type);
}

// Works out everything the request would change without changing anything. Each check returns at
// its first refusal, so the order of the checks decides which sentence the client gets when
// several fields are wrong. The plan is complete only when the end is reached.
std::expected<UpdatePlan, UpdateFailure> check_update(const instance::InstanceManager& instances,
                                                      const std::string& id, const UpdateRequest& request) {
  auto current = instances.get_instance(id);
  if (!current) return std::unexpected(failure(current.error()));
  UpdatePlan plan;
  // A port that is not above zero counts as not sent, so it is neither checked nor planned.
  if (request.external_port > 0) {
    if (auto allowed = instances.check_external_port(id, request.external_port); !allowed) {
      return std::unexpected(failure(allowed.error()));
    }
    plan.external_port = request.external_port;
  }
  plan.auto_start = requested_auto_start(request);
  plan.backup_retention = request.backup_retention;
  auto schedule = check_backup(*current, request);
  if (!schedule) return std::unexpected(schedule.error());
  plan.backup_schedule = std::move(*schedule);
  plan.idle_enabled = request.idle_shutdown_enabled;
  plan.idle_minutes = request.idle_shutdown_minutes;
  // An empty map means no change here, whereas the endpoint for server properties alone refuses
  // it.
  if (request.server_properties && !request.server_properties->empty()) {
    if (auto valid = check_property_entries(*request.server_properties); !valid) {
      return std::unexpected(failure(valid.error()));
    }
    plan.server_properties = request.server_properties;
  }
  // This must pass before the plan is built below, where the parse result is dereferenced without
  // a test.
  if (!is_blank(request.loader_type) && !core::model::parse_loader_type(*request.loader_type)) {
    return std::unexpected(failure(invalid_loader_type(core::text::trim(*request.loader_type))));
  }
  if (!is_blank(request.mc_version)) {
    if (auto valid = check_version_text("mcVersion", core::text::trim(*request.mc_version)); !valid) {
      return std::unexpected(failure(valid.error()));
    }
  }
  // Tested for empty, not for blank, and checked as sent: the loader version is stored untrimmed,
  // so the check has to see the same text. An empty one skips the check.
  if (request.loader_version && !request.loader_version->empty()) {
    if (auto valid = check_version_text("loaderVersion", *request.loader_version); !valid) {
      return std::unexpected(failure(valid.error()));
    }
  }
  // Without a difference no version group is planned, which also means that no mod sync follows.
  // Once one of the three differs, the change carries all the values that were sent, equal ones
  // included.
  if (changes_version_or_loader(*current, request)) {
    VersionChange change;
    if (!is_blank(request.mc_version)) change.mc_version = core::text::trim(*request.mc_version);
    if (!is_blank(request.loader_type)) {
      // The canonical name replaces the sent spelling, so the record holds one form for each
      // loader.
      change.loader_type = std::string(core::model::loader_type_name(*core::model::parse_loader_type(*request.loader_type)));
    }
    change.loader_version = request.loader_version;
    plan.version = std::move(change);
  }
  if (request.java_args) {
    // Only the verdict is used here. The plan carries the arguments as they were sent, and the
    // launch settings step hands those to the batch.
    if (auto allowed = core::model::sanitize_java_args(*request.java_args, instances.host_total_memory()); !allowed) {
      return std::unexpected(failure(allowed.error()));
    }
  }
  plan.launch = instance::LaunchSettingsChange{request.name, request.java_args};
  return plan;
}

// Gives the result of a batch setter the error type that steps share.
std::expected<void, UpdateFailure> as_step(const std::expected<void, InstanceError>& outcome) {
  if (!outcome) return std::unexpected(failure(outcome.error()));
  return {};
}

// Makes a step out of a setter that has no refusal to report, so that it fits in the same list as
// the others. The callable is copied into the step because the parameter is gone once this
// function returns.
template <class Apply>
auto unchecked(Apply apply) {
  return [apply]() -> std::expected<void, UpdateFailure> {
    apply();
    return {};
  };
}

using Step = std::function<std::expected<void, UpdateFailure>()>;

// Named once because apply_plan compares against it when a commit fails; the step's name and that
// comparison must stay the same text.
constexpr std::string_view kPropertiesGroup = "serverProperties";

// The plan's groups in their fixed order, each named for the reply of a
// group that fails after another one was applied. The instance.json groups
// change the batch's copy only; server.properties is its own file and is
// written at its place.
std::vector<std::pair<std::string_view, Step>> update_steps(instance::InstanceManager& instances,
                                                            const std::string& id, instance::SettingsBatch& batch,
                                                            const UpdatePlan& plan, std::string& schedule_note) {
  // The steps run after this function has returned. Their captures go through the reference
  // parameters to the caller's objects, so the batch, the plan, the id and the note must outlive
  // the list.
  std::vector<std::pair<std::string_view, Step>> steps;
  if (plan.external_port) {
    steps.emplace_back("externalPort", [&] { return as_step(batch.external_port(*plan.external_port)); });
  }
  if (plan.auto_start) {
    steps.emplace_back("autoStart", unchecked([&] { batch.auto_start(*plan.auto_start); }));
  }
  if (plan.backup_retention) {
    steps.emplace_back("backupRetention", unchecked([&] { batch.backup_retention(*plan.backup_retention); }));
  }
  if (plan.backup_schedule) {
    steps.emplace_back("backupFrequency and backupTime", [&]() -> std::expected<void, UpdateFailure> {
      if (auto set = batch.backup_schedule(plan.backup_schedule->frequency, plan.backup_schedule->time); !set) {
        return std::unexpected(failure(set.error()));
      }
      // Read back after the setter, so the note shows the full schedule, including a half the
      // request did not send. It is only kept here; apply_plan logs it after the commit, so a
      // failed save logs no change.
      const auto& record = batch.record();
      schedule_note = fmt::format("Instance '{}' backup schedule -> {} at {}", record.name, record.backup_frequency,
                                  record.backup_time);
      return {};
    });
  }
  // Either value is enough for the step. Both optionals are passed on, so the batch can tell a
  // value that was not sent from one that was.
  if (plan.idle_enabled || plan.idle_minutes) {
    steps.emplace_back("idle shutdown", unchecked([&] { batch.idle_shutdown(plan.idle_enabled, plan.idle_minutes); }));
  }
  if (plan.server_properties) {
    steps.emplace_back(kPropertiesGroup, [&]() -> std::expected<void, UpdateFailure> {
      auto server_dir = resolve_instance_server_dir(instances, id);
      if (!server_dir) return std::unexpected(failure(server_dir.error()));
      auto applied = apply_property_entries(*instances.properties_locks(), *server_dir, *plan.server_properties);
      if (!applied) return std::unexpected(failure(applied.error()));
      return {};
    });
  }
  // Name and JVM arguments go through one setter call, so they share one group name in the reply.
  if (plan.launch.name || plan.launch.java_args) {
    steps.emplace_back("name and javaArgs", [&] { return as_step(batch.launch_settings(plan.launch)); });
  }
  if (plan.version) {
    steps.emplace_back("mcVersion and loader", unchecked([&] {
      batch.game_version(plan.version->mc_version, plan.version->loader_type, plan.version->loader_version);
    }));
  }
  return steps;
}

// Applies the groups in order until one fails, then saves instance.json once
// with the groups before it. Returns the groups that count and the failure.
std::expected<std::pair<std::vector<std::string_view>, std::optional<UpdateFailure>>, UpdateFailure> apply_plan(
    instance::InstanceManager& instances, const std::string& id, const UpdatePlan& plan) {
  // The guard is held to the save, so a concurrent update starts from this one's result.
  auto batch = instance::SettingsBatch::open(instances, id);
  // No step has run yet, so this failure has no applied groups to name.
  if (!batch) return std::unexpected(failure(batch.error()));
  std::vector<std::string_view> applied;
  std::optional<UpdateFailure> failed;
  std::string schedule_note;
  // The list is a temporary that the loop keeps alive until it ends. Group names are views of
  // string literals or of a constant, so they may be kept in the applied list afterwards.
  for (const auto& [group, apply] : update_steps(instances, id, *batch, plan, schedule_note)) {
    if (auto done = apply(); !done) {
      failed = std::move(done.error());
      break;
    }
    applied.push_back(group);
  }
  auto saved = batch->commit();
  // The other groups lived only in the batch's copy, so naming them as applied would be untrue
  // once the save has failed.
  if (!saved) {
    // Of the groups, only server.properties (its own file) was written.
    std::erase_if(applied, [](std::string_view group) { return group != kPropertiesGroup; });
    return std::unexpected(after_applied(failure(saved.error()), applied));
  }
  if (!schedule_note.empty()) core::log::logger(kLogTarget)->info("{}", schedule_note);
  // A failed step is returned inside the value because the groups before it have been saved. The
  // error part is left for cases where the record was not opened or not saved.
  return std::pair{std::move(applied), std::move(failed)};
}

nlohmann::json version_change_reply(const services::VersionSyncReport& report, nlohmann::json view) {
  return nlohmann::json{{"updatedCount", report.updated_count},
                        {"incompatibleCount", report.incompatible_count},
                        {"updatedMods", report.updated_mods},
                        {"incompatibleMods", report.incompatible_mods},
                        {"instance", std::move(view)}};
}

}  // namespace

// Splits at the first colon and rebuilds the time with two digits on each side. "7:5" gives 7 and
// 5 and becomes "07:05". "24:00" fails because 24 is not below 24, and "1:02:03" fails because
// "02:03" is longer than two characters. The text must already be trimmed.
std::optional<std::string> normalize_backup_time(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto hours = small_number(text.substr(0, colon));
  const auto minutes = small_number(text.substr(colon + 1));
  if (!hours || !minutes || *hours >= kHoursPerDay || *minutes >= kMinutesPerHour) return std::nullopt;
  return fmt::format("{:02}:{:02}", *hours, *minutes);
}

std::expected<nlohmann::json, UpdateFailure> update_instance_settings(instance::InstanceManager& instances,
                                                                      const std::string& id,
                                                                      const UpdateRequest& request,
                                                                      const ModVersionSync& sync_mods) {
  auto plan = check_update(instances, id, request);
  if (!plan) return std::unexpected(std::move(plan.error()));
  auto outcome = apply_plan(instances, id, *plan);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  auto& [applied, failed] = *outcome;
  // A partly applied update is answered as a failure, and the mod sync is skipped. This includes a
  // failure in the version step's predecessors, since the loop stops before the version is set.
  if (failed) return std::unexpected(after_applied(std::move(*failed), applied));
  // Read again because the commit changed the record; both the view and the mod sync need the
  // saved values.
  auto current = instances.get_instance(id);
  if (!current) return std::unexpected(after_applied(failure(current.error()), applied));
  if (!plan->version) return build_instance_view(instances, *current);
  // Runs after the save, so when it fails the new version and loader stay in the record. The reply
  // then names the applied groups to show that.
  auto report = sync_mods(*current);
  if (!report) {
    return std::unexpected(after_applied(UpdateFailure{status_of(ApiError::Kind::Internal), report.error().message}, applied));
  }
  // The sync may take a while, so the record is read once more, and the view shows the instance as
  // it stands afterwards.
  current = instances.get_instance(id);
  if (!current) return std::unexpected(after_applied(failure(current.error()), applied));
  return version_change_reply(*report, build_instance_view(instances, *current));
}

}  // namespace dravik::server::web::controllers::instances
