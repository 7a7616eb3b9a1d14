/*
 * Pins down the rules for passing requests between the app's local address and a Torvel server,
 * and the sentences shown when that fails. The functions are called directly with values and no
 * server is contacted. rewrite_origin, rewrite_set_cookie and upstream_request_headers adapt
 * origins, cookies and headers to the other side. The rest covers the JSON error replies, turning
 * a connection error into a sentence, reducing a typed address to an origin, and the redirect that
 * carries an error back to the connect page. Most tests are tables compared with exact strings, so
 * a change of wording shows up here.
 */
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "server/forward_rules.hpp"
#include "server/server_check.hpp"
#include "server/server_choice.hpp"

namespace torvel::server {
namespace {

TEST(RewriteOrigin, ReplacesOnlyAWholeLeadingOrigin) {
  const std::string app = "http://127.0.0.1:47380";
  struct Case {
    const char* value;
    const char* from;
    const char* to;
    const char* expected;
  } cases[] = {
      {"http://127.0.0.1:47380/chat?x=1", "http://127.0.0.1:47380", "https://s.example", "https://s.example/chat?x=1"},
      {"http://127.0.0.1:47380", "http://127.0.0.1:47380/", "https://s.example/", "https://s.example"},
      {"http://127.0.0.1:47380?q", "http://127.0.0.1:47380", "https://s.example", "https://s.example?q"},
      {"http://127.0.0.1:473801/x", "http://127.0.0.1:47380", "https://s.example", "http://127.0.0.1:473801/x"},
      {"https://s.example/login?next=%2F", "https://s.example", "http://127.0.0.1:5", "http://127.0.0.1:5/login?next=%2F"},
      {"https://other.example/x", "https://s.example", "http://127.0.0.1:5", "https://other.example/x"},
      {"anything", "", "http://x", "anything"},
      {"anything", "///", "http://x", "anything"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite_origin(c.value, c.from, c.to), c.expected) << c.value;
}

TEST(SetCookieRule, DropsSecureDomainPartitionedAndRelaxesSameSiteNone) {
  // Attribute names are matched without regard to case or surrounding blanks. In the third case
  // secure, PARTITIONED and domain go, samesite=none becomes SameSite=Lax in the same position,
  // and Max-Age=5 stays. SameSite=Strict is left alone, and the empty attribute in "a=b;; Path=/"
  // is kept. A browser would refuse a cookie with SameSite=None but no Secure, so the two have to
  // change together.
  struct Case {
    const char* in;
    // Empty when the header is refused as a whole, as for a non-ASCII byte or the control
    // character 0x7f.
    std::optional<std::string> out;
  } cases[] = {
      {"access_token=tok; Path=/; Secure; HttpOnly; SameSite=None; Domain=s.example",
       "access_token=tok; Path=/; HttpOnly; SameSite=Lax"},
      {"access_token=; Max-Age=0", "access_token=; Max-Age=0"},
      {"  a=b ;  secure ; PARTITIONED; domain=.x; samesite=none ; Max-Age=5 ", "a=b; SameSite=Lax; Max-Age=5"},
      {"a=b; SameSite=Strict", "a=b; SameSite=Strict"},
      {"a=b;; Path=/", "a=b; ; Path=/"},
      {"a=\xc3\xa9", std::nullopt},
      {"a=b\x7f", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite_set_cookie(c.in), c.out) << c.in;
}

TEST(RequestHeaders, DropHopByHopAndRewriteOriginAndReferer) {
  // Besides the hop-by-hop headers, Host and Content-Length must not be passed on. The second
  // referer holds the byte 0x80 and is dropped, while the well-formed one is rewritten. X-Other
  // comes twice, to show that repeated headers are neither merged nor reordered.
  const Headers in = {{"Host", "127.0.0.1:5"},        {"Connection", "keep-alive"}, {"Keep-Alive", "1"},
                      {"TE", "trailers"},             {"Trailer", "x"},             {"Transfer-Encoding", "chunked"},
                      {"Upgrade", "h2c"},             {"Proxy-Authorization", "p"}, {"Proxy-Authenticate", "p"},
                      {"Content-Length", "3"},        {"Cookie", "access_token=t"}, {"Origin", "http://127.0.0.1:5"},
                      {"Referer", "http://127.0.0.1:5/chat?x=1"}, {"referer", "bad\x80"}, {"X-Other", "1"},
                      {"X-Other", "2"}};
  const Headers out = upstream_request_headers(in, "http://127.0.0.1:5", "https://s.example");
  // Flattened to "name: value" strings so that one comparison covers names, values, order and
  // repeats.
  std::vector<std::string> lines;
  for (const auto& h : out) lines.push_back(h.name + ": " + h.value);
  EXPECT_EQ(lines, (std::vector<std::string>{"Cookie: access_token=t", "Origin: https://s.example",
                                             "Referer: https://s.example/chat?x=1", "X-Other: 1", "X-Other: 2"}));
}

TEST(JsonError, IsCompactWithErrorThenMessage) {
  auto r = no_server_error();
  EXPECT_EQ(r.status, 503u);
  // The body is compared as text, not parsed, which fixes the key order and the absence of blanks.
  EXPECT_EQ(r.body, "{\"error\":\"no_server\",\"message\":\"No Torvel server is set up in the app yet.\"}");
  EXPECT_EQ(*find_header(r.headers, "content-type"), "application/json");
  EXPECT_EQ(bad_path_error().body, "{\"error\":\"bad_path\",\"message\":\"That request path can’t be forwarded.\"}");
}

TEST(DescribeConnectError, PicksTheFirstMatchingSentence) {
  using base::Error;
  const std::string o = "https://s.example";
  // Both the text and the flags of the error matter. The timeout case also carries the connect
  // flag, but must get the timeout sentence, not the general "Couldn’t connect". Without the
  // connect flag, "end of stream" is described as a failed request. The detail in parentheses is
  // the innermost message: "Network is unreachable", not the "error connecting" wrapped around it.
  struct Case {
    Error error;
    std::string expected;
  } cases[] = {
      {Error("certificate verify failed").wrap("TLS handshake"),
       "https://s.example answered, but its certificate isn’t trusted here (certificate verify failed). If it uses a "
       "company or self-signed certificate, trust it in Keychain Access (macOS) or the system certificate store, "
       "then try again."},
      {Error("wrong version number (SSL routines)", base::kConnectPhase),
       "https://s.example doesn’t answer over HTTPS. If it is a local or plain-http server, use http://s.example."},
      {Error("Host not found (authoritative)").wrap("dns error"),
       "The name in https://s.example couldn’t be found. Check the address, or connect to the VPN it needs."},
      {Error("Connection refused", base::kConnectPhase),
       "Nothing is accepting connections at https://s.example. Is the server running?"},
      {Error("The socket was closed due to a timeout", base::kTimeout | base::kConnectPhase),
       "https://s.example didn’t answer in time. Check your network or VPN."},
      {Error("Network is unreachable", base::kConnectPhase).wrap("error connecting"),
       "Couldn’t connect to https://s.example (Network is unreachable). Check the address, your network or VPN."},
      {Error("end of stream").wrap("reading"), "The request to https://s.example failed (end of stream)."},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_connect_error(c.error, o), c.expected) << c.error.format_chain();
}

TEST(NormalizeServerAddress, ReducesToTheOriginOrExplains) {
  struct Case {
    const char* in;
    const char* url;      // expected href, or null
    const char* message;  // expected message when url is null
  } cases[] = {
      {"localhost:3000", "http://localhost:3000/", nullptr},
      {"127.0.0.1:8080", "http://127.0.0.1:8080/", nullptr},
      {"[::1]:9000", "http://[::1]:9000/", nullptr},
      {"0.0.0.0", "http://0.0.0.0/", nullptr},
      {"app.localhost:5173", "http://app.localhost:5173/", nullptr},
      {"Example.TEST", "https://example.test/", nullptr},
      {"HTTP://example.test", "http://example.test/", nullptr},
      {"https://example.test/", "https://example.test/", nullptr},
      {"https://example.test?x", "https://example.test/", nullptr},
      {"https://user:pw@example.test/", "https://example.test/", nullptr},
      {"https://example.test:443", "https://example.test/", nullptr},
      {"\u00a0 example.test:8443 \t", "https://example.test:8443/", nullptr},
      {"ftp://example.test", nullptr, "Use an http:// or https:// address."},
      {"https://example.test/app", nullptr, "Use the server’s root address, without a path."},
      {"   ", nullptr, "Enter the address of your Torvel server."},
      {"http://exa mple.test", nullptr, "That doesn’t look like a web address."},
  };
  for (const auto& c : cases) {
    auto r = normalize_server_address(c.in);
    if (c.url) {
      // Must be ASSERT: the next line dereferences the URL, which is empty when the address was
      // refused.
      ASSERT_TRUE(r.url) << c.in << ": " << r.message;
      EXPECT_EQ(r.url->href(), c.url) << c.in;
    } else {
      EXPECT_FALSE(r.url) << c.in;
      EXPECT_EQ(r.message, c.message) << c.in;
    }
  }
}

TEST(ConnectErrorRedirect, FormEncodesBothPairs) {
  // Form encoding turns blanks into "+" and reserved characters into percent codes, so "a:1/x y"
  // becomes "a%3A1%2Fx+y". The "?" of the message must be encoded as well.
  EXPECT_EQ(connect_error_redirect("Nothing is accepting connections at http://a:1. Is it?", "a:1/x y"),
            "/__torvel/connect?error=Nothing+is+accepting+connections+at+http%3A%2F%2Fa%3A1.+Is+it%3F"
            "&server=a%3A1%2Fx+y");
}

}  // namespace
}  // namespace torvel::server
