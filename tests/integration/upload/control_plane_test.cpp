// The client bound to one server: URLs, the bearer header, failing statuses and the
// classification of dropped connections.
#include "coding_agents/upload/control_plane.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "support/fake_torvel_server.hpp"

namespace torvel::coding_agents {
namespace {

using testing::FakeAnswer;
using testing::FakeTorvelServer;

// Checks how a client bound to one server builds its requests and how failures are read.
// new_control_plane_client drops the trailing slashes of the base URL, api_url adds /api and the
// path to it, and authorized_post puts the token on the request. A failing status comes back from
// send as a plain response; error_for_status makes an error of it, while
// is_transient_network_error looks into errors from the transport.
TEST(ControlPlaneClient, TrailingSlashesNeverReachTheRequestUrl) {
  for (const char* url : {"https://t.example", "https://t.example/", "https://t.example///"}) {
    ControlPlaneClient c = new_control_plane_client(url, std::nullopt);
    EXPECT_EQ(c.base_url, "https://t.example");
    EXPECT_EQ(c.api_url("/me"), "https://t.example/api/me");
    EXPECT_EQ(c.http->options().timeout, std::chrono::seconds(10));
  }
}

TEST(ControlPlaneClient, SendsTheBearerHeaderExactlyWhenItHasAToken) {
  FakeTorvelServer server;
  for (std::optional<std::string> token : {std::optional<std::string>("abc"), std::optional<std::string>(""),
                                           std::optional<std::string>()}) {
    ControlPlaneClient c = new_control_plane_client(server.url() + "/", token);
    base::HttpRequest r = authorized_post(c, c.api_url("/x"));
    if (token) {
      EXPECT_EQ(r.headers, (base::HttpHeaders{{"Authorization", "Bearer " + *token}}));
    }
    r.body = "{}";
    // Nothing is scripted for /api/x, so the fake server answers 404, and send returns that
    // instead of throwing.
    EXPECT_EQ(c.send(r).status, 404);
  }
  auto log = server.requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].target, "/api/x");
  EXPECT_EQ(log[0].authorization, "Bearer abc");
  // HTTP drops white space at the end of a header value, so the empty token arrives as "Bearer".
  EXPECT_EQ(log[1].authorization, "Bearer");
  EXPECT_FALSE(log[2].authorization.has_value());
}

TEST(ErrorForStatus, NamesTheRequestStatusAndTrimmedBody) {
  base::HttpResponse answer;
  answer.status = 404;
  answer.body = " not found\n";
  auto e = error_for_status(answer, "https://t.example/api/me");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->format_chain(), "https://t.example/api/me answered 404: not found");

  answer.status = 399;
  EXPECT_FALSE(error_for_status(answer, "u").has_value());

  struct Case {
    std::string body;
    bool over_limit;
  };
  // Three bodies that must not be quoted: one that is not UTF-8, one a single byte over 10 MiB,
  // and one marked as over the limit. The message then ends after the colon.
  for (const Case& c : {Case{"\xff\xfe oops", false}, Case{std::string(10 * 1024 * 1024 + 1, 'a'), false},
                        Case{"start of a longer body", true}}) {
    answer.status = 500;
    answer.body = c.body;
    answer.body_over_limit = c.over_limit;
    EXPECT_EQ(error_for_status(answer, "u")->format_chain(), "u answered 500: ");
  }
}

TEST(TransientNetworkError, FindsADroppedConnectionAnywhereInTheChain) {
  for (int err : {ECONNRESET, ECONNABORTED, EPIPE, EINVAL}) {
    // The errno sits under two layers of wrapping, so the whole chain has to be searched. EINVAL
    // counts as a dropped connection here, but a refused connection and a time-out do not.
    base::Error e = control_plane_unreachable(base::Error::from_errno("send failure", err).wrap("request failed"));
    EXPECT_TRUE(is_transient_network_error(e)) << err;
    EXPECT_EQ(e.message(), "cannot reach control plane");
  }
  EXPECT_FALSE(is_transient_network_error(base::Error::from_errno("connect", ECONNREFUSED)));
  EXPECT_FALSE(is_transient_network_error(base::Error("timed out", base::kTransport | base::kTimeout)));
}

}  // namespace
}  // namespace torvel::coding_agents
