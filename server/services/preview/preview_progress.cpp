/*
 * Turns a progress value into one line of text by visiting the variant and appending to a single
 * string. Writer picks the layout for the alternative, Fields places the name, separators and
 * braces, and the helpers for quotes and floats write the values. Everything shares that one
 * string by reference, so text comes out strictly in call order.
 */
#include "server/services/preview/preview_progress.hpp"

#include <fmt/format.h>

#include <cmath>

namespace dravik::server::services::preview {
namespace {

// Quotes as the progress logs have always shown texts: escapes for the quote,
// the backslash and every control character.
void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    // Compared as unsigned, since bytes from 0x80 up may be negative as char and would pass for
    // control characters. This way UTF-8 text goes through unchanged.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", byte);
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// Finite values always carry a decimal point ("1.0", "0.25", "1.0e20").
std::string float_text(float value) {
  // NaN and the infinities have no decimal point either and must leave before the code that adds
  // one.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::string text = fmt::format("{}", value);
  if (text.find('.') != std::string::npos) return text;
  const auto exponent = text.find('e');
  // 1.0F is formatted as 1 and becomes 1.0 here. With an exponent, the addition has to go in front
  // of the e, or it would land on the exponent.
  if (exponent == std::string::npos) return text + ".0";
  text.insert(exponent, ".0");
  return text;
}

// Builds "Name { a: 1, b: \"x\" }" one field at a time.
class Fields {
 public:
  // Keeps a reference to the caller's string, which must outlive this object.
  explicit Fields(std::string& out, std::string_view name) : out_(out) {
    out_ += name;
    out_ += " {";
  }
  // Returns the output itself, so that a caller can append a value of its own form, such as a list
  // or a nested record, right behind the name.
  std::string& field(std::string_view name) {
    out_ += first_ ? " " : ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    return out_;
  }
  void text(std::string_view name, std::string_view value) { append_quoted(field(name), value); }
  template <typename Number>
  void number(std::string_view name, Number value) {
    field(name) += fmt::format("{}", value);
  }
  // Without any field the result is "Name {}", with no inner space.
  void close() { out_ += first_ ? "}" : " }"; }

 private:
  std::string& out_;
  bool first_ = true;
};

void append_result(std::string& out, const core::world::WorldPreviewResult& result) {
  Fields fields(out, "WorldPreviewResult");
  fields.text("seed", result.seed);
  fields.number("radius_blocks", result.radius_blocks);
  fields.number("center_x", result.center_x);
  fields.number("center_z", result.center_z);
  fields.field("zoom") += float_text(result.zoom);
  fields.text("image_data_url", result.image_data_url);
  // This is the whole output under another name, so no other field may be started until the
  // bracket is closed.
  std::string& list = fields.field("biomes_found");
  list += '[';
  for (std::size_t i = 0; i < result.biomes_found.size(); ++i) {
    if (i > 0) list += ", ";
    append_quoted(list, result.biomes_found[i]);
  }
  list += ']';
  fields.number("min_elevation", result.min_elevation);
  fields.number("max_elevation", result.max_elevation);
  fields.number("render_time_ms", result.render_time_ms);
  fields.close();
}

// Needs one overload for each alternative of PreviewProgress; std::visit does not compile if one
// is missing.
struct Writer {
  std::string& out;

  void operator()(const StartingWorker& value) const {
    Fields fields(out, "StartingWorker");
    fields.text("message", value.message);
    fields.close();
  }
  void operator()(const Forceloading& value) const {
    Fields fields(out, "Forceloading");
    fields.number("percent", static_cast<unsigned>(value.percent));
    fields.text("message", value.message);
    fields.close();
  }
  void operator()(const Rendering& value) const {
    Fields fields(out, "Rendering");
    fields.text("message", value.message);
    fields.close();
  }
  void operator()(const Ready& value) const {
    Fields fields(out, "Ready");
    append_result(fields.field("result"), value.result);
    fields.close();
  }
  void operator()(const Failed& value) const {
    Fields fields(out, "Failed");
    fields.text("error", value.error);
    fields.close();
  }
};

}  // namespace

std::string debug_text(const PreviewProgress& progress) {
  std::string out;
  std::visit(Writer{out}, progress);
  return out;
}

}  // namespace dravik::server::services::preview
