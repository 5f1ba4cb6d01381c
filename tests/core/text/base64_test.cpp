#include "core/text/base64.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace dravik::core::text {
namespace {

using enum Base64Alphabet;
using enum Base64Padding;

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

struct RfcVector {
  const char* plain;
  const char* padded;
  const char* unpadded;
};

// RFC 4648, section 10.
const RfcVector kRfcVectors[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
};

TEST(Base64Test, RfcVectorsEncodeAndDecodeInEveryMode) {
  for (const RfcVector& v : kRfcVectors) {
    SCOPED_TRACE(v.plain);
    EXPECT_EQ(base64_encode(std::string_view(v.plain)), v.padded);
    EXPECT_EQ(base64_encode(std::string_view(v.plain), standard, unpadded), v.unpadded);
    EXPECT_EQ(base64_encode(std::string_view(v.plain), url_safe, padded), v.padded);
    EXPECT_EQ(base64_decode(v.padded), bytes(v.plain));
    EXPECT_EQ(base64_decode(v.unpadded, standard, unpadded), bytes(v.plain));
    EXPECT_EQ(base64_decode(v.unpadded, url_safe, unpadded), bytes(v.plain));
    EXPECT_EQ(base64_decode_lenient(v.padded), bytes(v.plain));
    EXPECT_EQ(base64_decode_lenient(v.unpadded), bytes(v.plain));
  }
}

TEST(Base64Test, AlphabetsDifferInTheLastTwoDigits) {
  const std::vector<std::uint8_t> high = {0xfb, 0xef, 0xbe, 0xfb, 0xff};
  EXPECT_EQ(base64_encode(high, standard, padded), "+++++/8=");
  EXPECT_EQ(base64_encode(high, url_safe, padded), "-----_8=");
  EXPECT_EQ(base64_encode(high, url_safe, unpadded), "-----_8");
  EXPECT_EQ(base64_decode("+++++/8="), high);
  EXPECT_EQ(base64_decode("-----_8", url_safe, unpadded), high);
}

TEST(Base64Test, EveryByteValueRoundTrips) {
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  for (auto alphabet : {standard, url_safe}) {
    for (auto padding : {padded, unpadded}) {
      EXPECT_EQ(base64_decode(base64_encode(all, alphabet, padding), alphabet, padding), all);
    }
  }
}

struct StrictErrorCase {
  const char* name;
  std::string input;
  Base64Alphabet alphabet;
  Base64Padding padding;
  std::string message;
};

const StrictErrorCase kStrictErrors[] = {
    {"missing_padding", "Zg", standard, padded, "Invalid base64 length"},
    {"short_padding", "Zg=", standard, padded, "Invalid base64 length"},
    {"too_much_padding", "Zm8==", standard, padded, "Invalid base64 length"},
    {"padding_where_none_belongs", "Zm9v====", standard, padded, "Invalid base64 padding"},
    {"only_padding", "====", standard, padded, "Invalid base64 padding"},
    {"three_pads", "Z===", standard, padded, "Invalid base64 length"},
    {"padding_inside", "Zg==Zm9v", standard, padded, "Invalid base64 padding"},
    {"single_pad_inside", "Zm=v", standard, padded, "Invalid base64 padding"},
    {"padding_refused_when_unpadded", "Zg==", standard, unpadded, "Unexpected base64 padding"},
    {"lone_digit_unpadded", "Zm9vY", standard, unpadded, "Invalid base64 length"},
    {"lone_digit", "A", standard, unpadded, "Invalid base64 length"},
    // "Zh" would need the low four bits of 'h' to be zero; "Zm9" the low two bits of '9'.
    {"trailing_bits_after_two", "Zh==", standard, padded, "Non-zero trailing bits in base64 text"},
    {"trailing_bits_after_three", "Zm9=", standard, padded, "Non-zero trailing bits in base64 text"},
    {"trailing_bits_unpadded", "Zh", standard, unpadded, "Non-zero trailing bits in base64 text"},
    {"white_space", "Zm9v\nYmFy", standard, padded, "Invalid base64 character '\\n' at position 4"},
    {"url_digit_in_standard", "Zm9v-_8=", standard, padded, "Invalid base64 character '-' at position 4"},
    {"standard_digit_in_url", "Zm9v+/8=", url_safe, padded, "Invalid base64 character '+' at position 4"},
    {"bad_character_reported_before_length", "Zm*", standard, padded, "Invalid base64 character '*' at position 2"},
    {"non_ascii", "Zm9\xE9", standard, padded, "Invalid base64 character '\xC3\xA9' at position 3"},
};

class Base64StrictErrorTest : public testing::TestWithParam<StrictErrorCase> {};

TEST_P(Base64StrictErrorTest, ExactMessage) {
  const StrictErrorCase& c = GetParam();
  const auto decoded = base64_decode(c.input, c.alphabet, c.padding);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error(), c.message);
}

INSTANTIATE_TEST_SUITE_P(Table, Base64StrictErrorTest, testing::ValuesIn(kStrictErrors),
                         [](const auto& info) { return std::string(info.param.name); });

struct LenientCase {
  const char* name;
  std::string input;
  std::string decoded;
};

const LenientCase kLenientCases[] = {
    {"white_space_anywhere", " Zm9v\r\nYm\tFy \n", "foobar"},
    {"missing_padding", "Zm9vYg", "foob"},
    {"non_zero_trailing_bits_dropped", "Zm9vYh==", "foob"},
    {"lone_digit_dropped", "Zm9vY", "foo"},
    {"stops_at_first_pad", "Zg==Zm9v", "f"},
    {"anything_after_pad_ignored", "Zg=*** not base64 ***", "f"},
    {"leading_pad", "=Zm9v", ""},
    {"only_white_space", " \n\t", ""},
    {"form_feed", "Zm9v\f", "foo"},
};

class Base64LenientTest : public testing::TestWithParam<LenientCase> {};

TEST_P(Base64LenientTest, Decodes) {
  const auto decoded = base64_decode_lenient(GetParam().input);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(*decoded, bytes(GetParam().decoded));
}

INSTANTIATE_TEST_SUITE_P(Table, Base64LenientTest, testing::ValuesIn(kLenientCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Base64LenientErrorTest, OnlyCharactersOutsideTheAlphabetFail) {
  const auto bad = base64_decode_lenient("Zm\n*9v");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "Invalid base64 character '*' at position 3");

  const auto url_in_standard = base64_decode_lenient("-_8=");
  ASSERT_FALSE(url_in_standard.has_value());
  EXPECT_EQ(url_in_standard.error(), "Invalid base64 character '-' at position 0");

  EXPECT_EQ(base64_decode_lenient("-_8", url_safe), (std::vector<std::uint8_t>{0xfb, 0xff}));

  // Only tab, LF, FF, CR and space are skipped.
  const auto vertical_tab = base64_decode_lenient("Zm\v9v");
  ASSERT_FALSE(vertical_tab.has_value());
  EXPECT_EQ(vertical_tab.error(), "Invalid base64 character '\\u{b}' at position 2");
}

}  // namespace
}  // namespace dravik::core::text
