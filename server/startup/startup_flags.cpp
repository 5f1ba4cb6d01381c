#include "server/startup/startup_flags.hpp"

#include <algorithm>
#include <initializer_list>

namespace dravik::server::startup {
namespace {

constexpr std::string_view kEnableFailed =
    "Failed to enable Windows startup: Windows startup registration is only supported on Windows\n";
constexpr std::string_view kDisabled = "Successfully disabled Dravik Server on Windows startup.\n";
constexpr std::string_view kStatus = "Windows startup status: DISABLED\n";

// Asking to be registered cannot be honoured here, so it is a failure.
constexpr int kEnableExitStatus = 1;

bool any_of(std::span<const std::string_view> args, std::initializer_list<std::string_view> flags) {
  return std::ranges::any_of(args, [&](std::string_view arg) {
    return std::ranges::find(flags, arg) != flags.end();
  });
}

}  // namespace

std::optional<int> answer_startup_flags(std::span<const std::string_view> args, std::ostream& out,
                                        std::ostream& err) {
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
