/*
 * Turns the JSON bodies of the account endpoints into plain structs, one function per request.
 * Each names its fields to an ObjectReader, and finish() returns either the filled struct or the
 * reader's error.
 */
#include "server/web/controllers/auth/auth_requests.hpp"

namespace dravik::server::web::controllers::auth {

namespace json = core::json;

json::Result<LoginRequest> read_login_request(const json::Node& node) {
  LoginRequest request;
  // Skip lets extra members pass, and ObjectOrArray also admits the positional form.
  json::ObjectReader reader{"LoginRequest", node, json::Unknown::Skip, json::Form::ObjectOrArray};
  reader.required("username", request.username);
  reader.required("password", request.password);
  reader.optional("totp_code", request.totp_code);
  return reader.finish(request);
}

json::Result<ChangePasswordRequest> read_change_password_request(const json::Node& node) {
  ChangePasswordRequest request;
  json::ObjectReader reader{"ChangePasswordRequest", node, json::Unknown::Skip,
                            json::Form::ObjectOrArray};
  // Keep these calls in the order of the array form: ["ann", "old", "new"] gives username "ann",
  // current password "old" and new password "new".
  reader.required("username", request.username);
  reader.required("currentPassword", request.current_password);
  reader.required("newPassword", request.new_password);
  return reader.finish(request);
}

json::Result<TotpEnableRequest> read_totp_enable_request(const json::Node& node) {
  TotpEnableRequest request;
  // With no further arguments the reader's default handling of unknown members and form applies,
  // unlike in the two functions above.
  json::ObjectReader reader{"TotpEnableRequest", node};
  reader.required("code", request.code);
  return reader.finish(request);
}

json::Result<ProfileUpdateRequest> read_profile_update_request(const json::Node& node) {
  ProfileUpdateRequest request;
  json::ObjectReader reader{"ProfileUpdateRequest", node};
  reader.required("currentUsername", request.current_username);
  reader.required("currentPassword", request.current_password);
  reader.optional("newUsername", request.new_username);
  reader.optional("newPassword", request.new_password);
  reader.optional("icon", request.icon);
  return reader.finish(request);
}

}  // namespace dravik::server::web::controllers::auth
