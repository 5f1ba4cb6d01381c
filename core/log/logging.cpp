/*
 * Keeps a process-wide registry of named loggers that share one forwarding sink. setup() chooses a
 * filter, applies it to existing loggers and replaces the sink's target; logger() finds or creates
 * a logger with the filter then in force. Both work on the registry under its mutex, so a logger
 * is never created between the change of filter and the update of the others.
 */
#include "core/log/logging.hpp"

#include <fmt/format.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <utility>

#include "core/log/console_sink.hpp"
#include "core/log/level_filter.hpp"
#include "core/log/line_format.hpp"

namespace dravik::core::log {
namespace {

// spdlog's own default logger (spdlog::info(...) and friends) writes as this.
constexpr std::string_view kDefaultTarget = "dravik_server";

bool is_blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

struct Registry {
  std::mutex mutex;
  // Every logger holds this one sink; setup() swaps what it forwards to, so
  // loggers handed out earlier follow.
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sink =
      std::make_shared<spdlog::sinks::dist_sink_mt>();
  // kDefaultFilter must always parse, as the result is dereferenced without a check here and in
  // choose_filter().
  LevelFilter filter = *LevelFilter::parse(kDefaultFilter);
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;

  // The caller must hold the mutex, because this reads and may change the map.
  std::shared_ptr<spdlog::logger> get_or_create(std::string_view target) {
    if (auto found = loggers.find(target); found != loggers.end()) {
      return found->second;
    }
    auto created = std::make_shared<spdlog::logger>(std::string(target), sink);
    created->set_level(filter.level_for(target));
    created->flush_on(spdlog::level::trace);  // lines reach a pipe or journal at once
    loggers.emplace(std::string(target), created);
    return created;
  }
};

// Never destroyed: code running during static destruction may still log.
Registry& registry() {
  // Initialisation of a local static is thread-safe, so the first callers may race to get here.
  static Registry* const instance = new Registry;
  return *instance;
}

struct ChosenFilter {
  LevelFilter filter;
  LogSetupReport report;
};

// A faulty override does not make setup fail: the default filter is used and the parse error goes
// into the report. A blank override counts as none and leaves no rejection.
ChosenFilter choose_filter(const std::optional<std::string>& override_text) {
  if (override_text && !is_blank(*override_text)) {
    auto parsed = LevelFilter::parse(*override_text);
    if (parsed) {
      return {std::move(*parsed), {*override_text, true, std::nullopt}};
    }
    return {*LevelFilter::parse(kDefaultFilter),
            {std::string(kDefaultFilter), false, std::move(parsed.error())}};
  }
  return {*LevelFilter::parse(kDefaultFilter), {std::string(kDefaultFilter), false, std::nullopt}};
}

}  // namespace

std::expected<LogSetupReport, std::string> setup(const LogSettings& settings,
                                                 spdlog::sink_ptr output) {
  try {
    ChosenFilter chosen = choose_filter(settings.filter_override);
    // A given output gets the line layout here; the console sink already sets it for itself.
    if (output) {
      output->set_formatter(make_line_formatter());
    } else {
      output = make_console_sink(stdout, settings.colour);
    }

    Registry& reg = registry();
    std::shared_ptr<spdlog::logger> default_logger;
    {
      std::lock_guard lock(reg.mutex);
      // The new filter must be in place first, since both the loop below and get_or_create() take
      // levels from it.
      reg.filter = std::move(chosen.filter);
      for (auto& [target, existing] : reg.loggers) {
        existing->set_level(reg.filter.level_for(target));
      }
      reg.sink->set_sinks({std::move(output)});
      // Calls the registry directly, because logger() would lock the same non-recursive mutex
      // again and deadlock.
      default_logger = reg.get_or_create(kDefaultTarget);
    }
    spdlog::set_default_logger(std::move(default_logger));
    return std::move(chosen.report);
  } catch (const std::exception& error) {
    return std::unexpected(fmt::format("Could not set up logging: {}", error.what()));
  }
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  return reg.get_or_create(target);
}

}  // namespace dravik::core::log
