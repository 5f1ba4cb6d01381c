/*
 * Writes audit entries as single lines to a private file and rotates that file by size.
 * AuditLog::append works under one mutex: it stamps and formats the line, opens the file, rotates
 * and reopens it when the line would not fit, narrows the mode and writes. User, action and
 * details all pass through append_escaped, so their text stays inside its own field. The file is
 * opened anew for each entry, so one that was moved or deleted is created again by the next.
 */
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

// " ... (cut from 61440 bytes)": where a long field ends and how long it was.
constexpr std::string_view kCutNote = " ... (cut from {} bytes)";

void append_escaped(std::string& out, char c) {
  // Where char is signed, a byte such as 0xC3 would be negative: it would count as below 0x20 and
  // index the digit table out of range.
  const auto byte = static_cast<unsigned char>(c);
  if (c == '\\') {
    out += "\\\\";
  } else if (c == '\r') {
    out += "\\r";
  } else if (c == '\n') {
    out += "\\n";
  } else if (byte < 0x20 || byte == kDelete || c == '[' || c == ']') {
    // "[" is 0x5B and becomes \x5b; the escape character 0x1B becomes \x1b.
    out += "\\x";
    out += kLowerHexDigits[byte >> 4];
    out += kLowerHexDigits[byte & 0x0F];
  } else {
    out += c;
  }
}

void write_whole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // write may take only part of the bytes, so the loop goes on with the rest.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a failed write only loses this entry
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// O_NOFOLLOW: a symbolic link planted at the path must not redirect entries.
int open_for_append(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kAuditFileMode);
}

std::filesystem::path numbered(const std::filesystem::path& path, int n) {
  auto name = path;
  name += "." + std::to_string(n);
  return name;
}

// audit.log.<kept> goes, every other file moves up one number, and audit.log
// becomes audit.log.1. Renames replace a planted link, never follow it.
void rotate(const std::filesystem::path& path, int kept) {
  if (kept <= 0) {
    ::unlink(path.c_str());
    return;
  }
  // Highest number first, so that no file is overwritten before it has moved: with kept 4, .3
  // replaces .4, then .2 becomes .3 and .1 becomes .2. A number that does not exist yet makes its
  // rename fail, which is ignored.
  for (int n = kept - 1; n >= 1; --n) ::rename(numbered(path, n).c_str(), numbered(path, n + 1).c_str());
  if (::rename(path.c_str(), numbered(path, 1).c_str()) != 0) {
    core::log::logger(kLogTarget)->warn("Could not rotate the audit log: {}",
                                          std::error_code(errno, std::generic_category()).message());
  }
}

}  // namespace

std::string escape_audit_field(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (const char c : field) append_escaped(out, c);
  return out;
}

std::string shown_audit_field(std::string_view field) {
  if (field.size() <= kAuditFieldBytes) {
    std::string whole = escape_audit_field(field);
    // 600 line feeds are short enough as given but take 1200 bytes escaped, so they are cut too.
    if (whole.size() <= kAuditFieldBytes) return whole;
  }
  const std::string note = fmt::format(kCutNote, field.size());
  // Even a 20-digit length makes the note only 42 bytes, so this cannot wrap. For a field of 61440
  // bytes the note takes 27 and leaves 997.
  const std::size_t room = kAuditFieldBytes - note.size();
  std::string out;
  std::size_t used = 0;
  std::string unit;
  for (; used < field.size(); ++used) {
    unit.clear();
    append_escaped(unit, field[used]);
    // An escape goes in whole or not at all, so a cut never leaves half of one.
    if (out.size() + unit.size() > room) break;
    out += unit;
  }
  // Bytes of a character left incomplete were copied unescaped, one each.
  out.resize(out.size() - (used - core::text::utf8_prefix(field, used).size()));
  return out + note;
}

std::string format_audit_line(std::chrono::system_clock::time_point time, std::string_view user,
                              std::string_view action, std::string_view details) {
  const std::string_view shown_user = core::text::utf8_prefix(user, kAuditUserBytes);
  return fmt::format("[{}] [USER:{}] [{}] {}\n", core::time::format_rfc3339(time, core::time::SecondsFormat::auto_si),
                     escape_audit_field(shown_user), shown_audit_field(action), shown_audit_field(details));
}

AuditLog::AuditLog(std::filesystem::path path, WallClock clock, AuditRotation rotation)
    : path_(std::move(path)), clock_(clock ? std::move(clock) : WallClock(system_now)), rotation_(rotation) {}

void AuditLog::append(std::string_view user, std::string_view action, std::string_view details) {
  std::lock_guard lock(mutex_);
  const std::string line = format_audit_line(clock_(), user, action, details);
  int fd = open_for_append(path_);
  if (fd < 0) return;
  struct stat st {};
  // An empty file is not rotated, so a line longer than max_bytes is still written. A file filled
  // to exactly max_bytes stays.
  if (::fstat(fd, &st) == 0 && st.st_size > 0 &&
      static_cast<std::uint64_t>(st.st_size) + line.size() > rotation_.max_bytes) {
    ::close(fd);
    rotate(path_, rotation_.kept);
    // The old descriptor would still lead to the renamed file.
    fd = open_for_append(path_);
    if (fd < 0) return;
  }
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
