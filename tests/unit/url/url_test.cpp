/*
 * Tests URL parsing, reference joining, host comparison and form encoding. The broad check is
 * driven by a JSON table: each case's input, with its base if it has one, is parsed, flattened
 * into Node's URL fields and compared with the expected object, where null means the parse must
 * fail. A second test regenerates that table with Node and compares it with the stored one. The
 * remaining tests use small tables or literals written in place.
 */
#include "base/url.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <memory>

using torvel::base::Url;

namespace {

const std::string kTable = std::string(TORVEL_SOURCE_DIR) + "/tests/unit/url/url_cases.json";

// A missing or empty file makes the parse throw, so the calling test fails instead of running on
// no cases.
nlohmann::json load_table() {
  std::ifstream in(kTable);
  return nlohmann::json::parse(in);
}

// The fields Node's URL object exposes, computed from our parse.
nlohmann::json fields_of(const Url& u) {
  nlohmann::json out;
  std::string port = u.port() ? std::to_string(*u.port()) : "";
  out["href"] = u.href();
  out["origin"] = u.origin();
  out["protocol"] = u.scheme() + ":";
  out["username"] = u.username();
  out["password"] = u.password();
  out["hostname"] = u.host().value_or("");
  out["host"] = u.host().value_or("") + (port.empty() ? "" : ":" + port);
  out["port"] = port;
  out["pathname"] = u.path();
  // A query that is present but empty gives "", the same as no query; the fragment below follows
  // the same rule.
  out["search"] = u.query() && !u.query()->empty() ? "?" + *u.query() : "";
  out["hash"] = u.fragment() && !u.fragment()->empty() ? "#" + *u.fragment() : "";
  return out;
}

TEST(Url, AgreesWithNodeOnTheReferenceTable) {
  auto table = load_table();
  // Without this floor, a truncated table would let the loop pass after checking little.
  ASSERT_GT(table.size(), 300u);
  for (const auto& c : table) {
    const std::string input = c["input"];
    std::optional<Url> base;
    if (c.contains("base")) {
      base = Url::parse(c["base"].get<std::string>());
      ASSERT_TRUE(base) << c["base"];
    }
    auto got = Url::parse(input, base ? &*base : nullptr);
    const auto& expected = c["expected"];
    const std::string where = "input " + nlohmann::json(input).dump() + (base ? " base " + base->href() : "");
    if (expected.is_null()) {
      // The streamed text is evaluated only on failure, when got holds a value, so the dereference
      // is valid.
      EXPECT_FALSE(got) << where << " parsed as " << got->href();
      continue;
    }
    ASSERT_TRUE(got) << where << " failed, expected " << expected["href"];
    // nlohmann::json keeps object keys sorted, so the order in which fields_of fills them does not
    // affect the dump.
    EXPECT_EQ(fields_of(*got).dump(), expected.dump()) << where;
  }
}

// The committed table is what Node answers today; when node is installed, ask it again.
TEST(Url, CommittedTableMatchesNode) {
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  std::string cmd = "node " + std::string(TORVEL_SOURCE_DIR) + "/tools/url_table.mjs";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  ASSERT_TRUE(pipe);
  std::string out;
  char buf[65536];
  // fread does not terminate the buffer, so exactly n bytes are appended.
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, pipe.get())) > 0;) out.append(buf, n);
  EXPECT_EQ(nlohmann::json::parse(out), load_table());
}

TEST(Url, JoinKeepsOriginAndReplacesPath) {
  auto server = Url::parse("https://s.example:8443/");
  ASSERT_TRUE(server);
  struct Case {
    const char* ref;
    const char* href;
  } cases[] = {
      {"/api/me?x=1", "https://s.example:8443/api/me?x=1"},
      {"//evil.example/x", "https://evil.example/x"},  // callers guard scheme-relative references
      {"health", "https://s.example:8443/health"},
  };
  for (const auto& c : cases) {
    auto j = server->join(c.ref);
    ASSERT_TRUE(j) << c.ref;
    EXPECT_EQ(j->href(), c.href);
  }
}

TEST(Url, HostEqualityComparesKindAndValue) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"https://Example.ORG/x", "http://example.org:8080/", true},  // domains compare after parsing
      {"http://127.0.0.1/", "http://0x7f.0.0.1/", true},            // IPv4 by value
      {"http://[::1]/", "http://[0:0:0:0:0:0:0:1]/", true},         // IPv6 by value
      {"http://localhost/", "http://127.0.0.1/", false},            // domain against address
      {"http://[::ffff:7f00:1]/", "http://127.0.0.1/", false},      // IPv6 against IPv4
      {"http://example.org./", "http://example.org/", false},       // domain text byte for byte
      {"mailto:a@example.org", "mailto:a@example.org", false},      // no host at all
  };
  // host_eq is found through its Url arguments; the using declaration above names only Url.
  for (const auto& c : cases)
    EXPECT_EQ(host_eq(*Url::parse(c.a), *Url::parse(c.b)), c.same) << c.a << " vs " << c.b;
}

TEST(Url, InvalidUtf8Fails) {
  // Byte 0xff never occurs in UTF-8; below, 0xc3 needs a continuation byte but meets "/".
  EXPECT_FALSE(Url::parse("http://h/\xff"));
  EXPECT_FALSE(Url::parse("http://h\xc3/"));
}

TEST(Url, FormUrlencode) {
  // A space becomes "+", so a literal "+" must become %2B; the curly quote becomes its three UTF-8
  // bytes, E2 80 99.
  EXPECT_EQ(torvel::base::form_urlencode({{"error", "Can’t a+b/c"}, {"server", "x y*-._~"}}),
            "error=Can%E2%80%99t+a%2Bb%2Fc&server=x+y*-._%7E");
}

}  // namespace
