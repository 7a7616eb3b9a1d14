// Stored documents read fast must read exactly as base::parse_json reads them: the same value,
// or the same error, for every kind of edge a database row can hold.

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/json.hpp"
#include "coding_agents/agents/json_lines.hpp"

using torvel::coding_agents::JsonValue;
namespace json_lines = torvel::coding_agents::json_lines;

namespace {

// The value as compact text, or the error.
std::string outcome(auto&& parse) {
  try {
    return "value " + parse().dump();
  } catch (const torvel::base::Error& e) {
    return "error " + e.format_chain();
  }
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

TEST(DocumentParser, ReadsAsTheStrictParser) {
  using namespace std::string_literals;
  const std::string cases[] = {
      R"( {"k":[1,2.5,true,null,"é\u00e9"],"o":{}} )" "\n",
      R"({"a":1,"b":{"c":2},"a":{"x":3}})",  // the last of repeated names
      R"({"u":18446744073709551615,"i":-9223372036854775808,"z":-0,"f":1.0,"e":1E2})",
      R"({"big":18446744073709551616,"neg":-9223372036854775809})",
      "1e400",
      "\xEF\xBB\xBF{}",          // byte-order mark
      "\"\xff\"",                // not UTF-8
      R"("\ud800")",             // lone surrogate
      "{} x",
      "{}\0"s,
      "",
      "{\"a\":",
      nested(126),
      nested(127),
      nested(128),
      nested(300),
  };
  json_lines::DocumentParser parser;
  for (const std::string& text : cases) {
    EXPECT_EQ(outcome([&] { return parser.parse(text); }), outcome([&] { return torvel::base::parse_json(text); }))
        << text.substr(0, 40);
  }
}

TEST(DocumentParser, KeptMembers) {
  json_lines::DocumentParser parser;
  constexpr std::string_view keys[] = {"a", "c"};
  EXPECT_EQ(json_lines::kept_members(*parser.fast(R"({"a":1,"b":2,"a":{"x":[3]},"d":4})"), keys),
            JsonValue::parse(R"({"a":{"x":[3]}})"));
  EXPECT_TRUE(json_lines::kept_members(*parser.fast("[1]"), keys).is_null());
}
