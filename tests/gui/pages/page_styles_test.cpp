// Every page of the app in the real web engine, styled by the front-end built into the executable:
// the app's loopback server in this process, its window from the desktop shell module on a
// private X server. For each page, light and dark, what a user sees is read from the engine's
// computed styles once the page has loaded and painted, and a screenshot is kept under the build
// folder (gui-artifacts/pages).

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/url.hpp"
#include "server/form.hpp"
#include "platform/shell_loader.hpp"
#include "server/coding_agents_api/signin.hpp"
#include "server/http_server.hpp"
#include "server/io_runtime.hpp"
#include "server/server_state.hpp"
#include "server/ui_assets.hpp"
#include "support/fake_torvel_server.hpp"
#include "support/local_stack_fixture.hpp"
#include "support/temp_dir.hpp"
#include "x_session.hpp"

namespace torvel::server {
namespace {

namespace fs = std::filesystem;
namespace ca = coding_agents;
using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeTorvelServer;

const fs::path kArtifacts = fs::path(TORVEL_BINARY_DIR) / "gui-artifacts" / "pages";
// kProbe spells out the same address, so the two must change together. The .invalid domain is
// reserved and never resolves, so the address cannot belong to a real site.
constexpr std::string_view kReportUrl = "http://report.invalid/?";

// Run in the page once it has loaded: follows the saved theme like the app's theme script, waits
// for two painted frames, checks what the user sees, focuses the first control and reports
// through a navigation that the window refuses.
constexpr std::string_view kProbe = R"js(
(function (theme) {
  try { localStorage.setItem('kelvane.theme', theme); } catch (e) {}
  if (document.documentElement.classList.contains('dark') !== (theme === 'dark')) { location.reload(); return; }
  const report = (r) => { location.href = 'http://report.invalid/?r=' + encodeURIComponent(JSON.stringify(r)); };
  const frame = () => new Promise((done) => requestAnimationFrame(() => done()));
  (async () => {
    await frame();
    await frame();
    const fail = [];
    const px = (v) => parseFloat(v) || 0;
    const box = (e) => e.getBoundingClientRect();
    const name = (e) => e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') + ' "' +
                        (e.textContent || '').trim().slice(0, 40) + '"';

    // Every class on the page has a rule, and every variable a rule reads has a value.
    const selectors = [], used = new Set();
    const walk = (rules) => {
      for (const r of rules) {
        if (r.selectorText) selectors.push(r.selectorText);
        for (const m of r.cssText.match(/var\(--[\w-]+/g) || []) used.add(m.slice(4));
        if (r.cssRules) walk(r.cssRules);
      }
    };
    let linked = 0;
    for (const s of document.styleSheets) {
      try { walk(s.cssRules); if (s.href && s.cssRules.length > 0) linked++; }
      catch (e) { fail.push('stylesheet not readable: ' + s.href); }
    }
    if (linked === 0) fail.push('the front-end stylesheet did not load');
    const known = new Set();
    for (const s of selectors) for (const m of s.matchAll(/\.((?:\\.|[\w-])+)/g)) known.add(m[1]);
    const tokens = new Set();
    for (const e of document.querySelectorAll('[class]')) for (const t of e.classList) tokens.add(t);
    for (const t of tokens)
      if (!/^(group|peer)(\/|$)/.test(t) && !known.has(CSS.escape(t))) fail.push('no rule for class ' + t);
    const bodyStyle = getComputedStyle(document.body);
    for (const v of used) if (bodyStyle.getPropertyValue(v).trim() === '') fail.push('no value for ' + v);

    // Hidden things are not drawn; a password field shows one eye icon, inside the field.
    for (const e of document.querySelectorAll('[hidden]'))
      if (getComputedStyle(e).display !== 'none') fail.push('hidden but drawn: ' + name(e));
    for (const b of document.querySelectorAll('button[aria-controls]')) {
      const id = b.getAttribute('aria-controls');
      const shown = [...b.querySelectorAll('svg')].filter((s) => getComputedStyle(s).display !== 'none');
      if (shown.length !== 1) fail.push(shown.length + ' eye icons drawn for ' + id);
      const field = box(b.closest('[data-slot=input-group]') || b.parentElement), r = box(b);
      if (r.width === 0 || r.left < field.left || r.right > field.right || r.top < field.top || r.bottom > field.bottom)
        fail.push('the eye icon of ' + id + ' is outside its field');
    }

    // Labels stand above their inputs with room between.
    for (const l of document.querySelectorAll('label[for]')) {
      const c = document.getElementById(l.htmlFor);
      if (!c) continue;
      const gap = box(c).top - box(l).bottom;
      if (gap < 4) fail.push('label "' + l.textContent + '" is not above its input (gap ' + gap + ')');
    }

    // Cards, lists, alerts and inputs have a frame; buttons look like buttons; tags stand out.
    for (const e of document.querySelectorAll('main, .choice, .servers, .rounded-lg.border, pre.log, input.border')) {
      const s = getComputedStyle(e);
      if (s.borderTopStyle === 'none' || px(s.borderTopWidth) < 1) fail.push('no frame: ' + name(e));
    }
    for (const e of document.querySelectorAll('.bg-primary, .bg-destructive')) {
      const s = getComputedStyle(e);
      if (s.backgroundColor === 'rgba(0, 0, 0, 0)' || px(s.borderTopLeftRadius) === 0 || box(e).height < 28)
        fail.push('plain button: ' + name(e));
    }
    for (const e of document.querySelectorAll('.tag'))
      if (getComputedStyle(e).color === getComputedStyle(e.parentElement).color) fail.push('plain tag: ' + name(e));

    // The first control, focused from the keyboard's point of view, shows the focus ring.
    const target = document.querySelector('[autofocus]') ||
                   document.querySelector('input:not([type=hidden]):not(:disabled), button, a.inline-flex');
    let ring = 'no control';
    if (target) {
      target.focus({ focusVisible: true });
      await frame();
      const holder = target.closest('[data-slot=input-group]') || target;
      const s = getComputedStyle(holder);
      const shown = / 0px 0px 0px [1-9]/.test(s.boxShadow) || (s.outlineStyle !== 'none' && px(s.outlineWidth) > 0);
      ring = shown ? 'shown' : 'none on ' + name(target) + ' (box-shadow ' + s.boxShadow + ', outline ' +
                               s.outlineStyle + ')';
    }
    report({ fail, ring, card: getComputedStyle(document.querySelector('main')).backgroundColor });
  })().catch((e) => report({ fail: ['the probe failed: ' + e], ring: '', card: '' }));
})
)js";

// `path` is appended to the server's origin, and `name` goes into failure messages, the
// screenshot's file name and the keys of the card colours, so it must be unique in the list.
struct PageCase {
  std::string name;
  std::string path;
  // Runs on the driver thread just before the page is opened. An empty body leaves the state as
  // the case before it left it.
  std::function<void()> prepare;  // puts the app into the state the page shows
};

struct Seen {
  std::vector<std::string> fail;
  std::string ring;
  std::string card;
};

// Holds the app's server and all the state behind it in this process, so a page can be put into a
// state by changing objects directly instead of going through the app's own steps. The fixture
// keeps its own handles, such as agents_ and stack_, to parts that the server also uses.
class PageStyles : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, and the test body does not run after a skip, so it may count
    // on everything set up below.
    if (!test::XSession::find_xvfb()) GTEST_SKIP() << "Xvfb is not installed";
    module_ = platform::shell_module_path(TORVEL_EXE);
    if (!fs::exists(module_)) GTEST_SKIP() << "WebKitGTK is not installed: " << module_ << " was not built";
    // The toolkit, once connected, ends the process when its display goes away: one X server for
    // the whole program, stopped at its exit.
    static test::XSession x;
    display_ = x.display();
    x_ = &x;
    fs::create_directories(kArtifacts);

    // The parts that the test wants to steer replace the default ones before the server gets the
    // state, so the first request already meets them.
    state_ = new_server_state(runtime_, embedded_ui_source(), [](const auto&, const auto&) {});
    state_.local_stack = stack_.stack;
    state_.coding_agents = agents_;
    state_.cli_tool = std::make_shared<CliTool>(CliTool{tool_.path() / "torvel"});
    state_.uninstall = std::make_shared<UninstallContext>();
    // The folder named for removal lies in the temporary home, not in that of the user who runs
    // the tests.
    state_.uninstall->data_dirs = {home_.home() / ".config" / "com.torvel.oss"};
    // Port 0 lets the system pick a free port. It has to be read for origin_ before the listener
    // is moved into the server.
    auto listener = bind_local_listener(runtime_, 0);
    origin_ = "http://127.0.0.1:" + std::to_string(listener.port());
    serve_local_http(std::move(listener), state_);

    // Stands in for the command-line tool that state_.cli_tool points to: a script that prints a
    // version. The unnamed stream closes the file at the end of this statement, before the file is
    // made executable.
    std::ofstream(tool_.path() / "torvel") << "#!/bin/sh\necho 'torvel 1.4.0'\n";
    fs::permissions(tool_.path() / "torvel", fs::perms::owner_all);
    // Both servers report that they are healthy but answer 401 to the account request, so they
    // look reachable with nobody signed in.
    for (auto* s : {&first_, &second_}) {
      s->set_handler("GET", "/health", [](const auto&) { return FakeAnswer::text(200, "ok"); });
      s->set_handler("GET", "/api/me", [](const auto&) { return FakeAnswer::json(401, "{}"); });
    }
  }

  // Replaces both the list of saved servers and the active one, so nothing of an earlier case
  // remains in either. The saved strings must be valid URLs without a trailing slash: one is added
  // here, and the parse result is used directly.
  void use(const ActiveServer& active, std::vector<std::string> saved) {
    std::vector<base::Url> urls;
    for (const auto& s : saved) urls.push_back(*base::Url::parse(s + "/"));
    state_.servers->set(std::move(urls));
    state_.active_server->set(active);
  }
  ActiveServer remote(const FakeTorvelServer& s) { return ActiveServer::remote(*base::Url::parse(s.url() + "/")); }
  // The driver thread writes the run while the server in this process may be reading it, so the
  // run's mutex is held.
  void set_run(std::optional<ca::SetupRun> run) {
    std::lock_guard lock(agents_->setup_run.mutex);
    agents_->setup_run.run = std::move(run);
  }
  void local_status(local::LocalStackState state, const std::string& text) {
    stack_.stack->set_status(local::LocalStackStatus::with(state, text));
  }

  // Builds a new list on each call without touching the app's state; that changes only when a
  // case's prepare is called. The test uses this at its end to go through the names alone.
  std::vector<PageCase> pages() {
    using local::LocalStackState;
    using S = local::LocalStep;
    // Two setup runs are made up: one in the middle, with Claude at 12 of 40 and Codex failed, and
    // one that has ended.
    ca::SetupRun running;
    running.server_label = "127.0.0.1";
    running.started_clock = "09:41:00";
    ca::SetupProgress progress;
    progress.device_name = "workstation";
    progress.phase = ca::SetupPhase::Importing;
    ca::AgentProgress claude, codex;
    claude.kind = ca::AgentKind::Claude;
    codex.kind = ca::AgentKind::Codex;
    for (auto* a : {&claude, &codex}) a->detected = a->connected = true;
    claude.import.status = ca::AgentRunStatus::Running;
    claude.import.done = 12;
    claude.import.total = 40;
    codex.import.status = ca::AgentRunStatus::Failed;
    codex.import.error = "the sessions folder could not be read";
    progress.agents = {claude, codex};
    running.progress = progress;
    // Starts as a copy, so the label, the start time and the device name stay the same in both
    // runs. Changes to `claude` from here on do not reach `running`, which already holds its own
    // copy of the agents.
    ca::SetupRun finished = running;
    // One connected agent and one error text, so that the page has to show both kinds of outcome.
    finished.status = ca::SetupFinished{
        {ca::ConnectOutcome{"Claude Code", ca::ConnectOutcome::Connected{"claude-workstation", true, std::nullopt}},
         ca::ConnectOutcome{"Codex", std::string("the server refused the registration (403)")}}};
    claude.import.status = ca::AgentRunStatus::Done;
    claude.import.done = 40;
    claude.import.sessions = 6;
    claude.import.turns = 85;
    // The progress is already filled in, because it was copied from `running`. Only Claude has
    // changed, to 40 of 40; Codex keeps its failed import, so the finished page shows a success
    // beside a failure.
    finished.progress->agents = {claude, codex};
    finished.progress->phase = ca::SetupPhase::Done;

    // The order matters: "local-account-refused" sets only a status and needs the local server and
    // the missing .env from the case before it, while "cli" and "uninstall" set nothing. The
    // lambdas hold `running` and `finished` by value because they run after this function has
    // returned.
    return {
        {"welcome", "/__torvel/welcome", [this] { use(ActiveServer::none(), {}); }},
        {"connect", "/__torvel/connect?error=Nothing%20is%20accepting%20connections%20at%20http%3A%2F%2F127.0.0.1%3A9."
                    "%20Is%20the%20server%20running%3F&server=http%3A%2F%2F127.0.0.1%3A9",
         [this] { use(ActiveServer::none(), {}); }},
        {"servers", "/__torvel/connect", [this] { use(remote(first_), {first_.url(), second_.url()}); }},
        {"status", "/__torvel/status", [this] { use(remote(first_), {first_.url()}); }},
        {"coding-agents-before", "/__torvel/coding-agents",
         [this] {
           {
             // The inner braces release this mutex before set_run takes the other one, so the two
             // are not held together. The address has the same form, with its trailing slash, as
             // the one that remote() makes active.
             std::lock_guard lock(agents_->signin_mutex);
             agents_->remembered_signin = ServerSignin{first_.url() + "/", "token"};
           }
           set_run(std::nullopt);
         }},
        {"coding-agents-during", "/__torvel/coding-agents", [this, running] { set_run(running); }},
        {"coding-agents-after", "/__torvel/coding-agents", [this, finished] { set_run(finished); }},
        {"local-account", "/__torvel/local",
         [this] {
           use(ActiveServer::local(), {});
           // The "local-progress" case writes this file, so in the dark pass it is there from the
           // light one and has to go. Removing a file that does not exist is no error, which
           // covers the light pass.
           fs::remove(stack_.dir() / ".env");
           local_status(LocalStackState::kWorking, "Loading Torvel into Docker…");
         }},
        {"local-account-refused", "/__torvel/local",
         [this] { local_status(LocalStackState::kFailed, "Use at least 12 characters."); }},
        {"local-progress", "/__torvel/local",
         [this] {
           // Opens the same address with the same status as "local-account"; the .env file and the
           // progress set below are what differ.
           std::ofstream(stack_.dir() / ".env") << "ADMIN_USERNAME=admin\n";
           const std::vector<S> plan = {S::kCheckDocker, S::kPrepare, S::kLoadImages, S::kStartServices,
                                        S::kWaitForServer};
           stack_.stack->with_progress([&](auto& p) { p = local::LocalProgress{plan, 2, time_.steady_now(), local::ImageCount{3, 7}}; });
           local_status(LocalStackState::kWorking, "Loading Torvel into Docker…");
         }},
        {"cli", "/__torvel/cli", [] {}},
        {"uninstall", "/__torvel/uninstall", [] {}},
    };
  }

  // Members are destroyed in reverse order, so state_ and runtime_ go before the fake servers, the
  // stack and the temporary folders declared above them. Keep that order when adding members.
  test::TempHome home_;
  test::ScopedEnv sandbox_{"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"};  // root in a container; tests only
  test::ScopedEnv bridge_{"NO_AT_BRIDGE", "1"};
  fs::path module_;
  std::string display_;
  // Not owned: it points to the static session in SetUp, which outlives the fixture.
  test::XSession* x_ = nullptr;
  // Must stay above stack_, which is given its address.
  base::FakeTime time_;
  testing::StackFixture stack_{testing::StackOptions{.time = &time_}};
  std::shared_ptr<CodingAgentsState> agents_ = std::make_shared<CodingAgentsState>();
  test::TempDir tool_;
  FakeTorvelServer first_, second_;
  IoRuntime runtime_{2};
  ServerState state_;
  std::string origin_;
};

// The window's event loop runs on this thread, and a driver thread opens the pages one by one. For
// each page the driver sets what it expects, asks for the navigation and sleeps until the probe's
// report arrives through the window's callbacks. The display variables are set before the shell is
// loaded, so that the toolkit connects to the private X server and not to the desktop of whoever
// runs the test.
TEST_F(PageStyles, EveryPageLooksAsDesignedInLightAndDark) {
  ::setenv("DISPLAY", display_.c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  platform::ShellConfig config;
  config.app_id = "com.torvel.pagestyles";
  config.product_name = "Torvel";
  config.data_dir = home_.home() / "webview";
  auto shell = platform::load_shell(module_, config);
  platform::Shell* s = shell.get();

  // Guards expected_url, theme and report, which the driver and the window's callbacks share.
  std::mutex m;
  std::condition_variable cv;
  std::string expected_url, theme;
  // Empty while a page is awaited. Once it is set, later loads of the same page no longer run the
  // probe.
  std::optional<std::string> report;

  platform::WindowOptions main;
  main.label = "main";
  main.url = "about:blank";
  main.title = "Torvel";
  main.inner_size = {1024, 760};
  main.center = true;
  // The probe reports by navigating to kReportUrl with its result in the query. Denying that
  // navigation keeps the page on the screen for the screenshot; other addresses load as usual.
  main.on_navigation = [&](std::string_view url) {
    if (!url.starts_with(kReportUrl)) return platform::NavigationAction::kAllow;
    std::lock_guard lock(m);
    // Only the part after the question mark is kept, such as "r=%7B%22fail%22...", which the
    // driver decodes later.
    report = std::string(url.substr(kReportUrl.size()));
    cv.notify_all();
    return platform::NavigationAction::kDeny;
  };
  // Each load of the expected page (again after a reload for the theme) runs the probe, until it
  // has reported; the progress page's own refresh after that is left alone.
  main.on_page_load = [&](platform::PageLoadEvent event, std::string_view url) {
    if (event != platform::PageLoadEvent::kFinished) return;
    std::lock_guard lock(m);
    // Skips the blank first page and loads of any other address. When the probe finds the wrong
    // theme it saves the right one and reloads without reporting, so `report` is still empty and
    // the next load runs it again.
    if (url != expected_url || report) return;
    // kProbe is a function in parentheses, and the added "('dark')" calls it. The theme is one of
    // two plain words, so it needs no escaping.
    s->eval("main", std::string(kProbe) + "('" + theme + "')");
  };

  std::map<std::string, std::string> cards;  // "{theme} {page}" -> the card's colour
  std::thread driver;
  int code = shell->run([&](platform::RunEvent& event) {
    if (event.kind != platform::RunEvent::Kind::kReady) return;
    s->create_window(main);
    // Waiting for a report inside this callback would hold up the event loop that has to load the
    // page and deliver the report, hence a thread of its own.
    driver = std::thread([&] {
      for (const std::string pass : {"light", "dark"}) {
        int n = 0;
        for (const auto& page : pages()) {
          const std::string label = pass + " " + page.name;
          // The state has to be in place before the navigation, because the server may build the
          // page as soon as the request comes in.
          page.prepare();
          {
            std::lock_guard lock(m);
            expected_url = origin_ + page.path;
            theme = pass;
            // Clearing the old report before asking for the page is essential: on_page_load would
            // otherwise take the new page as already reported and never run the probe.
            report.reset();
          }
          // The lambda may run after this loop has moved on, so it carries its own copy of the
          // address.
          s->post([s, url = origin_ + page.path] { s->navigate("main", url); });
          std::unique_lock lock(m);
          // Waiting lets go of the mutex so that the callbacks can store the report, and the
          // condition is checked first, so a report that is already there is not missed. After 60
          // s the page counts as failed and the next one is tried.
          if (!cv.wait_for(lock, 60s, [&] { return report.has_value(); })) {
            ADD_FAILURE() << label << ": the page did not load and report";
            continue;
          }
          const auto fields = parse_urlencoded(*report);
          const std::string text = fields.empty() ? std::string() : fields.front().second;
          // The report has been copied, so the lock is released before the screenshot, which waits
          // for another program. The window's callbacks take the same mutex and would be stuck for
          // that time.
          lock.unlock();
          const std::string number = (++n < 10 ? "0" : "") + std::to_string(n);
          x_->screenshot(kArtifacts / (pass + "-" + number + "-" + page.name + ".png"));
          // The last argument turns exceptions off: bad JSON gives a discarded value instead. An
          // exception leaving this thread would end the whole test program.
          const auto seen = nlohmann::json::parse(text, nullptr, false);
          if (seen.is_discarded()) {
            ADD_FAILURE() << label << ": unreadable report " << text;
            continue;
          }
          // Comparing the whole list prints all of the probe's complaints about the page at once.
          EXPECT_EQ(seen["fail"], nlohmann::json::array()) << label;
          // A page without any control reports "no control" and fails here as well, so each page
          // needs something that can take the focus.
          EXPECT_EQ(seen["ring"], "shown") << label;
          cards[label] = seen["card"].get<std::string>();
        }
      }
      // Makes run return once both passes are over, failed pages included.
      s->post([s] { s->exit(0); });
    });
  });
  // The thread exists only if the ready event came. Destroying a std::thread that was not joined
  // would end the program.
  if (driver.joinable()) driver.join();
  EXPECT_EQ(code, 0);
  // A page that gave no report in either pass has two empty colours, which are equal, so it fails
  // here too.
  for (const auto& page : pages())
    EXPECT_NE(cards["light " + page.name], cards["dark " + page.name]) << page.name << " has no dark theme";
}

}  // namespace
}  // namespace torvel::server
