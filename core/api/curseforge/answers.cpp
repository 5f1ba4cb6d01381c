/*
 * Turns the bodies of CurseForge answers into Mod and File records. Each body is parsed into an
 * nlohmann value first, then the part under "data" is located and handed to the record reader the
 * caller chose. List answers turn failures into an empty list, so their callers cannot tell a
 * failure from no results except through the log. Single records and fingerprint matches return a
 * PlatformApiError instead.
 */
#include "core/api/curseforge/answers.hpp"

#include <fmt/format.h>

#include "core/json/nlohmann_bridge.hpp"
#include "core/json/parser.hpp"
#include "core/json/strict_reader.hpp"
#include "core/json/value_reader.hpp"
#include "core/log/logging.hpp"

namespace dravik::core::api::curseforge {
namespace {

constexpr std::string_view kLogTarget = "dravik_core::api::curseforge";
// These patterns go through fmt::runtime, which skips the compile-time check, so each has to keep
// exactly one placeholder for the error message.
constexpr std::string_view kParseFailed = "Failed to parse CurseForge JSON response: {}";
constexpr std::string_view kArrayFailed = "Failed to deserialize CurseForge data array: {}";
constexpr std::string_view kNestedFailed = "Failed to deserialize nested CurseForge data array: {}";

// Records are read from the parsed value, so their errors carry no position.
json::Result<nlohmann::json> parse_value(std::string_view body) {
  auto document = json::parse(body);
  if (!document) return std::unexpected(std::move(document.error()));
  return json::to_nlohmann(document->root());
}

// All or nothing: when the reader rejects a record, the error is returned and whatever was already
// in the list is dropped. T cannot be deduced from the arguments, so callers name it.
template <class T, class Reader>
json::Result<std::vector<T>> read_list(const nlohmann::json& value, const Reader& reader) {
  return json::read_json(value, [&reader](const json::Node& node) -> json::Result<std::vector<T>> {
    std::vector<T> list;
    if (auto status = json::read(node, list, reader); !status) return std::unexpected(std::move(status.error()));
    return list;
  });
}

// A list answer: {"data":[...]} or {"data":{"data":[...]}}; anything else is
// an empty list, logged when it looked like one of the two.
template <class T, class Reader>
std::vector<T> parse_data_list(std::string_view body, const Reader& reader) {
  const auto log = core::log::logger(kLogTarget);
  auto value = parse_value(body);
  if (!value) {
    log->error(fmt::runtime(kParseFailed), value.error().message);
    return {};
  }
  // Valid JSON of another shape, such as a bare array, gives an empty list without a log line.
  if (!value->is_object()) return {};
  const auto data = value->find("data");
  if (data == value->end()) return {};
  if (data->is_array()) {
    auto list = read_list<T>(*data, reader);
    if (list) return std::move(*list);
    log->error(fmt::runtime(kArrayFailed), list.error().message);
  }
  // An array that failed to decode above also reaches this point and leaves here, already logged,
  // since it is not an object.
  if (!data->is_object()) return {};
  const auto inner = data->find("data");
  if (inner == data->end() || !inner->is_array()) return {};
  auto list = read_list<T>(*inner, reader);
  if (list) return std::move(*list);
  log->error(fmt::runtime(kNestedFailed), list.error().message);
  return {};
}

// A single-record answer: {"data": record}; without "data" the record is missing.
template <class T, class Reader>
PlatformResult<T> parse_data_record(std::string_view body, const Reader& reader, std::string not_found) {
  auto value = parse_value(body);
  if (!value) return std::unexpected(PlatformApiError::decode(std::move(value.error().message)));
  // Only a missing key counts as not found: {"data":null} passes this check and is left to the
  // reader. The check also matters for the lookup below, because operator[] on a non-const value
  // would insert a null for an absent key.
  if (!value->is_object() || !value->contains("data")) {
    return std::unexpected(PlatformApiError::status_error(404, std::move(not_found)));
  }
  auto record = json::read_json((*value)["data"], reader);
  if (!record) return std::unexpected(PlatformApiError::decode(std::move(record.error().message)));
  return std::move(*record);
}

// The files of {"data":{"exactMatches":[{"file":...},...]}}; whatever else
// the answer holds, or a match whose file does not decode, is passed over.
json::Result<std::vector<File>> parse_exact_matches(std::string_view body) {
  auto value = parse_value(body);
  if (!value) return std::unexpected(std::move(value.error()));
  std::vector<File> files;
  if (!value->is_object() || !value->contains("data") || !(*value)["data"].is_object()) return files;
  // Refers into the parsed value, which has to stay alive until the loop is done.
  const auto& data = (*value)["data"];
  const auto matches = data.find("exactMatches");
  if (matches == data.end() || !matches->is_array()) return files;
  for (const auto& match : *matches) {
    // The match is const, and operator[] on a const value requires the key to exist, so contains
    // has to come first.
    if (!match.is_object() || !match.contains("file")) continue;
    // A file that fails to decode is dropped without a log line and the others are kept, unlike
    // read_list, where one bad record loses the whole list.
    if (auto file = json::read_json(match["file"], read_file)) files.push_back(std::move(*file));
  }
  return files;
}

}  // namespace

std::vector<Mod> read_mod_list(std::string_view body) { return parse_data_list<Mod>(body, read_mod); }

std::vector<File> read_file_list(std::string_view body) { return parse_data_list<File>(body, read_file); }

PlatformResult<Mod> read_mod_answer(std::string_view body, std::string not_found) {
  return parse_data_record<Mod>(body, read_mod, std::move(not_found));
}

PlatformResult<File> read_file_answer(std::string_view body, std::string not_found) {
  return parse_data_record<File>(body, read_file, std::move(not_found));
}

PlatformResult<std::vector<File>> read_fingerprint_matches(std::string_view body) {
  auto files = parse_exact_matches(body);
  if (!files) return std::unexpected(PlatformApiError::decode(std::move(files.error().message)));
  return std::move(*files);
}

}  // namespace dravik::core::api::curseforge
