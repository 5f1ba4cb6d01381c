/*
 * Reads the one known field out of a query string, decoding keys and values as form text and
 * skipping other fields, so an unknown field does not make the request fail.
 */
#include "server/stats/stats_query.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>

namespace dravik::server::stats {
namespace {

constexpr std::string_view kInstanceIdKey = "instanceId";

// A malformed escape turns off percent decoding for the whole text, leaving only plus to space:
// "a%zz+b" gives "a%zz b", while "a%20b+c" gives "a b c".
std::string decode_form_text(std::string_view text) {
  auto escaped = boost::urls::make_pct_string_view(text);
  if (!escaped) {
    std::string raw(text);
    std::replace(raw.begin(), raw.end(), '+', ' ');
    return raw;
  }
  boost::urls::encoding_opts options;
  options.space_as_plus = true;
  return escaped->decode(options);
}

}  // namespace

std::expected<StatsQuery, std::string> parse_stats_query(std::string_view query) {
  StatsQuery parsed;
  while (!query.empty()) {
    const std::size_t end = query.find('&');
    const std::string_view pair = query.substr(0, end);
    query = end == std::string_view::npos ? std::string_view{} : query.substr(end + 1);
    if (pair.empty()) continue;
    const std::size_t equals = pair.find('=');
    const std::string key = decode_form_text(pair.substr(0, equals));
    if (key != kInstanceIdKey) continue;
    if (parsed.instance_id) return std::unexpected(fmt::format("duplicate field `{}`", kInstanceIdKey));
    // "instanceId" without "=" and "instanceId=" both store an empty string, which counts as
    // present and so differs from an absent field.
    parsed.instance_id = equals == std::string_view::npos ? std::string() : decode_form_text(pair.substr(equals + 1));
  }
  return parsed;
}

}  // namespace dravik::server::stats
