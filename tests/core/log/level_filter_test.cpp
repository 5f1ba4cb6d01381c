/*
 * Checks the parsing of log filter strings and the level they give a target. A filter is a
 * comma-separated list of directives: a bare level, a target with a level, or a bare target.
 * Accepted filters are parsed and then asked for the level of one target, while refused ones must
 * give an exact message.
 */
#include "core/log/level_filter.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace dravik::core::log {
namespace {

using spdlog::level::level_enum;

struct LevelCase {
  std::string_view filter;
  std::string_view target;
  level_enum expected;
};

// Take "warn,dravik_server=info,dravik_server::auth=trace" and the target
// dravik_server::auth::jwt: both named targets are prefixes of it, the longer one wins, and the
// result is trace. A target that no directive covers is off, but a filter with no directives falls
// back to errors, so an empty filter is not silent.
constexpr LevelCase kLevelCases[] = {
    // The default filter.
    {"info,dravik_server=info", "dravik_server", level_enum::info},
    {"info,dravik_server=info", "dravik_server::auth::jwt", level_enum::info},
    {"info,dravik_server=info", "hyper", level_enum::info},
    // Longest matching prefix wins, whatever the order.
    {"warn,dravik_server=info,dravik_server::auth=trace", "dravik_server::auth::jwt",
     level_enum::trace},
    {"dravik_server::auth=trace,dravik_server=error,warn", "dravik_server::auth",
     level_enum::trace},
    {"dravik_server::auth=trace,dravik_server=error,warn", "dravik_server::instance",
     level_enum::err},
    {"dravik_server::auth=trace,dravik_server=error,warn", "other", level_enum::warn},
    // Prefixes count only on "::" boundaries.
    {"warn,dravik_server=debug", "dravik_serverx", level_enum::warn},
    {"warn,dravik_server::auth=debug", "dravik_server::authz", level_enum::warn},
    {"warn,dravik_server::auth=debug", "dravik_server", level_enum::warn},
    // Case-insensitive levels, blanks around directives, empty directives.
    {" DeBuG , dravik_server = OFF ,, ", "anything", level_enum::debug},
    {" DeBuG , dravik_server = OFF ,, ", "dravik_server::instance", level_enum::off},
    // For the same target the later directive wins.
    {"dravik_server=error,dravik_server=trace", "dravik_server", level_enum::trace},
    // A bare target means trace for it; nothing else is covered.
    {"dravik_server::instance", "dravik_server::instance::process", level_enum::trace},
    {"dravik_server::instance", "dravik_server", level_enum::off},
    {"dravik_server=debug", "other", level_enum::off},
    // No directives at all: errors only.
    {"", "dravik_server", level_enum::err},
    {" , ", "dravik_server", level_enum::err},
};

TEST(LevelFilter, ChoosesTheLevelOfTheLongestMatchingTarget) {
  for (const LevelCase& c : kLevelCases) {
    // Parsing returns either a filter or an error text, so every row first has to parse.
    auto filter = LevelFilter::parse(c.filter);
    // Ends the test on a refused filter, since level_for below needs one. The error text is read
    // only when the assertion fails.
    ASSERT_TRUE(filter) << c.filter << ": " << filter.error();
    EXPECT_EQ(filter->level_for(c.target), c.expected)
        << "filter '" << c.filter << "' target '" << c.target << "'";
  }
}

struct RejectedCase {
  std::string_view filter;
  std::string_view message;
};

// Messages quote the failing directive and not the whole filter: "info,dravik_server=" is reported
// as 'dravik_server='. An equals sign with nothing after it is an error, although a target with no
// equals sign means trace. One bad directive refuses the entire filter, even if the others are
// good.
constexpr RejectedCase kRejectedCases[] = {
    {"dravik_server=loud", "Unknown log level 'loud' in directive 'dravik_server=loud'."},
    {"info,dravik_server=", "Unknown log level '' in directive 'dravik_server='."},
    {"=info", "Invalid log target in directive '=info'."},
    {"my target=info", "Invalid log target in directive 'my target=info'."},
    {"dravik_server[span]=info", "Invalid log target in directive 'dravik_server[span]=info'."},
    {"dravik_server/regex", "Invalid log directive 'dravik_server/regex'."},
};

TEST(LevelFilter, RefusesUnknownLevelsAndMalformedTargets) {
  for (const RejectedCase& c : kRejectedCases) {
    auto filter = LevelFilter::parse(c.filter);
    // The error may be read only from a failed parse, so a filter accepted by mistake must stop
    // the test here.
    ASSERT_FALSE(filter) << c.filter;
    EXPECT_EQ(filter.error(), c.message);
  }
}

}  // namespace
}  // namespace dravik::core::log
