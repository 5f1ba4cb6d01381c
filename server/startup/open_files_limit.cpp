/*
 * Reads the process's descriptor limits and lifts the soft one to the hard one, which takes no
 * privilege; a failed call returns errno's text.
 */
#include "server/startup/open_files_limit.hpp"

#include <cerrno>
#include <cstring>

namespace dravik::server::startup {

std::expected<rlim_t, std::string> raise_open_files_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(std::strerror(errno));
  if (limit.rlim_cur == limit.rlim_max) return limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(std::strerror(errno));
  return limit.rlim_cur;
}

}  // namespace dravik::server::startup
