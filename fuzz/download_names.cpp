// File names from outside on their way into a folder or a header: an
// upload's part name stays one plain name, and any name gives a
// Content-Disposition value of printable ASCII that quotes it whole.

#include <string>

#include "fuzz/fuzz_check.hpp"
#include "server/web/controllers/files/file_names.hpp"

namespace files = dravik::server::web::controllers::files;
using dravik::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(dravik::fuzz::as_text(data, size));
  const std::string name = files::upload_name(text);
  check(!name.empty() && name != "." && name != "..", "an upload name is a plain name");
  check(name.find('/') == std::string::npos, "an upload name has no folder in it");

  const std::string header = files::content_disposition(text);
  for (const char c : header) {
    const auto byte = static_cast<unsigned char>(c);
    check(byte >= 0x20 && byte < 0x7f, "a disposition holds printable ASCII only");
  }
  const auto quoted_end = header.find("\"; filename*=UTF-8''");
  check(header.starts_with("attachment; filename=\"") && quoted_end != std::string::npos,
        "a disposition quotes the name, then gives it encoded");
  for (std::size_t i = 22; i < quoted_end; ++i) {
    if (header[i] == '\\') {
      ++i;
    } else {
      check(header[i] != '"', "a quote inside the name is escaped");
    }
  }
  (void)files::download_content_type(text);
  return 0;
}
