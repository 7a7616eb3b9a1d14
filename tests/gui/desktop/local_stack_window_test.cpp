// The real application, installed with a bundle of two images, running Torvel on this computer:
// the fake `docker` stands in for Docker and a fake Torvel server for the stack's server. A user
// creates the admin account in the window, watches the progress, and lands signed in on the
// front-end. Each stage leaves a screenshot under the build folder (gui-artifacts/local-stack).

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "app/settings.hpp"
#include "base/json.hpp"
#include "local/stack_files.hpp"
#include "support/fake_docker/fake_docker.hpp"
#include "support/fake_torvel_server.hpp"
#include "support/temp_dir.hpp"
#include "app_process.hpp"
#include "x_session.hpp"

namespace torvel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeTorvelServer;

const fs::path kExe = TORVEL_EXE;
const fs::path kModule = kExe.parent_path() / "torvel-desktop-shell.so";
const fs::path kArtifacts = fs::path(TORVEL_BINARY_DIR) / "gui-artifacts" / "local-stack";
const std::string kPassword = "Typed-password-1";

using test::wait_until;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class LocalStackWindow : public test::AppOnXServer {
 protected:

  // The executable and its shell module in an install folder of their own, with the bundle.
  fs::path install() {
    const fs::path dir = home_.path() / "install";
    fs::create_directories(dir / "resources");
    fs::copy_file(kExe, dir / "torvel-desktop");
    fs::copy_file(kModule, dir / kModule.filename());
    std::ofstream(dir / "resources" / "stack-images.tar") << "images";
    std::ofstream(dir / "resources" / "stack-images.json")
        << R"({"images": ["example/base:1", "example/server:2"], "server_image": "example/server:2"})";
    return dir;
  }

  void launch(const fs::path& exe, const std::string& path) { app_ = test::launch_app(exe, home_.path(), x_->display(), path); }

  std::string wait_for_text(const std::string& text, std::chrono::milliseconds limit = 20s) {
    std::string seen;
    wait_until([&] {
      seen = x_->copy_all_text();
      return seen.find(text) != std::string::npos;
    }, limit);
    return seen;
  }
  std::string app_log() const { return read(home_.path() / "app.log"); }
  std::optional<test::XWindow> main_window() {
    for (const auto& w : x_->client_windows())
      if (w.title == "Torvel" && w.width != 360 && w.viewable) return w;
    return std::nullopt;
  }
  void shot(const std::string& name) { x_->screenshot(kArtifacts / (name + ".png")); }
  // The page as the user sees it: the selection that copying its text left is dropped first.
  void shot_page(const std::string& name) {
    if (auto w = main_window()) x_->drop_selection(*w);
    shot(name);
  }

};

TEST_F(LocalStackWindow, FirstStartCreatesTheAccountAndSignsTheWindowIn) {
  testing::FakeDocker docker;  // first: the server's handler reads it until the server stops
  FakeTorvelServer server;
  // The server answers once compose has started it.
  server.set_handler("GET", "/health", [&docker](const auto&) {
    for (const auto& call : docker.calls())
      if (!call.args.empty() && call.args.back() == "never") return FakeAnswer::text(200, "ok");
    return FakeAnswer::text(503, "not started");
  });
  server.set_handler("GET", "/api/me", [](const testing::FakeRequest& r) {
    for (const auto& [k, v] : r.headers)
      if (k == "Cookie" && v.find("access_token=session") != std::string::npos)
        return FakeAnswer::json(200, R"({"username":"admin"})");
    return FakeAnswer::json(401, R"({"detail":"sign in"})");
  });
  server.push("POST", "/api/auth/login", FakeAnswer::json(200, R"({"token":"first"})"));
  server.push("POST", "/api/auth/change-password", FakeAnswer::json(200, "{}"));
  server.push("POST", "/api/auth/login", FakeAnswer::json(200, R"({"token":"session","expires_in":3600})"));

  docker.on("info *").out("28.2.2\n");
  docker.on("image inspect *").exit(1).err("Error: No such image\n");
  // The load takes a while, so the progress shows the image counter moving.
  docker.on("load -i *").out("Loaded image: example/base:1\n").delay(2500ms);
  docker.on("volume inspect *").exit(1).err("Error: no such volume\n");
  docker.on("compose * ps --status running -q server").out("c0ffee\n");
  docker.on("compose * up -d --pull never").err("Container torvel-local-server-1  Started\n").delay(1500ms);

  const fs::path config = home_.path() / ".config" / "com.torvel.oss" / "desktop.json";
  fs::create_directories(config.parent_path());
  std::ofstream(config) << R"({"active": "local", "port": 0, "local_port": )" << server.port() << "}";
  const fs::path dir = install();
  launch(dir / "torvel-desktop", docker.path_value());

  // 1. The account form, while Docker is prepared in the background. Its password field has the
  // focus, so the page's text cannot be copied: the form shows once the main window is revealed.
  // The window is revealed when its page has loaded.
  ASSERT_TRUE(wait_until([&] { return main_window().has_value(); }, 30s)) << app_log();
  ASSERT_TRUE(wait_until([&] { return !docker.calls().empty(); }, 10s));
  EXPECT_TRUE(x_->wait_drawn(*main_window()));
  shot("01-account-form");

  // 2. The password (focused on arrival), the show button, the confirmation; Return submits.
  x_->type(kPassword);
  x_->press("Tab");
  x_->press("Tab");
  x_->type(kPassword);
  shot("02-account-typed");
  x_->press("Return");

  // 3. The progress advances by itself (the page reloads every 2 s).
  std::string page = wait_for_text("Step ");
  EXPECT_NE(page.find("Starting Torvel on this computer"), std::string::npos) << page;
  shot_page("03-progress");
  page = wait_for_text("Wait for the server to answer", 20s);
  shot_page("04-progress-later");

  // 4. Ready: the one-time sign-in sets the cookie and the front-end opens signed in.
  ASSERT_TRUE(wait_until([&] { return server.request_count() >= 4; }, 30s)) << app_log();
  shot("05-ready");
  page = wait_for_text("Signed in as admin", 30s);
  shot_page("06-signed-in");
  ASSERT_NE(page.find("Signed in as admin"), std::string::npos) << page << app_log();

  // The settings file, owner-only with 14 lines, and the marker gone.
  const fs::path stack_dir = home_.path() / ".config" / "com.torvel.oss" / "local-stack";
  const std::string env = read(stack_dir / ".env");
  EXPECT_EQ(std::count(env.begin(), env.end(), '\n'), 14);
  struct stat st {};
  ASSERT_EQ(::stat((stack_dir / ".env").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(stack_dir / ".account-pending"));

  // The server: a login with the generated password, then the change to the typed one; the
  // front-end's call carried the cookie.
  const std::string generated = *local::read_env_value(stack_dir, "ADMIN_PASSWORD");
  std::vector<std::pair<std::string, base::Json>> posts;
  bool cookie_forwarded = false;
  for (const auto& r : server.requests()) {
    if (r.method == "POST") posts.emplace_back(r.target, base::parse_json(r.body));
    for (const auto& [k, v] : r.headers)
      if (r.target == "/api/me" && k == "Cookie" && v.find("access_token=session") != std::string::npos)
        cookie_forwarded = true;
  }
  ASSERT_GE(posts.size(), 2u);
  EXPECT_EQ(posts[0].first, "/api/auth/login");
  EXPECT_EQ(posts[0].second["password"], generated);
  EXPECT_EQ(posts[1].first, "/api/auth/change-password");
  EXPECT_EQ(posts[1].second["new_password"], kPassword);
  EXPECT_TRUE(cookie_forwarded);

  // Docker: the calls in order, compose in the stack's folder with the kept port.
  std::vector<std::string> joined;
  for (const auto& c : docker.calls()) joined.push_back(c.args.empty() ? "" : c.args[0] + " " + c.args.back());
  const std::vector<std::string> want = {"info {{.ServerVersion}}",
                                         "image example/base:1",
                                         "load " + (dir / "resources" / "stack-images.tar").string(),
                                         "volume torvel-local_postgres-data",
                                         "compose server",
                                         "compose never"};
  EXPECT_EQ(joined, want);
  const auto up = docker.calls().back();
  EXPECT_EQ(up.cwd, stack_dir.string());
  EXPECT_EQ(up.env.at("TORVEL_LOCAL_PORT"), std::to_string(server.port()));
  EXPECT_EQ(up.env.at("TORVEL_SERVER_IMAGE"), "example/server:2");
  EXPECT_EQ(up.env.at("TORVEL_PLATFORM"), "linux/amd64");
  EXPECT_EQ(load_desktop_config(config).local_port, server.port()) << "the port was kept";
}

}  // namespace
}  // namespace torvel::app
