#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace dravik::server::installer {

// The Java major a game version's server needs: 8 up to 1.16, 17 for 1.17
// to 1.20.4, 21 from 1.20.5. Pre-release and candidate ids count by the
// numeric prefix of each part (1.20.5-pre1 is 1.20.5, 1.18-rc1 is 1.18);
// weekly snapshots (24w14a) and ids not of the 1.x form get 21, the latter
// with a warning in the log since the newest Java is only a guess for them.
std::uint8_t required_java_major(std::string_view minecraft_version);

// The maximal runs of ASCII digits in `text`, in order; a run too long for a
// signed 64-bit number is skipped. "jdk-21.0.2+13" gives 21, 0, 2, 13.
std::vector<std::int64_t> digit_runs(std::string_view text);

// What a JVM folder's name says about its version: (major, second number),
// a leading 1 followed by more numbers dropped (jdk1.8.0_392 is (8, 0)).
struct JvmVersionKey {
  std::int64_t major = 0;
  std::int64_t second = 0;
  auto operator<=>(const JvmVersionKey&) const = default;
};
JvmVersionKey jvm_version_key(std::string_view name);

}  // namespace dravik::server::installer
