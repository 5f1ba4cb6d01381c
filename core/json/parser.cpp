#include "core/json/parser.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/json/syntax_diagnosis.hpp"

namespace dravik::core::json {
namespace {

constexpr std::string_view kRecursionLimitExceeded = "recursion limit exceeded";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kTooManyChildren = "it holds more than {} entries";
constexpr std::string_view kChildTooLong = "an entry is longer than {} bytes";
constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";
// nlohmann takes a NUL byte for the end of input; serde_json refuses it like
// any other stray byte. Handing nlohmann another control byte instead makes it
// refuse the text at the same place.
constexpr char kNulStandIn = '\x01';
// nlohmann's id for a number too large for a double.
constexpr int kNumberOverflowId = 406;

// How far nlohmann's lexer has read; shared by the iterator copies it holds.
struct Cursor {
  const char* begin;
  const char* pos;
  const char* end;
  bool reached_end = false;  // the lexer asked for a byte past the end
};

// Input iterator that lets the SAX handler know how many bytes nlohmann has
// consumed at each event, since nlohmann passes no positions to it.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  CountingIterator(Cursor* cursor, bool is_end) : cursor_(cursor), is_end_(is_end) {}

  char operator*() const { return *cursor_->pos == '\0' ? kNulStandIn : *cursor_->pos; }
  CountingIterator& operator++() {
    ++cursor_->pos;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) {
    return a.at_end() == b.at_end();
  }

 private:
  bool at_end() const {
    if (is_end_) return true;
    if (cursor_->pos != cursor_->end) return false;
    cursor_->reached_end = true;
    return true;
  }

  Cursor* cursor_;
  bool is_end_;
};

Node unparsed_at(const Source& source, std::size_t begin) {
  Node node(Node::Unparsed{}, &source, begin, begin);
  node.mark_cut_short();
  return node;
}

// Builds the tree from nlohmann's SAX events, recording each value's bytes.
class TreeBuilder {
 public:
  TreeBuilder(Source& source, Cursor& cursor) : source_(source), cursor_(cursor) {}
  // Builds one child of the top-level container at a time (parse_streamed).
  TreeBuilder(Source& source, Cursor& cursor, const StreamLimits& limits, const ItemVisitor& visit)
      : source_(source), cursor_(cursor), stream_(Stream{limits, visit}) {}

  bool null() { return scalar(std::monostate{}, offset()); }
  bool boolean(bool value) { return scalar(value, offset()); }
  // nlohmann reports only numbers written with a minus sign here; serde_json
  // reads "-0" as the float -0.0.
  bool number_integer(std::int64_t value) {
    if (value == 0) return scalar(-0.0, number_end());
    return scalar(value, number_end());
  }
  bool number_unsigned(std::uint64_t value) { return scalar(value, number_end()); }
  bool number_float(double value, const std::string&) { return scalar(value, number_end()); }
  bool string(std::string& value) { return scalar(std::move(value), offset()); }
  bool binary(nlohmann::json::binary_t&) { return false; }  // text never holds binary
  bool start_object(std::size_t) { return open(Node::Object{}); }
  bool start_array(std::size_t) { return open(Node::Array{}); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& key) {
    if (at_streamed_root() && !begin_child(last_end_)) return false;
    if (!within_child(offset())) return false;
    auto& members = std::get<Node::Object>(open_.back()->value());
    members.push_back(Member{std::move(key), offset(), Node()});
    awaiting_value_ = true;
    last_end_ = offset();
    return true;
  }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& error) {
    const auto diagnosis = diagnose_syntax(source_.text(), expecting(), last_end_);
    if (diagnosis) {
      fail(Error::syntax(diagnosis->description, source_.position_of(diagnosis->index)),
           diagnosis->value_begin);
    } else {
      // Only reached if the two grammars disagree; name it as closely as we can.
      const std::string_view description =
          error.id == kNumberOverflowId ? kNumberOutOfRange
          : position > source_.text().size() ? kEofValue
                                             : kExpectedValue;
      const std::size_t index = std::min(position, source_.text().size());
      fail(Error::syntax(description, source_.position_of(index)), std::nullopt);
    }
    return false;
  }

  Node take_root() {
    if (!root_) root_ = unparsed_at(source_, source_.skip_whitespace(0));
    return std::move(*root_);
  }

  // Why a streamed read stopped before the text's end: a limit or the
  // visitor's error.
  const std::optional<Error>& stopped() const { return stopped_; }

 private:
  std::size_t offset() const { return static_cast<std::size_t>(cursor_.pos - cursor_.begin); }
  // The lexer reads one byte past a number (unless the text ended there).
  std::size_t number_end() const { return cursor_.reached_end ? offset() : offset() - 1; }
  // Values start after the separators and whitespace following the last token.
  std::size_t value_begin() const {
    const std::string_view text = source_.text();
    std::size_t i = last_end_;
    while (i < text.size() && (is_json_whitespace(text[i]) || text[i] == ',' || text[i] == ':')) ++i;
    return i;
  }

  Node& place(Node node) {
    if (open_.empty()) return root_.emplace(std::move(node));
    Node& parent = *open_.back();
    if (auto* items = std::get_if<Node::Array>(&parent.value())) {
      return items->emplace_back(std::move(node));
    }
    awaiting_value_ = false;
    return std::get<Node::Object>(parent.value()).back().value = std::move(node);
  }

  bool scalar(Node::Value value, std::size_t end) {
    const std::size_t begin = value_begin();
    if (at_streamed_array() && !begin_child(begin)) return false;
    if (!within_child(end)) return false;
    place(Node(std::move(value), &source_, begin, end));
    last_end_ = end;
    return !at_streamed_root() || finish_child();
  }

  bool open(Node::Value container) {
    if (open_.size() + 1 >= kRecursionLimit) {
      fail(Error::syntax(kRecursionLimitExceeded, source_.position_of(offset())), std::nullopt);
      return false;
    }
    if (at_streamed_array() && !begin_child(offset() - 1)) return false;
    if (!within_child(offset())) return false;
    // The parent's storage does not move while this child is open.
    open_.push_back(&place(Node(std::move(container), &source_, offset() - 1, offset())));
    last_end_ = offset();
    return true;
  }

  bool close() {
    if (!within_child(offset())) return false;
    open_.back()->set_end_offset(offset());
    open_.pop_back();
    last_end_ = offset();
    return !at_streamed_root() || finish_child();
  }

  // Streaming: the next event belongs to a child of the top-level container.
  bool at_streamed_root() const { return stream_ && open_.size() == 1; }
  bool at_streamed_array() const { return at_streamed_root() && open_.front()->type() == Node::Type::Array; }
  // Whether `container` has had a child, counting those already dropped.
  bool has_children(const Node& container) const {
    if (stream_ && !open_.empty() && &container == open_.front() && stream_->children > 0) return true;
    return !container.items().empty() || !container.members().empty();
  }

  bool begin_child(std::size_t begin) {
    if (++stream_->children > stream_->limits.max_children) {
      return stop(Error::data(fmt::format(fmt::runtime(kTooManyChildren), stream_->limits.max_children)));
    }
    stream_->child_begin = begin;
    stream_->in_child = true;
    return true;
  }

  // False (and the read stopped) once the child being read runs past its
  // limit, checked at each of its events so that no more of it is built.
  bool within_child(std::size_t at) {
    if (!stream_ || !stream_->in_child || at - stream_->child_begin <= stream_->limits.max_child_bytes) return true;
    return stop(Error::data(fmt::format(fmt::runtime(kChildTooLong), stream_->limits.max_child_bytes)));
  }

  // The child just read is handed over (an element) and dropped.
  bool finish_child() {
    stream_->in_child = false;
    Node& root = *open_.front();
    if (auto* members = std::get_if<Node::Object>(&root.value())) {
      members->clear();
      return true;
    }
    auto& items = std::get<Node::Array>(root.value());
    Status visited = stream_->visit(items.back());
    items.clear();
    if (!visited) return stop(earlier_in_text(source_.syntax_error(), std::move(visited.error())));
    return true;
  }

  bool stop(Error error) {
    stopped_ = std::move(error);
    return false;
  }

  Expecting expecting() const {
    if (open_.empty()) return root_ ? Expecting::End : Expecting::RootValue;
    const Node& parent = *open_.back();
    if (parent.type() == Node::Type::Array) return has_children(parent) ? Expecting::NextItem : Expecting::FirstItem;
    if (awaiting_value_) return Expecting::Colon;
    return has_children(parent) ? Expecting::NextMember : Expecting::FirstMember;
  }

  // Keeps the error and marks what it cut short; the value being read when
  // it struck becomes an Unparsed node so readers meet it in document order.
  void fail(Error error, std::optional<std::size_t> value_begin) {
    const std::size_t unknown_begin = source_.text().size();
    if (!open_.empty()) {
      Node& parent = *open_.back();
      if (auto* items = std::get_if<Node::Array>(&parent.value())) {
        if (value_begin) items->push_back(unparsed_at(source_, *value_begin));
      } else if (awaiting_value_) {
        std::get<Node::Object>(parent.value()).back().value =
            unparsed_at(source_, value_begin.value_or(unknown_begin));
      }
    } else if (!root_) {
      root_ = unparsed_at(source_, value_begin.value_or(source_.skip_whitespace(0)));
    }
    for (Node* node : open_) node->mark_cut_short();
    source_.set_syntax_error(std::move(error));
    // The element the error cut short is read too, so that a shape error
    // before the syntax error in it is the one reported.
    if (stream_ && !open_.empty() && (!open_.front()->items().empty() || !open_.front()->members().empty())) {
      finish_child();
    }
  }

  struct Stream {
    const StreamLimits& limits;
    const ItemVisitor& visit;
    std::size_t children = 0;  // children of the top-level container begun so far
    std::size_t child_begin = 0;
    bool in_child = false;
  };

  Source& source_;
  Cursor& cursor_;
  std::optional<Stream> stream_;
  std::optional<Error> stopped_;
  std::optional<Node> root_;
  std::vector<Node*> open_;
  bool awaiting_value_ = false;
  std::size_t last_end_ = 0;
};

// A streamed read's bounds and visitor, and why it stopped early, if it did.
struct StreamRequest {
  const StreamLimits& limits;
  const ItemVisitor& visit;
  std::optional<Error> stopped;
};

Document read_document(std::shared_ptr<Source> source, StreamRequest* stream = nullptr) {
  const std::string_view own = source->text();
  if (own.starts_with(kUtf8ByteOrderMark)) {
    source->set_syntax_error(Error::syntax(kExpectedValue, source->position_of(1)));
    Node root = unparsed_at(*source, 0);
    return Document(std::move(source), std::move(root));
  }
  Cursor cursor{own.data(), own.data(), own.data() + own.size()};
  TreeBuilder builder =
      stream ? TreeBuilder(*source, cursor, stream->limits, stream->visit) : TreeBuilder(*source, cursor);
  nlohmann::json::sax_parse(CountingIterator(&cursor, false), CountingIterator(&cursor, true), &builder);
  if (stream) stream->stopped = builder.stopped();
  Node root = builder.take_root();
  return Document(std::move(source), std::move(root));
}

}  // namespace

Document parse_partial(std::string_view text) { return read_document(std::make_shared<Source>(std::string(text))); }

Result<Document> parse_streamed(std::string text, const StreamLimits& limits, const ItemVisitor& visit) {
  StreamRequest stream{limits, visit, std::nullopt};
  Document document = read_document(std::make_shared<Source>(std::move(text)), &stream);
  if (stream.stopped) return std::unexpected(std::move(*stream.stopped));
  return document;
}

Result<Document> parse(std::string_view text) {
  Document document = parse_partial(text);
  if (document.syntax_error()) return std::unexpected(*document.syntax_error());
  return document;
}

}  // namespace dravik::core::json
