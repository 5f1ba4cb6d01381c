#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/process/execution_driver.hpp"

namespace dravik::server::process::docker {

// The Engine API version the driver is written against; an older daemon is
// spoken to in its own, lower version.
inline constexpr std::string_view kApiVersion = "1.45";
// What a daemon that names no version speaks (the first that had /_ping).
inline constexpr std::string_view kOldestApiVersion = "1.24";

inline constexpr std::string_view kContainerPort = "25565/tcp";
inline constexpr std::string_view kPublishedHostIp = "127.0.0.1";

std::string container_name(std::string_view instance_id);

// The version to put in request paths, from /_ping's Api-Version header: the
// lower of it and kApiVersion; kOldestApiVersion when absent or unreadable.
std::string negotiate_api_version(std::optional<std::string_view> header);

// NCPU of GET /info; 0 when the answer names none.
std::expected<std::int64_t, std::string> read_cpu_count(std::string_view body);

// An inspect answer: the container's state and created configuration, and
// whether it has a terminal (which decides the form of its log stream).
struct EngineInspection {
  ContainerInspection container;
  bool tty = false;
};
std::expected<EngineInspection, std::string> read_inspection(std::string_view body);

// "Docker responded with status code {}: {}" with the Engine's message (its
// JSON "message", else the body's text).
std::string engine_error_text(unsigned status, std::string_view body);

// The `since` of a log request for a container last inspected as this: just
// after the previous run's end, "0" when it never ended. A container that has
// already ended again (its run was shorter than the wait for the log) is read
// from its last start instead.
std::string log_since(const ContainerInspection& container);
// "seconds.nanoseconds" one nanosecond after `stamp` (RFC 3339); "0" for the
// Engine's zero time or a stamp that does not read.
std::string since_after(std::string_view stamp);
// The `since` of the log of a run about to begin in a container that has
// ended: just after the later of that run's end and `last_logged`, the stamp
// of the last line the container logged (when known). A last line without
// "\n" is logged only once the output closes, after the exit time the Engine
// records, and would otherwise open the next run's console.
std::string next_run_since(const ContainerInspection& ended, std::optional<std::string_view> last_logged);

// What a new container is created with, worked out once so that an existing
// container can be compared with it.
struct ContainerSettings {
  std::string image;
  std::string java_opts;  // the whole "JAVA_OPTS=..." entry
  std::int64_t memory_bytes = 0;
  std::int64_t nano_cpus = 0;
  std::int64_t pids_limit = 0;
  std::string bind;       // "{source}:/data:rw"
  std::string host_port;  // decimal
};

std::string image_for(std::uint8_t java_major);
std::string gc_flags_for(std::uint8_t java_major);
// `cpus` times 10^9 in 32-bit floating point, truncated to 64 bits
// (saturating; NaN is 0), then capped at `cpu_count` whole processors when
// the daemon named its count: the Engine refuses more than it has.
std::int64_t nano_cpus_for(float cpus, std::int64_t cpu_count);
// `bind_source` is the canonical absolute server folder.
ContainerSettings container_settings(const ContainerSpec& spec, std::string_view bind_source, std::int64_t cpu_count);

// The body of POST /containers/create, its members in a fixed order.
std::string create_body(const ContainerSettings& settings, const std::optional<std::string>& network_name);

// Names the first setting in which the container differs from `settings`
// ("image", "JAVA_OPTS", "memory", "processors", "processes", "mount",
// "port"); nothing when they agree.
std::optional<std::string_view> settings_difference(const ContainerInspection& container,
                                                    const ContainerSettings& settings);

}  // namespace dravik::server::process::docker
