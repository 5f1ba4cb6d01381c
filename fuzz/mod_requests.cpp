// The JSON bodies the mod routes read: the install body, the file-name list,
// the side body and the setup import body. Nothing crashes; whatever a reader accepts, written back
// as JSON, reads again to the same record.

#include <nlohmann/json.hpp>

#include <string>

#include "core/json/strict_reader.hpp"
#include "core/export/bom_writer.hpp"
#include "fuzz/fuzz_check.hpp"
#include "server/web/controllers/mods/install_request.hpp"
#include "server/web/controllers/mods/mod_name_requests.hpp"
#include "server/web/controllers/mods/setup_requests.hpp"

namespace mods = dravik::server::web::controllers::mods;
namespace json = dravik::core::json;
using dravik::fuzz::check;

namespace {

// Leaves an absent value out of the object instead of writing null, so the second read meets a
// missing key just where the first gave no value.
void put(nlohmann::json& object, const char* name, const std::optional<std::string>& value) {
  if (value) object[name] = *value;
}

// Compares field by field. A field added to InstallRequest must be added here and to the body
// written in check_install, or its round trip goes unchecked.
bool same(const mods::InstallRequest& a, const mods::InstallRequest& b) {
  return a.origin == b.origin && a.project_id == b.project_id && a.version_id == b.version_id &&
         a.file_id == b.file_id && a.download_url == b.download_url && a.filename == b.filename;
}

// Starts from an explicit empty object because a request without any field must be written as {};
// a default-made value would be written as null.
void check_install(std::string_view input) {
  auto request = json::read_text(input, mods::read_install_request);
  if (!request) return;
  nlohmann::json written = nlohmann::json::object();
  put(written, "origin", request->origin);
  put(written, "projectId", request->project_id);
  put(written, "versionId", request->version_id);
  put(written, "fileId", request->file_id);
  put(written, "downloadUrl", request->download_url);
  put(written, "filename", request->filename);
  auto again = json::read_text(written.dump(), mods::read_install_request);
  check(again && same(*request, *again), "an install body reads back as written");
}

// The list is compared in order and with its duplicates, so a reader that sorted names or dropped
// repeats would fail on the list it accepted first.
void check_names(std::string_view input) {
  auto names = json::read_text(input, mods::read_mod_filenames_request);
  if (!names) return;
  const nlohmann::json written = {{"filenames", names->filenames}};
  auto again = json::read_text(written.dump(), mods::read_mod_filenames_request);
  check(again && again->filenames == names->filenames, "a file-name list reads back as written");
}

// Goes from the parsed side to its name and back, which ties the body reader to the names the
// manifest code writes: a side renamed in one place alone fails here.
void check_side(std::string_view input) {
  auto body = json::read_text(input, mods::read_set_side_body);
  if (!body) return;
  const std::string_view name = dravik::core::export_::mod_side_name(body->side);
  check(name == "both" || name == "client" || name == "server", "a side is one of the three");
  const nlohmann::json written = {{"side", name}};
  auto again = json::read_text(written.dump(), mods::read_set_side_body);
  check(again && again->side == body->side, "a side body reads back as written");
}

void check_import(std::string_view input) {
  auto payload = json::read_text(input, mods::read_import_setup_payload);
  if (!payload) return;
  std::string lowered = payload->strategy;
  // Lowers A to Z by hand, without the locale, and leaves other bytes as they are: 'R' (82)
  // becomes 'r' (114). So "RePlace" must replace, while "replace " with a trailing blank must not.
  for (char& c : lowered) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  check(mods::replaces(*payload) == (lowered == "replace"), "only \"replace\", in any case, replaces");
  // ordered_json keeps keys in the order they were added, where plain nlohmann::json would sort
  // them, so the manifest is read again in the order its writer gave.
  nlohmann::ordered_json written = {{"strategy", payload->strategy}};
  if (payload->code) written["code"] = *payload->code;
  if (payload->bom) written["bom"] = dravik::core::export_::bom_to_ordered_json(*payload->bom);
  auto again = json::read_text(written.dump(), mods::read_import_setup_payload);
  // For the manifest only its presence is compared here. That has to come first, since the next
  // check dereferences both manifests.
  check(again && again->code == payload->code && again->strategy == payload->strategy &&
            again->bom.has_value() == payload->bom.has_value(),
        "an import body reads back as written");
  if (payload->bom) {
    // Compares the manifests through their compact text, so a difference shows up only in what the
    // writer puts out.
    check(dravik::core::export_::write_bom_compact(*again->bom) == dravik::core::export_::write_bom_compact(*payload->bom),
          "an imported manifest reads back as written");
  }
}

}  // namespace

// The readers get the same bytes in turn and share no state, so a body that one refuses can still
// be accepted by another.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = dravik::fuzz::as_text(data, size);
  check_install(input);
  check_names(input);
  check_side(input);
  check_import(input);
  return 0;
}
