#include "base/text.hpp"

#include <gtest/gtest.h>

using namespace torvel::base;

TEST(Utf8, FaultsAndLossyConversion) {
  struct Case {
    std::string in;
    std::size_t valid_up_to;
    std::optional<std::size_t> error_len;  // both ignored when `valid`
    bool valid;
    std::string lossy;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain \xC3\xA9\xF0\x9F\x98\x80", 0, {}, true, "plain \xC3\xA9\xF0\x9F\x98\x80"},
      {"a\xC3", 1, std::nullopt, false, "a" + r},                             // cut inside a sequence
      {"a\xF0\x9F\x98", 1, std::nullopt, false, "a" + r},                     // one subpart, one U+FFFD
      {"a\xC3(b", 1, 1, false, "a" + r + "(b"},
      {"\xC0\xAF", 0, 1, false, r + r},                                       // overlong: each byte
      {"\xE0\x80\x80", 0, 1, false, r + r + r},
      {"\xED\xA0\x80", 0, 1, false, r + r + r},                               // surrogate
      {"\xF4\x90\x80\x80", 0, 1, false, r + r + r + r},                       // above U+10FFFF
      {"\xF0\x9F\x98x", 0, 3, false, r + "x"},
      {"\xE2\x82\x41", 0, 2, false, r + "A"},
      {"\xFF", 0, 1, false, r},
  };
  for (const auto& c : cases) {
    auto fault = find_utf8_fault(c.in);
    EXPECT_EQ(is_valid_utf8(c.in), c.valid);
    if (!c.valid) {
      ASSERT_TRUE(fault);
      EXPECT_EQ(fault->valid_up_to, c.valid_up_to);
      EXPECT_EQ(fault->error_len, c.error_len);
    }
    EXPECT_EQ(utf8_lossy(c.in), c.lossy);
  }
}

TEST(Utf8, FaultsAfterLongAsciiRunsAreFoundWhereTheyAre) {
  // ASCII is skipped several bytes at a time: a fault or a valid sequence at each offset
  // around those steps.
  for (std::size_t at = 0; at < 20; ++at) {
    const std::string ascii(at, 'a');
    EXPECT_TRUE(is_valid_utf8(ascii + "\xE2\x82\xAC" + std::string(9, 'b'))) << at;
    for (const char* bad : {"\xFF", "\xC3(", "\x80"}) {
      auto fault = find_utf8_fault(ascii + bad + std::string(9, 'b'));
      ASSERT_TRUE(fault) << at;
      EXPECT_EQ(fault->valid_up_to, at);
      EXPECT_EQ(fault->error_len, std::optional<std::size_t>(1));
    }
    auto cut = find_utf8_fault(ascii + "\xE2\x82");
    ASSERT_TRUE(cut) << at;
    EXPECT_EQ(cut->valid_up_to, at);
    EXPECT_EQ(cut->error_len, std::nullopt);
  }
}

TEST(Utf8, CutsKeepCharacterBoundaries) {
  const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € 😀 : 1+2+3+4 bytes
  EXPECT_EQ(cut_to_bytes(s, 100), s);
  EXPECT_EQ(cut_to_bytes(s, 10), s);
  EXPECT_EQ(cut_to_bytes(s, 9), "a\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(cut_to_bytes(s, 2), "a");
  EXPECT_EQ(cut_to_bytes(s, 0), "");
  EXPECT_EQ(scalar_count(s), 4u);
  EXPECT_EQ(cut_to_scalars(s, 2), "a\xC3\xA9");
  EXPECT_EQ(cut_to_scalars(s, 4), s);
  EXPECT_EQ(cut_to_scalars(s, 0), "");
}

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
  const std::string ws = "\t\n\v\f\r \xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9"
                         "\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80";
  EXPECT_EQ(trim(ws + "x y" + ws), "x y");
  EXPECT_TRUE(is_blank(ws));
  EXPECT_TRUE(is_blank(""));
  // Zero-width space (U+200B), BOM (U+FEFF) and U+180E lack the property and stay.
  for (const char* kept : {"\xE2\x80\x8B", "\xEF\xBB\xBF", "\xE1\xA0\x8E"}) {
    EXPECT_EQ(trim(std::string(" ") + kept + " "), kept);
    EXPECT_FALSE(is_blank(kept));
  }
  EXPECT_EQ(trim_start("  a  "), "a  ");
  EXPECT_EQ(trim_end("  a  "), "  a");
  EXPECT_EQ(non_blank(" \xE3\x80\x80 "), std::nullopt);
  EXPECT_EQ(non_blank(" id\n"), "id");
}

TEST(Text, TrimStopsAtInvalidUtf8WithoutReadingPastTheEnd) {
  // Truncated or broken sequences are never taken for white space, and never read beyond the text.
  const std::pair<std::string, std::string> cases[] = {
      {"\xe2\x05", "\xe2\x05"},          // lead byte of U+2005 with a bad continuation
      {" \xe2\x80", "\xe2\x80"},          // U+2000..U+200A cut short at the end
      {"\xe2 ", "\xe2"},                    //
      {"\xc0\xa0 ", "\xc0\xa0"},          // overlong U+0020
      {" \x80\xc2\x85", "\x80"},          // stray continuation, then U+0085
      {"\xed\xa0\x80 ", "\xed\xa0\x80"},  // a surrogate
  };
  for (const auto& [in, out] : cases) {
    std::string buf = in;  // exact-size heap copy, so ASan sees any over-read
    EXPECT_EQ(trim(std::string_view(buf.data(), buf.size())), out);
    EXPECT_FALSE(is_blank(buf));
  }
}

TEST(Text, AsciiCaseFolding) {
  EXPECT_EQ(ascii_lower("OFF \xC3\x89t\xC3\xA9 Z"), "off \xC3\x89t\xC3\xA9 z");  // É unchanged
  EXPECT_TRUE(ascii_iequals("Bearer", "bEARER"));
  EXPECT_FALSE(ascii_iequals("\xC3\x89", "\xC3\xA9"));
  EXPECT_TRUE(starts_with_ascii_ci("Content-Type: x", "content-type"));
  EXPECT_FALSE(starts_with_ascii_ci("Con", "content"));
}
