// Query strings read into declared fields. A query that reads must read the
// same again after its values are written back fully percent-encoded, every
// text read must be UTF-8, and a refusal must be one of the reader's reasons.

#include <fmt/format.h>

#include <optional>
#include <string>

#include "core/text/utf8.hpp"
#include "fuzz/fuzz_check.hpp"
#include "server/web/http/query_reader.hpp"

namespace web = dravik::server::web;
using dravik::fuzz::check;

namespace {

struct Record {
  std::string path;
  std::optional<std::string> id;
  bool recursive = false;
  std::optional<bool> force;

  bool operator==(const Record&) const = default;
};

std::expected<Record, std::string> read(std::string_view query) {
  Record record;
  web::http::QueryReader reader{query};
  reader.required("path", record.path)
      .optional("id", record.id)
      .required("recursive", record.recursive)
      .optional("force", record.force);
  if (auto done = reader.finish(); !done) return std::unexpected(done.error());
  return record;
}

std::string encoded(std::string_view text) {
  std::string out;
  for (const unsigned char c : text) out += fmt::format("%{:02X}", c);
  return out;
}

std::string written_back(const Record& record) {
  std::string query = "path=" + encoded(record.path) + "&recursive=" + (record.recursive ? "true" : "false");
  if (record.id) query += "&id=" + encoded(*record.id);
  if (record.force) query += std::string("&force=") + (*record.force ? "true" : "false");
  return query;
}

bool known_reason(std::string_view reason) {
  for (std::string_view start : {"missing field `", "duplicate field `", "invalid UTF-8 in field `"}) {
    if (reason.starts_with(start)) return true;
  }
  return reason == "provided string was not `true` or `false`";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view query = dravik::fuzz::as_text(data, size);
  check(web::http::decode_form_component(query).size() <= query.size(), "decoding never grows the text");
  auto record = read(query);
  if (!record) {
    check(known_reason(record.error()), "a refusal is one of the reader's reasons");
    return 0;
  }
  check(dravik::core::text::is_valid_utf8(record->path), "a text field is UTF-8");
  check(!record->id || dravik::core::text::is_valid_utf8(*record->id), "a text field is UTF-8");
  auto again = read(written_back(*record));
  check(again.has_value() && *again == *record, "values written back encoded read the same");
  return 0;
}
