/*
 * Creates libcurl easy handles and string lists as owning pointers, so their cleanup follows
 * scope.
 */
#include "core/net/curl_handles.hpp"

#include <mutex>

namespace dravik::core::net {
namespace {

bool initialise_curl_once() {
  static std::once_flag once;
  static bool initialised = false;
  std::call_once(once, [] { initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return initialised;
}

}  // namespace

CurlEasy make_curl_easy() {
  if (!initialise_curl_once()) {
    return nullptr;
  }
  return CurlEasy(curl_easy_init());
}

std::optional<CurlList> make_curl_list(const std::vector<std::string>& texts) {
  CurlList list;
  for (const std::string& text : texts) {
    curl_slist* extended = curl_slist_append(list.get(), text.c_str());
    if (extended == nullptr) {
      return std::nullopt;
    }
    // For a non-empty list, append returns the head already held, so ownership is released first;
    // otherwise reset() would free the list it is given.
    static_cast<void>(list.release());
    list.reset(extended);
  }
  return list;
}

}  // namespace dravik::core::net
