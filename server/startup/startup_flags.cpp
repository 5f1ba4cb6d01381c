/*
 * Answers command lines that print something and end the process instead of serving. Both
 * functions look only at the arguments, write fixed text to the streams they are given, and return
 * an exit status, or nullopt when start-up should go on. They share no state, but they do share a
 * set of flags: answer_usage lets the registration flags through so that answer_startup_flags can
 * answer them.
 */
#include "server/startup/startup_flags.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <string_view>

namespace dravik::server::startup {
namespace {

constexpr std::string_view kEnableFailed =
    "Failed to enable Windows startup: Windows startup registration is only supported on Windows\n";
// Nothing can be registered here, so the state asked for already holds and disabling reports
// success with status 0.
constexpr std::string_view kDisabled = "Successfully disabled Dravik Server on Windows startup.\n";
constexpr std::string_view kStatus = "Windows startup status: DISABLED\n";

// Asking to be registered cannot be honoured here, so it is a failure.
constexpr int kEnableExitStatus = 1;
// The usual status of a command line the program does not understand.
constexpr int kUsageExitStatus = 2;

constexpr std::array<std::string_view, 2> kHelpFlags{"--help", "-h"};
// Every flag answer_startup_flags matches has to be listed here as well, or answer_usage would
// refuse it as unknown with status 2.
constexpr std::array<std::string_view, 5> kStartupFlags{
    "--install-startup", "--enable-startup", "--disable-startup", "--uninstall-startup", "--startup-status"};

constexpr std::string_view kUsage = R"(Usage: dravik-server [--help]

Dravik Server, a control panel for Minecraft Java Edition servers. Without
arguments it serves the admin web interface and the game ports until it gets
Ctrl-C or SIGTERM.

Options:
  -h, --help           print this help and exit
  --startup-status, --enable-startup, --disable-startup
                       Windows start-up registration (not available here)

Data folder: ./server-data in the working folder, or TOVRIN_DATA_DIR. Its
config.json holds the ports (webPort for the admin interface, publicPort for
players); the first start writes the administrator's password to
initial-admin-password there. A .env file in the working folder is read too.

Environment:
  TOVRIN_DATA_DIR            the data folder
  TOVRIN_JAVA_HOME           the Java runtime for every server, whatever its version
  https_proxy, HTTPS_PROXY   a proxy for outgoing HTTPS (downloads, version lists)
  NO_PROXY                   hosts reached without the proxy
  CURL_CA_BUNDLE             a PEM bundle trusted instead of the system's
  DRAVIK_LOG                 the log filter (for example info or debug)
  NO_COLOR                   log lines without colour
)";

// Whole arguments are compared, so "--enable-startup=1" does not match "--enable-startup".
bool any_of(std::span<const std::string_view> args, std::initializer_list<std::string_view> flags) {
  return std::ranges::any_of(args, [&](std::string_view arg) {
    return std::ranges::find(flags, arg) != flags.end();
  });
}

}  // namespace

std::optional<int> answer_usage(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
  // The first argument is the program's name and is skipped. An empty span is kept as it is,
  // because subspan(1) on it would be undefined.
  const auto options = args.empty() ? args : args.subspan(1);
  const auto is_help = [](std::string_view arg) { return std::ranges::find(kHelpFlags, arg) != kHelpFlags.end(); };
  // Help is looked for among all the options before any is refused, so "--bogus --help" prints the
  // usage with status 0.
  if (std::ranges::any_of(options, is_help)) {
    out << kUsage << std::flush;
    return 0;
  }
  for (const auto arg : options) {
    // Words without a leading dash are passed over, and the first unknown flag ends the search:
    // "--startup-status extra -x -y" names "-x". A lone "-" counts as a flag too.
    if (!arg.starts_with('-') || std::ranges::find(kStartupFlags, arg) != kStartupFlags.end()) continue;
    err << "Unknown option '" << arg << "'\n\n" << kUsage << std::flush;
    return kUsageExitStatus;
  }
  return std::nullopt;
}

std::optional<int> answer_startup_flags(std::span<const std::string_view> args, std::ostream& out,
                                        std::ostream& err) {
  // The order of these three checks is what gives enabling precedence over disabling and disabling
  // over the status query.
  if (any_of(args, {"--install-startup", "--enable-startup"})) {
    err << kEnableFailed << std::flush;
    return kEnableExitStatus;
  }
  if (any_of(args, {"--disable-startup", "--uninstall-startup"})) {
    out << kDisabled << std::flush;
    return 0;
  }
  if (any_of(args, {"--startup-status"})) {
    out << kStatus << std::flush;
    return 0;
  }
  return std::nullopt;
}

}  // namespace dravik::server::startup
