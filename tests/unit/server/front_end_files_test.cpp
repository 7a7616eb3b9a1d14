/*
 * Checks how the two JSON inputs behind front-end serving are read: the route list becomes segment
 * patterns, and the script-source list is merged into the content security policy. Both tests feed
 * raw text and compare whole results, so malformed input has to end in a plain default: no
 * patterns, or a policy with 'self' as its only script source.
 */
#include <gtest/gtest.h>

#include "server/front_end.hpp"

namespace torvel::server {
namespace {

// Prints a wildcard as * whatever its name was; a pattern without segments becomes (root), so it
// can't pass for an empty string.
std::vector<std::string> shapes(const std::vector<RoutePattern>& patterns) {
  std::vector<std::string> out;
  for (const auto& p : patterns) {
    std::string s;
    for (const auto& seg : p.segments) s += "/" + (seg.wildcard ? std::string("*") : seg.literal);
    out.push_back(s.empty() ? "(root)" : s);
  }
  return out;
}

TEST(RoutesFile, BuildsPatternsAndRefusesMalformedFiles) {
  EXPECT_EQ(shapes(parse_routes_file(R"({"routes":["/","/settings/$tab","//a//b/","/x/$id/edit"],"other":1})")),
            (std::vector<std::string>{"(root)", "/settings/*", "/a/b", "/x/*/edit"}));
  EXPECT_EQ(shapes(parse_routes_file(R"([["/chat"]])")), (std::vector<std::string>{"/chat"}));
  // One bad entry, a repeated key or trailing text drops the whole list, not just the part at
  // fault.
  for (const char* bad : {R"({"routes":["/a"],"routes":["/b"]})", R"({"routes":"/a"})", R"({"routes":[1]})",
                          R"({"routes":["/a"]} x)", "not json", R"({"routes":null})"})
    EXPECT_TRUE(parse_routes_file(bad).empty()) << bad;
  EXPECT_TRUE(parse_routes_file("{}").empty());
}

TEST(Csp, ListsScriptSourcesAfterSelf) {
  const std::string tail =
      "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self'; connect-src 'self'; "
      "frame-ancestors 'none'; base-uri 'self'; form-action 'self'";
  EXPECT_EQ(build_csp(std::nullopt), "default-src 'self'; script-src 'self'" + tail);
  EXPECT_EQ(build_csp(R"({"script-src":["'sha256-abc'","https://x"]})"),
            "default-src 'self'; script-src 'self' 'sha256-abc' https://x" + tail);
  EXPECT_EQ(build_csp(R"({"script-src":[1]})"), "default-src 'self'; script-src 'self'" + tail);
}

}  // namespace
}  // namespace torvel::server
