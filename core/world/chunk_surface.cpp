#include "core/world/chunk_surface.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <optional>
#include <vector>

#include "core/world/nbt_reader.hpp"

namespace dravik::core::world {
namespace {

constexpr std::string_view kNamespace = "minecraft:";
constexpr std::string_view kDefaultBiome = "minecraft:plains";
// From this DataVersion (1.16) on a packed index never runs on into the next long.
constexpr std::int32_t kFirstNonSpanningVersion = 2529;
constexpr int kSectionSide = 16;
constexpr int kChunkColumns = kSectionSide * kSectionSide;

constexpr std::array<std::string_view, 35> kTransparent = {
    "air",           "cave_air",       "void_air",       "short_grass",   "tall_grass",
    "grass",         "large_fern",     "fern",           "dead_bush",     "dandelion",
    "poppy",         "blue_orchid",    "allium",         "azure_bluet",   "red_tulip",
    "orange_tulip",  "white_tulip",    "pink_tulip",     "oxeye_daisy",   "cornflower",
    "lily_of_the_valley", "torch",     "wall_torch",     "redstone_wire", "lever",
    "light",         "ladder",         "rail",           "powered_rail",  "detector_rail",
    "activator_rail", "vine",          "tripwire",       "tripwire_hook", "barrier",
};

const NbtValue* find(const NbtCompound& compound, std::string_view name) {
  const auto it = compound.find(name);
  return it == compound.end() ? nullptr : &it->second;
}

template <typename T>
const T* find_as(const NbtCompound& compound, std::string_view name) {
  const NbtValue* value = find(compound, name);
  return value ? std::get_if<T>(&value->v) : nullptr;
}

// The first of `names` present, whatever its type.
template <typename... Names>
const NbtValue* first_present(const NbtCompound& compound, Names... names) {
  const NbtValue* found = nullptr;
  ((found = found ? found : find(compound, names)), ...);
  return found;
}

// Byte, Short or Int, sign-extended; nothing else.
std::optional<std::int32_t> small_int(const NbtCompound& compound, std::string_view name) {
  const NbtValue* value = find(compound, name);
  if (!value) return std::nullopt;
  if (const auto* b = std::get_if<std::int8_t>(&value->v)) return *b;
  if (const auto* s = std::get_if<std::int16_t>(&value->v)) return *s;
  if (const auto* i = std::get_if<std::int32_t>(&value->v)) return *i;
  return std::nullopt;
}

std::optional<std::string_view> entry_name(const NbtValue& entry) {
  if (const auto* text = std::get_if<std::string>(&entry.v)) return *text;
  if (const auto* compound = std::get_if<NbtCompound>(&entry.v)) {
    if (const auto* name = find_as<std::string>(*compound, "Name")) return *name;
  }
  return std::nullopt;
}

// The palette index of block i, or nothing when its long lies past the data.
std::optional<std::uint64_t> packed_index(const NbtLongArray& words, std::size_t i, unsigned bits, bool spanning) {
  const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
  if (spanning) {
    const std::size_t start = i * bits;
    const std::size_t word = start / 64;
    const unsigned shift = start % 64;
    const bool runs_on = shift + bits > 64;
    if (word + (runs_on ? 1 : 0) >= words.size()) return std::nullopt;
    std::uint64_t value = static_cast<std::uint64_t>(words[word]) >> shift;
    if (runs_on) value |= static_cast<std::uint64_t>(words[word + 1]) << (64 - shift);
    return value & mask;
  }
  const std::size_t per_word = 64 / bits;
  const std::size_t word = i / per_word;
  if (word >= words.size()) return std::nullopt;
  return (static_cast<std::uint64_t>(words[word]) >> ((i % per_word) * bits)) & mask;
}

struct ColumnScan {
  std::int32_t x0;
  std::int32_t z0;
  std::string_view biome;
  SurfaceSink& sink;
  std::array<bool, kChunkColumns> found{};
  int open = kChunkColumns;

  void settle(int x, int z, std::string_view name, std::int32_t y) {
    found[static_cast<std::size_t>(kSectionSide * z + x)] = true;
    --open;
    sink.column(x0 + x, z0 + z, name, biome, y);
  }
  bool is_open(int x, int z) const { return !found[static_cast<std::size_t>(kSectionSide * z + x)]; }
};

void scan_section(const NbtCompound& section, std::int32_t section_y, bool spanning, ColumnScan& scan) {
  const NbtCompound* states = &section;
  if (const NbtValue* nested = find(section, "block_states")) {
    states = std::get_if<NbtCompound>(&nested->v);
    if (!states || states->empty()) return;
  }
  const NbtValue* palette_value = first_present(*states, "palette", "Palette");
  const auto* palette = palette_value ? std::get_if<NbtList>(&palette_value->v) : nullptr;
  if (!palette || palette->empty()) return;
  const NbtValue* data_value = first_present(*states, "data", "Data", "BlockStates");
  const auto* words = data_value ? std::get_if<NbtLongArray>(&data_value->v) : nullptr;

  const std::int32_t base_y = kSectionSide * section_y;
  if (palette->size() == 1) {
    const auto name = entry_name(palette->front());
    if (!name || is_transparent_block(*name)) return;
    for (int z = 0; z < kSectionSide; ++z) {
      for (int x = 0; x < kSectionSide; ++x) {
        if (scan.is_open(x, z)) scan.settle(x, z, *name, base_y + kSectionSide - 1);
      }
    }
    return;
  }
  if (!words) return;
  const auto bits = std::max(4U, static_cast<unsigned>(std::bit_width(palette->size() - 1)));
  // Past 64 bits per index no long holds even one; nothing can be read.
  if (bits > 64) return;
  // Each palette entry is looked at once, not once per block that uses it.
  struct Entry {
    std::string_view name;
    bool opaque = false;
  };
  std::vector<Entry> entries(palette->size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (const auto name = entry_name((*palette)[i]); name && !is_transparent_block(*name)) entries[i] = {*name, true};
  }
  for (int local_y = kSectionSide - 1; local_y >= 0 && scan.open > 0; --local_y) {
    for (int z = 0; z < kSectionSide; ++z) {
      for (int x = 0; x < kSectionSide; ++x) {
        if (!scan.is_open(x, z)) continue;
        const auto i = static_cast<std::size_t>(kChunkColumns * local_y + kSectionSide * z + x);
        const auto index = packed_index(*words, i, bits, spanning);
        if (!index || *index >= entries.size() || !entries[*index].opaque) continue;
        scan.settle(x, z, entries[*index].name, base_y + local_y);
      }
    }
  }
}

// The members the scan reads, at whatever depth: the chunk's sections and,
// in each, its height, block states and biomes.
bool is_surface_field(std::string_view name) {
  static constexpr std::array<std::string_view, 13> kFields = {
      "DataVersion", "Level", "sections", "Sections", "Y",           "block_states", "palette",
      "Palette",     "data",  "Data",     "BlockStates", "biomes", "Name"};
  return std::ranges::find(kFields, name) != kFields.end();
}

}  // namespace

bool is_transparent_block(std::string_view name) {
  if (name.starts_with(kNamespace)) {
    name.remove_prefix(kNamespace.size());
  } else if (name.find(':') != std::string_view::npos) {
    return false;
  }
  return std::ranges::find(kTransparent, name) != kTransparent.end();
}

void insert_surface_column(SurfaceMap& map, SurfaceColumn column) {
  map.min_elevation = std::min(map.min_elevation, column.y);
  map.max_elevation = std::max(map.max_elevation, column.y);
  const auto key = std::pair{column.x, column.z};
  map.columns.insert_or_assign(key, std::move(column));
}

std::expected<void, NbtError> scan_chunk_surface(std::span<const std::uint8_t> chunk, std::int32_t chunk_x,
                                                 std::int32_t chunk_z, SurfaceSink& sink) {
  // Light, height maps, entities and the rest are checked but never stored.
  auto root = nbt_read_root(chunk, is_surface_field);
  if (!root) return std::unexpected(root.error());

  const auto data_version = small_int(*root, "DataVersion");
  const bool spanning = data_version && *data_version < kFirstNonSpanningVersion;
  const NbtCompound* container = find_as<NbtCompound>(*root, "Level");
  if (!container) container = &*root;
  if (container->empty()) return {};
  const NbtValue* sections_value = first_present(*container, "sections", "Sections");
  const auto* sections = sections_value ? std::get_if<NbtList>(&sections_value->v) : nullptr;
  if (!sections || sections->empty()) return {};

  std::string_view biome = kDefaultBiome;
  std::vector<std::pair<std::int32_t, const NbtCompound*>> kept;
  for (const NbtValue& element : *sections) {
    const auto* section = std::get_if<NbtCompound>(&element.v);
    if (!section || section->empty()) continue;
    const auto y = small_int(*section, "Y");
    if (!y) continue;
    const auto* biomes = find_as<NbtCompound>(*section, "biomes");
    if (biomes && !biomes->empty()) {
      if (const auto* palette = find_as<NbtList>(*biomes, "palette")) {
        for (const NbtValue& entry : *palette) {
          const auto* name = std::get_if<std::string>(&entry.v);
          if (name && !name->empty()) {
            biome = *name;
            break;
          }
        }
      }
    }
    kept.emplace_back(*y, section);
  }
  std::ranges::stable_sort(kept, [](const auto& a, const auto& b) { return a.first > b.first; });

  ColumnScan scan{kSectionSide * chunk_x, kSectionSide * chunk_z, biome, sink};
  for (const auto& [y, section] : kept) {
    if (scan.open == 0) break;
    scan_section(*section, y, spanning, scan);
  }
  return {};
}

std::expected<void, NbtError> parse_chunk_surface(std::span<const std::uint8_t> chunk, std::int32_t chunk_x,
                                                  std::int32_t chunk_z, SurfaceMap& map) {
  struct MapSink final : SurfaceSink {
    SurfaceMap& map;
    explicit MapSink(SurfaceMap& target) : map(target) {}
    void column(std::int32_t x, std::int32_t z, std::string_view block_name, std::string_view biome,
                std::int32_t y) override {
      insert_surface_column(map, SurfaceColumn{std::string(block_name), std::string(biome), x, z, y});
    }
  } sink(map);
  auto scanned = scan_chunk_surface(chunk, chunk_x, chunk_z, sink);
  if (scanned) ++map.chunks_parsed;
  return scanned;
}

}  // namespace dravik::core::world
