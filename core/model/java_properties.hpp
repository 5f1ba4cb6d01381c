#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace dravik::core::model {

// Why Java's loader would throw, and the physical line (from 1) where the
// offending logical line starts.
struct JavaPropertiesError {
  std::size_t line = 0;
  std::string message;
};

// Keys and values as the game sees them, in UTF-8; a later key replaces an
// earlier one.
using JavaProperties = std::map<std::string, std::string, std::less<>>;

// Reads `bytes` exactly as java.util.Properties.load(InputStream) does, so
// the panel can see what the game will see: bytes are ISO-8859-1; "\n",
// "\r" and "\r\n" end natural lines; a line ending in an odd run of
// backslashes goes on with the next one, whose leading blanks are skipped;
// "#" or "!" after leading blanks starts a comment only on a new logical
// line; the key ends at the first unescaped "=", ":" or blank, then blanks,
// one optional "=" or ":" and more blanks lead to the value; "\t \n \r \f"
// and "\uXXXX" are escapes and any other "\c" is "c". A malformed "\u"
// escape makes Java refuse the whole file, and so the error here.
std::expected<JavaProperties, JavaPropertiesError> load_java_properties(std::string_view bytes);

// The key Java reads from one logical line (continued lines already joined,
// without their leading blanks), escapes resolved; none when the key holds
// a malformed "\u" escape.
std::optional<std::string> logical_line_key(std::string_view line);

// Where the first "\u" escape lacking four hex digits starts in `text`, read
// as a key or value segment of one logical line.
std::optional<std::size_t> find_malformed_unicode_escape(std::string_view text);

}  // namespace dravik::core::model
