#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "server/process/process_state.hpp"

namespace dravik::server::process {

inline constexpr std::string_view kForcedServerIp = "127.0.0.1";
// Inside a container the server listens on the image's fixed port on every
// interface of the container; the engine publishes it on the host's loopback.
inline constexpr std::int32_t kContainerGamePort = 25565;
inline constexpr std::string_view kUnloadableFormat =
    "server.properties line {} holds a malformed \\uXXXX escape, so the game could not read the file; fix or "
    "remove that line and start again.";
inline constexpr std::string_view kNotForcedMessage =
    "Could not set the server's port and address in server.properties; nothing was started.";

// Where the server runs: a local child binds the internal port on loopback;
// a container's server binds kContainerGamePort and no address.
enum class ServerPlacement { local, container };

// The server.properties text with the panel's port and bind address forced:
// every logical line the game would read as "server-port" or "server-ip"
// (Java properties rules: "=", ":" or white space as separator, escapes in
// the key, continued lines, CR, LF or CRLF as line ends) is removed, and
// "server-port=<port>" and "server-ip=127.0.0.1" are written last, so a
// hand-edited file can neither expose the server nor move its port. Other
// lines keep their text and order (a last line left continuing is ended by
// an empty line); lines are joined with "\n" and the text has no final line
// feed. In a container only "server-port=25565" is written: the engine's
// published port on the host's loopback is what reaches it.
std::string force_network_properties(std::string_view text, std::int32_t internal_port,
                                     ServerPlacement placement = ServerPlacement::local);

// Reads server_dir/server.properties (a missing file starts empty), forces
// the two settings and replaces the file atomically. The file is never read
// through a link: a link, a FIFO, a folder or a file over 4 MiB in its place
// is refused with a sentence naming it, and nothing is written. A file
// Java's loader would refuse is left alone and refused with its line
// (kUnloadableFormat); the new text is read back by Java's rules before it
// is written. Callers hold the server folder's properties lock.
std::expected<void, ProcessError> write_network_properties(const std::filesystem::path& server_dir,
                                                           std::int32_t internal_port,
                                                           ServerPlacement placement = ServerPlacement::local);

}  // namespace dravik::server::process
