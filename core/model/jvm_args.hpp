#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/model/instance_error.hpp"

namespace dravik::core::model {

inline constexpr std::string_view kInvalidJavaArgsMessage =
    "javaArgs contain an invalid heap size or a forbidden JVM flag (e.g. -XmsNaNG, -javaagent); use plain "
    "numbers with an optional G/M/K suffix like -Xmx4G";

// The heap the arguments ask for: the last -Xmx<digits>[k|m|g] token (ASCII
// case ignored, an optional leading "+", no unit for bytes), else 4 GiB; or
// the last -Xms token when that is larger. Fractions are not counted.
std::uint64_t requested_heap_bytes(std::string_view java_args);

// Refuses a maximum heap above the host's safe limit: the total less a
// reserve of a quarter of it, at most 1.5 GiB. A total of 0 (unknown) passes.
std::expected<void, InstanceError> check_heap_request(std::string_view java_args,
                                                                   std::uint64_t host_total_bytes);

// The one check of user-given JVM arguments, shared by the registry (when
// they are stored) and the launcher (again at launch). Blank text gives the default "-Xms2G -Xmx4G". Otherwise
// every character but ASCII letters, digits, space and + - . _ : = , is
// dropped and the rest trimmed; flags that load code or options from
// elsewhere (-javaagent, -agentlib, -XX:VMOptionsFile, @argfiles, ...) or
// open remote management (-Dcom.sun.management.*, -Djava.rmi.*),
// sought in the text as given and after the filter, and -Xmx/-Xms sizes that are not positive numbers are refused, and so is a
// heap the host cannot give. Returns the arguments to store.
std::expected<std::string, InstanceError> sanitize_java_args(std::string_view requested,
                                                                          std::uint64_t host_total_bytes);

}  // namespace dravik::core::model
