/*
 * Answers why a stopped server crashed by running an analysis of the instance's folder and last
 * run, and sends the result as JSON. The handler settles the cheap refusals first (caller, body,
 * instance, running server) and goes to the worker pool only for the analysis. The route's context
 * holds one shared-analyses object keyed by instance id, and worker calls go through it. The
 * lookups that complete a diagnosis run inside the analysis as a callback with their own deadline.
 */
#include "server/web/controllers/crash/crash_analysis_routes.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "core/model/instance_id.hpp"
#include "server/services/crash_analyzer/crash_analysis.hpp"
#include "server/services/crash_analyzer/crash_analysis_json.hpp"
#include "server/services/crash_analyzer/crash_enrichment.hpp"
#include "server/services/crash_analyzer/shared_analyses.hpp"
#include "server/web/controllers/instances/instance_paths.hpp"
#include "server/web/guard/auth_guard.hpp"
#include "server/web/routing/blocking_reply.hpp"
#include "server/web/routing/route_extractors.hpp"

namespace dravik::server::web::controllers::crash {

using namespace dravik::server::web::guard;
using namespace dravik::server::web::http;

namespace asio = boost::asio;
namespace analyzer = services::crash_analyzer;

namespace {

// Platform lookups that complete a diagnosis give up after this, all told.
constexpr std::chrono::seconds kLookupLimit{10};
// A joined analysis that has not answered by then is run again: reading is
// bounded, so only a stuck lookup gets there.
constexpr std::chrono::seconds kJoinLimit{30};

// The handler sees this context as const, yet can still call run on analyses, because constness
// stops at the shared_ptr and does not reach the object it points to.
struct AnalysisRouteContext {
  AppState state;
  std::shared_ptr<analyzer::SharedAnalyses> analyses;
};
using AnalysisContext = std::shared_ptr<const AnalysisRouteContext>;

// The instance the path names, or the registry's refusal.
std::expected<std::filesystem::path, ApiError> instance_dir_of(const AppState& state, const std::string& id) {
  // An id that yields no folder is answered 404 here, before the registry is asked.
  auto folder = core::model::instance_folder(state.instances->instances_dir(), id);
  if (!folder) return std::unexpected(ApiError::not_found("Instance not found: " + id));
  // The entry itself is not needed, only the registry's error when it does not know the instance.
  if (auto found = state.instances->get_instance(id); !found) {
    return std::unexpected(instances::api_error_from_registry_error(found.error()));
  }
  return *folder;
}

// Runs on a worker thread. The enrich callback refers to this function's parameters, so the inputs
// must not be kept beyond the call.
analyzer::CrashAnalysis analyze(const AppState& state, const std::string& id, const std::filesystem::path& folder) {
  analyzer::InstanceCrashInputs inputs{
      .instance_dir = folder,
      .run = state.instances->run_info(id),
      .now = [] { return std::chrono::system_clock::now(); },
      .enrich =
          [&](analyzer::CrashAnalysis& analysis) {
            // The deadline is computed when the callback runs, so time spent before it does not
            // count against the lookups.
            analyzer::enrich_crash_analysis(*state.instances, analyzer::ModPlatforms{state.modrinth, state.curseforge},
                                            id, folder, analysis, std::chrono::steady_clock::now() + kLookupLimit);
          },
  };
  return analyzer::analyze_instance_crash(inputs);
}

asio::awaitable<Reply> crash_analysis_handler(AnalysisContext context, RouteRequest& request) {
  const unsigned version = request.message.version();
  if (auto caller = require_current_user(request.extensions.find<CurrentUser>()); !caller) {
    co_return to_response(std::move(caller.error()), version);
  }
  // The body's content is not used, but a failed read ends the request with the reply the reader
  // made.
  if (auto read = co_await buffer_body(request); !read) co_return std::move(read.error());
  const std::string id = path_param(request, "id");
  const AppState& state = context->state;
  auto folder = instance_dir_of(state, id);
  if (!folder) co_return to_response(std::move(folder.error()), version);
  // A running server gets a ready-made analysis with status 200, not an error, and costs no
  // worker.
  if (state.instances->is_instance_running(id)) {
    co_return json_response(analyzer::crash_analysis_to_json(analyzer::running_server_analysis()), 200, version);
  }
  // Both lambdas refer to locals of this coroutine, whose frame stays alive while it is suspended
  // here.
  auto outcome = co_await run_blocking(*state.workers, [&] {
    return context->analyses->run(id, [&] { return analyze(state, id, *folder); });
  });
  if (!outcome) co_return pool_refusal(outcome.error(), version);
  co_return json_response(analyzer::crash_analysis_to_json(*outcome), 200, version);
}

}  // namespace

// The shared-analyses object is created once, at registration. One made per request would have
// nothing to share.
void register_crash_analysis_routes(AdminRouterBuilder& builder, const AppState& state) {
  auto context = std::make_shared<const AnalysisRouteContext>(
      AnalysisRouteContext{state, std::make_shared<analyzer::SharedAnalyses>(kJoinLimit)});
  builder.group(RouteGroup::Protected)
      .get("/api/instances/:id/crash-analysis",
           [context](RouteRequest& request) { return crash_analysis_handler(context, request); });
}

}  // namespace dravik::server::web::controllers::crash
