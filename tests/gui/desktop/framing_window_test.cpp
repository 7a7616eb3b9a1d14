// A page of another site frames the app's coding-agents page in the real web engine, as a
// clickjacking page would: the engine refuses the frame, so nothing of the app shows in it and no
// click can reach the app.

#include <mutex>

#include "base/process.hpp"
#include "coding_agents/capture/server_link.hpp"
#include "desktop_fixture.hpp"
#include "server/coding_agents_api/signin.hpp"
#include "server/http_server.hpp"
#include "server/io_runtime.hpp"
#include "server/server_state.hpp"
#include "server/ui_assets.hpp"

namespace torvel::app {
namespace {

const fs::path kProbe = fs::path(TORVEL_BINARY_DIR) / "tests" / "framing_probe";

// The front-end files, noting every one the server is asked for.
class RecordingAssets final : public server::UiAssets {
 public:
  explicit RecordingAssets(std::shared_ptr<const server::UiAssets> inner) : inner_(std::move(inner)) {}
  std::optional<server::UiAsset> get(std::string_view path) const override {
    {
      std::lock_guard lock(mutex_);
      asked_.emplace_back(path);
    }
    return inner_->get(path);
  }
  bool asked_for(const std::string& path) const {
    std::lock_guard lock(mutex_);
    return std::find(asked_.begin(), asked_.end(), path) != asked_.end();
  }

 private:
  std::shared_ptr<const server::UiAssets> inner_;
  mutable std::mutex mutex_;
  mutable std::vector<std::string> asked_;
};

FakeAnswer html(std::string body) {
  FakeAnswer a;
  a.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  a.body = std::move(body);
  return a;
}

class FramingWindow : public test::AppOnXServer {};

TEST_F(FramingWindow, AnotherSitesFrameOfTheCodingAgentsPageIsRefused) {
  test::TempHome home;
  test::TempDir ui;
  auto put = [&](const std::string& rel, const std::string& text) { test::put_file(ui / rel, text, 1'700'000'000); };
  put("index.html", "<html><head><link href=\"/assets/index-9f.css\" rel=\"stylesheet\"></head><body></body></html>");
  put("assets/index-9f.css", "body{color:#123}");
  put("assets/control.css", "body{color:#456}");

  // The app's loopback server, as the desktop app runs it.
  server::IoRuntime runtime{2};
  auto assets = std::make_shared<RecordingAssets>(server::ui_dir_source(ui.path()));
  server::ServerState state = server::new_server_state(runtime, assets, {});
  state.coding_agents = std::make_shared<server::CodingAgentsState>();
  auto listener = server::bind_local_listener(runtime, 0);
  const std::string app = "http://127.0.0.1:" + std::to_string(listener.port());
  server::serve_local_http(std::move(listener), state);

  // The other site: a page with the app's page in one frame and a page of its own in another,
  // whose stylesheet comes from the app's server. Its load event comes after both frames are
  // done, stylesheets included; then it moves on to the page that ends the probe.
  FakeTorvelServer site;
  site.set_handler("GET", "/", [app](const auto&) {
    return html("<html><body><iframe src=\"" + app + "/__torvel/coding-agents\" width=\"800\" height=\"300\"></iframe>"
                "<iframe src=\"/control\" width=\"800\" height=\"100\"></iframe>"
                "<script>addEventListener('load', () => { location.href = '/probe-done'; });</script></body></html>");
  });
  site.set_handler("GET", "/control", [app](const auto&) {
    return html("<html><head><link rel=\"stylesheet\" href=\"" + app +
                "/assets/control.css\"></head><body>control</body></html>");
  });
  site.set_handler("GET", "/probe-done", [](const auto&) { return html("<html><body>done</body></html>"); });

  base::Command probe{kProbe,
                      {kModule.string(), (home_.path() / "probe-data").string(), site.url() + "/",
                       site.url() + "/probe-done"},
                      test::app_env(home_.path(), x_->display())};
  base::RunOptions options;
  options.time_limit = std::chrono::seconds(120);
  const base::RunResult run = base::run_process(probe, options);
  ASSERT_EQ(run.status.code, 0) << run.stdout_text << run.stderr_text;

  // The frame of the site's own page was shown: its stylesheet came from the app's server.
  EXPECT_TRUE(assets->asked_for("assets/control.css")) << run.stdout_text;
  // The app's page was not: a shown page would have fetched its stylesheet before the load event.
  EXPECT_FALSE(assets->asked_for("assets/index-9f.css")) << run.stdout_text;
  EXPECT_EQ(coding_agents::read_consent(), coding_agents::ConsentDecision::Unasked);
  EXPECT_FALSE(fs::exists(home.home() / ".claude" / "settings.json"));
}

}  // namespace
}  // namespace torvel::app
