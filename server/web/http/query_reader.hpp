#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dravik::server::web::http {

// A refused query is answered 400 with the reader's reason after this.
inline constexpr std::string_view kQueryRefusalPrefix = "Failed to deserialize query string: ";

// Reads a query string into declared fields, as form data: pairs split at
// "&" and "=", "+" is a space, valid percent escapes are decoded (a broken
// one is kept as written). Keys nobody declared are ignored. Declare, then
// finish():
//
//   StatsQuery q;
//   QueryReader r{request.query};
//   r.optional("instanceId", q.instance_id);
//   if (auto done = r.finish(); !done) ... 400, kQueryRefusalPrefix + error
//
// Reasons: "duplicate field `k`", "missing field `k`", "provided string was
// not `true` or `false`", "invalid UTF-8 in field `k`", and for integers
// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type", "number too small to fit in
// target type" (an optional sign, then decimal digits). The first problem in
// the text is reported; missing fields after the whole text was read.
// Keys and targets must outlive the reader.
class QueryReader {
 public:
  explicit QueryReader(std::string_view query) : query_(query) {}

  QueryReader& required(std::string_view key, std::string& out);
  QueryReader& optional(std::string_view key, std::optional<std::string>& out);
  QueryReader& required(std::string_view key, bool& out);
  QueryReader& optional(std::string_view key, std::optional<bool>& out);
  QueryReader& required(std::string_view key, std::int32_t& out);
  QueryReader& optional(std::string_view key, std::optional<std::int32_t>& out);

  std::expected<void, std::string> finish();

 private:
  struct Field {
    std::string_view key;
    bool required;
    std::string* text = nullptr;
    std::optional<std::string>* optional_text = nullptr;
    bool* flag = nullptr;
    std::optional<bool>* optional_flag = nullptr;
    std::int32_t* integer = nullptr;
    std::optional<std::int32_t>* optional_integer = nullptr;
    bool seen = false;
  };

  QueryReader& declare(Field field);
  std::expected<void, std::string> store(Field& field, std::string value);

  std::string_view query_;
  std::vector<Field> fields_;
};

// A decimal 32-bit signed integer with an optional "+" or "-", or the reason
// it is not one (the reasons listed above).
std::expected<std::int32_t, std::string_view> parse_query_int32(std::string_view text);

// Form-data decoding of one key or value: "+" is a space, "%XY" with two hex
// digits is that byte, any other "%" stays as written.
std::string decode_form_component(std::string_view text);

}  // namespace dravik::server::web::http
