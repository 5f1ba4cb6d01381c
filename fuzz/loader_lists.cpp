// The loader catalogues' documents: Fabric and Quilt lists, Forge
// promotions and NeoForge's Maven metadata. The first line is the game
// version, the rest the document.

#include <nlohmann/json.hpp>

#include <algorithm>

#include "core/api/versions/compare_versions.hpp"
#include "core/api/versions/loader_lists.hpp"
#include "fuzz/fuzz_check.hpp"

namespace versions = dravik::core::api::versions;
using dravik::fuzz::check;

// The same text goes to the JSON readers and the Maven reader, so each of them also meets
// documents in a format it does not expect.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto rest = dravik::fuzz::as_text(data, size);
  const auto mc = dravik::fuzz::take_line(rest);
  // With exceptions turned off, text that is not JSON gives a discarded value and skips the two
  // JSON readers; the Maven reader below still gets the same bytes.
  const auto document = nlohmann::json::parse(rest, nullptr, false);
  if (!document.is_discarded()) {
    versions::LoaderVersionList meta;
    versions::read_meta_loader_versions(document, meta);
    check(meta.versions.empty() == !meta.recommended.has_value(), "a list has a first entry");
    versions::LoaderVersionList forge;
    versions::read_forge_promotions(document, mc, forge);
    check(forge.versions.size() <= 2, "recommended and latest at most");
  }
  const auto all = versions::read_maven_versions(rest);
  versions::LoaderVersionList neoforge;
  versions::select_neoforge_versions(all, mc, neoforge);
  // The comparison is strict, so the check fails when a later entry compares higher than the one
  // before it; equal neighbours pass.
  check(std::is_sorted(neoforge.versions.begin(), neoforge.versions.end(),
                       [](const auto& a, const auto& b) { return versions::compare_versions(a, b) > 0; }),
        "newest first");
  return 0;
}
