#include "core/net/trusted_hosts.hpp"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <string_view>

namespace dravik::core::net {
namespace {

struct UrlCase {
  std::string_view url;
  bool trusted;
};

constexpr UrlCase kUrlCases[] = {
    // Every listed host, exactly.
    {"https://dravik.invalid/panel.tar.gz", true},
    {"https://cdn.modrinth.com/data/AANobbMI/versions/1.0/sodium.jar", true},
    {"https://edge.forgecdn.net/files/1/2/mod.jar", true},
    {"https://mediafilez.forgecdn.net/files/1/2/mod.jar", true},
    {"https://maven.neoforged.net/releases/x.jar", true},
    {"https://maven.minecraftforge.net/net/x.jar", true},
    {"https://files.minecraftforge.net/maven/x.jar", true},
    {"https://meta.fabricmc.net/v2/versions", true},
    {"https://maven.fabricmc.net/net/fabricmc/x.jar", true},
    {"https://meta.quiltmc.org/v3/versions", true},
    {"https://maven.quiltmc.org/repository/x.jar", true},
    {"https://piston-meta.mojang.com/mc/game/version_manifest_v2.json", true},
    {"https://piston-data.mojang.com/v1/objects/abc/server.jar", true},
    {"https://launcher.mojang.com/v1/objects/abc/server.jar", true},
    {"https://launchermeta.mojang.com/mc/game/version_manifest.json", true},
    {"https://api.adoptium.net/v3/binary/latest/21/ga/linux/x64/jre/hotspot/normal/eclipse", true},
    // Subdomains.
    {"https://downloads.dravik.invalid/panel.tar.gz", true},
    {"https://a.b.cdn.modrinth.com/x", true},
    // Look-alikes that only end with the same letters, or only start with them.
    {"https://evilcdn.modrinth.com/x", false},
    {"https://notdravik.invalid/x", false},
    {"https://cdn.modrinth.com.evil.example/x", false},
    {"https://modrinth.com/x", false},
    {"https://cdn.modrinth.com./x", false},
    // Scheme.
    {"http://cdn.modrinth.com/x", false},
    {"ftp://cdn.modrinth.com/x", false},
    {"HTTPS://cdn.modrinth.com/x", true},
    // Ports: none, the default written out, or anything else.
    {"https://cdn.modrinth.com:8443/x", false},
    {"https://cdn.modrinth.com:80/x", false},
    {"https://cdn.modrinth.com:0/x", false},
    {"https://cdn.modrinth.com:443/x", true},
    {"https://cdn.modrinth.com:0443/x", true},
    {"https://cdn.modrinth.com:/x", true},
    // IP addresses are never trusted.
    {"https://127.0.0.1/x", false},
    {"https://104.18.0.1/x", false},
    {"https://[::1]/x", false},
    {"https://[2606:4700::6812:1]/x", false},
    // Letter case of the host does not matter.
    {"https://CDN.Modrinth.COM/x", true},
    {"https://Downloads.DRAVIK.invalid/x", true},
    // User name and password are ignored; the host is what counts.
    {"https://user:secret@cdn.modrinth.com/x", true},
    {"https://cdn.modrinth.com@untrusted.example/x", false},
    {"https://cdn.modrinth.com:443@untrusted.example/x", false},
    // Text that does not parse, or is not an absolute URL with a host.
    {"", false},
    {"not a url", false},
    {"https://", false},
    {"https:///x", false},
    {"//cdn.modrinth.com/x", false},
    {"/data/x.jar", false},
    {"https://cdn.modrinth.com/a b", false},
    {"https://cdn.modrinth.com\\@untrusted.example/x", false},
    // A percent-encoded host is not the listed name as written.
    {"https://cdn%2Emodrinth.com/x", false},
};

TEST(TrustedDownloadUrl, AllowsHttpsOnListedHostsAndTheirSubdomainsOnly) {
  for (const UrlCase& c : kUrlCases) {
    EXPECT_EQ(is_trusted_download_url(c.url), c.trusted) << c.url;
  }
}

TEST(TrustedDownloadUrl, ParsedOverloadAgreesWithTheTextOne) {
  for (const UrlCase& c : kUrlCases) {
    const auto parsed = boost::urls::parse_uri(c.url);
    if (parsed) {
      EXPECT_EQ(is_trusted_download_url(*parsed), c.trusted) << c.url;
    }
  }
}

}  // namespace
}  // namespace dravik::core::net
