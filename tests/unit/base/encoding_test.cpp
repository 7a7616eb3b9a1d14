/*
 * Tests Base64 and hex in both directions. Alphabet and padding are separate choices that default
 * to standard and padded. The Base64 decoder takes just the text its encoder would write for those
 * choices, while the hex decoder accepts either letter case.
 */
#include "base/encoding.hpp"

#include <gtest/gtest.h>

using namespace torvel::base;

namespace {
constexpr auto kStd = Base64Alphabet::kStandard;
constexpr auto kUrl = Base64Alphabet::kUrlSafe;
constexpr auto kPad = Base64Padding::kPadded;
constexpr auto kNoPad = Base64Padding::kUnpadded;
}  // namespace

TEST(Base64, RoundTripsTheStandardVectorsInEveryForm) {
  struct Case {
    std::string bytes, padded, unpadded;
  };
  // The last row reaches the two characters in which the alphabets differ: bytes fb ff split into
  // 62, 63 and 60, which is "+/8" in one and "-_8" in the other.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "+/8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.padded);
    EXPECT_EQ(base64_encode(c.bytes, kStd, kNoPad), c.unpadded);
    EXPECT_EQ(base64_decode(c.padded), c.bytes);
    EXPECT_EQ(base64_decode(c.unpadded, kStd, kNoPad), c.bytes);
  }
  EXPECT_EQ(base64_encode(std::string("\xfb\xff"), kUrl, kNoPad), "-_8");
  EXPECT_EQ(base64_decode("-_8", kUrl, kNoPad), "\xfb\xff");
}

TEST(Base64, RefusesNonCanonicalText) {
  struct Case {
    const char* text;
    Base64Alphabet alphabet;
    Base64Padding padding;
  };
  // One byte fills 8 of the 12 bits in two characters, so the low four must be zero. "Zg" ends in
  // 32 (100000), while "Zh" ends in 33 (100001) and is refused; otherwise two texts would decode
  // to the same byte.
  const Case cases[] = {
      {"Zg=", kStd, kPad},      // padded text of the wrong length
      {"Zg", kStd, kPad},       // padding missing
      {"Zg==", kUrl, kNoPad},   // "=" where no padding is allowed
      {"Zh", kUrl, kNoPad},     // unused low bits set
      {"Zm9=", kStd, kPad},     // unused low bits set before the padding
      {"Z", kUrl, kNoPad},      // 4n+1 characters
      {"Zm9vY", kUrl, kNoPad},
      {"+/8", kUrl, kNoPad},    // standard alphabet given to the URL-safe decoder
      {"-_8=", kStd, kPad},
      {"Zm9v\n", kStd, kPad},   // white space
      {"Z=g=", kStd, kPad},
      {"====", kStd, kPad},
  };
  for (const auto& c : cases) EXPECT_FALSE(base64_decode(c.text, c.alphabet, c.padding)) << c.text;
}

TEST(Hex, EncodesLowerAndDecodesEitherCase) {
  // The length is given because the bytes start with zero.
  EXPECT_EQ(hex_encode(std::string("\x00\x9f\xff", 3)), "009fff");
  EXPECT_EQ(hex_decode("009FfF"), std::string("\x00\x9f\xff", 3));
  // An odd number of digits leaves half a byte.
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
}
