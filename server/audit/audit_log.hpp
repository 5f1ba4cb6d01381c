#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace dravik::server::audit {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// When audit.log is rotated: an entry that would take the file past
// `max_bytes` first moves it to "audit.log.1" (".1" to ".2" and so on), and
// the oldest beyond `kept` files is removed.
struct AuditRotation {
  std::uint64_t max_bytes = 16 * 1024 * 1024;
  int kept = 4;
};

// audit.log: one line per security-relevant event,
// "[<RFC 3339 UTC time>] [USER:<user>] [<action>] <details>". Appending never
// fails for the caller; an entry that cannot be written is dropped.
class AuditLog {
 public:
  // Touches nothing yet: the first entry creates the file (mode 0600).
  explicit AuditLog(std::filesystem::path path, WallClock clock = {}, AuditRotation rotation = {});
  AuditLog(const AuditLog&) = delete;
  AuditLog& operator=(const AuditLog&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Appends one line. The file's mode is set back to 0600 before every write.
  void append(std::string_view user, std::string_view action, std::string_view details);

 private:
  const std::filesystem::path path_;
  const WallClock clock_;
  const AuditRotation rotation_;
  std::mutex mutex_;  // whole lines, in the order callers arrive
};

void append_audit_entry(AuditLog& log, std::string_view user, std::string_view action, std::string_view details);

// The most of a user name a line holds, cut at a character boundary: a long
// name cannot push the rest of the entry out of sight.
inline constexpr std::size_t kAuditUserBytes = 64;

// The most an action or details field takes in a line, escapes and the note
// of a cut included: one pasted console frame must not fill the disk.
inline constexpr std::size_t kAuditFieldBytes = 1024;

// A field as written: backslash becomes "\\", CR "\r", LF "\n", every other
// control character (below 0x20, and 0x7F) and the brackets "[" and "]"
// "\xNN" with two lower-case hex digits, so no caller-supplied text can start
// a line of its own or close its field and forge another. Other bytes are kept.
std::string escape_audit_field(std::string_view field);

// The field escaped and, when that is longer than kAuditFieldBytes, cut at a
// character boundary and followed by " ... (cut from <N> bytes)" with the
// field's own length, all within kAuditFieldBytes.
std::string shown_audit_field(std::string_view field);

// The complete line for an entry, ending with "\n"; the user is cut to
// kAuditUserBytes before it is escaped, action and details as
// shown_audit_field writes them.
std::string format_audit_line(std::chrono::system_clock::time_point time, std::string_view user,
                              std::string_view action, std::string_view details);

}  // namespace dravik::server::audit
