/*
 * Covers how servers are named and how their sign-ins are kept in one shared JSON file. A URL is
 * turned into a label by its host and port, and a save puts one entry under a label, reads the
 * username from the token, and makes that entry the active one. The other entries must survive
 * each save, even when several threads save at once. The exact text and the file permissions are
 * checked as well.
 */
#include "coding_agents/integration/servers_file.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/error.hpp"
#include "base/files.hpp"
#include "support/sign_in_token.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace torvel::coding_agents;
using torvel::base::Url;
using torvel::test::ScopedEnv;
using torvel::test::TempHome;

TEST(ClusterLabel, NamesServersByHostAndPort) {
  struct Case {
    const char* url;
    std::optional<std::uint16_t> local_port;
    const char* want;
  };
  const Case cases[] = {
      {"https://torvel.example.com/", std::nullopt, "torvel.example.com"},
      {"https://torvel.example.com:443/app", std::nullopt, "torvel.example.com"},
      {"https://torvel.example.com:8443/", std::nullopt, "torvel.example.com:8443"},
      {"http://127.0.0.1:3000/", 3000, "this-computer"},
      {"http://127.0.0.1:3000/", 3001, "127.0.0.1:3000"},
      {"https://127.0.0.1:3000/", 3000, "127.0.0.1:3000"},
      {"http://localhost:3000/", 3000, "localhost:3000"},
      {"http://[::1]:8080/", std::nullopt, "[::1]:8080"},
      {"file:///tmp/x", std::nullopt, "server"},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(cluster_label(*url, c.local_port), c.want) << c.url;
  }
}

TEST(SaveServerSignin, MergesOneEntryAndMakesItActive) {
  TempHome home;
  ScopedEnv state("TORVEL_DESKTOP_STATE_DIR", (home.home() / "state").string());
  const fs::path path = servers_file_path();
  fs::create_directories(path.parent_path());
  // The seed holds one entry to keep and one to replace. It lists "old" first, while the expected
  // text below has "a.example" first.
  torvel::base::write_file(
      path, R"({"active":"old","clusters":{"old":{"url":"https://old","token":"t"},"a.example":{"url":"https://a.example","username":"ann","token":"x"}}})");

  const std::string token = torvel::test::sign_in_token_text(R"({"sub":"s","username":"bob"})");
  // Both trailing slashes are removed before the URL is stored, and "bob" from the token takes the
  // place of "ann".
  save_server_signin("a.example", "https://a.example//", token);
  EXPECT_EQ(torvel::base::read_file(path),
            "{\n"
            "  \"active\": \"a.example\",\n"
            "  \"clusters\": {\n"
            "    \"a.example\": {\n"
            "      \"url\": \"https://a.example\",\n"
            "      \"username\": \"bob\",\n"
            "      \"token\": \"" + token + "\"\n"
            "    },\n"
            "    \"old\": {\n"
            "      \"url\": \"https://old\",\n"
            "      \"token\": \"t\"\n"
            "    }\n"
            "  }\n"
            "}");
  // The file holds sign-in tokens, so nobody but its owner may read or write it.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);

  // A token without readable claims is saved without a username, replacing the entry whole.
  save_server_signin("a.example", "https://a.example/", "not-a-token");
  const ServersFile file = load_routing_credential();
  // The empty username proves that "bob" from the save before is not carried over.
  EXPECT_EQ(file.clusters.at("a.example"), (ClusterEntry{"https://a.example", std::nullopt, "not-a-token"}));
  EXPECT_EQ(file.clusters.size(), 2u);

  // A damaged file is left alone.
  torvel::base::write_file(path, "{");
  // The save throws instead of starting from an empty file, which would wipe out the sign-ins of
  // the other servers.
  EXPECT_THROW(save_server_signin("b", "https://b", "t"), torvel::base::Error);
  EXPECT_EQ(torvel::base::read_file(path), "{");
}

// A save has to read, change and rewrite the same file, so two overlapping saves could each drop
// the other's entry unless they take turns. Eight threads with five names each give 40 different
// labels, and a smaller count means a lost update.
TEST(SaveServerSignin, EightThreadsSavingAtOnceLoseNoEntry) {
  TempHome home;
  ScopedEnv state("TORVEL_DESKTOP_STATE_DIR", (home.home() / "state").string());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop goes on changing t while the threads
    // run.
    threads.emplace_back([t] {
      for (int i = 0; i < 5; ++i) {
        save_server_signin("s" + std::to_string(t) + "-" + std::to_string(i), "https://x", "tok");
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(load_routing_credential().clusters.size(), 40u);
}
