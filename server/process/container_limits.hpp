#pragma once

#include <cstdint>
#include <string_view>

namespace dravik::server::process {

// What a container of one server may use.
struct ContainerLimits {
  std::uint64_t memory_mb = 0;
  std::uint64_t pids_limit = 0;
  float cpus = 0.0F;

  friend bool operator==(const ContainerLimits&, const ContainerLimits&) = default;
};

// The container's size from the heap the javaArgs ask for (the last
// "-Xmx<n>M" or "-Xmx<n>G" token; 4096 MiB when there is none): the heap
// plus a fifth of it (at least 1200 MiB) for the JVM's own memory, 512
// processes, and 4 processors for a heap of 8 GiB or more, else 2.5.
ContainerLimits container_limits_from_java_args(std::string_view java_args);

}  // namespace dravik::server::process
