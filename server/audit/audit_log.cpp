#include "server/audit/audit_log.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/log/logging.hpp"
#include "core/text/utf8.hpp"
#include "core/time/rfc3339.hpp"

namespace dravik::server::audit {
namespace {

constexpr std::string_view kLogTarget = "dravik_server::audit";
constexpr mode_t kAuditFileMode = 0600;
constexpr char kLowerHexDigits[] = "0123456789abcdef";
constexpr unsigned char kDelete = 0x7F;

std::chrono::system_clock::time_point system_now() { return std::chrono::system_clock::now(); }

void write_whole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a failed write only loses this entry
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string escape_audit_field(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (const char c : field) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (byte < 0x20 || byte == kDelete || c == '[' || c == ']') {
      out += "\\x";
      out += kLowerHexDigits[byte >> 4];
      out += kLowerHexDigits[byte & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

std::string format_audit_line(std::chrono::system_clock::time_point time, std::string_view user,
                              std::string_view action, std::string_view details) {
  const std::string_view shown_user = core::text::utf8_prefix(user, kAuditUserBytes);
  return fmt::format("[{}] [USER:{}] [{}] {}\n", core::time::format_rfc3339(time, core::time::SecondsFormat::auto_si),
                     escape_audit_field(shown_user), escape_audit_field(action), escape_audit_field(details));
}

AuditLog::AuditLog(std::filesystem::path path, WallClock clock)
    : path_(std::move(path)), clock_(clock ? std::move(clock) : WallClock(system_now)) {}

void AuditLog::append(std::string_view user, std::string_view action, std::string_view details) {
  std::lock_guard lock(mutex_);
  const std::string line = format_audit_line(clock_(), user, action, details);
  // O_NOFOLLOW: a symbolic link planted at the path must not redirect entries.
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kAuditFileMode);
  if (fd < 0) return;
  // Through the descriptor, so the file narrowed is the file written.
  if (::fchmod(fd, kAuditFileMode) != 0) {
    core::log::logger(kLogTarget)->warn("Could not harden audit log permissions: {}",
                                          std::error_code(errno, std::generic_category()).message());
  }
  write_whole(fd, line);
  ::close(fd);
}

void append_audit_entry(AuditLog& log, std::string_view user, std::string_view action, std::string_view details) {
  log.append(user, action, details);
}

}  // namespace dravik::server::audit
