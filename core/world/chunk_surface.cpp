#include "core/world/chunk_surface.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <optional>
#include <vector>

#include "core/world/nbt_check.hpp"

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

// The chunk is first checked whole (storing nothing, noting where the root's
// fields start); the scan then walks the checked bytes in place, so no tree
// is built and no block state array is copied.

// One member found in a compound: its tag and where its payload starts.
using Member = NbtSpot;

constexpr std::array<std::string_view, 4> kRootFields = {"DataVersion", "Level", "sections", "Sections"};
constexpr std::array<std::string_view, 2> kLevelFields = {"sections", "Sections"};

class CheckedNbt {
 public:
  explicit CheckedNbt(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::uint64_t be(std::size_t at, int width) const {
    std::uint64_t value = 0;
    for (int i = 0; i < width; ++i) value = (value << 8) | bytes_[at + static_cast<std::size_t>(i)];
    return value;
  }
  std::uint64_t long_at(std::size_t at) const {
    std::uint64_t value = 0;
    std::memcpy(&value, bytes_.data() + at, sizeof(value));
    return std::endian::native == std::endian::little ? std::byteswap(value) : value;
  }
  std::string_view text(std::size_t at) const {
    return {reinterpret_cast<const char*>(bytes_.data() + at + 2), static_cast<std::size_t>(be(at, 2))};
  }
  std::int32_t count(std::size_t at) const { return static_cast<std::int32_t>(be(at, 4)); }

  // Where the payload of `tag` at `at` ends.
  std::size_t skip(std::uint8_t tag, std::size_t at) const {
    switch (tag) {
      case nbt_tag::kByte: return at + 1;
      case nbt_tag::kShort: return at + 2;
      case nbt_tag::kInt:
      case nbt_tag::kFloat: return at + 4;
      case nbt_tag::kLong:
      case nbt_tag::kDouble: return at + 8;
      case nbt_tag::kByteArray: return at + 4 + array_length(at);
      case nbt_tag::kString: return at + 2 + be(at, 2);
      case nbt_tag::kIntArray: return at + 4 + 4 * array_length(at);
      case nbt_tag::kLongArray: return at + 4 + 8 * array_length(at);
      case nbt_tag::kList: {
        const std::uint8_t element = bytes_[at];
        const std::int32_t n = count(at + 1);
        std::size_t pos = at + 5;
        for (std::int32_t i = 0; i < n; ++i) pos = skip(element, pos);
        return pos;
      }
      default: {  // compound
        std::size_t pos = at;
        while (bytes_[pos] != nbt_tag::kEnd) {
          const std::uint8_t member = bytes_[pos];
          pos = skip(member, pos + 3 + be(pos + 1, 2));
        }
        return pos + 1;
      }
    }
  }

  // The last member of each name in `names` (the reader keeps the last of a
  // duplicate name), in one walk of the compound at `at`; where the compound
  // ends goes to `end` when asked.
  template <std::size_t N>
  std::array<Member, N> members(std::size_t at, const std::array<std::string_view, N>& names,
                                std::size_t* end = nullptr) const {
    std::array<Member, N> found{};
    std::size_t pos = at;
    while (bytes_[pos] != nbt_tag::kEnd) {
      const std::uint8_t tag = bytes_[pos];
      const std::string_view name = text(pos + 1);
      const std::size_t payload = pos + 3 + name.size();
      for (std::size_t i = 0; i < N; ++i) {
        if (name == names[i]) found[i] = Member{tag, payload};
      }
      pos = skip(tag, payload);
    }
    if (end != nullptr) *end = pos + 1;
    return found;
  }

  bool empty_compound(std::size_t at) const { return bytes_[at] == nbt_tag::kEnd; }

  // Byte, Short or Int, sign-extended; nothing else.
  std::optional<std::int32_t> small_int(Member member) const {
    switch (member.tag) {
      case nbt_tag::kByte: return static_cast<std::int8_t>(bytes_[member.at]);
      case nbt_tag::kShort: return static_cast<std::int16_t>(be(member.at, 2));
      case nbt_tag::kInt: return static_cast<std::int32_t>(be(member.at, 4));
      default: return std::nullopt;
    }
  }

 private:
  std::size_t array_length(std::size_t at) const {
    const std::int32_t n = count(at);
    return n <= 0 ? 0 : static_cast<std::size_t>(n);
  }

  std::span<const std::uint8_t> bytes_;
};

// The first of `members` present, whatever its tag.
template <std::size_t N>
Member first_present(const std::array<Member, N>& members) {
  for (const Member& member : members) {
    if (member) return member;
  }
  return {};
}

// A list's element tag, count and first element.
struct ListView {
  std::uint8_t element = nbt_tag::kEnd;
  std::size_t size = 0;
  std::size_t first = 0;
};

std::optional<ListView> as_list(const CheckedNbt& nbt, Member member) {
  if (member.tag != nbt_tag::kList) return std::nullopt;
  const std::int32_t n = nbt.count(member.at + 1);
  return ListView{static_cast<std::uint8_t>(nbt.be(member.at, 1)), n <= 0 ? 0 : static_cast<std::size_t>(n),
                  member.at + 5};
}

// The longs of a Long Array, read big-endian in place.
struct LongsView {
  const CheckedNbt* nbt = nullptr;
  std::size_t first = 0;
  std::size_t count = 0;

  std::size_t size() const { return count; }
  std::uint64_t operator[](std::size_t i) const { return nbt->long_at(first + 8 * i); }
};

// A palette entry's block name, if it has one; `next` is set to where the
// entry ends.
std::optional<std::string_view> entry_name(const CheckedNbt& nbt, std::uint8_t tag, std::size_t at,
                                           std::size_t& next) {
  if (tag == nbt_tag::kCompound) {
    const auto [name] = nbt.members(at, std::array<std::string_view, 1>{"Name"}, &next);
    if (name.tag == nbt_tag::kString) return nbt.text(name.at);
    return std::nullopt;
  }
  next = nbt.skip(tag, at);
  if (tag == nbt_tag::kString) return nbt.text(at);
  return std::nullopt;
}

// One bit per column (16 z + x) of a chunk's 16 x 16 layer.
using LayerBits = std::array<std::uint64_t, kChunkColumns / 64>;

// How a section's block states are packed: `bits` per index, and whether an
// index may run on into the next long (before 1.16) or never does.
struct Packing {
  unsigned bits = 4;
  bool spanning = false;
};

// The palette index of block i, or `none` when it lies past the palette or
// its long past the data.
std::uint32_t index_at(const LongsView& words, std::size_t i, Packing packing, std::uint32_t none) {
  const unsigned bits = packing.bits;
  const std::uint64_t mask = bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
  std::uint64_t value = 0;
  if (packing.spanning) {
    const std::size_t start = i * bits;
    const std::size_t word = start / 64;
    const unsigned shift = start % 64;
    const bool runs_on = shift + bits > 64;
    if (word + (runs_on ? 1 : 0) >= words.size()) return none;
    value = words[word] >> shift;
    if (runs_on) value |= words[word + 1] << (64 - shift);
  } else {
    const std::size_t per_word = 64 / bits;
    const std::size_t word = i / per_word;
    if (word >= words.size()) return none;
    value = words[word] >> ((i % per_word) * bits);
  }
  value &= mask;
  return value < none ? static_cast<std::uint32_t>(value) : none;
}

// Which blocks of layer `local_y` are opaque (`opaque` has an entry for each
// index up to `none`, which is never opaque, and may have more). `Bits` is
// fixed at compile time for the common widths (0: taken from the packing), so
// that the shifts and divisions fold into constants; a layer whose longs are
// all there is decoded without a bounds check per block.
template <unsigned Bits>
LayerBits opaque_blocks(const LongsView& words, int local_y, Packing packing, std::span<const std::uint8_t> opaque,
                        std::uint32_t none) {
  const unsigned width = Bits != 0 ? Bits : packing.bits;
  const std::uint64_t mask = width == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << width) - 1;
  const auto first = static_cast<std::size_t>(kChunkColumns * local_y);
  LayerBits hits{};
  const auto mark = [&](std::size_t column, std::uint64_t index) {
    hits[column / 64] |= std::uint64_t{opaque[index < none ? index : none]} << (column % 64);
  };
  // At 4 or 8 bits no index runs on, whether or not the layout lets it, and
  // a layer is whole longs: when the table covers every value of the width,
  // a long's blocks are looked up in an unrolled loop with no clamp.
  if constexpr (Bits == 4 || Bits == 8) {
    constexpr std::size_t kPerWord = 64 / Bits;
    if (opaque.size() > mask && (first + kChunkColumns) / kPerWord <= words.size()) {
      std::size_t word = first / kPerWord;
      for (auto& hit : hits) {
        for (std::size_t k = 0; k < 64 / kPerWord; ++k) {
          const std::uint64_t value = words[word++];
          for (std::size_t slot = 0; slot < kPerWord; ++slot) {
            hit |= std::uint64_t{opaque[(value >> (slot * Bits)) & mask]} << (k * kPerWord + slot);
          }
        }
      }
      return hits;
    }
  }
  if (packing.spanning) {
    const std::size_t last_word = ((first + kChunkColumns) * width - 1) / 64;
    if (last_word >= words.size()) {
      for (std::size_t column = 0; column < kChunkColumns; ++column) {
        mark(column, index_at(words, first + column, packing, none));
      }
      return hits;
    }
    std::size_t start = first * width;
    for (std::size_t column = 0; column < kChunkColumns; ++column, start += width) {
      const std::size_t word = start / 64;
      const unsigned shift = start % 64;
      std::uint64_t value = words[word] >> shift;
      if (shift + width > 64) value |= words[word + 1] << (64 - shift);
      mark(column, value & mask);
    }
    return hits;
  }
  // A long holds whole indices only.
  const std::size_t per_word = 64 / width;
  std::size_t word = first / per_word;
  std::size_t slot = first % per_word;
  if ((first + kChunkColumns - 1) / per_word >= words.size()) {
    for (std::size_t column = 0; column < kChunkColumns; ++column) {
      mark(column, index_at(words, first + column, packing, none));
    }
    return hits;
  }
  std::size_t column = 0;
  while (column < kChunkColumns) {
    std::uint64_t value = words[word++] >> (slot * width);
    for (; slot < per_word && column < kChunkColumns; ++slot, ++column) {
      mark(column, value & mask);
      value = width == 64 ? 0 : value >> width;
    }
    slot = 0;
  }
  return hits;
}

LayerBits opaque_blocks_any(const LongsView& words, int local_y, Packing packing,
                            std::span<const std::uint8_t> opaque, std::uint32_t none) {
  switch (packing.bits) {
    case 4: return opaque_blocks<4>(words, local_y, packing, opaque, none);
    case 5: return opaque_blocks<5>(words, local_y, packing, opaque, none);
    case 6: return opaque_blocks<6>(words, local_y, packing, opaque, none);
    case 7: return opaque_blocks<7>(words, local_y, packing, opaque, none);
    case 8: return opaque_blocks<8>(words, local_y, packing, opaque, none);
    default: return opaque_blocks<0>(words, local_y, packing, opaque, none);
  }
}

// The columns of a chunk whose top block is still unknown, one bit each
// (column 16 z + x), and where the found ones go.
struct ColumnScan {
  std::int32_t x0;
  std::int32_t z0;
  std::string_view biome;
  SurfaceSink& sink;
  LayerBits open_bits{~0ULL, ~0ULL, ~0ULL, ~0ULL};
  int open = kChunkColumns;

  void settle(int column, std::string_view name, std::int32_t y) {
    open_bits[static_cast<std::size_t>(column / 64)] &= ~(std::uint64_t{1} << (column % 64));
    --open;
    sink.column(x0 + column % kSectionSide, z0 + column / kSectionSide, name, biome, y);
  }
  // Settles every open column whose bit is set in `hits`, in column order.
  void settle_all(const LayerBits& hits, auto name_of, std::int32_t y) {
    for (std::size_t w = 0; w < hits.size(); ++w) {
      for (std::uint64_t bits = hits[w] & open_bits[w]; bits != 0; bits &= bits - 1) {
        const int column = static_cast<int>(64 * w) + std::countr_zero(bits);
        settle(column, name_of(column), y);
      }
    }
  }
};

constexpr std::array<std::string_view, 6> kStateFields = {"palette", "Palette", "data", "Data", "BlockStates",
                                                          "block_states"};
// A section's block state fields and, after them, its height and biomes:
// found in one walk of the section.
constexpr std::array<std::string_view, 8> kSectionFields = {
    "palette", "Palette", "data", "Data", "BlockStates", "block_states", "Y", "biomes"};
using SectionFields = std::array<Member, kSectionFields.size()>;

void scan_section(const CheckedNbt& nbt, const SectionFields& section, std::int32_t section_y, bool spanning,
                  ColumnScan& scan) {
  std::array<Member, kStateFields.size()> fields;
  std::copy_n(section.begin(), fields.size(), fields.begin());
  if (const Member nested = fields[5]) {
    if (nested.tag != nbt_tag::kCompound || nbt.empty_compound(nested.at)) return;
    fields = nbt.members(nested.at, kStateFields);
  }
  const auto palette = as_list(nbt, first_present(std::array{fields[0], fields[1]}));
  if (!palette || palette->size == 0) return;
  const Member data = first_present(std::array{fields[2], fields[3], fields[4]});
  const std::optional<LongsView> words =
      data.tag == nbt_tag::kLongArray
          ? std::optional<LongsView>(LongsView{&nbt, data.at + 4,
                                               static_cast<std::size_t>(std::max(0, nbt.count(data.at)))})
          : std::nullopt;

  const std::int32_t base_y = kSectionSide * section_y;
  if (palette->size == 1) {
    std::size_t next = 0;
    const auto name = entry_name(nbt, palette->element, palette->first, next);
    if (!name || is_transparent_block(*name)) return;
    scan.settle_all(LayerBits{~0ULL, ~0ULL, ~0ULL, ~0ULL}, [&](int) { return *name; }, base_y + kSectionSide - 1);
    return;
  }
  if (!words) return;
  const auto bits = std::max(4U, static_cast<unsigned>(std::bit_width(palette->size - 1)));
  // Past 64 bits per index no long holds even one; nothing can be read.
  if (bits > 64) return;
  // Each palette entry is looked at once, not once per block that uses it.
  // One more entry than the palette: the index of any block that names none.
  // Up to 8 bits the table covers every index the width can hold (those past
  // the palette are never opaque), so lookups need no clamp.
  const std::size_t table = std::max(palette->size + 1, bits <= 8 ? std::size_t{1} << bits : std::size_t{0});
  std::vector<std::string_view> names(palette->size + 1);
  std::vector<std::uint8_t> opaque(table, 0);
  std::size_t pos = palette->first;
  for (std::size_t k = 0; k < palette->size; ++k) {
    if (const auto name = entry_name(nbt, palette->element, pos, pos); name && !is_transparent_block(*name)) {
      names[k] = *name;
      opaque[k] = 1;
    }
  }
  // Layer by layer from the top: which blocks are opaque is worked out
  // without a branch per block, then only the open columns among them settle.
  const Packing packing{bits, spanning};
  const auto none = static_cast<std::uint32_t>(palette->size);
  for (int local_y = kSectionSide - 1; local_y >= 0 && scan.open > 0; --local_y) {
    const LayerBits hits = opaque_blocks_any(*words, local_y, packing, opaque, none);
    const std::size_t first = static_cast<std::size_t>(kChunkColumns * local_y);
    const auto name_of = [&](int column) {
      return names[index_at(*words, first + static_cast<std::size_t>(column), packing, none)];
    };
    scan.settle_all(hits, name_of, base_y + local_y);
  }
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
  // Checked as strictly as a full read (a chunk that would not decode counts
  // for nothing) in the same walk that finds the root's fields.
  std::array<Member, kRootFields.size()> root_fields;
  std::array<Member, kLevelFields.size()> level_fields;
  const NbtRootWatch watch{kRootFields, root_fields, "Level", kLevelFields, level_fields};
  if (auto checked = nbt_check_root(chunk, watch); !checked) return std::unexpected(std::move(checked.error()));
  const CheckedNbt nbt(chunk);
  const std::size_t root = 3 + nbt.be(1, 2);

  const auto [data_version_member, level, lower_sections, upper_sections] = root_fields;
  const auto data_version = nbt.small_int(data_version_member);
  const bool spanning = data_version && *data_version < kFirstNonSpanningVersion;
  std::size_t container = root;
  Member sections_member = lower_sections ? lower_sections : upper_sections;
  if (level.tag == nbt_tag::kCompound) {
    container = level.at;
    sections_member = level_fields[0] ? level_fields[0] : level_fields[1];
  }
  if (nbt.empty_compound(container)) return {};
  const auto sections = as_list(nbt, sections_member);
  if (!sections || sections->size == 0) return {};

  std::string_view biome = kDefaultBiome;
  std::vector<std::pair<std::int32_t, SectionFields>> kept;
  std::size_t pos = sections->first;
  for (std::size_t i = 0; i < sections->size; ++i) {
    const std::size_t element = pos;
    if (sections->element != nbt_tag::kCompound) {
      pos = nbt.skip(sections->element, pos);
      continue;
    }
    const SectionFields fields = nbt.members(element, kSectionFields, &pos);
    const Member y_member = fields[6];
    const Member biomes = fields[7];
    const auto y = nbt.small_int(y_member);
    if (!y) continue;
    if (biomes.tag == nbt_tag::kCompound && !nbt.empty_compound(biomes.at)) {
      const auto [palette_member] = nbt.members(biomes.at, std::array<std::string_view, 1>{"palette"});
      if (const auto palette = as_list(nbt, palette_member); palette && palette->element == nbt_tag::kString) {
        std::size_t entry = palette->first;
        for (std::size_t k = 0; k < palette->size; ++k, entry = nbt.skip(nbt_tag::kString, entry)) {
          if (const auto name = nbt.text(entry); !name.empty()) {
            biome = name;
            break;
          }
        }
      }
    }
    kept.emplace_back(*y, fields);
  }
  std::ranges::stable_sort(kept, [](const auto& a, const auto& b) { return a.first > b.first; });

  ColumnScan scan{kSectionSide * chunk_x, kSectionSide * chunk_z, biome, sink};
  for (const auto& [y, section] : kept) {
    if (scan.open == 0) break;
    scan_section(nbt, section, y, spanning, scan);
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
