/*
 * Checks the JSON layer in both directions: parsing with its error positions, duplicate keys,
 * nesting limit and kept number text, then the compact, pretty and streaming writers. Most writer
 * tests compare two independent routes to the same output, so a change to one writer shows up
 * against the other. Parser refusals are compared as whole messages, including line and column.
 * Each test builds its own values, and the tests do not depend on order.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include "base/error.hpp"

using namespace torvel::base;
using namespace std::string_literals;

namespace {

// Gives back a marker instead of failing when the text parses, so the caller's comparison reports
// the wrongly accepted input.
std::string parse_error(std::string_view text) {
  try {
    parse_json(text);
  } catch (const Error& e) {
    return e.message();
  }
  return "(parsed)";
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

TEST(JsonParse, RefusesWithKindAndPositionButNeverTheInput) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"{\"a\":1} x", "trailing characters at line 1 column 9"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{\"token\":\"sk-secret", "EOF while parsing a value at line 1 column 19"},
      {"{\"a\": sk-secret}", "expected value at line 1 column 7"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{\"a\":\"\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
      {"[\"\xC3\x28\"]", "invalid UTF-8 in string at line 1 column 4"},
      {"[\"\\ud800\"]", "invalid unicode code point at line 1 column 9"},
      {"[\"\\q\"]", "invalid escape at line 1 column 4"},
      {"// c\n{}", "expected value at line 1 column 1"},
      // The library ends its input at a NUL byte; nothing after the value may hide behind one.
      {"{\"a\":1}\0 this is not JSON {{{"s, "trailing characters at line 1 column 8"},
      {"{\"servers\":[]}\0"s, "trailing characters at line 1 column 15"},
      {"[1]\n \0"s, "trailing characters at line 2 column 2"},
      {"{\"a\":\"\0\"}"s, "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
  };
  for (const auto& c : cases) {
    std::string got = parse_error(c.text);
    EXPECT_EQ(got, c.message) << c.text;
    // Input can hold credentials and messages can end up in logs, so the message must not quote
    // the text it refuses.
    EXPECT_EQ(got.find("sk-secret"), std::string::npos);
  }
}

TEST(JsonParse, AcceptsWhiteSpaceAroundAndKeepsLastDuplicate) {
  JsonDocument doc = parse_json_document(" \t\r\n{\"b\":1,\"a\":{\"x\":1,\"x\":2},\"b\":3}\n ");
  EXPECT_EQ(to_compact_json(doc.value), R"({"a":{"x":2},"b":3})");
  // Duplicates are looked up by the address of the object holding them plus the key, so the
  // pointer must come from doc.value itself; a copy of the value would have other addresses. The
  // outer object repeats "b", the inner one "x".
  EXPECT_TRUE(doc.duplicates.contains(doc.value.get_ptr<const Json::object_t*>(), "b"));
  EXPECT_FALSE(doc.duplicates.contains(doc.value.get_ptr<const Json::object_t*>(), "a"));
  EXPECT_TRUE(doc.duplicates.contains(doc.value["a"].get_ptr<const Json::object_t*>(), "x"));
}

TEST(JsonParse, NestingLimitIs128Levels) {
  // 127 open brackets pass and the 128th is refused where it stands, at column 128, before any
  // closing bracket is seen.
  EXPECT_NO_THROW(parse_json(nested(127)));
  EXPECT_EQ(parse_error(nested(128)), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  // Each round adds five bytes, so the 128th brace stands at 127 * 5 + 1 = 636. The text is never
  // closed, yet the limit is reported rather than the end of input.
  for (int i = 0; i < 200; ++i) objects += "{\"k\":";
  EXPECT_EQ(parse_error(objects), "recursion limit exceeded at line 1 column 636");
  // Deep text far beyond the limit fails fast rather than exhausting the stack.
  EXPECT_EQ(parse_error(nested(1'000'000)), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonWrite, CompactEscapingMatchesTheRecordFormat) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The slash and the byte 0x7f are written as they are, and so is text beyond ASCII. The explicit
  // length 4 is needed because that literal begins with a NUL.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"caf\xC3\xA9 \xE2\x80\xA6 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x80\xA6 \xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) {
    std::string viaString;
    append_json_string(viaString, c.in);
    EXPECT_EQ(viaString, c.out);
    EXPECT_EQ(to_compact_json(Json(c.in)), c.out);
  }
  std::string out;
  // 0xC3 starts a two-byte character whose second byte is not there, so the writer throws instead
  // of putting out invalid UTF-8.
  EXPECT_THROW(append_json_string(out, "\xC3"), Error);
  EXPECT_THROW(to_compact_json(Json("\xFF")), Error);
}

TEST(JsonWrite, EscapesAreFoundAtEveryPositionOfLongTexts) {
  // The writer scans several bytes at a time: each byte near the escaped ranges, at each offset
  // around those steps, is written as the library writes it.
  const std::string near = "\x00\x1f\x20\x21\x22\x23\x5b\x5c\x5d\x7f\n"s + "\xC3\xA9";
  for (std::size_t at = 0; at < 20; ++at) {
    // The list ends in a two-byte character, which must go in whole: half of it would be invalid
    // UTF-8 and throw. At its first byte len becomes 2 and k skips the second.
    for (std::size_t k = 0; k + 1 < near.size(); ++k) {
      const std::size_t len = near[k] == '\xC3' ? 2 : 1;
      // The padding keeps at + (19 - at) = 19 filler bytes around the tested character, so only
      // its offset moves from round to round.
      const std::string text = std::string(at, 'a') + near.substr(k, len) + std::string(19 - at, 'b');
      std::string out;
      append_json_string(out, text);
      EXPECT_EQ(out, to_compact_json(Json(text))) << at << " " << k;
      if (len == 2) ++k;
    }
  }
  std::string out;
  // The bad byte sits at offset 17 with eight valid bytes after it, so it must be noticed in the
  // middle of a long text too.
  EXPECT_THROW(append_json_string(out, std::string(17, 'a') + "\xFF" + std::string(8, 'b')), Error);
}

TEST(JsonWrite, ObjectsInValuesAreSortedByteWise) {
  Json v = parse_json(R"({"b":1,"a":[{"z":null,"Z":true}],"\u00e9":2})");
  // Upper case comes before lower case, as "Z" is 0x5A and "z" is 0x7A, and the key starting with
  // 0xC3 follows the ASCII ones.
  EXPECT_EQ(to_compact_json(v), "{\"a\":[{\"Z\":true,\"z\":null}],\"b\":1,\"\xC3\xA9\":2}");
}

TEST(JsonWrite, PrettyLayout) {
  // OrderedJson keeps the order of insertion, so "z" stays ahead of "a". Empty arrays and objects
  // stay on one line.
  OrderedJson rec;
  rec["servers"] = Json::array({"http://a", "http://b"});
  rec["active"] = nullptr;
  rec["empty"] = Json::array();
  rec["obj"] = Json::object();
  rec["nested"] = OrderedJson{{"z", 1}, {"a", 2}};
  const char* expected =
      "{\n"
      "  \"servers\": [\n"
      "    \"http://a\",\n"
      "    \"http://b\"\n"
      "  ],\n"
      "  \"active\": null,\n"
      "  \"empty\": [],\n"
      "  \"obj\": {},\n"
      "  \"nested\": {\n"
      "    \"z\": 1,\n"
      "    \"a\": 2\n"
      "  }\n"
      "}";
  EXPECT_EQ(to_pretty_json(rec), expected);
}

TEST(JsonWrite, StreamingWriterMatchesTheValueWriters) {
  Json args = parse_json(R"({"b":[1,{"d":"x"}],"a":{}})");
  auto write = [&](JsonWriter::Style style) {
    std::string out;
    JsonWriter w(out, style);
    w.begin_object()
        .field("version", std::uint32_t{1})
        .field("title", std::optional<std::string>{})
        .field("name", "n\"1")
        .field("neg", std::int64_t{-5})
        .field("ok", false);
    w.key("list").begin_array().value(18446744073709551615ull).null().end_array();
    w.key("none").begin_array().end_array();
    w.field("arguments", args);
    w.end_object();
    return out;
  };
  OrderedJson same;
  same["version"] = 1;
  same["name"] = "n\"1";
  same["neg"] = -5;
  same["ok"] = false;
  same["list"] = OrderedJson::array({18446744073709551615ull, nullptr});
  same["none"] = OrderedJson::array();
  same["arguments"] = args;
  EXPECT_EQ(write(JsonWriter::Style::kCompact), to_compact_json(same));
  EXPECT_EQ(write(JsonWriter::Style::kPretty), to_pretty_json(same));
}

TEST(JsonWrite, PrettyLayoutOfCompactTextMatchesThePrettyWriter) {
  const char* documents[] = {
      R"({"a":[],"b":{},"c":[{}],"d":[[1,2],[]],"e":{"f":{"g":null}}})",
      R"({"s":"{[,:]} \"quoted\" \\ back\\","t":"tab\there\u001f","u":"é ☃ 😀","n":[-0.5,1e+100,18446744073709551615,-9,true,false]})",
      R"([])",
      R"({"odd":"x\\\"y","even":"\\\\","q":"\""})",
      R"("just a string")",
      R"([{"k":"v"},{"k":"w","l":[{"m":{}}]}])",
  };
  for (const char* text : documents) {
    // Parsed as OrderedJson because a sorting object would reorder the keys, and the text could
    // then not come back unchanged.
    const OrderedJson value = OrderedJson::parse(text);
    ASSERT_EQ(to_compact_json(value), text);  // the input is what the compact writer makes
    std::string out;
    append_pretty_json(out, text);
    EXPECT_EQ(out, to_pretty_json(value)) << text;
  }
  // Nested at depth 2, as an element of a pretty array inside an object.
  std::string out = "{\n  \"events\": [\n    ";
  // The depth indents the lines that follow the first by two more levels. The first line gets no
  // indent, so the text before it already ends in four spaces.
  append_pretty_json(out, R"({"a":[1,{"b":"c"}],"d":{}})", 2);
  out += "\n  ]\n}";
  EXPECT_EQ(out, to_pretty_json(OrderedJson::parse(R"({"events":[{"a":[1,{"b":"c"}],"d":{}}]})")));
}

TEST(JsonNumbers, KeptTextComesBackAsWrittenWhereTheValueWouldNot) {
  struct Case {
    const char* text;
    bool kept;  // the value alone would be written back as other text
  };
  const Case cases[] = {
      {"123456789012345678901234567890", true},  // beyond 64 bits: a double
      {"18446744073709551616", true},
      {"-9223372036854775809", true},
      {"1e3", true},
      {"0.10", true},
      {"5E-2", true},
      {"0.05", false},
      {"20.5", false},
      {"18446744073709551615", false},  // integers that fit stay integers
      {"-12", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The number stands once directly in an array and once inside an object in it, so kept text is
    // checked at both depths.
    const std::string doc = std::string(R"({"a":[)") + c.text + R"(,{"b":)" + c.text + "}]}";
    const Json kept = parse_json(doc, JsonNumbers::kKeepText);
    EXPECT_EQ(is_number_text(kept["a"][0]), c.kept);
    if (c.kept) EXPECT_EQ(number_text(kept["a"][0]), c.text);
    EXPECT_EQ(to_compact_json(kept), doc);
    // The same layout as the library's writer, the number as written.
    const Json plain = parse_json(doc);
    std::string want = to_pretty_json(plain);
    if (c.kept) {
      const std::string shown = plain["a"][0].dump();
      // The expected text is the plain layout with each number put back as written. The search
      // resumes at at + 1 because the new text may begin with the old: 0.10 is shown as 0.1, and
      // searching again from at would find it forever.
      for (std::size_t at = want.find(shown); at != std::string::npos; at = want.find(shown, at + 1)) {
        want.replace(at, shown.size(), c.text);
      }
    }
    EXPECT_EQ(to_pretty_json(kept), want);
    std::string streamed;
    JsonWriter(streamed, JsonWriter::Style::kPretty).begin_object().field("v", kept).end_object();
    EXPECT_NE(streamed.find(std::string(c.text)), std::string::npos);
    // Read again, the same value.
    EXPECT_EQ(parse_json(to_pretty_json(kept), JsonNumbers::kKeepText), kept);
  }
  // By default numbers are values, as before.
  EXPECT_TRUE(parse_json("1e3").is_number_float());
}
