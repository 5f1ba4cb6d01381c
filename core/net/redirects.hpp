#pragma once

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <expected>
#include <string>
#include <string_view>

#include "core/net/http_message.hpp"

namespace dravik::core::net {

inline constexpr int kMaxRedirects = 10;

// 301, 302, 303, 307 and 308: the statuses followed through Location.
bool is_redirect_status(int status);

// The Location of a redirect resolved against the URL that answered; refused
// with a sentence unless it parses and names an http or https URL.
std::expected<boost::urls::url, std::string> resolve_location(boost::urls::url_view base,
                                                              std::string_view location);

// Turns `request` into the one to send to `next` after a redirect with
// `status`, as browsers do: 303 (and 301/302 after a POST) become a GET
// without a body; credentials are not carried to another origin.
void adapt_for_redirect(HttpRequest& request, int status, boost::urls::url_view from,
                        boost::urls::url_view next);

}  // namespace dravik::core::net
