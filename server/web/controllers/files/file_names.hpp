#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dravik::server::web::controllers::files {

// The name offered for a download whose path has no last component.
inline constexpr std::string_view kDefaultDownloadName = "download";

// The Content-Type of a download, by the extension of its file name (matched
// as written, capitals included); application/octet-stream otherwise.
std::string_view download_content_type(std::string_view file_name);

// `attachment; filename="..."; filename*=UTF-8''...`: the quoted name with
// quotes and backslashes escaped and control and non-ASCII bytes as "_",
// then the exact name percent-encoded (RFC 6266, RFC 8187). Any name gives a
// valid header value.
std::string content_disposition(std::string_view file_name);

// The name an uploaded part is written under: the last "/"-separated
// component of its file name ("uploaded_file" without one), "file" when
// that is empty, "." or "..".
std::string upload_name(const std::optional<std::string>& filename);

}  // namespace dravik::server::web::controllers::files
