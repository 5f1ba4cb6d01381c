#pragma once

#include "core/log/logging.hpp"

namespace dravik::core::log {

inline constexpr const char* kFilterVariable = "DRAVIK_LOG";
inline constexpr const char* kNoColourVariable = "NO_COLOR";

// Settings from the process environment: the filter override from DRAVIK_LOG,
// colour unless NO_COLOR is set to a non-empty value. For the program's start;
// tests write LogSettings directly.
LogSettings settings_from_environment();

}  // namespace dravik::core::log
