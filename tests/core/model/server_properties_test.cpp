/*
 * Pins down how the text of a server.properties file is split into lines, indexed by key, edited
 * and written back. A set rewrites the last line of its key or appends a new one, and the index
 * must go on pointing at the right lines. lines_of, index_of and pairs_of turn those views into
 * plain vectors that can be compared whole. The file tests then go through reading, editing and
 * writing in a temporary folder and cover the paths, sizes and bytes that are refused.
 */
#include "core/model/server_properties.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/fixtures/temp_dir.hpp"

namespace dravik::core::model {
namespace {

using Lines = std::vector<std::string>;
using Index = std::vector<std::pair<std::string, std::size_t>>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Holds a pair, a comment, an empty line and a pair with blanks to trim, so four lines give only
// two entries and a mix-up of line and entry numbers shows.
constexpr std::string_view kFourLines = "a=1\n#c\n\nb = two words \n";

Lines lines_of(const ServerProperties& properties) {
  Lines lines;
  for (std::size_t i = 0; i < properties.line_count(); ++i) lines.emplace_back(properties.line(i));
  return lines;
}

// Line numbers count from zero and include comments and empty lines, so they can be used with
// line().
Index index_of(const ServerProperties& properties) {
  Index index;
  for (const auto& entry : properties.entries()) index.emplace_back(entry.key, entry.line);
  return index;
}

Pairs pairs_of(const ServerProperties& properties) {
  Pairs pairs;
  for (const auto& entry : properties.entries()) pairs.emplace_back(entry.key, entry.value);
  return pairs;
}

TEST(ServerPropertiesRead, KeepsLinesUntrimmedAndIndexesKeys) {
  const auto properties = parse_server_properties(kFourLines);
  EXPECT_EQ(lines_of(properties), (Lines{"a=1", "#c", "", "b = two words "}));
  EXPECT_EQ(index_of(properties), (Index{{"a", 0}, {"b", 3}}));
  EXPECT_EQ(pairs_of(properties), (Pairs{{"a", "1"}, {"b", "two words"}}));
  // text() puts line feeds between lines and none after the last, so the final one of the input is
  // gone.
  EXPECT_EQ(properties.text(), "a=1\n#c\n\nb = two words ");
}

TEST(ServerPropertiesRead, LineShapes) {
  struct Case {
    std::string_view line;
    // Without a value when the line gives no entry.
    std::optional<std::pair<std::string, std::string>> pair;
  };
  // The first '=' splits the line, so "a=b=c" has the value "b=c". The value may be empty but the
  // key may not, even after trimming. An exclamation mark opens no comment here and becomes part
  // of the key.
  const Case cases[] = {
      {"  # note=1", std::nullopt},
      {"=value", std::nullopt},
      {"  =value", std::nullopt},
      {"no separator", std::nullopt},
      {"a=b=c", std::pair{"a", "b=c"}},
      {"level-seed=", std::pair{"level-seed", ""}},
      {"\tmotd = A Minecraft Server\t", std::pair{"motd", "A Minecraft Server"}},
      {"!weird=1", std::pair{"!weird", "1"}},
      {"\u00a0key\u3000=\u2003v", std::pair{"key", "v"}},  // Unicode white space trims too
  };
  for (const auto& c : cases) {
    const auto properties = parse_server_properties(c.line);
    // A line that gives no entry is still kept exactly, as writing the file back must not lose it.
    ASSERT_EQ(lines_of(properties), Lines{std::string(c.line)}) << c.line;
    if (c.pair) {
      EXPECT_EQ(pairs_of(properties), Pairs{*c.pair}) << c.line;
      EXPECT_EQ(index_of(properties), (Index{{c.pair->first, 0}})) << c.line;
    } else {
      EXPECT_TRUE(pairs_of(properties).empty()) << c.line;
      EXPECT_TRUE(index_of(properties).empty()) << c.line;
    }
  }
}

// A read keeps the text once and a few bytes per line, however short the
// lines: a file of three-byte lines held as separate strings cost some fifty
// times its size.
TEST(ServerPropertiesRead, KeepsMemoryOfTheOrderOfTheTextsSize) {
  std::string text = "max-players=20\n";
  while (text.size() < (1u << 20)) text += "a=\n";
  const auto properties = parse_server_properties(text);
  // The first line takes 15 bytes with its line feed and each later one 3, so the count follows
  // from the size.
  EXPECT_EQ(properties.line_count(), 1 + (text.size() - 15) / 3);
  EXPECT_EQ(properties.value("max-players"), "20");
  EXPECT_EQ(properties.value("a"), "");
  // Four times the text leaves twelve bytes for each three-byte line, its own characters included.
  EXPECT_LE(properties.footprint_bytes(), 4 * text.size());
  // The line feed is added back because text() leaves out the final one.
  EXPECT_EQ(properties.text() + "\n", text);
}

TEST(ServerPropertiesRead, LastValueOfATextReadsAsTheParsedFile) {
  // Each text goes through both the quick lookup and the full parser, whose answer is the expected
  // one. That ties the two together on trimming, comments, repeated keys, lone carriage returns
  // and texts without the key.
  const std::string_view texts[] = {
      "", "max-players=5", "max-players=5\r\nmax-players = 7 \r\n", "#max-players=5\n", " max-players\u3000=\t9\n",
      "max-players=1\rmax-players=2", "max-players=\nother=3", "=4\nmax-players", "Max-players=6\n",
  };
  for (const auto text : texts) {
    EXPECT_EQ(last_property_value(text, "max-players"), parse_server_properties(text).value("max-players")) << text;
  }
}

TEST(ServerPropertiesRead, LineEnds) {
  // The final line end is optional: it closes the last line and does not open an empty one.
  EXPECT_EQ(lines_of(parse_server_properties("a=1\r\nb=2\r\n")), (Lines{"a=1", "b=2"}));
  EXPECT_EQ(lines_of(parse_server_properties("a=1\r\nb=2")), (Lines{"a=1", "b=2"}));
  // A carriage return not followed by a line feed belongs to the line.
  EXPECT_EQ(lines_of(parse_server_properties("a=1\rb=2")), (Lines{"a=1\rb=2"}));
  // The second line feed closes an empty line, which does count.
  EXPECT_EQ(lines_of(parse_server_properties("a=1\n\n")), (Lines{"a=1", ""}));
  EXPECT_TRUE(lines_of(parse_server_properties("")).empty());
}

TEST(ServerPropertiesSet, ReplacesInPlaceOrAppends) {
  auto properties = parse_server_properties(kFourLines);
  ASSERT_TRUE(set_server_property(properties, "b", "3"));
  ASSERT_TRUE(set_server_property(properties, "c", "x"));
  EXPECT_EQ(lines_of(properties), (Lines{"a=1", "#c", "", "b=3", "c=x"}));
  EXPECT_EQ(index_of(properties), (Index{{"a", 0}, {"b", 3}, {"c", 4}}));
  EXPECT_EQ(pairs_of(properties), (Pairs{{"a", "1"}, {"b", "3"}, {"c", "x"}}));
}

TEST(ServerPropertiesSet, DuplicateKeysUseTheLastOccurrence) {
  auto properties = parse_server_properties("motd=A\na=1\n# x\n\n\nmotd=B\nz=0\n");
  EXPECT_EQ(properties.value("motd"), "B");
  using Values = std::map<std::string_view, std::string_view>;
  // One value per key, sorted by key, whereas entries() lists both motd lines in file order.
  EXPECT_EQ(properties.last_values(), (Values{{"a", "1"}, {"motd", "B"}, {"z", "0"}}));

  ASSERT_TRUE(set_server_property(properties, "motd", "C"));
  EXPECT_EQ(properties.text(), "motd=A\na=1\n# x\n\n\nmotd=C\nz=0");
  EXPECT_EQ(pairs_of(properties), (Pairs{{"motd", "A"}, {"a", "1"}, {"motd", "C"}, {"z", "0"}}));
  EXPECT_EQ(index_of(properties), (Index{{"motd", 0}, {"a", 1}, {"motd", 5}, {"z", 6}}));
  EXPECT_EQ(properties.value("motd"), "C");
  EXPECT_EQ(properties.value("Motd"), std::nullopt);  // keys are case-sensitive
}

TEST(ServerPropertiesSet, ASetValueReadsAsGivenUntilTheFileIsReadAgain) {
  auto properties = parse_server_properties("motd = old \n");
  // A set value is stored without trimming, so it keeps its blanks until the text is parsed again.
  ASSERT_TRUE(set_server_property(properties, "motd", " new\u3000"));
  // The line becomes "pad= = ". Parsing splits it at the first '=' and trims the rest, which
  // leaves "=" as the value.
  ASSERT_TRUE(set_server_property(properties, "pad", " = "));
  EXPECT_EQ(properties.value("motd"), " new\u3000");
  EXPECT_EQ(pairs_of(properties), (Pairs{{"motd", " new\u3000"}, {"pad", " = "}}));
  EXPECT_EQ(properties.text(), "motd= new\u3000\npad= = ");
  EXPECT_EQ(pairs_of(parse_server_properties(properties.text())), (Pairs{{"motd", "new"}, {"pad", "="}}));
}

TEST(ServerPropertiesSet, AValueTakenFromTheSameFileIsCopiedBeforeTheTextGrows) {
  auto properties = parse_server_properties("motd=" + std::string(100, 'x') + "\nb=1");
  // The value comes from the very object being changed, so it has to stay readable while that
  // object's text is rewritten. Twenty rounds give the storage more than one chance to move.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(set_server_property(properties, "b", *properties.value("motd")));
  EXPECT_EQ(properties.value("b"), std::string(100, 'x'));
  // b is replaced each time, so no line is added.
  EXPECT_EQ(properties.line_count(), 2u);
}

TEST(ServerPropertiesSet, RefusesWhatTheGameWouldReadDifferently) {
  struct Case {
    std::string_view key;
    std::string_view value;
    std::string_view message;
  };
  // The run of backslashes at the end of a value is what counts: an odd run leaves one unpaired,
  // which would join the next line to this one. One and three are therefore refused. In the last
  // value the first two form a pair and the third opens a malformed escape.
  const Case cases[] = {
      {"", "1", "Property keys must not be empty."},
      {"server port", "1", "Property key \"server port\" may only contain letters, digits, '.', '_' and '-'."},
      {"a=b", "1", "Property key \"a=b\" may only contain letters, digits, '.', '_' and '-'."},
      {"a:b", "1", "Property key \"a:b\" may only contain letters, digits, '.', '_' and '-'."},
      {"#motd", "1", "Property key \"#motd\" may only contain letters, digits, '.', '_' and '-'."},
      {"motd\n", "1", "Property key \"motd\n\" may only contain letters, digits, '.', '_' and '-'."},
      {"motd", "line\nbreak", "Property values must not contain line breaks."},
      {"motd", "carriage\rreturn", "Property values must not contain line breaks."},
      {"motd", "ends in \\", "Property values must not end in a single backslash."},
      {"motd", "three \\\\\\", "Property values must not end in a single backslash."},
      {"motd", "caf\\u00e", "Property \"motd\" holds a malformed \\uXXXX escape; the game could not read the file."},
      {"level-name", "w\\u00rld",
       "Property \"level-name\" holds a malformed \\uXXXX escape; the game could not read the file."},
      {"motd", "\\\\\\u", "Property \"motd\" holds a malformed \\uXXXX escape; the game could not read the file."},
  };
  for (const auto& c : cases) {
    auto properties = parse_server_properties(kFourLines);
    // The copy lets the whole object be compared after a refusal, entries as well as text.
    const auto before = properties;
    const auto result = set_server_property(properties, c.key, c.value);
    ASSERT_FALSE(result) << c.key << " / " << c.value;
    EXPECT_EQ(result.error(), c.message);
    EXPECT_EQ(properties, before) << c.key;
  }
}

TEST(ServerPropertiesSet, AcceptsEscapedBackslashesAndEveryKeyCharacter) {
  ServerProperties properties;
  // This value ends in two backslashes, which form a pair and leave none to continue the line.
  ASSERT_TRUE(set_server_property(properties, "Key.name_1-x", "C:\\\\"));
  ASSERT_TRUE(set_server_property(properties, "motd", "\\u00a7aGreen \\\\ slash"));
  ASSERT_TRUE(set_server_property(properties, "level-seed", ""));
  EXPECT_EQ(properties.text(), "Key.name_1-x=C:\\\\\nmotd=\\u00a7aGreen \\\\ slash\nlevel-seed=");
}

TEST(ServerPropertiesSetMany, EachKeyAtItsLastLineOrAppendedInKeyOrder) {
  using Changes = std::map<std::string, std::string>;
  struct Case {
    std::string_view text;
    Changes changes;
    std::string_view expected;
  };
  // New keys are appended in the order of the map, so b-new comes before new1. In the first case
  // the last motd line is rewritten without its leading blanks, and the commented one is left
  // alone. Keys differ by case, so setting a leaves "A=3" as it is.
  const Case cases[] = {
      {"motd=A\n#motd=X\na=1\n  motd = B \r\nz=0\n# c\n", Changes{{"a", "2"}, {"motd", "C"}, {"new1", "x"}, {"b-new", "y"}},
       "motd=A\n#motd=X\na=2\nmotd=C\nz=0\n# c\nb-new=y\nnew1=x"},
      {"", Changes{{"z", "1"}, {"a", ""}}, "a=\nz=1"},
      {"a=1\n=2\nA=3\n a.b = 4", Changes{{"a", "x"}, {"a.b", "y"}, {"a.c", "z"}}, "a=x\n=2\nA=3\na.b=y\na.c=z"},
  };
  for (const Case& c : cases) {
    auto properties = parse_server_properties(c.text);
    ASSERT_TRUE(set_server_properties(properties, c.changes)) << c.text;
    EXPECT_EQ(properties.text(), c.expected) << c.text;
  }
}

// Many keys over many lines: the same lines as setting the keys one by one.
TEST(ServerPropertiesSetMany, SameAsOneByOneOverALargeFile) {
  std::string text;
  std::map<std::string, std::string> changes;
  for (int key = 0; key < 44; ++key) {
    for (int line = 0; line < 50; ++line) text += "# comment line\n";
    // Every third key adds no old line, and key % 20 makes names repeat: 1 and 41 both write
    // key-1. No old line is named key-20 or higher, so those changes must be appended. This mixes
    // single, repeated and absent keys.
    if (key % 3 != 0) text += fmt::format("key-{} = old {}\n", key % 20, key);
    changes.emplace(fmt::format("key-{}", key), fmt::format("new {}", key));
  }
  auto many = parse_server_properties(text);
  auto one_by_one = parse_server_properties(text);
  ASSERT_TRUE(set_server_properties(many, changes));
  // Walking the map sets the keys in sorted order, the same order in which the joint call appends
  // new ones.
  for (const auto& [key, value] : changes) ASSERT_TRUE(set_server_property(one_by_one, key, value));
  EXPECT_EQ(many.text(), one_by_one.text());
  EXPECT_EQ(index_of(many), index_of(one_by_one));
  // Set keys read as given until reread, like set_server_property's.
  EXPECT_EQ(pairs_of(many), pairs_of(one_by_one));
}

TEST(ServerPropertiesSetMany, ARefusedChangeChangesNothing) {
  auto properties = parse_server_properties(kFourLines);
  const auto before = properties;
  // The bad value sits between two good ones. The change to a comes first in key order and must
  // not remain either, so a caller never sees half of the changes applied.
  const auto result = set_server_properties(properties, {{"a", "2"}, {"b", "ends in \\"}, {"c", "3"}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Property values must not end in a single backslash.");
  EXPECT_EQ(properties, before);
}

class ServerPropertiesFile : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so the tests do not see each other's files.
  tests::TempDir dir;
};

TEST_F(ServerPropertiesFile, RoundTripKeepsEverythingButTheChangedLine) {
  const auto path = dir.write("server.properties",
                              "#Minecraft server properties\r\n#Sun Jan 01 12:00:00 UTC 2023\r\n"
                              "enable-jmx-monitoring=false\r\nserver-port=25565\r\nmotd=A Minecraft Server\r\n"
                              "  spaced-key =  spaced value \r\nserver-port=25570\r\n");
  auto properties = read_server_properties(path);
  ASSERT_TRUE(properties) << properties.error().message();
  // The file names server-port twice, and the later line decides.
  EXPECT_EQ(properties->value("server-port"), "25570");

  ASSERT_TRUE(set_server_property(*properties, "server-port", "30000"));
  ASSERT_TRUE(set_server_property(*properties, "server-ip", "127.0.0.1"));
  ASSERT_TRUE(write_server_properties(*properties, path));

  // Parsing removed the carriage returns and writing joins with line feeds alone. Untouched lines
  // keep their blanks, the first server-port stays at 25565, and only the last one takes the new
  // value.
  EXPECT_EQ(tests::read_file(path),
            "#Minecraft server properties\n#Sun Jan 01 12:00:00 UTC 2023\n"
            "enable-jmx-monitoring=false\nserver-port=25565\nmotd=A Minecraft Server\n"
            "  spaced-key =  spaced value \nserver-port=30000\nserver-ip=127.0.0.1");
  const auto again = read_server_properties(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->value("server-port"), "30000");
  EXPECT_EQ(again->value("spaced-key"), "spaced value");
}

TEST_F(ServerPropertiesFile, WritesNewFileAtomically) {
  const auto path = dir / "server.properties";
  ServerProperties properties;
  ASSERT_TRUE(set_server_property(properties, "motd", "Hello"));
  ASSERT_TRUE(write_server_properties(properties, path));
  EXPECT_EQ(tests::read_file(path), "motd=Hello");
  std::size_t entries = 0;
  // Counts whatever is in the folder, so a leftover helper file would show up as a second entry.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u) << "no temporary file left behind";

  // No lines give an empty file, not a lone line feed, and the earlier content is replaced.
  EXPECT_TRUE(write_text_lines({}, path));
  EXPECT_EQ(tests::read_file(path), "");
}

TEST_F(ServerPropertiesFile, ReadErrors) {
  const auto missing = read_server_properties(dir / "missing.properties");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);

  const auto folder = read_server_properties(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), std::errc::is_a_directory);

  // A link in the file's place could lead out of the instance; a FIFO would
  // block the read until someone writes to it.
  const auto target = dir.write("elsewhere.properties", "motd=outside\n");
  std::filesystem::create_symlink(target, dir / "linked.properties");
  const auto linked = read_server_properties(dir / "linked.properties");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), std::errc::too_many_symbolic_link_levels);
  // Checked because without the FIFO the read below would fail for a missing file instead.
  ASSERT_EQ(::mkfifo((dir / "fifo.properties").c_str(), 0644), 0);
  const auto fifo = read_server_properties(dir / "fifo.properties");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error(), std::errc::invalid_argument);

  // A lone E9 byte is not valid UTF-8. This reader refuses it, while load_java_properties takes it
  // as Latin-1.
  const auto latin1 = read_server_properties(dir.write("latin1.properties", "motd=caf\xe9\n"));
  ASSERT_FALSE(latin1);
  EXPECT_EQ(latin1.error(), std::errc::illegal_byte_sequence);

  // A sparse giant costs no disk; it is refused by its size, never read into memory.
  const auto giant = dir / "giant.properties";
  std::filesystem::resize_file(dir.write("giant.properties", "max-players=5\n"), 64ULL << 20);
  const auto big = read_server_properties(giant);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), std::errc::file_too_large);
  // Exactly the limit must pass and one byte more must fail. The reader of raw bytes is used here
  // because only the size matters, not whether the padding makes sense as properties.
  std::filesystem::resize_file(giant, kMaxServerPropertiesBytes);
  EXPECT_TRUE(read_server_properties_bytes(giant)) << "the limit itself is accepted";
  std::filesystem::resize_file(giant, kMaxServerPropertiesBytes + 1);
  EXPECT_EQ(read_server_properties_bytes(giant).error(), std::errc::file_too_large);

  // Writing does not create the parent folder, so a missing one is an error.
  const auto no_folder = write_text_lines({"a=1"}, dir / "absent" / "server.properties");
  EXPECT_FALSE(no_folder);
}

}  // namespace
}  // namespace dravik::core::model
