// The front-end that this build embedded, as the loopback server will read it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "ui_assets/embedded_assets.hpp"

namespace torvel::ui_assets {
namespace {

// The search goes on one character after each match, so overlapping matches count too.
std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// Takes the first marker, widens it to the tag around it, and looks for the attribute inside that
// tag only, so the attributes may come in either order. With the marker rel="icon" and the
// attribute href, <link href="/a.svg" rel="icon"> gives /a.svg. An absent marker or attribute
// gives an empty string. A > inside an attribute value would cut the tag short.
std::string attribute_after(const std::string& html, const std::string& marker, const std::string& attr) {
  const auto at = html.find(marker);
  if (at == std::string::npos) return {};
  const auto tag_start = html.rfind('<', at);
  const auto tag_end = html.find('>', at);
  const std::string tag = html.substr(tag_start, tag_end - tag_start);
  const auto a = tag.find(attr + "=\"");
  if (a == std::string::npos) return {};
  // Skips the name, the = and the opening quote, which is 4 + 2 characters for href.
  const auto v = a + attr.size() + 2;
  return tag.substr(v, tag.find('"', v) - v);
}

TEST(BuiltFrontEnd, EntryPageNamesStoredFilesAndListsItsInlineScripts) {
  const auto index = resolve_embedded_asset("index.html");
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->mime_type, "text/html");
  const std::string& html = index->bytes;
  EXPECT_EQ(count(html, "id=\"root\""), 1u);
  EXPECT_EQ(attribute_after(html, "rel=\"icon\"", "href"), "/mark-torvel.svg");
  // attribute_after reads only the first match, so a second style sheet would go unchecked.
  ASSERT_EQ(count(html, "rel=\"stylesheet\""), 1u);

  const std::string css = attribute_after(html, "rel=\"stylesheet\"", "href");
  const std::string js = attribute_after(html, "type=\"module\"", "src");
  ASSERT_TRUE(css.starts_with("/assets/")) << css;
  ASSERT_TRUE(js.starts_with("/assets/")) << js;
  EXPECT_EQ(resolve_embedded_asset(css)->mime_type, "text/css");
  EXPECT_EQ(resolve_embedded_asset(js)->mime_type, "text/javascript");
  // resolve answers an unknown path with the entry page, so only the exact lookup proves that
  // these files are stored.
  EXPECT_NE(get_embedded_file(css), std::nullopt);
  EXPECT_NE(get_embedded_file(js), std::nullopt);

  // Counts bare tags only: the module script has attributes and comes from a file under 'self', so
  // it needs no hash.
  EXPECT_EQ(count(html, "<script>"), 3u);
  const auto csp = nlohmann::json::parse(*get_embedded_file("/csp.json"));
  ASSERT_EQ(csp.at("script-src").size(), 3u);
  for (const auto& source : csp.at("script-src")) {
    // A SHA-256 digest has 32 bytes, which base64 writes as 43 characters and one =.
    EXPECT_TRUE(std::regex_match(source.get<std::string>(), std::regex("'sha256-[A-Za-z0-9+/]{43}='")));
  }
}

TEST(BuiltFrontEnd, RoutesAreListedInOrder) {
  const auto routes = resolve_embedded_asset("routes.json");
  ASSERT_TRUE(routes.has_value());
  EXPECT_EQ(routes->mime_type, "application/json");
  // The list is in byte order and is compared in order, so a new route belongs at its sorted
  // place. A $ sorts before letters, which puts /agents/$agentId ahead of /agents/mine.
  const std::vector<std::string> expected = {
      "/", "/account/appearance", "/account/password", "/account/shortcuts", "/agents", "/agents/$agentId",
      "/agents/mine", "/assessment", "/builds", "/builds/$buildId", "/chat", "/chat/$sessionId", "/cli",
      "/deploy", "/flows", "/flows/$flowId", "/harnesses", "/login", "/mcp", "/mcp/$connectorId",
      "/mcp/builds", "/optimization", "/router", "/sessions", "/sessions/$sessionId", "/settings",
      "/settings/appearance", "/settings/chat-context", "/settings/optimization",
      "/settings/optimization-tiers", "/settings/password", "/settings/secrets", "/status", "/tokenops",
      "/workflows", "/workflows/$workflowId", "/workflows/drafts", "/workflows/new", "/workflows/runs"};
  EXPECT_EQ(nlohmann::json::parse(routes->bytes).at("routes").get<std::vector<std::string>>(), expected);
}

TEST(BuiltFrontEnd, EveryFileDecodesUnderAWellFormedKey) {
  const auto& table = embedded_table();
  ASSERT_FALSE(table.files().empty());
  // Bundled files carry eight hash characters before the extension, as in index-DRgsc5Yj.css; the
  // hash itself may contain a dash or an underscore.
  const std::regex hashed(R"(/assets/[^/]+-[A-Za-z0-9_-]{8}\.[a-z0-9]+)");
  for (const auto& file : table.files()) {
    SCOPED_TRACE(std::string(file.key));
    EXPECT_TRUE(file.key.starts_with("/"));
    if (file.key.starts_with("/assets/")) {
      EXPECT_TRUE(std::regex_match(std::string(file.key), hashed));
    }
    // The lookup decompresses the file, so a damaged stream shows up here and not at the first
    // request for it.
    EXPECT_TRUE(table.get_embedded_file(file.key).has_value());
  }
  EXPECT_EQ(get_embedded_file("/torvel-spa.json"), "{\"apiMode\":\"live\"}\n");
  EXPECT_EQ(resolve_embedded_asset("mark-torvel.svg")->mime_type, "image/svg+xml");
  // login is a page of the app with no file of its own, so it gets the entry page, just as the
  // empty path does.
  EXPECT_EQ(resolve_embedded_asset("login")->bytes, resolve_embedded_asset("")->bytes);
}

}  // namespace
}  // namespace torvel::ui_assets
