#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "loopback_fixture.hpp"
#include "server/front_end.hpp"
#include "server/router.hpp"

namespace torvel::server {
namespace {

TEST_F(LoopbackTest, HostGuardAcceptsOnlyTheExactListenerNames) {
  const std::string p = std::to_string(port_);
  struct Case {
    std::string host_line;  // empty: no Host header at all
    unsigned status;
  } cases[] = {
      {"Host: 127.0.0.1:" + p, 200},       {"Host: localhost:" + p, 200},
      {"Host: LOCALHOST:" + p, 421},       {"Host: 127.0.0.1", 421},
      {"Host: 127.0.0.1:" + p + ".", 421}, {"Host: 127.0.0.1:" + p + "/", 421},
      {"Host: [::1]:" + p, 421},           {"Host: evil.example:" + p, 421},
      {"Host: 127.0.0.1:" + p + "\xc3\xa9", 421}, {"", 421},
  };
  for (const auto& c : cases) {
    std::string head = "GET /__torvel/status HTTP/1.1";
    // An empty host_line adds nothing, so the last case sends a head with no Host header, which is
    // different from sending an empty one.
    if (!c.host_line.empty()) head += "\r\n" + c.host_line;
    auto a = test::raw_request(port_, head);
    EXPECT_EQ(a.status, c.status) << c.host_line;
    if (c.status == 421) {
      EXPECT_EQ(a.body, "Misdirected request");
      EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  // The guard stands in front of the fallback and forwarding too.
  EXPECT_EQ(test::raw_request(port_, "GET /api/me HTTP/1.1\r\nHost: localhost").status, 421u);
  // The port is right here and only the name is wrong, so a guard that looked at the port alone
  // would let this through.
  EXPECT_EQ(test::raw_request(port_, "GET / HTTP/1.1\r\nHost: x:" + p).status, 421u);
}

TEST_F(LoopbackTest, OriginCheckComparesWithTheApplicationOrigin) {
  const std::string p = std::to_string(port_);
  // Picks a neighbouring port that is valid and differs from port_: 40000 gives 40001, while 65535
  // gives 65534 because adding one would leave the port range.
  const std::string other_port = std::to_string(port_ == 65535 ? port_ - 1 : port_ + 1);
  struct Case {
    std::string origin_lines;  // empty: no Origin header at all
    bool same;
  } cases[] = {
      {"Origin: " + app(), true},
      {"Origin: " + app() + "/", true},
      {"Origin: " + app() + "//", true},
      {"", false},
      {"Origin: ", false},
      {"Origin: null", false},
      {"Origin: http://127.0.0.1:" + other_port, false},
      {"Origin: http://127.0.0.1", false},
      {"Origin: http://localhost:" + p, false},
      {"Origin: http://evil.example", false},
      {"Origin: https://127.0.0.1:" + p, false},
      {"Origin: HTTP://127.0.0.1:" + p, false},
      {"Origin: " + app() + "/x", false},
      {"Origin: " + app() + "\x80", false},
      // Only the first Origin header counts.
      {"Origin: " + app() + "\r\nOrigin: http://evil.example", true},
      {"Origin: http://evil.example\r\nOrigin: " + app(), false},
  };
  const auto saved = *base::Url::parse("https://s.example/");
  state_.servers->write([&](std::vector<base::Url>& list) { list = {saved}; });
  for (const auto& c : cases) {
    // Switching to a saved server is a state-changing request; only the app itself may make it.
    state_.active_server->set(ActiveServer::none());
    std::string extra = "Content-Type: application/x-www-form-urlencoded";
    // "Origin: " is not empty as a string, so that case sends the header with no value, while ""
    // sends no header. A case may also hold a line break and so add two headers.
    if (!c.origin_lines.empty()) extra += "\r\n" + c.origin_lines;
    auto a = request("POST", "/__torvel/switch", extra, "target=https%3A%2F%2Fs.example%2F");
    // The state is read back after the answer, so a refusal must leave the selection untouched as
    // well as return 403. The reset at the top of the loop keeps an earlier success from showing
    // through.
    const auto active = read_active_server(state_);
    if (c.same) {
      EXPECT_EQ(a.status, 303u) << c.origin_lines;
      // This has to be an ASSERT because the next line dereferences the URL.
      ASSERT_TRUE(active.url()) << c.origin_lines;
      EXPECT_EQ(active.url()->href(), saved.href());
    } else {
      EXPECT_EQ(a.status, 403u) << c.origin_lines;
      EXPECT_EQ(a.body, "This request has to come from the app itself.") << c.origin_lines;
      EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_TRUE(active.is_none()) << c.origin_lines;
    }
  }
  EXPECT_EQ(read_app_address(state_), "http://127.0.0.1:" + p);
}

// Compares whole vectors, so an added, missing, renamed or reordered route fails. A new route
// needs its row here at the same position as in build_router().
TEST_F(LoopbackTest, RouteTableListsEveryPathAndMethodInOrder) {
  const auto router = build_router();
  std::vector<std::string> rows;
  // One row reads "GET /__torvel/status status_page": method, path and handler name separated by
  // single spaces.
  for (const auto& r : router.routes()) rows.push_back(r.method + " " + r.path + " " + r.name);
  const std::vector<std::string> expected = {
      "GET /__torvel/connect connect_page",
      "POST /__torvel/connect connect_server",
      "GET /__torvel/welcome welcome_page",
      "POST /__torvel/welcome welcome_choice",
      "POST /__torvel/switch switch_server",
      "POST /__torvel/remove remove_server",
      "GET /__torvel/local local_page",
      "POST /__torvel/local local_action_handler",
      "GET /__torvel/local/logs local_logs_page",
      "POST /__torvel/local/account create_local_account",
      "GET /__torvel/local/signin local_signin",
      "GET /__torvel/local/reset local_reset_page",
      "POST /__torvel/local/reset local_reset",
      "GET /__torvel/local/reset/state local_reset_state",
      "GET /__torvel/coding-agents coding_agents_page",
      "POST /__torvel/coding-agents coding_agents_form",
      "POST /__torvel/coding-agents/retry-form coding_agents_retry_form",
      "GET /__torvel/coding-agents/state coding_agents_state",
      "POST /__torvel/coding-agents/start coding_agents_start",
      "POST /__torvel/coding-agents/decline coding_agents_decline",
      "POST /__torvel/coding-agents/retry coding_agents_retry",
      "GET /__torvel/coding-agents/routing coding_agents_routing",
      "POST /__torvel/coding-agents/routing/connect routing_connect_handler",
      "POST /__torvel/coding-agents/routing/disconnect routing_disconnect_handler",
      "GET /__torvel/uninstall uninstall_page",
      "POST /__torvel/uninstall uninstall_submit",
      "GET /__torvel/cli cli_page",
      "POST /__torvel/cli cli_install_submit",
      "GET /__torvel/status status_page",
      "GET /__torvel/app.css app_css",
      "GET /__torvel/splash splash_page",
  };
  EXPECT_EQ(rows, expected);
}

// Runs on the fixture's default state, in which no server has been chosen. That is why requests
// reaching the fallback are redirected to the connect page.
TEST_F(LoopbackTest, RoutesAnswerOverTheListener) {
  // Without the uninstall context of a desktop app, the uninstall page sends to the connect page.
  auto a = request("GET", "/__torvel/uninstall");
  EXPECT_EQ(a.status, 303u);
  EXPECT_EQ(a.header("Location"), "/__torvel/connect");

  // A listed path with a method it lacks: 405 naming the methods it has (our choice).
  a = request("POST", "/__torvel/status");
  EXPECT_EQ(a.status, 405u);
  EXPECT_EQ(a.header("Allow"), "GET");
  EXPECT_EQ(a.body, "");
  a = request("PUT", "/__torvel/connect");
  EXPECT_EQ(a.status, 405u);
  // The methods are listed in the order of the route table, where GET for this path comes before
  // POST.
  EXPECT_EQ(a.header("Allow"), "GET, POST");

  // Paths match exactly; anything else goes to the fallback (a front-end route needing a server here).
  a = request("GET", "/anything/else");
  EXPECT_EQ(a.status, 303u);
  EXPECT_EQ(a.header("Location"), "/__torvel/connect");
  // The trailing slash makes this a different path. A 303 shows that the fallback answered, since
  // the status route itself does not redirect.
  EXPECT_EQ(request("GET", "/__torvel/status/").status, 303u);

  // app.css follows the first stylesheet link of index.html.
  a = request("GET", "/__torvel/app.css");
  EXPECT_EQ(a.status, 307u);
  // The fixture's index.html puts an icon link first and writes href before rel in the stylesheet
  // link, so the lookup must skip other links and accept either attribute order.
  EXPECT_EQ(a.header("Location"), "/assets/index-9f.css");
  EXPECT_EQ(a.body, "");
}

// Only a path on this server may become the redirect target. "//cdn/x.css" starts with a slash
// too, but a browser reads it as another host, so checking the first character alone would not be
// enough.
TEST_F(LoopbackTest, AppCssRefusesLinksToOtherHosts) {
  struct Case {
    const char* index;
    unsigned status;
    const char* location;
  } cases[] = {
      {"<link rel=\"stylesheet\" href=\"//cdn/x.css\">", 404, nullptr},
      {"<link rel=\"stylesheet\" href=\"https://cdn/x.css\">", 404, nullptr},
      {"<link rel=\"stylesheet\">", 404, nullptr},
      {"<link rel=\"stylesheet\" href=\"/\">", 307, "/"},
      {"<link rel=\"preload\" href=\"/a.css\"><link rel=\"stylesheet\" href=\"/b.css\"><link rel=\"stylesheet\" "
       "href=\"/c.css\">",
       307, "/b.css"},
      {"no links", 404, nullptr},
  };
  for (const auto& c : cases) {
    write("index.html", c.index);
    // The entry page is read once per process: a fresh state sees the new file.
    auto state = new_server_state(runtime_, ui_dir_source(ui_.path()), {});
    auto r = app_css(state);
    EXPECT_EQ(r.status, c.status) << c.index;
    // A null location marks the cases without a redirect, for which no header is looked up.
    if (c.location) EXPECT_EQ(*find_header(r.headers, "location"), c.location);
    if (c.status == 404) EXPECT_EQ(r.body, "Not found");
  }
}

// The sockets of this process whose local port is `port`, with whether each is listening and
// whether it stays out of started programs.
struct OwnSocket {
  bool listening;
  bool close_on_exec;
};
// Lists the process's own descriptors through /proc, so it works on Linux only. Each entry name is
// a descriptor number.
std::vector<OwnSocket> sockets_on_port(std::uint16_t port) {
  std::vector<OwnSocket> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    // getsockname fails for descriptors that are not sockets, such as open files and the directory
    // being read, and those are skipped along with sockets of other address families.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET) continue;
    if (ntohs(addr.sin_port) != port) continue;
    int accepting = 0;
    socklen_t alen = sizeof accepting;
    ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &alen);
    out.push_back({accepting != 0, (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0});
  }
  return out;
}

TEST_F(LoopbackTest, ListenerAndConnectionsStayOutOfStartedPrograms) {
  // The client's own socket is in this process too, but its local port is a different one and
  // port_ is only its peer's port, so it is not counted.
  test::RawConnection client(port_);
  std::vector<OwnSocket> found;
  // A connect can complete before the server has accepted, so this polls for up to 200 rounds of 5
  // ms, about one second, until both sockets are there.
  for (int i = 0; i < 200 && found.size() < 2; ++i) {
    found = sockets_on_port(port_);
    if (found.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(found.size(), 2u);  // the listener and the accepted connection
  for (const auto& s : found) EXPECT_TRUE(s.close_on_exec) << (s.listening ? "listener" : "connection");
}

// The side that closes a TCP connection first keeps it in TIME_WAIT. Closing the accepted socket
// before the client goes away puts that state on the listener's port, as after a server restart.
TEST_F(LoopbackTest, ARestartGetsThePortBackWhileOldConnectionsLinger) {
  // A listener of a run that closed its connections first: they linger in TIME_WAIT on its port.
  const int old = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(old, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Zero initialisation leaves the port at 0, so bind picks a free one, and getsockname then
  // reports which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(old, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(old, 1), 0);
  ::getsockname(old, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::uint16_t port = ntohs(addr.sin_port);
  {
    test::RawConnection client(port);
    const int served = ::accept(old, nullptr, nullptr);
    ASSERT_GE(served, 0);
    ::close(served);  // the server side closes first
    client.read_some();
  }
  ::close(old);

  // Linux refuses to bind a port with such leftovers unless the new socket sets SO_REUSEADDR. A
  // refused bind would lead to some other port, which the comparison below catches.
  auto next = bind_local_listener(runtime_, port);
  EXPECT_EQ(next.port(), port);
}

// The fixture's server is still listening on port_, so the second listener cannot share it and
// must report the port it really got, not 0.
TEST_F(LoopbackTest, ListenerFallsBackToAFreePortWhenTheSavedOneIsTaken) {
  auto second = bind_local_listener(runtime_, port_);
  EXPECT_NE(second.port(), port_);
  EXPECT_NE(second.port(), 0);
}

}  // namespace
}  // namespace torvel::server
