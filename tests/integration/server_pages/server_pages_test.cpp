// The server-management pages over the real loopback listener, against the fake Torvel server.

#include <gtest/gtest.h>

#include <fstream>

#include "integration/loopback/loopback_fixture.hpp"
#include "local/docker_search.hpp"
#include "server/page.hpp"
#include "server/pages/style.hpp"
#include "support/fake_torvel_server.hpp"

namespace torvel::server {
namespace {

using testing::FakeAnswer;
using testing::FakeTorvelServer;

// Drives the server-management pages with real HTTP requests and checks the status, redirect and
// HTML together with the state behind them. A form post that is accepted changes the active server
// and the saved list, and each such change is published; the tests count and read those
// publications to show what a request did or didn't touch. The fake server plays the remote side
// of the check, so its request count also tells whether a check ran. Tests about this computer
// first restart the listener with a local stack that can't find Docker.
const std::string kForm = "Content-Type: application/x-www-form-urlencoded";

class ServerPages : public LoopbackTest {
 protected:
  // A fake server that passes the check: /health 200, /api/me 401.
  void answer_like_torvel() {
    fake.set_handler("GET", "/health", [](const auto&) { return FakeAnswer::text(200, "ok"); });
    fake.set_handler("GET", "/api/me", [](const auto&) { return FakeAnswer::json(401, "{}"); });
  }
  // An empty origin stands for the app's own, so a request without any Origin header has to be
  // made with request() directly.
  test::RawAnswer post(const std::string& path, const std::string& body, const std::string& origin = {}) {
    return request("POST", path, kForm + "\r\nOrigin: " + (origin.empty() ? app() : origin), body);
  }
  // Gives the saved server addresses of publication i, in list order. It throws when there is no
  // such publication, so tests assert the count first. The lock is needed because the server
  // handles requests while the test reads.
  std::vector<std::string> published_texts(std::size_t i) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& u : published_.at(i).first) out.push_back(u.href());
    return out;
  }
  std::size_t published_count() {
    std::lock_guard lock(mutex_);
    return published_.size();
  }
  void with_local_stack() {
    // No Docker anywhere on its search folders.
    local::LocalStackSystem no_docker{.env = [](const char*) { return std::optional<std::string>(); },
                                      .docker_install_dirs = {}};
    // The port is the one the status page shows as this computer's address. The test keeps its own
    // pointer to the stack so it can read the state after a request.
    stack = std::make_shared<local::LocalStack>(stack_dir.path(), "img", 8080, nullptr, std::nullopt, no_docker);
    restart([this](ServerState& s) { s.local_stack = stack; });
  }
  // A parsed address always ends in a slash for its root path, while pages and messages show it
  // without one.
  std::string fake_url() const { return fake.url() + "/"; }

  FakeTorvelServer fake;
  test::TempDir stack_dir;
  std::shared_ptr<local::LocalStack> stack;
};

TEST_F(ServerPages, ConnectChecksTheServerThenMakesItActiveAndSaved) {
  answer_like_torvel();
  auto a = post("/__torvel/connect", "server=" + fake.url());
  EXPECT_EQ(a.status, 303u);
  EXPECT_EQ(a.header("Location"), "/");
  // Asserted, since the next line reads the first publication.
  ASSERT_EQ(published_count(), 1u);
  EXPECT_EQ(published_texts(0), std::vector<std::string>{fake_url()});
  ASSERT_TRUE(read_active_server(state_).url());
  EXPECT_EQ(read_active_server(state_).url()->href(), fake_url());
  EXPECT_EQ(state_.verified_server->value->url, fake_url()) << "the fallback need not check again";
  EXPECT_TRUE(state_.problems->entries().empty());

  // The page lists it as in use, with its host as the name.
  const auto page = request("GET", "/__torvel/connect").body;
  EXPECT_NE(page.find("<h1>Servers</h1>"), std::string::npos);
  EXPECT_NE(page.find("<li><span class=\"name\">127.0.0.1<small>" + fake.url() + "</small></span><span class=\"tag\">In use</span>"),
            std::string::npos);
  // Cancel is offered because a server is now active to go back to, and the address field no
  // longer takes the focus.
  EXPECT_NE(page.find(">Cancel</a>"), std::string::npos);
  EXPECT_EQ(page.find(" autofocus"), std::string::npos);
}

TEST_F(ServerPages, AFailedCheckChangesNothingAndOffersConnectAnyway) {
  // Only /health is set up, as its 503 alone decides the outcome.
  fake.set_handler("GET", "/health", [](const auto&) { return FakeAnswer::text(503, "down"); });
  auto a = post("/__torvel/connect", "server=" + fake.url());
  EXPECT_EQ(a.status, 303u);
  const std::string text = fake.url() + " is reachable but reports a problem (/health answered 503). The server’s logs will say why.";
  // The redirect carries both the message and the typed address, which lets the next page show the
  // error and offer the same address again.
  EXPECT_EQ(a.header("Location"), connect_error_redirect(text, fake.url()));
  EXPECT_EQ(published_count(), 0u);
  EXPECT_TRUE(read_active_server(state_).is_none());
  // The failure is also kept in the problem list, which the status page shows later.
  ASSERT_EQ(state_.problems->entries().size(), 1u);
  EXPECT_NE(state_.problems->entries()[0].find("Connect: " + text), std::string::npos);

  // Loads the redirect target as a browser would, so the query written by one page is read back by
  // the other.
  const auto page = request("GET", *a.header("Location")).body;
  EXPECT_NE(page.find("<strong>Couldn’t connect to " + fake.url() + "</strong><br>" + html_escape(text)), std::string::npos);
  EXPECT_NE(page.find(">Connect anyway</button>"), std::string::npos);
  EXPECT_NE(page.find(" autofocus aria-invalid=\"true\">"), std::string::npos);
  EXPECT_EQ(page.find(">Try again</a>"), std::string::npos) << "no server is active";

  // Connect anyway skips the check.
  const auto before = fake.request_count();
  a = post("/__torvel/connect", "server=" + fake.url() + "&skip_check=1");
  EXPECT_EQ(a.header("Location"), "/");
  // An unchanged count proves that the fake server wasn't asked, even though its /health would
  // still fail.
  EXPECT_EQ(fake.request_count(), before);
  EXPECT_EQ(read_active_server(state_).url()->href(), fake_url());
}

TEST_F(ServerPages, AnAddressTheRuleRefusesGoesBackWithItsMessage) {
  auto a = post("/__torvel/connect", "server=https%3A%2F%2Fexample.test%2Fapp");
  // The address comes back decoded and with its path, so the user can correct what was typed.
  EXPECT_EQ(a.header("Location"),
            connect_error_redirect("Use the server’s root address, without a path.", "https://example.test/app"));
  // The rule is applied to the text alone, before any connection is made.
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(ServerPages, TheOriginCheckRefusesBeforeTheFormReader) {
  struct Case {
    std::string head;
    std::string body;
    unsigned status;
    std::string text;
  };
  // Together the cases fix the order of the checks. A foreign or absent origin gives 403 even when
  // the form is bad as well, then a missing content type gives 415, and only then do missing or
  // repeated fields give 422.
  const std::vector<Case> cases = {
      {"Origin: " + app(), "server=x", 415, "Form requests must have `Content-Type: application/x-www-form-urlencoded`"},
      {kForm + "\r\nOrigin: " + app(), "other=1", 422, "Failed to deserialize form body: missing field `server`"},
      {kForm + "\r\nOrigin: http://evil.test", "other=1", 403, "This request has to come from the app itself."},
      {kForm + "\r\nOrigin: " + app(), "server=a&server=b", 422, "Failed to deserialize form body: duplicate field `server`"},
      {kForm + "\r\nOrigin: http://evil.test", "server=a", 403, "This request has to come from the app itself."},
      {kForm, "server=a", 403, "This request has to come from the app itself."},
  };
  for (const auto& c : cases) {
    auto a = request("POST", "/__torvel/connect", c.head, c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body, c.text) << c.body;
  }
  // A page load carries no origin here, so the query reader's own message comes through.
  EXPECT_EQ(request("GET", "/__torvel/connect?error=a&error=b").body,
            "Failed to deserialize query string: duplicate field `error`");
  // None of the refused requests may have changed the active server or the list.
  EXPECT_EQ(published_count(), 0u);
}

TEST_F(ServerPages, ConnectPageShapesFollowTheListAndTheError) {
  // Each case loads one address and lists the text that must and must not be in the page.
  struct Case {
    const char* name;
    bool local;
    std::string target;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases = {
      {"nothing saved, no local stack", false, "/__torvel/connect",
       {"<title>Connect to your Torvel server</title>", " autofocus>", ">Connection status</a>"},
       {"<ul class=\"servers\">", ">Cancel</a>", "<h2>"}},
      {"only this computer", true, "/__torvel/connect",
       {"<h1>Servers</h1>", "This computer<small>Torvel in Docker on this PC, private to you · <a class=\"" +
                                std::string(LINK_CLASS) + "\" href=\"/__torvel/local\">Not started</a>",
        "name=\"target\" value=\"local\"", "<h2>Connect to your team’s server</h2>"},
       {" autofocus"}},
      {"error without a server", false, "/__torvel/connect?error=Boom",
       {"<strong>Can’t reach the server</strong><br>Boom", " autofocus>"},
       {"aria-invalid=\"true\"", "Connect anyway"}},
      {"error with an unusable server", false, "/__torvel/connect?error=Bad+%3Cthing%3E&server=ftp%3A%2F%2Fx",
       {"<strong>Couldn’t connect to ftp://x</strong><br>Bad &lt;thing&gt;", "aria-invalid=\"true\""},
       {"Connect anyway"}},
  };
  for (const auto& c : cases) {
    // Nothing in the loop takes the stack away again, so the case that needs none has to come
    // before this one.
    if (c.local) with_local_stack();
    const auto a = request("GET", c.target);
    EXPECT_EQ(a.status, 200u) << c.name;
    EXPECT_EQ(a.header("Content-Type"), "text/html; charset=utf-8");
    for (const auto& s : c.present) EXPECT_NE(a.body.find(s), std::string::npos) << c.name << ": " << s;
    for (const auto& s : c.absent) EXPECT_EQ(a.body.find(s), std::string::npos) << c.name << ": " << s;
  }
}

TEST_F(ServerPages, SwitchNeedsASavedServerAndRemoveFallsBackToThisComputer) {
  with_local_stack();
  set_active_server(state_, ActiveServer::remote(*base::Url::parse("https://a.test/")));
  // Making a server active also saves it, so the list is now a, then b, with b active. The count
  // is taken after this set-up so that only the requests below are measured.
  set_active_server(state_, ActiveServer::remote(*base::Url::parse("https://b.test/")));
  const auto published = published_count();

  // Not saved, or not an address: back to the connect page, nothing published.
  EXPECT_EQ(post("/__torvel/switch", "target=https%3A%2F%2Fc.test").header("Location"), "/__torvel/connect");
  EXPECT_EQ(post("/__torvel/switch", "target=ftp%3A%2F%2Fa.test").header("Location"), "/__torvel/connect");
  // Both refusals look the same to the browser, so the count is what shows that nothing changed.
  EXPECT_EQ(published_count(), published);

  // A saved one, typed without the scheme's slash: active, and moved to the end of the list.
  EXPECT_EQ(post("/__torvel/switch", "target=https%3A%2F%2Fa.test").header("Location"), "/");
  // The list goes from a, b to b, a: switching moves the entry instead of adding it twice.
  EXPECT_EQ(published_texts(published_count() - 1), (std::vector<std::string>{"https://b.test/", "https://a.test/"}));

  // Removing a server that is not active leaves the active one.
  EXPECT_EQ(post("/__torvel/remove", "server=b.test").header("Location"), "/__torvel/connect");
  // The address was typed without a scheme and still has to match the saved https one.
  EXPECT_EQ(read_active_server(state_).url()->href(), "https://a.test/");
  // Removing the active one makes this computer active.
  post("/__torvel/remove", "server=https%3A%2F%2Fa.test%2F");
  EXPECT_TRUE(read_active_server(state_).is_local());
  // An empty list also confirms that the earlier removal of b.test worked.
  EXPECT_TRUE(published_texts(published_count() - 1).empty());
  // Removing an address that is not saved still publishes the unchanged state; an invalid one does not.
  const auto before = published_count();
  post("/__torvel/remove", "server=https%3A%2F%2Fnone.test");
  // The count rises by one for a valid address, even an unknown one, and stays there for the empty
  // address that follows.
  EXPECT_EQ(published_count(), before + 1);
  post("/__torvel/remove", "server=");
  EXPECT_EQ(published_count(), before + 1);

  // Switching to this computer asks the stack to start.
  EXPECT_EQ(post("/__torvel/switch", "target=local").header("Location"), "/");
  // Only leaving the not-started state is checked, as the stack has no Docker to run and where it
  // ends up isn't the point here.
  EXPECT_NE(stack->status().state, local::LocalStackState::kNotStarted);
}

// The same choice is answered differently by page: the switch gives a 404, while the welcome form
// leads to the connect page. The welcome page itself sends the browser on to the root, as it has
// no local choice to offer.
TEST_F(ServerPages, WithoutALocalStackLocalIsRefused) {
  auto a = post("/__torvel/switch", "target=local");
  EXPECT_EQ(a.status, 404u);
  EXPECT_EQ(a.body, "This build has no local stack.");
  EXPECT_EQ(post("/__torvel/welcome", "choice=local").header("Location"), "/__torvel/connect");
  EXPECT_EQ(request("GET", "/__torvel/welcome").header("Location"), "/");
  EXPECT_TRUE(read_active_server(state_).is_none());
}

TEST_F(ServerPages, WelcomeTellsWhetherDockerIsFoundAndLeadsOn) {
  with_local_stack();
  test::TempDir bin;
  {
    // PATH and HOME both point at an empty folder, so a Docker on the developer's own PATH can't
    // affect the first page.
    test::ScopedEnv path("PATH", bin.path().string());
    test::ScopedEnv home("HOME", bin.path().string());
    // Docker may be installed in one of the fixed folders of this machine; the missing case needs none.
    const bool installed_here = local::find_docker().has_value();
    auto page = request("GET", "/__torvel/welcome").body;
    if (!installed_here)
      EXPECT_NE(page.find("<span class=\"choice-text\">Private to you. Needs Docker Desktop or OrbStack; the next page "
                        "helps you install one.</span>"),
              std::string::npos);
    // The temporary stream is closed at the end of the statement, so the file exists before the
    // next load. The server isn't restarted, which means the page has to search again each time.
    std::ofstream(bin / "docker") << "#!/bin/sh\n";
    page = request("GET", "/__torvel/welcome").body;
    EXPECT_NE(page.find("Run Torvel on this PC <span class=\"tag\">Recommended</span></span><span "
                        "class=\"choice-text\">Private to you. Runs in Docker, which is installed.</span>"),
              std::string::npos);
  }
  EXPECT_EQ(post("/__torvel/welcome", "choice=team").header("Location"), "/__torvel/connect");
  // Choosing the team path only leads to the connect page; nothing is active until a server is
  // given there.
  EXPECT_EQ(published_count(), 0u);
  EXPECT_EQ(post("/__torvel/welcome", "choice=local").header("Location"), "/__torvel/local");
  // The local choice takes effect at once, without waiting for the stack to run.
  EXPECT_TRUE(read_active_server(state_).is_local());
  EXPECT_EQ(request("GET", "/__torvel/welcome").header("Location"), "/") << "a server is active now";
}

TEST_F(ServerPages, StatusRunsTheCheckOnEveryLoad) {
  auto page = request("GET", "/__torvel/status").body;
  EXPECT_NE(page.find("<dt>Server</dt><dd>Not set</dd><dt>App address</dt><dd>" + app() + "</dd>"), std::string::npos);
  EXPECT_NE(page.find("role=\"alert\">No server is set up yet.</p>"), std::string::npos);
  // Having no server set up is shown as an alert but isn't recorded as a problem.
  EXPECT_NE(page.find("No problems since the app started."), std::string::npos);

  answer_like_torvel();
  use_server(fake.url());
  page = request("GET", "/__torvel/status").body;
  EXPECT_NE(page.find("<dd>" + fake.url() + "</dd>"), std::string::npos);
  EXPECT_NE(page.find("role=\"status\">Connected. The server answers like Torvel does.</p>"), std::string::npos);
  EXPECT_NE(page.find("No problems since the app started."), std::string::npos);
  // A good check made from this page is remembered in the same place as one made by connecting.
  EXPECT_EQ(state_.verified_server->value->url, fake_url());

  // A failing server: one problem per load, newest first.
  fake.set_handler("GET", "/health", [](const auto&) { return FakeAnswer::text(500, ""); });
  // The body is ignored because the load itself runs the check and records the problem.
  request("GET", "/__torvel/status");
  fake.set_handler("GET", "/health", [](const auto&) { return FakeAnswer::text(404, ""); });
  page = request("GET", "/__torvel/status").body;
  EXPECT_NE(page.find("role=\"alert\">" + fake.url() + " answered, but not like a Torvel server (/health answered 404)"),
            std::string::npos);
  // The alert above the log also contains the 404 text, so the page is cut at the log first.
  // Otherwise the order check below would pass whatever the order of the entries.
  const auto list = page.substr(page.find("<ol class=\"log\"><li>"));
  ASSERT_NE(list.find("(/health answered 500)"), std::string::npos);
  EXPECT_LT(list.find("(/health answered 404)"), list.find("(/health answered 500)"));
  // Two failing loads give two entries, so the earlier good load added none.
  EXPECT_EQ(state_.problems->entries().size(), 2u);
}

TEST_F(ServerPages, StatusNamesThisComputerWithTheStackAddress) {
  with_local_stack();
  set_active_server(state_, ActiveServer::local());
  const auto page = request("GET", "/__torvel/status").body;
  // The address comes from the stack's port and is shown even though the stack was never started.
  EXPECT_NE(page.find("<dd>This computer (http://127.0.0.1:8080)</dd>"), std::string::npos);
}

TEST_F(ServerPages, SplashIsOneFixedDocumentWithoutScripts) {
  const auto a = request("GET", "/__torvel/splash");
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.header("Content-Type"), "text/html; charset=utf-8");
  // A find at position 0 with rfind means the document must begin with exactly this text.
  EXPECT_EQ(a.body.rfind("<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Torvel</title>\n<style>\n", 0), 0u);
  EXPECT_NE(a.body.find("<body><main>" + std::string(kLogoMarkSvg) + "<div class=\"bar\" role=\"progressbar\""), std::string::npos);
  // With no script or linked style sheet, and the logo written into the body, the splash doesn't
  // wait for further files of those kinds.
  EXPECT_EQ(a.body.find("<script"), std::string::npos);
  EXPECT_EQ(a.body.find("<link"), std::string::npos);
}

}  // namespace
}  // namespace torvel::server
