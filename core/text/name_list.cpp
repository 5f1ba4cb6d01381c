/*
 * Replaces surplus names with a count, then joins the items into one phrase.
 */
#include "core/text/name_list.hpp"

#include <fmt/format.h>

namespace dravik::core::text {

std::string name_list(const std::vector<std::string>& names, std::size_t named) {
  std::vector<std::string> items(names.begin(), names.size() > named ? names.begin() + named : names.end());
  // As the last item, the count gets the " and "; with `named` 0 it stands alone.
  if (names.size() > named) items.push_back(fmt::format("{} more", names.size() - named));
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += i + 1 == items.size() ? " and " : ", ";
    out += items[i];
  }
  return out;
}

}  // namespace dravik::core::text
