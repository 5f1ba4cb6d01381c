#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dravik::server::multiplexer {

// The page players are sent to for the launcher.
inline constexpr std::string_view kLauncherDownloadUrl = "https://dravik.invalid/launcher";
inline constexpr std::string_view kWakeTimeoutText = "\u00a7c[Dravik Cloud] Server took too long to wake. Please try again.";
inline constexpr std::int32_t kNextStateStatus = 1;
inline constexpr std::int32_t kNextStateLogin = 2;

struct VarInt {
  std::int32_t value = 0;
  std::size_t length = 0;  // 1 to 5 bytes
};

enum class ParseStatus { complete, incomplete, unparseable };

template <class T>
struct ParseOutcome {
  ParseStatus status = ParseStatus::incomplete;
  std::optional<T> value;  // set when complete
};

// The VarInt at `start`, read no further than `end` (or the buffer's end);
// none when the bytes run out or a fifth byte still says "more".
std::optional<VarInt> read_varint(std::string_view buffer, std::size_t start,
                                  std::optional<std::size_t> end = std::nullopt);
// The same read telling the two apart: running out is incomplete, a fifth
// byte that still says "more" is unparseable (no further byte can mend it).
ParseOutcome<VarInt> read_varint_outcome(std::string_view buffer, std::size_t start,
                                         std::optional<std::size_t> end = std::nullopt);
void put_varint(std::string& out, std::uint32_t value);

struct Handshake {
  std::int32_t protocol_version = 0;
  // Lossy UTF-8, trimmed and fully lower-cased; never empty. Text after a
  // NUL byte is kept (forwarding mods put data there).
  std::string server_address;
  std::int32_t next_state = 0;
};

// Each parser looks at the whole buffer from its first byte and consumes
// nothing; callers parse again once more bytes have arrived. A length prefix
// that can never be valid (over five bytes, negative, or a frame too short
// for what it must hold) is unparseable at once, never waited on.
bool is_http_request_start(std::string_view buffer);
// Whether more bytes could still make the buffer an HTTP request start (a
// request line split across reads); a game frame never begins this way.
bool may_become_http_request(std::string_view buffer);
ParseOutcome<Handshake> parse_handshake(std::string_view buffer);
// The player name of the Login Start frame that follows the handshake frame,
// trimmed, its case kept.
ParseOutcome<std::string> parse_login_start(std::string_view buffer);

// One packet of id 0x00 carrying `text` as a game string.
std::string encode_string_packet(std::string_view text);
// The status JSON a sleeping instance answers with, echoing the client's protocol.
std::string build_sleeping_status_json(std::int32_t protocol_version);
// The disconnect JSON telling a player without a ticket to use the launcher;
// `address` is the host they typed (cut at NUL).
std::string build_client_required_message(std::string_view address);
std::string build_wake_timeout_message();
// The refusal of a wake while an operation (a backup, a restore) holds the instance.
std::string build_busy_message(std::string_view sentence);

}  // namespace dravik::server::multiplexer
