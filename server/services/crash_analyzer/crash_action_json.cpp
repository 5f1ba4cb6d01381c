/*
 * Writes crash remediation actions as JSON and reads them back, with the kind under "actionType"
 * and its fields under "payload". The variant's index ties the parts together: it selects the
 * travelling name, the shape used in error messages and the function that reads the payload.
 * Because members may arrive in any order, reading takes two passes: the outer object yields the
 * kind and a pointer to the payload, and only then is the payload read as that kind. Both
 * directions get their field names from each_field, and the fix request reader reuses the action
 * reader for its nested member.
 */
#include "server/services/crash_analyzer/crash_action_json.hpp"

#include <array>
#include <optional>
#include <string_view>
#include <type_traits>

#include "core/json/messages.hpp"
#include "core/json/object_reader.hpp"
#include "core/json/value_reader.hpp"

namespace dravik::server::services::crash_analyzer {
namespace {

namespace json = core::json;

// The travelling names of the kinds, in the variant's order.
constexpr std::array<std::string_view, std::variant_size_v<CrashRemediationAction>> kKindNames = {
    "installMissingMod", "updateMod",       "disableMod", "removeDuplicateMod", "adjustMemory",
    "resetConfigFile",   "changeJavaVersion", "acceptEula", "openHelpUrl"};
// The same kinds as the refusal messages name a payload's shape.
constexpr std::array<std::string_view, std::variant_size_v<CrashRemediationAction>> kPayloadShapes = {
    "variant CrashRemediationAction::InstallMissingMod",  "variant CrashRemediationAction::UpdateMod",
    "variant CrashRemediationAction::DisableMod",         "variant CrashRemediationAction::RemoveDuplicateMod",
    "variant CrashRemediationAction::AdjustMemory",       "variant CrashRemediationAction::ResetConfigFile",
    "variant CrashRemediationAction::ChangeJavaVersion",  "variant CrashRemediationAction::AcceptEula",
    "variant CrashRemediationAction::OpenHelpUrl"};

// These shape texts appear only in refusal messages; they take no part in matching the input.
constexpr std::string_view kActionShape = "adjacently tagged enum CrashRemediationAction";
constexpr std::string_view kKindShape = "variant identifier";
constexpr std::string_view kUnitShape = "unit variant CrashRemediationAction::AcceptEula";
constexpr std::size_t kAcceptEula = 7;
// Stops the build if AcceptEula moves within the variant. The other positions are not checked, so
// a reordering of the variant must be carried into both name tables by hand.
static_assert(std::is_same_v<std::variant_alternative_t<kAcceptEula, CrashRemediationAction>, AcceptEula>);

// Every payload field of a kind, in its travelling order; the writer and the
// reader both walk this list, so what one emits the other knows.
template <class Action, class Visit>
void each_field(Action& action, Visit&& visit) {
  using Kind = std::remove_const_t<Action>;
  // The writer passes a const action and the reader a mutable one, so the comparison uses the type
  // without const; otherwise no branch would match when writing. AcceptEula has no branch because
  // it has no fields. A new kind without a branch still compiles, but its fields are neither
  // written nor read.
  if constexpr (std::is_same_v<Kind, InstallMissingMod>) {
    visit("provider", action.provider);
    visit("project_id", action.project_id);
    visit("project_name", action.project_name);
    visit("file_name", action.file_name);
    visit("download_url", action.download_url);
    visit("version_number", action.version_number);
  } else if constexpr (std::is_same_v<Kind, UpdateMod>) {
    visit("provider", action.provider);
    visit("old_file_name", action.old_file_name);
    visit("new_file_name", action.new_file_name);
    visit("download_url", action.download_url);
    visit("version_number", action.version_number);
  } else if constexpr (std::is_same_v<Kind, DisableMod>) {
    visit("file_name", action.file_name);
    visit("mod_name", action.mod_name);
  } else if constexpr (std::is_same_v<Kind, RemoveDuplicateMod>) {
    visit("file_name", action.file_name);
    visit("keep_file_name", action.keep_file_name);
  } else if constexpr (std::is_same_v<Kind, AdjustMemory>) {
    visit("current_gb", action.current_gb);
    visit("recommended_gb", action.recommended_gb);
  } else if constexpr (std::is_same_v<Kind, ResetConfigFile>) {
    visit("file_path", action.file_path);
    visit("backup_path", action.backup_path);
  } else if constexpr (std::is_same_v<Kind, ChangeJavaVersion>) {
    visit("required_major", action.required_major);
  } else if constexpr (std::is_same_v<Kind, OpenHelpUrl>) {
    visit("title", action.title);
    visit("url", action.url);
  }
}

json::Status refuse(json::Error error) { return std::unexpected(std::move(error)); }

// Finds the variant index for the text of "actionType". A value that did not parse is reported as
// a syntax error before its type is looked at, so broken JSON is not mistaken for a wrong type.
json::Status read_kind(const json::Node& value, std::optional<std::size_t>& kind) {
  if (value.type() == json::Node::Type::Unparsed) return refuse(json::syntax_error_of(value));
  const auto* text = value.get<std::string>();
  if (text == nullptr) return refuse(json::invalid_type(value, kKindShape));
  // The position in the table is the variant's index: "adjustMemory" is found at 4, which is
  // AdjustMemory. The comparison is exact, case included.
  for (std::size_t i = 0; i < kKindNames.size(); ++i) {
    if (kKindNames[i] == *text) {
      kind = i;
      return {};
    }
  }
  return refuse(json::unknown_variant(*text, kKindNames));
}

// Reads the payload as the alternative at index I. Fields are filled straight into a default-made
// action, which is handed on only when finish() reports no error.
template <std::size_t I>
json::Result<CrashRemediationAction> read_payload_as(const json::Node& payload) {
  std::variant_alternative_t<I, CrashRemediationAction> action{};
  json::ObjectReader reader{kPayloadShapes[I], payload};
  // Every field that each_field names is required, so leaving one out of the payload is refused.
  each_field(action, [&reader](std::string_view name, auto& field) { reader.required(name, field); });
  if (auto status = reader.finish(); !status) return std::unexpected(std::move(status.error()));
  return CrashRemediationAction{std::in_place_index<I>, std::move(action)};
}

// Turns an index known only at run time into a template argument, through a table with one reader
// for each alternative: kind 4 calls read_payload_as<4>. There is no range check, so `kind` must
// come from read_kind, and the index sequence must be as long as the variant.
template <std::size_t... I>
json::Result<CrashRemediationAction> read_payload(std::size_t kind, const json::Node& payload,
                                                  std::index_sequence<I...>) {
  using Reader = json::Result<CrashRemediationAction> (*)(const json::Node&);
  constexpr std::array<Reader, sizeof...(I)> kReaders = {&read_payload_as<I>...};
  return kReaders[kind](payload);
}

}  // namespace

nlohmann::ordered_json crash_action_to_json(const CrashRemediationAction& action) {
  // ordered_json keeps members in the order they were added, so "actionType" comes first and the
  // payload's fields follow the order of each_field.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["actionType"] = kKindNames[action.index()];
  // This kind gets no "payload" member at all, rather than an empty object or null.
  if (action.index() == kAcceptEula) return out;
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  std::visit(
      [&payload](const auto& kind) {
        each_field(kind, [&payload](std::string_view name, const auto& field) { payload[std::string(name)] = field; });
      },
      action);
  out["payload"] = std::move(payload);
  return out;
}

json::Result<CrashRemediationAction> read_crash_action(const json::Node& node) {
  if (auto status = json::detail::expect_object(node, kActionShape); !status) {
    return std::unexpected(std::move(status.error()));
  }
  std::optional<std::size_t> kind;
  // The payload may come before the kind that says how to read it.
  const json::Node* payload = nullptr;
  json::ObjectReader reader{"CrashRemediationAction", node};
  // The index is stored outside the reader because it is needed again once the whole object has
  // been walked.
  reader.custom("actionType", [&kind](const json::Node& value) { return read_kind(value, kind); });
  // The payload is optional at this stage, since whether it may be absent depends on a kind that
  // may not have been read yet. The lambda only notes where it is; the pointer refers into `node`
  // and is not kept after this function.
  reader.custom(
      "payload",
      [&payload](const json::Node& value) -> json::Status {
        payload = &value;
        return {};
      },
      json::Presence::Defaulted);
  if (auto status = reader.finish(); !status) return std::unexpected(std::move(status.error()));

  // Checked before the kind is considered, so a damaged payload is a syntax error for every kind,
  // acceptEula included.
  if (payload != nullptr && !payload->intact()) return std::unexpected(json::syntax_error_of(*payload));
  // Reading `*kind` relies on finish() having refused an object without a usable "actionType".
  if (*kind == kAcceptEula) {
    // For acceptEula a missing payload and a null one are equally good. Anything else is refused,
    // even an empty object.
    if (payload != nullptr && !payload->is_null()) {
      return std::unexpected(
          json::placed_after(json::invalid_type(*payload, kUnitShape), *payload, json::Container::Object));
    }
    return CrashRemediationAction{AcceptEula{}};
  }
  // The remaining kinds cannot do without a payload. There is no value to point at, so the error
  // is placed at the end of the object.
  if (payload == nullptr) return std::unexpected(json::placed(json::missing_field("payload"), node, node.end_offset()));
  auto action = read_payload(*kind, *payload, std::make_index_sequence<kKindNames.size()>{});
  if (!action) return std::unexpected(json::placed_after(std::move(action.error()), *payload, json::Container::Object));
  return action;
}

// Reads the action together with the restart wish. "action" must be present, while "autoRestart"
// may be left out.
json::Result<CrashFixRequest> read_crash_fix_request(const json::Node& node) {
  CrashFixRequest request;
  json::ObjectReader reader{"CrashFixRequest", node};
  reader.required("action", request.action, read_crash_action);
  reader.defaulted("autoRestart", request.auto_restart);
  return reader.finish(request);
}

}  // namespace dravik::server::services::crash_analyzer
