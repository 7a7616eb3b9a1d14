// The start sequence against the fake `docker` and a fake Torvel server standing in for the
// stack's own server (the stack's port is the fake server's).

#include "local/start_sequence.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/json.hpp"
#include "support/fake_torvel_server.hpp"
#include "support/local_stack_fixture.hpp"

namespace torvel::local {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeTorvelServer;
using testing::StackFixture;
using testing::StackOptions;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A running server container: the port check is skipped.
void docker_answers(StackFixture& f, bool running = true) {
  f.docker.on("info *").out("28.2.2\n");
  f.docker.on("volume inspect *").exit(1).err("Error response from daemon: get torvel-local_postgres-data: no such volume\n");
  f.docker.on("compose * ps --status running -q server").out(running ? "c0ffee\n" : "");
  f.docker.on("compose * up -d --pull *").err("Container torvel-local-server-1  Started\n");
}

void write_env(const fs::path& dir, const std::string& text, bool marker) {
  fs::create_directories(dir);
  std::ofstream(dir / ".env") << text;
  if (marker) std::ofstream(dir / ".account-pending");
}

TEST(StartSequence, FirstStartWaitsForTheAccountSetsItUpAndHandsOverASignin) {
  FakeTorvelServer server;
  server.set_handler("GET", "/health", [](const auto&) { return FakeAnswer::text(200, "ok"); });
  server.push("POST", "/api/auth/login", FakeAnswer::json(200, R"({"token":"first"})"));
  server.push("POST", "/api/auth/change-password", FakeAnswer::json(200, R"({"ok":true})"));
  server.push("POST", "/api/auth/login", FakeAnswer::json(200, R"({"token":"session","expires_in":3600})"));
  StackFixture f({.port = server.port(), .images = DeliveredImages{"/res/stack-images.tar", {{"a:1", "b:2"}, "b:2"}}});
  docker_answers(f);
  f.docker.on("image inspect --format {{.Id}} a:1").out("sha256:1\n");
  f.docker.on("image inspect *").exit(1).err("No such image\n");
  f.docker.on("load -i /res/stack-images.tar").out("Loaded image: a:1\nLoaded image: b:2\n");

  ASSERT_TRUE(start_local_action(*f.stack, LocalAction::kStart));
  ASSERT_TRUE(f.wait_for_text("Waiting for you to create the admin account…"));
  EXPECT_EQ(f.stack->progress()->current, 3u);
  EXPECT_FALSE(fs::exists(f.dir() / ".env"));
  f.stack->set_pending_account(PendingAdminAccount{"ada", "Typed-password-1"});
  ASSERT_TRUE(f.wait_for_state(LocalStackState::kReady)) << f.stack->status().debug_text();

  // The files: stack files in CR LF, `.env` owner-only with 14 lines, the marker gone.
  EXPECT_TRUE(read(f.dir() / "docker-compose.desktop.yml").ends_with("rustfs-data:\r\n"));
  EXPECT_EQ(read(f.dir() / "init-databases.sql"), "CREATE DATABASE torvel_registry;\r\n");
  EXPECT_FALSE(read(f.dir() / "observability/config/tempo.yaml").ends_with("\n"));
  const std::string env = read(f.dir() / ".env");
  EXPECT_EQ(std::count(env.begin(), env.end(), '\n'), 14);
  struct stat st {};
  ASSERT_EQ(::stat((f.dir() / ".env").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(f.dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(f.dir() / ".account-pending"));
  EXPECT_EQ(read_env_value(f.dir(), "ADMIN_USERNAME"), "ada");
  const std::string generated = *read_env_value(f.dir(), "ADMIN_PASSWORD");

  // The server: a login with the generated password, the change to the typed one, then a login
  // with the typed one for the window's session.
  std::vector<base::Json> bodies;
  for (const auto& r : server.requests())
    if (r.method == "POST") bodies.push_back(base::parse_json(r.body));
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0], (base::Json{{"username", "ada"}, {"password", generated}}));
  EXPECT_EQ(bodies[1], (base::Json{{"current_password", generated}, {"new_password", "Typed-password-1"}}));
  EXPECT_EQ(bodies[2], (base::Json{{"username", "ada"}, {"password", "Typed-password-1"}}));
  EXPECT_EQ(server.requests()[server.requests().size() - 2].authorization, "Bearer first");
  auto signin = f.stack->take_pending_signin();
  ASSERT_TRUE(signin);
  EXPECT_EQ(signin->token, "session");
  EXPECT_EQ(signin->max_age, 3600u);
  EXPECT_EQ(signin->nonce.size(), 32u);
  EXPECT_FALSE(f.stack->pending_account()) << "the password is not kept";

  // Docker: in order, with the stack's folder and environment.
  const std::vector<std::string> want = {
      "info --format {{.ServerVersion}}",
      "image inspect --format {{.Id}} a:1",
      "image inspect --format {{.Id}} b:2",
      "load -i /res/stack-images.tar",
      "volume inspect --format {{.Name}} torvel-local_postgres-data",
      "compose -p torvel-local -f " + (f.dir() / "docker-compose.desktop.yml").string() +
          " ps --status running -q server",
      "compose -p torvel-local -f " + (f.dir() / "docker-compose.desktop.yml").string() + " up -d --pull never",
  };
  EXPECT_EQ(f.docker.joined_calls(), want);
  auto up = f.docker.calls().back();
  EXPECT_EQ(up.cwd, f.dir().string());
  EXPECT_EQ(up.env["TORVEL_LOCAL_PORT"], std::to_string(server.port()));
  EXPECT_EQ(up.env["TORVEL_SERVER_IMAGE"], "torvel/server:test");
  EXPECT_TRUE(f.saved_ports.empty()) << "its own server holds the port";
  auto log = f.stack->log_lines();
  EXPECT_NE(std::find(log.begin(), log.end(), "Loaded image: b:2"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "Admin account set up."), log.end());
  EXPECT_EQ(log.back(), "Ready");

  // A later start: no settings step, no account set-up, no sign-in.
  ASSERT_TRUE(start_local_action(*f.stack, LocalAction::kStart));
  ASSERT_TRUE(f.wait_for_state(LocalStackState::kReady));
  EXPECT_EQ(read(f.dir() / ".env"), env);
  EXPECT_FALSE(f.stack->take_pending_signin());
  EXPECT_EQ(server.requests().size(), bodies.size() + 2) << "two health checks";
}

TEST(StartSequence, APortAnotherProgramHoldsMovesTheStack) {
  base::FakeTime time;
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 4), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::uint16_t taken = ntohs(a.sin_port);

  StackFixture f({.port = taken, .time = &time});
  write_env(f.dir(), "ADMIN_USERNAME=ada\n", false);
  docker_answers(f, false);
  start_local_action(*f.stack, LocalAction::kStart);
  ASSERT_TRUE(f.wait_for_state(LocalStackState::kFailed));  // nothing answers on the new port
  ::close(holder);
  ASSERT_EQ(f.saved_ports.size(), 1u);
  const std::uint16_t moved = f.saved_ports[0];
  EXPECT_NE(moved, taken);
  EXPECT_EQ(f.stack->port(), moved);
  auto log = f.stack->log_lines();
  const std::string note = "Port " + std::to_string(taken) + " is in use on this computer; using " +
                           std::to_string(moved) + " instead.";
  EXPECT_NE(std::find(log.begin(), log.end(), note), log.end());
  EXPECT_EQ(f.docker.calls().back().env["TORVEL_LOCAL_PORT"], std::to_string(moved));
  EXPECT_EQ(f.stack->status().text, "The server didn’t answer within 180 seconds. Its logs say why.");
}

TEST(StartSequence, FailuresEndTheStartWithTheirTexts) {
  struct Case {
    const char* name;
    std::function<void(StackFixture&)> setup;
    std::string text;  // the status text, or its start when it ends with "…"
    std::string image = "torvel/server:test";
  };
  const auto up_fails = [](std::string err) {
    return [err](StackFixture& f) {
      write_env(f.dir(), "ADMIN_USERNAME=ada\n", false);
      f.docker.on("compose * up *").exit(1).err(err);
      docker_answers(f);
    };
  };
  const Case cases[] = {
      {"a file where the stack folder goes",
       [](StackFixture& f) {
         f.docker.on("info *");
         fs::remove(f.dir());
         std::ofstream(f.dir()) << "file";
       },
       "Couldn’t write the stack’s files to {dir}: File exists (os error 17)"},
      {"no server image", [](StackFixture& f) { f.docker.on("info *"); },
       "This build of the app doesn’t include the Torvel server image.", ""},
      {"port taken at compose up", up_fails("Bind for 127.0.0.1:8080 failed: port is already allocated\n"),
       "Port 8080 on this computer is in use by another program, so the Torvel server can’t take it. Stop that "
       "program and start again.\n\nBind for 127.0.0.1:8080 failed: port is already allocated"},
      {"disk full in any case", up_fails("write /var/lib: No Space Left on device\n"),
       "Docker is out of disk space. Free some in Docker’s settings, then start again.\n\nwrite /var/lib: No Space "
       "Left on device"},
      {"anything else", up_fails("boom\n"), "Docker couldn’t start the stack.\n\nboom"},
      {"settings gone but the database kept",
       [](StackFixture& f) {
         f.docker.on("volume inspect *").out("torvel-local_postgres-data\n");
         f.docker.on("info *");
       },
       std::string(kMissingEnvWithData)},
      {"Docker not answering",
       [](StackFixture& f) {
         f.docker.on("info *").out("\n").err("Cannot connect to the Docker daemon at unix:///var/run/docker.sock.\n").exit(1);
       },
       "Cannot connect to the Docker daemon at unix:///var/run/docker.sock.\n"},
  };
  for (const auto& c : cases) {
    StackFixture f({.image = c.image});
    c.setup(f);
    start_local_action(*f.stack, LocalAction::kStart);
    ASSERT_TRUE(f.wait_for([](const LocalStackStatus& s) { return s.state != LocalStackState::kWorking; })) << c.name;
    std::string want = c.text;
    if (auto at = want.find("{dir}"); at != std::string::npos) want.replace(at, 5, f.dir().string());
    EXPECT_EQ(f.stack->status().text, want) << c.name;
  }
}

TEST(StartSequence, TheHealthWaitGivesUpAfter180Seconds) {
  base::FakeTime time;
  FakeTorvelServer server;
  server.set_handler("GET", "/health", [](const auto&) { return FakeAnswer::text(503, "starting"); });
  StackFixture f({.port = server.port(), .time = &time});
  write_env(f.dir(), "ADMIN_USERNAME=ada\n", false);
  docker_answers(f);
  start_local_action(*f.stack, LocalAction::kStart);
  ASSERT_TRUE(f.wait_for_state(LocalStackState::kFailed));
  EXPECT_EQ(f.stack->status().text, "The server didn’t answer within 180 seconds. Its logs say why.");
  EXPECT_EQ(time.sleeps(), std::vector<std::chrono::nanoseconds>(181, 1s));
  EXPECT_EQ(server.request_count(), 182u);
}

TEST(StartSequence, AccountSetUpAnswers) {
  struct Case {
    const char* name;
    std::string env;
    std::vector<FakeAnswer> logins, changes;
    std::string failure;  // empty: Ready
    std::string token = {};
    std::uint64_t max_age = 0;
  };
  const std::string env = "ADMIN_USERNAME=ada\nADMIN_PASSWORD=generated\n";
  const Case cases[] = {
      {"login without a token", env, {FakeAnswer::json(401, R"({"error":"no"})")}, {},
       "the server didn’t return a session"},
      {"login not JSON", env, {FakeAnswer::text(502, "<html>")}, {}, "Signing in failed: …"},
      {"password refused with a reason", env, {FakeAnswer::json(200, R"({"token":"t"})")},
       {FakeAnswer::json(400, R"({"error":"too weak"})")},
       "Your password wasn’t set: too weak. Start again to choose another."},
      {"password refused without JSON", env, {FakeAnswer::json(200, R"({"token":"t"})")},
       {FakeAnswer::text(500, "oops")}, "Your password wasn’t set: the server refused it. Start again to choose another."},
      {"no generated password", "ADMIN_USERNAME=ada\n", {}, {}, "the server’s settings have no admin password"},
      {"the new session comes with the change", env, {FakeAnswer::json(200, R"({"token":"t"})")},
       {FakeAnswer::json(200, R"({"data":{"token":"new","expires_in":60}})")}, "", "new", 60},
      {"a second login without a lifetime", env,
       {FakeAnswer::json(200, R"({"token":"t"})"), FakeAnswer::json(200, R"({"token":"again"})")},
       {FakeAnswer::json(200, "{}")}, "", "again", 86400},
  };
  for (const auto& c : cases) {
    FakeTorvelServer server;
    server.set_handler("GET", "/health", [](const auto&) { return FakeAnswer::text(200, "ok"); });
    for (const auto& a : c.logins) server.push("POST", "/api/auth/login", a);
    for (const auto& a : c.changes) server.push("POST", "/api/auth/change-password", a);
    StackFixture f({.port = server.port()});
    write_env(f.dir(), c.env, true);
    docker_answers(f);
    f.stack->set_pending_account(PendingAdminAccount{"ignored", "Typed-password-1"});
    start_local_action(*f.stack, LocalAction::kStart);
    ASSERT_TRUE(f.wait_for([](const LocalStackStatus& s) { return s.state != LocalStackState::kWorking; })) << c.name;
    EXPECT_FALSE(f.stack->pending_account()) << c.name;
    auto status = f.stack->status();
    if (c.failure.empty()) {
      EXPECT_EQ(status.state, LocalStackState::kReady) << c.name << " " << status.text;
      auto signin = f.stack->take_pending_signin();
      ASSERT_TRUE(signin) << c.name;
      EXPECT_EQ(signin->token, c.token) << c.name;
      EXPECT_EQ(signin->max_age, c.max_age) << c.name;
      EXPECT_FALSE(fs::exists(f.dir() / ".account-pending")) << c.name;
    } else {
      EXPECT_EQ(status.state, LocalStackState::kFailed) << c.name;
      if (c.failure.ends_with("…"))
        EXPECT_TRUE(status.text.starts_with(c.failure.substr(0, c.failure.size() - 3))) << c.name << status.text;
      else
        EXPECT_EQ(status.text, c.failure) << c.name;
      EXPECT_TRUE(fs::exists(f.dir() / ".account-pending")) << c.name;
    }
  }
}

TEST(StartSequence, AnExitKillsTheRunningDockerCommand) {
  StackFixture f;
  write_env(f.dir(), "ADMIN_USERNAME=ada\n", false);
  f.docker.on("info *");
  f.docker.on("compose * ps *");
  f.docker.on("compose * up *").delay(30s);
  start_local_action(*f.stack, LocalAction::kStart);
  ASSERT_TRUE(f.wait_for_text("Starting Torvel…"));
  std::this_thread::sleep_for(300ms);
  const pid_t pid = f.docker.calls().back().pid;
  ASSERT_EQ(::kill(pid, 0), 0);
  const auto t0 = std::chrono::steady_clock::now();
  f.stack->shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(::kill(pid, 0) != 0 || read("/proc/" + std::to_string(pid) + "/stat").find(") Z") != std::string::npos);
}

std::string repeat(const std::string& part, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += part;
  return s;
}

TEST(StackFiles, TheSettingsFileHasFreshSecretsInLineOrder) {
  // Each draw gives bytes of its own number: the lines show the order of the draws.
  int draw = 0;
  const std::string text = generate_env_text("ada", [&](std::size_t n) { return std::string(n, static_cast<char>(++draw)); });
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 14u);
  EXPECT_EQ(lines[2], "SECRETS_ENCRYPTION_KEY=AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=");
  EXPECT_EQ(lines[3], "JWT_SECRET=" + repeat("02", 32));
  EXPECT_EQ(lines[4], "AGENT_JWT_SECRET=" + repeat("03", 32));
  EXPECT_EQ(lines[5], "ADMIN_USERNAME=ada");
  EXPECT_EQ(lines[7], "ADMIN_PASSWORD=" + repeat("04", 24));
  EXPECT_EQ(lines[9], "S3_ACCESS_KEY=pobrek");
  EXPECT_EQ(lines[10], "S3_SECRET_KEY=" + repeat("05", 24));
  EXPECT_EQ(lines[12], "POSTGRES_PASSWORD=" + repeat("06", 24));
  EXPECT_EQ(lines[13], "RUST_LOG=info");
  // Every password the compose file uses comes from the settings file.
  const std::string& compose = stack_files()[0].content;
  for (const char* use : {"POSTGRES_PASSWORD: ${POSTGRES_PASSWORD}", "postgres://torvel:${POSTGRES_PASSWORD}@postgres",
                          "RUSTFS_ROOT_PASSWORD: ${S3_SECRET_KEY}", "RUSTFS_ROOT_USER: ${S3_ACCESS_KEY}"})
    EXPECT_NE(compose.find(use), std::string::npos) << use;
  EXPECT_EQ(compose.find(":?}"), std::string::npos);
}

}  // namespace
}  // namespace torvel::local
