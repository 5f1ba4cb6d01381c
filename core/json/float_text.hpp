#pragma once

#include <string>

namespace dravik::core::json {

// Formats a double the way serde_json writes one (the ryu crate's layout):
// shortest round-trip digits, always a decimal point or an exponent,
// "1000.0", "0.001", "1e16", "1.5e-7", "-0.0"; "NaN", "inf", "-inf" for the
// values JSON cannot hold.
std::string float_text(double value);

}  // namespace dravik::core::json
