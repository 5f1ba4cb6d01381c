#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json/error.hpp"
#include "core/json/source.hpp"

namespace dravik::core::json {

struct Member;

// serde_json's nesting limit: the 128th array or object opened inside one
// another is refused, which also bounds every recursion over a tree.
inline constexpr std::size_t kRecursionLimit = 128;

// One JSON value and the bytes it came from. Objects keep their members in
// document order, duplicates included, so that record readers can refuse a
// duplicate the way serde does. Nodes built from nlohmann values have no
// source and their errors carry no position.
class Node {
 public:
  // Where the text's syntax error cut a value short; reading it reports that
  // error.
  struct Unparsed {};
  using Array = std::vector<Node>;
  using Object = std::vector<Member>;
  // Integers are Unsigned when non-negative and Integer only when negative,
  // as serde_json classifies them.
  using Value = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double,
                             std::string, Array, Object, Unparsed>;
  enum class Type : std::uint8_t {
    Null, Boolean, Integer, Unsigned, Float, String, Array, Object, Unparsed
  };

  Node();
  explicit Node(Value value);
  Node(Value value, const Source* source, std::size_t begin, std::size_t end);
  Node(const Node&);
  Node(Node&&) noexcept;
  Node& operator=(const Node&);
  Node& operator=(Node&&) noexcept;
  ~Node();

  Type type() const { return static_cast<Type>(value_.index()); }
  bool is_null() const { return type() == Type::Null; }
  template <class T>
  const T* get() const { return std::get_if<T>(&value_); }
  const Value& value() const { return value_; }
  Value& value() { return value_; }

  // Empty unless this is an array (items) or an object (members).
  std::span<const Node> items() const;
  std::span<const Member> members() const;
  // The first member named `key`, if any.
  const Node* find(std::string_view key) const;

  // Offsets of the value in its source: its first byte and just past its last.
  std::size_t begin_offset() const { return begin_; }
  std::size_t end_offset() const { return end_; }
  void set_end_offset(std::size_t end) { end_ = end; }
  const Source* source() const { return source_; }

  // False when the text's syntax error cut this value, or something in it,
  // short.
  bool intact() const { return intact_; }
  // True for an array or object whose closing bracket never came.
  bool truncated() const { return truncated_; }
  void mark_cut_short() {
    intact_ = false;
    truncated_ = type() == Type::Array || type() == Type::Object;
  }

 private:
  Value value_;
  const Source* source_ = nullptr;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool intact_ = true;
  bool truncated_ = false;
};

struct Member {
  std::string key;
  std::size_t key_end = 0;  // just past the key's closing quote
  Node value;
};

// A parsed text: the tree and the text it refers to. Nodes point into the
// document's source, so keep the document alive while reading from them.
class Document {
 public:
  Document(std::shared_ptr<const Source> source, Node root)
      : source_(std::move(source)), root_(std::move(root)) {}

  const Node& root() const { return root_; }
  const Source& source() const { return *source_; }
  const std::optional<Error>& syntax_error() const { return source_->syntax_error(); }

 private:
  std::shared_ptr<const Source> source_;
  Node root_;
};

}  // namespace dravik::core::json
