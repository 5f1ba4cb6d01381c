/*
 * Turns an nlohmann JSON tree into text in one of three layouts, for both the ordered and the
 * key-sorted document type. The public functions pass a Layout to write(), which runs one Writer
 * from depth 0. value() picks the output by node type, and containers call it again for their
 * children with depth + 1, so recursion follows the nesting. All output goes into a single string,
 * which is moved out once the root is done.
 */
#include "core/json/writer.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <vector>

#include "core/json/float_text.hpp"

namespace dravik::core::json {
namespace {

constexpr std::size_t kIndent = 2;

enum class Layout { Pretty, Compact, SortedCompact };

// Bytes of 0x80 and up fail this test whether char is signed or unsigned, so non-ASCII text goes
// to the slow path, where its UTF-8 is checked.
bool needs_no_escape(char c) { return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\'; }

template <class J>
class Writer {
 public:
  explicit Writer(Layout layout) : layout_(layout) {}

  // Moves the buffer out, so it is called last.
  std::string take() { return std::move(out_); }

  void value(const J& v, std::size_t depth) {
    using Type = nlohmann::json::value_t;
    switch (v.type()) {
      case Type::object: return object(v, depth);
      case Type::array: return array(v, depth);
      case Type::string: return quoted(v.template get_ref<const std::string&>());
      case Type::boolean: out_ += v.template get<bool>() ? "true" : "false"; return;
      // Signed and unsigned integers are read through their own types: 18446744073709551615 read
      // as int64_t would print as -1.
      case Type::number_integer: fmt::format_to(std::back_inserter(out_), "{}", v.template get<std::int64_t>()); return;
      case Type::number_unsigned: fmt::format_to(std::back_inserter(out_), "{}", v.template get<std::uint64_t>()); return;
      case Type::number_float: {
        const double number = v.template get<double>();
        out_ += std::isfinite(number) ? float_text(number) : "null";
        return;
      }
      case Type::binary: out_ += v.dump(-1, ' ', false, J::error_handler_t::replace); return;
      case Type::null:
      case Type::discarded: out_ += "null"; return;
    }
  }

 private:
  // Does nothing outside Pretty, which lets array() and object() share one code path. Depth 2
  // gives a line break and four spaces.
  void newline(std::size_t depth) {
    if (layout_ != Layout::Pretty) return;
    out_ += '\n';
    out_.append(depth * kIndent, ' ');
  }

  void quoted(const std::string& text) { append_quoted(out_, text); }

  void array(const J& v, std::size_t depth) {
    out_ += '[';
    bool first = true;
    for (const J& item : v) {
      if (!first) out_ += ',';
      first = false;
      newline(depth + 1);
      value(item, depth + 1);
    }
    // The closing bracket gets its own line only after at least one item, so an empty array is
    // "[]" in Pretty too.
    if (!first) newline(depth);
    out_ += ']';
  }

  void object(const J& v, std::size_t depth) {
    const auto& members = v.template get_ref<const typename J::object_t&>();
    // Pointers are sorted instead of members, so no subtree is copied and the const document stays
    // as it is.
    std::vector<const typename J::object_t::value_type*> order;
    order.reserve(members.size());
    for (const auto& member : members) order.push_back(&member);
    if (layout_ == Layout::SortedCompact) {
      // Strings compare as unsigned bytes: "Z" comes before "a", and "10" before "9". This matters
      // for ordered_json, which iterates in insertion order; nlohmann::json already iterates by
      // key.
      std::ranges::sort(order, {}, [](const auto* member) -> const std::string& { return member->first; });
    }
    out_ += '{';
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (i > 0) out_ += ',';
      newline(depth + 1);
      quoted(order[i]->first);
      out_ += layout_ == Layout::Pretty ? ": " : ":";
      value(order[i]->second, depth + 1);
    }
    if (!order.empty()) newline(depth);
    out_ += '}';
  }

  Layout layout_;
  std::string out_;
};

template <class J>
std::string write(const J& value, Layout layout) {
  Writer<J> writer(layout);
  writer.value(value, 0);
  return writer.take();
}

}  // namespace

// nlohmann's escaping matches serde_json's once it is told to keep UTF-8 raw
// and to replace invalid bytes instead of throwing. Printable ASCII without
// quote or backslash needs no escaping: the common case is copied as it is,
// without the copy and the string nlohmann's dump would make.
void append_quoted(std::string& out, std::string_view text) {
  // Empty text passes too and gives two quotes.
  if (std::ranges::all_of(text, needs_no_escape)) {
    out += '"';
    out += text;
    out += '"';
    return;
  }
  out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string to_pretty(const nlohmann::ordered_json& value) { return write(value, Layout::Pretty); }
std::string to_pretty(const nlohmann::json& value) { return write(value, Layout::Pretty); }
std::string to_compact(const nlohmann::ordered_json& value) { return write(value, Layout::Compact); }
std::string to_compact(const nlohmann::json& value) { return write(value, Layout::Compact); }
std::string to_sorted_compact(const nlohmann::ordered_json& value) {
  return write(value, Layout::SortedCompact);
}
std::string to_sorted_compact(const nlohmann::json& value) { return write(value, Layout::SortedCompact); }

}  // namespace dravik::core::json
