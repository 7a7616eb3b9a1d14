/*
 * Checks hashes, UUIDs and random helpers: fixed inputs against known results, random ones against
 * their format and range. Version 5 UUIDs are built on SHA-1, so a fault in that hash would show
 * in both groups.
 */
#include "base/hash.hpp"
#include "base/json_record.hpp"
#include "base/random.hpp"
#include "base/uuid.hpp"

#include <set>
#include <string>
#include <utility>

#include <gtest/gtest.h>

using namespace torvel::base;

TEST(Digest, KnownValuesAndPiecewiseAgreement) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The pieces "a", "" and "bc" must give the digest of "abc": state carries over between updates,
  // and an empty update changes nothing.
  Sha256 h;
  h.update("a");
  h.update("");
  h.update("bc");
  EXPECT_EQ(h.finish(), sha256("abc"));
}

// Lengths around the 55/56 and 64 byte padding edges, and a text of many blocks.
TEST(Digest, Sha1AcrossBlockAndPaddingEdges) {
  // SHA-1 takes 64-byte blocks and appends one marker byte and eight length bytes. 55 + 9 = 64
  // still fits one block, while 56 needs a second; likewise 119 + 9 = 128 fits two and 120 needs a
  // third. A million bytes fill exactly 15,625 blocks, which leaves the padding a block of its
  // own.
  const std::pair<std::string, std::string> cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
      {std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
      {std::string(63, 'a'), "03f09f5b158a7a8cdad920bddc29b81c18a551f5"},
      {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
      {std::string(65, 'a'), "11655326c708d70319be2610e8a57d9a5b959d3b"},
      {std::string(119, 'a'), "ee971065aaa017e0632a8ca6c77bb3bf8b1dfc56"},
      {std::string(120, 'a'), "f34c1488385346a55709ba056ddd08280dd4c6d6"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(sha1_hex(input), expected) << input.size() << " bytes";
}

TEST(Uuid, NameBasedVersion5) {
  auto dns = *Uuid::parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_EQ(Uuid::v5(dns, "python.org").to_string(), "886313e1-3b8a-5372-9b90-0c9aee199e5d");
  // The explicit length of 11 keeps the zero byte in the middle; without it the name would end
  // after "req_1".
  EXPECT_EQ(Uuid::v5(kUuidNamespaceOid, std::string("req_1\0msg_1", 11)).to_string(),
            "b910d843-7d42-518d-91df-5e8f8a9f5fd3");
  auto events = *Uuid::parse("e8c6fef8-5fe4-4dc2-9b48-47466355ced7");
  // The name is hashed as bytes, here the UTF-8 form of an accented letter.
  EXPECT_EQ(Uuid::v5(events, "caf\xC3\xA9").to_string(), "f579bde4-67d1-50ae-8096-15d04c845fe7");
}

TEST(Uuid, RandomVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    Uuid u = Uuid::random_v4();
    std::string text = u.to_string();
    EXPECT_EQ(u.version(), 4);
    // Index 19 is the first digit of the fourth group (8 + 1 + 4 + 1 + 4 + 1). Its top two bits
    // are fixed at 10, which leaves 8, 9, a or b.
    EXPECT_TRUE(text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b') << text;
    EXPECT_EQ(Uuid::parse(text), u);
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Uuid, ParsesTheUsualTextForms) {
  const auto want = *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
  // Upper case, no hyphens, braces and the urn prefix must all give the same value.
  for (const char* text : {"67E55044-10B1-426F-9247-BB680E5FE0C8", "67e5504410b1426f9247bb680e5fe0c8",
                           "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    EXPECT_EQ(Uuid::parse(text), want) << text;
  }
  // Near misses: a digit too few, hyphens in the wrong places at the right total length, other
  // separators, braces around the form without hyphens, a letter that is not hex, and a leading
  // space.
  for (const char* text : {"", "67e55044-10b1-426f-9247-bb680e5fe0c", "67e5504410b1-426f-9247-bb680e5fe0c8-",
                           "67e55044_10b1_426f_9247_bb680e5fe0c8", "{67e5504410b1426f9247bb680e5fe0c8}",
                           "g7e55044-10b1-426f-9247-bb680e5fe0c8", " 67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    EXPECT_FALSE(Uuid::parse(text)) << text;
  }
  EXPECT_EQ(read_json_text<Uuid>("\"67E55044-10B1-426F-9247-BB680E5FE0C8\""), want);
  // Bad text inside valid JSON throws, where parse itself would return an empty result.
  EXPECT_THROW(read_json_text<Uuid>("\"nope\""), Error);
}

TEST(Random, BetweenStaysInRange) {
  for (int i = 0; i < 200; ++i) {
    // Both bounds are included, and equal bounds leave a single possible value.
    auto v = random_between(1000, 1002);
    EXPECT_GE(v, 1000u);
    EXPECT_LE(v, 1002u);
  }
  EXPECT_EQ(random_between(7, 7), 7u);
  EXPECT_EQ(random_bytes(16).size(), 16u);
}
