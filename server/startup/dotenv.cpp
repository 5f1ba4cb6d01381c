/*
 * Finds the nearest .env file at or above a folder, vets its owner and mode, parses it and puts
 * its assignments into the process environment. load_dotenv runs these steps in that order and
 * ends quietly when no file is found or it cannot be opened. The parser is a single cursor, pos,
 * which the value readers and skip_blanks take by reference and leave just behind what they
 * consumed. A quote that is never closed yields nothing, which ends the parse with the assignments
 * gathered so far.
 */
#include "server/startup/dotenv.hpp"

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

namespace dravik::server::startup {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

void skip_blanks(std::string_view text, std::size_t& pos) {
  while (pos < text.size() && is_blank(text[pos])) ++pos;
}

// The cast is needed because std::isalnum is undefined for negative values, which a plain char
// holding a non-ASCII byte can be.
bool is_key_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.';
}

// Reads the rest of the current line as a bare value: trailing blanks and an
// inline comment (a "#" after a blank) are not part of it.
std::string bare_value(std::string_view text, std::size_t& pos) {
  std::size_t end = text.find('\n', pos);
  if (end == std::string_view::npos) end = text.size();
  std::string_view line = text.substr(pos, end - pos);
  // pos stops on the newline, not past it, so only_comment_follows accepts a bare value at once.
  pos = end;
  for (std::size_t i = 0; i < line.size(); ++i) {
    // In "a#b" the "#" belongs to the value; "a #b" is cut to "a " here and trimmed to "a" by the
    // loop below.
    if (line[i] == '#' && (i == 0 || is_blank(line[i - 1]))) {
      line = line.substr(0, i);
      break;
    }
  }
  while (!line.empty() && (is_blank(line.back()) || line.back() == '\r')) line.remove_suffix(1);
  return std::string(line);
}

std::optional<std::string> single_quoted(std::string_view text, std::size_t& pos) {
  std::size_t close = text.find('\'', pos + 1);
  if (close == std::string_view::npos) return std::nullopt;
  std::string value(text.substr(pos + 1, close - pos - 1));
  pos = close + 1;
  return value;
}

std::optional<std::string> double_quoted(std::string_view text, std::size_t& pos) {
  std::string value;
  for (std::size_t i = pos + 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      pos = i + 1;
      return value;
    }
    // A backslash that ends the text is kept as it is; the loop then runs out and the value counts
    // as unclosed.
    if (c != '\\' || i + 1 == text.size()) {
      value.push_back(c);
      continue;
    }
    char next = text[++i];
    switch (next) {
      case 'n': value.push_back('\n'); break;
      case 'r': value.push_back('\r'); break;
      case 't': value.push_back('\t'); break;
      case '"': case '\\': case '$': case '\'': value.push_back(next); break;
      // An unknown escape keeps its backslash: \d stays the two characters \d.
      default: value.push_back('\\'); value.push_back(next); break;
    }
  }
  return std::nullopt;
}

// After a quoted value only blanks and a comment may follow on its line.
bool only_comment_follows(std::string_view text, std::size_t& pos) {
  skip_blanks(text, pos);
  // Lets a quoted value end a CRLF line; the newline itself is left for parse_dotenv to skip.
  if (pos < text.size() && text[pos] == '\r') ++pos;
  if (pos == text.size() || text[pos] == '\n') return true;
  if (text[pos] != '#') return false;
  pos = text.find('\n', pos);
  if (pos == std::string_view::npos) pos = text.size();
  return true;
}

}  // namespace

std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start) {
  std::filesystem::path folder = start;
  while (true) {
    std::error_code ec;
    auto candidate = folder / ".env";
    auto status = std::filesystem::status(candidate, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return std::nullopt;
    if (!ec && std::filesystem::is_regular_file(status)) return candidate;
    // The root is its own parent, which ends the climb. A relative start is not made absolute:
    // "a/b" tries a/b, then a, and stops there.
    if (!folder.has_parent_path() || folder.parent_path() == folder) return std::nullopt;
    folder = folder.parent_path();
  }
}

std::optional<std::string> dotenv_untrusted_reason(const std::filesystem::path& file,
                                                   uid_t process_uid) {
  struct stat st {};
  // stat follows a symbolic link, so the owner and mode judged are those of the file it leads to.
  if (::stat(file.c_str(), &st) != 0) {
    return fmt::format("cannot inspect it: {}", std::error_code(errno, std::generic_category()).message());
  }
  if (st.st_uid != process_uid && st.st_uid != 0) {
    return fmt::format("it is owned by another user (uid {})", st.st_uid);
  }
  // One write bit is enough to refuse: 0644 passes, 0664 and 0646 do not.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return "it is writable by group or others";
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> parse_dotenv(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    skip_blanks(text, pos);
    if (pos < text.size() && (text[pos] == '\n' || text[pos] == '\r')) {
      ++pos;
      continue;
    }
    if (pos < text.size() && text[pos] == '#') {
      pos = text.find('\n', pos);
      if (pos == std::string_view::npos) break;
      continue;
    }
    // The blank after the word is required, so "export=1" and "exported=1" are still read as
    // ordinary keys.
    if (text.substr(pos).starts_with("export") && pos + 6 < text.size() && is_blank(text[pos + 6])) {
      pos += 6;
      skip_blanks(text, pos);
    }
    std::size_t key_start = pos;
    while (pos < text.size() && is_key_char(text[pos])) ++pos;
    std::string key(text.substr(key_start, pos - key_start));
    skip_blanks(text, pos);
    if (key.empty() || pos == text.size() || text[pos] != '=') return out;
    ++pos;
    skip_blanks(text, pos);

    std::optional<std::string> value;
    if (pos < text.size() && text[pos] == '\'') {
      value = single_quoted(text, pos);
    } else if (pos < text.size() && text[pos] == '"') {
      value = double_quoted(text, pos);
    } else {
      value = bare_value(text, pos);
    }
    // Trailing text costs the assignment itself: after A='x' y neither A nor anything below it is
    // returned.
    if (!value || !only_comment_follows(text, pos)) return out;
    out.emplace_back(std::move(key), std::move(*value));
  }
  return out;
}

void load_dotenv(const std::filesystem::path& start,
                 const std::function<void(const std::string&)>& warn) {
  auto file = find_dotenv(start);
  if (!file) return;
  if (auto reason = dotenv_untrusted_reason(*file, ::getuid())) {
    warn(fmt::format("Ignoring {}: {}", file->string(), *reason));
    return;
  }
  std::ifstream in(*file, std::ios::binary);
  if (!in) return;
  std::ostringstream text;
  text << in.rdbuf();
  // With overwrite off, the first of two equal keys in the file wins as well: A=1 followed by A=2
  // leaves A at 1.
  for (auto& [key, value] : parse_dotenv(text.str())) {
    ::setenv(key.c_str(), value.c_str(), /*overwrite=*/0);
  }
}

}  // namespace dravik::server::startup
