#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace dravik::core::model {

// A line of a server.properties that holds a key: the key and value,
// trimmed (as set_server_property gave them on a line it wrote), as views
// into the ServerProperties they came from (valid until it is next changed),
// and the line's number.
struct PropertyEntry {
  std::string_view key;
  std::string_view value;
  std::size_t line = 0;

  friend bool operator==(const PropertyEntry&, const PropertyEntry&) = default;
};

class PropertyEntries;

// A server.properties file kept line by line, so comments, blank lines,
// spacing and the order of untouched lines survive a change. The text is
// kept once, with a small record per line; the keys and values of lines are
// read from it when asked for, so a file costs memory of the order of its
// size whatever its lines hold. A key that occurs on several lines has an
// entry per line; like the game (Java's Properties), readers and writers use
// the LAST occurrence.
class ServerProperties {
 public:
  ServerProperties() = default;

  std::size_t line_count() const { return lines_.size(); }
  // Line `index` (< line_count()) as read, without its line end.
  std::string_view line(std::size_t index) const;
  // The key and value line `index` holds, if it holds one.
  std::optional<PropertyEntry> entry(std::size_t index) const;
  // Every line that holds a key, in file order.
  PropertyEntries entries() const;
  // Each key once, with the value of its last occurrence (the one the game
  // reads): as many nodes as distinct keys, however often a key repeats.
  std::map<std::string_view, std::string_view> last_values() const;

  // The value of the key's last occurrence, and its line.
  std::optional<std::string_view> value(std::string_view key) const;
  std::optional<std::size_t> last_line_of(std::string_view key) const;

  // Gives line `index` (< line_count()) the text `line`, or adds a last line.
  // `line` holds no line break.
  void replace_line(std::size_t index, std::string_view line);
  void append_line(std::string_view line);

  // The lines joined with "\n", no line break after the last.
  std::string text() const;

  // Heap bytes held: the text (with the lines changed since) and a record
  // per line.
  std::size_t footprint_bytes() const;

  // Equal when they hold the same lines and entries.
  friend bool operator==(const ServerProperties& a, const ServerProperties& b);

 private:
  friend ServerProperties adopt_server_properties(std::string&& text);
  friend std::expected<void, std::string> set_server_property(ServerProperties& properties, std::string_view key,
                                                              std::string_view value);
  friend std::expected<void, std::string> set_server_properties(ServerProperties& properties,
                                                                const std::map<std::string, std::string>& changes);

  // A stretch of text_; 32 bits keep a 3-byte line at 8 bytes more.
  struct Span {
    std::uint32_t begin = 0;
    std::uint32_t size : 31 = 0;
    // Written by set_server_property as "key=value": its value is all after
    // the "=", untrimmed, as it was given.
    std::uint32_t as_set : 1 = 0;
  };
  static_assert(sizeof(Span) == 8);

  // Keeps `line` at the end of text_.
  Span stored(std::string_view line, bool as_set);
  void put_line(std::optional<std::size_t> index, std::string_view line, bool as_set);

  std::string text_;  // the text read, then the text of each line changed or added since
  std::vector<Span> lines_;
};

// The entries of a ServerProperties, read line by line as iterated.
class PropertyEntries {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = PropertyEntry;
    using difference_type = std::ptrdiff_t;
    using reference = const PropertyEntry&;
    using pointer = const PropertyEntry*;

    Iterator() = default;
    Iterator(const ServerProperties* owner, std::size_t line);

    reference operator*() const { return current_; }
    pointer operator->() const { return &current_; }
    Iterator& operator++();
    Iterator operator++(int);
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.line_ == b.line_; }

   private:
    // Moves to the first line from line_ on that holds a key.
    void settle();

    const ServerProperties* owner_ = nullptr;
    std::size_t line_ = 0;
    PropertyEntry current_;
  };

  explicit PropertyEntries(const ServerProperties& owner) : owner_(&owner) {}
  Iterator begin() const { return Iterator(owner_, 0); }
  Iterator end() const { return Iterator(owner_, owner_->line_count()); }

 private:
  const ServerProperties* owner_;
};

// Splits at "\n" (a "\r" before it goes too; a final line break adds no empty
// line). A line holds a key when, trimmed, it does not start with "#" and has
// an "=" after its first character; key and value are trimmed. A text past
// 2 GiB (no file this reads comes near) is read up to there.
ServerProperties parse_server_properties(std::string_view text);
// The same, keeping `text` itself instead of a copy.
ServerProperties adopt_server_properties(std::string&& text);

// The value of the last line of `text` that holds `key`, split and trimmed as
// parse_server_properties does, without keeping anything per line.
std::optional<std::string_view> last_property_value(std::string_view text, std::string_view key);

// A server.properties is a few kilobytes; a larger one is refused unread.
inline constexpr std::size_t kMaxServerPropertiesBytes = 4 * 1024 * 1024;

// The bytes of the file at `path`, whose last component is never followed:
// a missing file gives errc::no_such_file_or_directory, a link ELOOP, a
// folder errc::is_a_directory, a FIFO or device errc::invalid_argument
// (without blocking on it), more than kMaxServerPropertiesBytes
// errc::file_too_large (checked before reading and while reading).
std::expected<std::string, std::error_code> read_server_properties_bytes(const std::filesystem::path& path);

// Reads a whole file as read_server_properties_bytes does; a missing file gives errc::no_such_file_or_directory
// (callers creating the file start from an empty ServerProperties), bytes
// that are not UTF-8 errc::illegal_byte_sequence; a link in place of the
// file, or anything but a regular file, is refused.
std::expected<ServerProperties, std::error_code> read_server_properties(const std::filesystem::path& path);

// Keys must be [A-Za-z0-9._-]+; values must hold no CR or LF and must not end
// in an unescaped backslash (the game would join the next line to it).
// The error is an English sentence.
std::expected<void, std::string> validate_property_key(std::string_view key);
std::expected<void, std::string> validate_property_value(std::string_view value);
// Both of the above, and no malformed "\uXXXX" escape in the value (Java's
// loader would refuse the whole file); this error names the key.
std::expected<void, std::string> validate_property_entry(std::string_view key, std::string_view value);

// Keys the game reads as whole numbers; it silently ignores any other text
// in them, so an administrator's typo would never be noticed.
inline constexpr std::array<std::string_view, 3> kNumericPropertyKeys{"max-players", "view-distance",
                                                                      "spawn-protection"};
// Refuses (naming the key) a value of those keys that is not a whole number
// of at most nine digits; empty means the game's default and passes.
std::expected<void, std::string> validate_numeric_property(std::string_view key, std::string_view value);

// Rewrites the line of the key's last occurrence as "key=value", or appends
// such a line when the key is absent; the entry of that line then holds the
// value as given (a reread of the file trims it). Other lines with the same
// key are kept. An entry validate_property_entry refuses changes nothing.
std::expected<void, std::string> set_server_property(ServerProperties& properties, std::string_view key,
                                                     std::string_view value);

// set_server_property of every change, in key order, found in one pass over
// the lines however many keys change. Each change is checked first: a
// refused one changes nothing and its sentence is the error.
std::expected<void, std::string> set_server_properties(ServerProperties& properties,
                                                       const std::map<std::string, std::string>& changes);

// The lines joined with "\n", no line break after the last.
std::string join_text_lines(const std::vector<std::string>& lines);
// Replaces the file atomically with join_text_lines(lines).
std::expected<void, std::error_code> write_text_lines(const std::vector<std::string>& lines,
                                                      const std::filesystem::path& path);
std::expected<void, std::error_code> write_server_properties(const ServerProperties& properties,
                                                             const std::filesystem::path& path);

}  // namespace dravik::core::model
