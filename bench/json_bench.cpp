// Parsing and reading a ~1 MB record file (a bill of materials) with the
// strict reader, against nlohmann's own parser as a baseline.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/strict_reader.hpp"
#include "core/json/writer.hpp"

namespace json = dravik::core::json;

namespace {

// Generates one document of file entries and times three ways of taking it in: into typed records
// through read_bom and read_entry, into the strict reader's tree alone, and into nlohmann's value.
// All three get the same text from document() and report bytes per second over its full length, so
// their figures compare directly.
constexpr std::size_t kDocumentBytes = 1 << 20;

struct Entry {
  std::string path;
  std::string sha1;
  std::uint64_t size = 0;
  std::vector<std::string> tags;
  std::optional<std::string> url;
  bool required = true;
};

json::Result<Entry> read_entry(const json::Node& node) {
  Entry entry;
  json::ObjectReader r{"Entry", node, json::Unknown::Refuse};
  r.required("path", entry.path);
  r.required("sha1", entry.sha1);
  r.required("size", entry.size);
  r.defaulted("tags", entry.tags);
  r.optional("url", entry.url);
  // The generated entries carry no "required" key, so this call meets the absent case on every
  // one.
  r.defaulted("required", entry.required);
  return r.finish(entry);
}

json::Result<std::vector<Entry>> read_bom(const json::Node& node) {
  std::vector<Entry> entries;
  json::ObjectReader r{"Bom", node};
  r.required("files", entries, read_entry);
  return r.finish(entries);
}

std::string make_document() {
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  std::size_t bytes = 0;
  // The size is tested before each entry, so the last one crosses the limit. At about 170 compact
  // bytes each, that makes roughly 6,100 entries; the indentation added at the end is not counted,
  // so the text comes out larger than kDocumentBytes.
  for (int i = 0; bytes < kDocumentBytes; ++i) {
    nlohmann::ordered_json entry = {
        {"path", "mods/example-mod-" + std::to_string(i) + ".jar"},
        {"sha1", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"size", 1'048'576 + i},
        {"tags", {"client", "server"}},
        {"url", "https://example.invalid/files/" + std::to_string(i)},
    };
    bytes += json::to_compact(entry).size() + 1;
    files.push_back(std::move(entry));
  }
  // A list holding one pair whose first item is a string becomes an object, so this yields
  // {"files": [...]}, the shape read_bom expects.
  return json::to_pretty(nlohmann::ordered_json{{"files", std::move(files)}});
}

const std::string& document() {
  static const std::string text = make_document();
  return text;
}

void BM_ReadRecords(benchmark::State& state) {
  for (auto _ : state) {
    auto bom = json::read_text(document(), read_bom);
    if (!bom) state.SkipWithError(bom.error().message.c_str());
    benchmark::DoNotOptimize(bom);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}
BENCHMARK(BM_ReadRecords)->Unit(benchmark::kMillisecond);

// Leaves out read_bom, so set beside BM_ReadRecords it indicates what filling the records adds.
void BM_ParseTree(benchmark::State& state) {
  for (auto _ : state) {
    auto tree = json::parse(document());
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}
BENCHMARK(BM_ParseTree)->Unit(benchmark::kMillisecond);

void BM_NlohmannParse(benchmark::State& state) {
  for (auto _ : state) {
    auto value = nlohmann::json::parse(document());
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

}  // namespace
