/*
 * Fills a new key with random bytes or aborts the process, so callers have no error to handle.
 */
#include "server/config/fresh_secret.hpp"

#include <cstdio>
#include <cstdlib>

#include "core/log/logging.hpp"
#include "core/util/random.hpp"

namespace dravik::server::config {
namespace {

constexpr const char* kEntropyFailure = "failed to read OS entropy";

}  // namespace

std::array<std::uint8_t, kFreshSecretSize> fresh_secret_or_die() {
  std::array<std::uint8_t, kFreshSecretSize> secret{};
  if (auto filled = core::util::fill_random(secret); !filled) {
    core::log::logger("dravik_server")->critical("{}: {}", kEntropyFailure, filled.error());
    // stderr is unbuffered by default, so the line is out before abort(), which need not flush
    // streams.
    std::fprintf(stderr, "%s\n", kEntropyFailure);
    std::abort();
  }
  return secret;
}

}  // namespace dravik::server::config
