/*
 * Serves an instance's backups over HTTP: a handler reads the request in its coroutine, then hands
 * the blocking part to a worker through json_on_workers, which answers with JSON or an ApiError.
 * List, take and restore share bodiless, which reads the body, the instance id and the service for
 * them. The retention route does these steps itself because its body carries a value that must be
 * checked first.
 */
#include "server/web/controllers/backups/backups_routes.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "server/instance/instance_settings.hpp"
#include "server/web/controllers/backups/retention_request.hpp"
#include "server/web/controllers/instances/instance_paths.hpp"
#include "server/web/routing/blocking_reply.hpp"
#include "server/web/routing/route_extractors.hpp"
#include "server/web/views/backup_entry_view.hpp"

namespace dravik::server::web::controllers::backups {

using namespace dravik::server::web::http;
using namespace dravik::server::web::routing;

namespace {

namespace asio = boost::asio;

using State = std::shared_ptr<const AppState>;
using JsonOutcome = std::expected<nlohmann::json, ApiError>;

// Both bounds are repeated in the text of kRetentionOutOfRange and have to change together with
// it.
constexpr std::int32_t kMinRetention = 1;
constexpr std::int32_t kMaxRetention = 100;
constexpr std::string_view kRetentionRequired = "retention is required";
constexpr std::string_view kRetentionOutOfRange = "retention must be between 1 and 100";
constexpr std::string_view kRestored = "Backup restored successfully.";
// Start-up always builds the service; a state without one answers, never crashes.
constexpr std::string_view kNoBackupService = "Backups are not available.";

// The pointer is borrowed from the state, so it may be used only while the caller holds its State.
std::expected<services::BackupService*, ApiError> service_of(const AppState& state) {
  if (!state.backups) return std::unexpected(ApiError::internal(std::string(kNoBackupService)));
  return state.backups.get();
}

// A route that reads no body: `work` gets the service and the instance id on
// a worker and answers with `status`.
template <class Work>
asio::awaitable<Reply> bodiless(State state, RouteRequest& request, unsigned status, Work work) {
  const unsigned version = request.message.version();
  // The body is read although no work uses it. A failed read already carries a finished reply,
  // which goes out unchanged.
  if (auto read = co_await buffer_body(request); !read) co_return std::move(read.error());
  const std::string id = path_param(request, "id");
  // The lambda borrows state, work and id from this coroutine's frame, so the frame has to live
  // until the worker is done with them.
  co_return co_await json_on_workers(
      *state,
      [&]() -> JsonOutcome {
        auto service = service_of(*state);
        if (!service) return std::unexpected(std::move(service.error()));
        return work(**service, id);
      },
      status, version);
}

asio::awaitable<Reply> list(State state, RouteRequest& request) {
  co_return co_await bodiless(state, request, 200, [](services::BackupService& service, const std::string& id) {
    auto backups = nlohmann::json::array();
    // The array exists before the loop, so an instance without backups answers {"backups":[]} and
    // not null.
    for (const auto& entry : service.list_backups(id)) backups.push_back(views::render_backup_entry(entry));
    return JsonOutcome(nlohmann::json{{"backups", std::move(backups)}});
  });
}

// The whole run happens on a worker: it goes on to its end (the server
// started again) even when the client stops waiting.
asio::awaitable<Reply> take(State state, RouteRequest& request) {
  co_return co_await bodiless(state, request, 201, [](services::BackupService& service, const std::string& id) {
    auto entry = service.run_backup(id, services::kManualTrigger);
    // A failed run keeps its own status; the 201 given above applies only to success. The body is
    // then the bare entry, rendered as in the list.
    if (!entry) return JsonOutcome(std::unexpected(api_error_from_backup_error(entry.error())));
    return JsonOutcome(views::render_backup_entry(*entry));
  });
}

// Absent and null both arrive as nullopt and get the "required" message. Both ends of the range
// are allowed: 1 and 100 pass, 0 and 101 are refused.
std::expected<std::int32_t, ApiError> checked_retention(const RetentionRequest& body) {
  if (!body.retention) return std::unexpected(ApiError::bad_request(std::string(kRetentionRequired)));
  if (*body.retention < kMinRetention || *body.retention > kMaxRetention) {
    return std::unexpected(ApiError::bad_request(std::string(kRetentionOutOfRange)));
  }
  return *body.retention;
}

// Saved before anything is pruned, so later runs prune to the new value too.
asio::awaitable<Reply> set_retention(State state, RouteRequest& request) {
  // json_body fails with a ready reply, checked_retention with an ApiError that still needs
  // to_response. Both refusals come before a worker is asked for.
  auto body = co_await json_body(request, read_retention_request);
  if (!body) co_return std::move(body.error());
  const unsigned version = request.message.version();
  const auto retention = checked_retention(*body);
  if (!retention) co_return to_response(retention.error(), version);
  const std::string id = path_param(request, "id");
  co_return co_await json_on_workers(
      *state,
      [&]() -> JsonOutcome {
        auto service = service_of(*state);
        if (!service) return std::unexpected(std::move(service.error()));
        auto saved = instance::set_backup_retention(*state->instances, id, *retention);
        // A refused save returns here, so no backup is deleted for a value that was not stored.
        if (!saved) return std::unexpected(api_error_from_retention_error(saved.error()));
        // The cast cannot wrap: checked_retention has let through nothing below 1.
        const std::size_t deleted = (*service)->apply_retention(id, static_cast<std::uint32_t>(*retention));
        return nlohmann::json{{"deletedBackups", deleted}, {"retention", *retention}};
      },
      200, version);
}

// As a run: the whole restore on a worker, finished even without a listener.
asio::awaitable<Reply> restore(State state, RouteRequest& request) {
  // bodiless passes only the instance id to the work, so the second path parameter is read here
  // and captured by reference. It lives in this frame, which waits for bodiless.
  const std::string backup_id = path_param(request, "backup_id");
  co_return co_await bodiless(state, request, 200,
                              [&backup_id](services::BackupService& service, const std::string& id) {
                                auto restored = service.restore_backup(id, backup_id);
                                if (!restored) {
                                  return JsonOutcome(std::unexpected(api_error_from_backup_error(restored.error())));
                                }
                                // A plain object writes its members in name order: message, then ok.
                                return JsonOutcome(nlohmann::json{{"message", kRestored}, {"ok", true}});
                              });
}

}  // namespace

ApiError api_error_from_backup_error(const services::BackupError& error) {
  return api_error_by_kind(error.kind, error.message);
}

// Only Conflict is singled out; every other kind goes through the mapping shared with the instance
// routes.
ApiError api_error_from_retention_error(const core::model::InstanceError& error) {
  // A refused value is the request's fault here, never a clash with the instance's state.
  if (error.kind == core::model::InstanceError::Kind::Conflict) return ApiError::bad_request(error.message);
  return instances::api_error_from_registry_error(error);
}

void register_backups_routes(AdminRouterBuilder& builder, const AppState& state) {
  // One copy of the state is shared by the closures below, so the reference passed in need not
  // outlive this call.
  const auto shared = std::make_shared<const AppState>(state);
  auto& routes = builder.group(RouteGroup::Protected);
  // The names after the colons must match the strings given to path_param, here "id" and further
  // down "backup_id".
  const std::string base = "/api/instances/:id/backups";
  // The handlers take the State by value, so each running coroutine owns a share of it. The
  // request is passed by reference and must outlive the coroutine.
  routes.get(base, [shared](RouteRequest& r) { return list(shared, r); });
  routes.post(base, [shared](RouteRequest& r) { return take(shared, r); });
  routes.post(base + "/retention", [shared](RouteRequest& r) { return set_retention(shared, r); });
  routes.post(base + "/:backup_id/restore", [shared](RouteRequest& r) { return restore(shared, r); });
}

}  // namespace dravik::server::web::controllers::backups
