#pragma once

#include <boost/url/url_view.hpp>
#include <optional>

#include "core/net/http_error.hpp"
#include "core/net/http_options.hpp"

namespace dravik::core::net {

// Whether `url` may be fetched under `trust`; the refusal otherwise. Under
// TrustedHostsOnly the URL must pass is_trusted_download_url, and libcurl,
// reading the same text, must find the same host and port, so the two parsers
// cannot disagree about where the connection goes.
std::optional<HttpError> check_hop_url(boost::urls::url_view url, TrustPolicy trust);

}  // namespace dravik::core::net
