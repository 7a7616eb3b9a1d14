/*
 * Tests the sign-in state read from disk and the claims read from a token. The fixture points
 * TORVEL_DESKTOP_STATE_DIR at a temporary folder, where tests place servers.json, consent.json or
 * device_id before calling the reader. Bad input is met differently by each: a token yields no
 * value, consent falls back to Unasked, a broken servers file throws, and an unusable device id is
 * replaced by a new one.
 */
#include "coding_agents/capture/server_link.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "support/sign_in_token.hpp"
#include "support/temp_dir.hpp"

namespace torvel::coding_agents {
namespace {

namespace fs = std::filesystem;
using test::sign_in_token_text;

// Stands still at almost a full second past s. With s = 1000 the time is 1000.999, so an expiry
// check that rounded up would wrongly reject a token with exp 1001.
class SecondsClock : public base::Clock {
 public:
  explicit SecondsClock(std::int64_t s) : s_(s) {}
  base::Timestamp now() const override { return {s_, 999'000'000}; }

 private:
  std::int64_t s_;
};

// Member order matters: state reads dir.path() when it is built, so dir must come before it.
// Destruction runs in reverse, so the variable's scope ends while the folder still exists.
class ServerLinkTest : public ::testing::Test {
 protected:
  test::TempHome home;
  test::TempDir dir;
  test::ScopedEnv state{"TORVEL_DESKTOP_STATE_DIR", dir.path().string()};
};

TEST(TokenClaims, DecodingForms) {
  const std::string mid =
      base::base64_encode(R"({"sub":"u"})", base::Base64Alphabet::kUrlSafe, base::Base64Padding::kUnpadded);
  EXPECT_EQ(decode_token_claims("nodots"), std::nullopt);
  EXPECT_EQ(decode_token_claims("h." + mid)->at("sub"), "u");            // one dot: everything after it
  EXPECT_EQ(decode_token_claims("h." + mid + ".x.y")->at("sub"), "u");   // four parts: the second only
  const std::string padded = base::base64_encode(R"({"sub":"u"})", base::Base64Alphabet::kUrlSafe);
  // The 11 bytes of claims encode to 15 characters plus one '='. Claims with a length divisible by
  // three would need no padding, and the next check would then test nothing.
  ASSERT_EQ(padded.back(), '=');
  EXPECT_EQ(decode_token_claims("h." + padded), std::nullopt);
  // '+' and '/' belong to the standard base64 alphabet, not the URL-safe one.
  EXPECT_EQ(decode_token_claims("h.+/+/.s"), std::nullopt);
  // A single base64 character carries six bits, too few for a byte.
  EXPECT_EQ(decode_token_claims("h.e.s"), std::nullopt);
  EXPECT_EQ(decode_token_claims(sign_in_token_text("not json")), std::nullopt);
  // Claims may be any JSON value, not just an object, and white space after it is allowed.
  EXPECT_EQ(decode_token_claims(sign_in_token_text("[1] ")), base::Json::parse("[1]"));
}

// token_expired has three answers: true, false, and no value when the expiry cannot be read.
// Callers must not take the last one for either of the others.
TEST(TokenClaims, ExpiryAndSubject) {
  const SecondsClock clock(1000);
  EXPECT_EQ(token_expired(sign_in_token_text(R"({"exp":1000})"), clock), true);  // the current second counts as expired
  EXPECT_EQ(token_expired(sign_in_token_text(R"({"exp":1001})"), clock), false);
  EXPECT_EQ(token_expired(sign_in_token_text(R"({"exp":1})"), clock), true);
  EXPECT_EQ(token_expired(sign_in_token_text(R"({"exp":-5})"), clock), true);
  EXPECT_EQ(token_expired(sign_in_token_text(R"({"exp":9223372036854775807})"), clock), false);
  // Only an integer that fits a signed 64-bit value counts. 1.5e9 is a whole number but is written
  // as a float, and 9223372036854775808 is one above the maximum.
  for (const char* claims : {R"({"exp":"1000"})", R"({"exp":1.5e9})", R"({"exp":1.5})", R"({"exp":9223372036854775808})",
                             R"({})", R"([1000])", R"({"exp":null})"}) {
    EXPECT_EQ(token_expired(sign_in_token_text(claims), clock), std::nullopt) << claims;
  }
  EXPECT_EQ(token_expired("garbage", clock), std::nullopt);

  // An empty subject is still a value, unlike a missing one or one of the wrong type.
  EXPECT_EQ(token_subject(sign_in_token_text(R"({"sub":""})")), "");
  EXPECT_EQ(token_subject(sign_in_token_text(R"({"sub":5})")), std::nullopt);
  EXPECT_EQ(token_subject(sign_in_token_text(R"(["sub"])")), std::nullopt);
  EXPECT_EQ(token_username(sign_in_token_text(R"({"username":"ada"})")), "ada");
}

TEST_F(ServerLinkTest, ServersFile) {
  EXPECT_EQ(servers_file_path(), dir / "servers.json");
  // A missing file means no servers and does not throw, and an empty object reads the same.
  EXPECT_EQ(load_routing_credential(), ServersFile{});

  base::write_file(dir / "servers.json", "{}");
  EXPECT_EQ(load_routing_credential(), ServersFile{});

  // The unknown key x is skipped, and a null username reads like an absent one.
  base::write_file(dir / "servers.json", R"({"active":"a","x":[1],"clusters":{"a":{"url":"https://a","username":null},)"
                                         R"("b":{"url":"u1","token":"t"},"b":{"url":"u2"}}})");
  ServersFile f = load_routing_credential();
  EXPECT_EQ(f.active, "a");
  EXPECT_EQ(f.clusters.at("a"), (ClusterEntry{"https://a", std::nullopt, std::nullopt}));
  EXPECT_EQ(f.clusters.at("b").url, "u2");  // a repeated name keeps its later entry

  // The array form [active, clusters].
  EXPECT_EQ(parse_servers_file(R"([null,{"c":{"url":"x"}}])").clusters.size(), 1u);

  // Each text comes with a fragment its error must contain. An empty fragment is found in any
  // text, so those two cases only require that the load throws.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"clusters":{"a":{"token":"t"}}})", "missing field `url`"},
      {R"({"active": "a", "active": "b"})", "duplicate field `active`"},
      {"", ""},
      {R"({"active":1})", ""},
  };
  for (const auto& [text, message] : bad) {
    base::write_file(dir / "servers.json", text);
    try {
      load_routing_credential();
      ADD_FAILURE() << text;
    } catch (const base::Error& e) {
      EXPECT_NE(e.format_chain().find(message), std::string::npos) << e.format_chain();
      EXPECT_EQ(e.format_chain().find("servers.json"), std::string::npos) << "parse errors carry no path";
    }
  }

  // Bytes that are not UTF-8 fail the read, as a folder in the file's place does.
  base::write_file(dir / "servers.json", "{\"active\": \"\xff\"}");
  // The bad byte counts as a failed read, so the error names the file and gives no line, unlike
  // the parse errors above.
  try {
    load_routing_credential();
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "failed to read " + (dir / "servers.json").string());
    EXPECT_EQ(e.format_chain().find("line"), std::string::npos) << e.format_chain();
  }
  // The file has to go first, because a folder cannot be created over it.
  fs::remove(dir / "servers.json");
  fs::create_directory(dir / "servers.json");
  try {
    load_routing_credential();
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "failed to read " + (dir / "servers.json").string());
  }

  ClusterMap clusters;
  insert_cluster_entry(clusters, "n", {"u", "user", "t"});
  // The second insert replaces the whole entry: "user" and "t" must not survive from the first.
  insert_cluster_entry(clusters, "n", {"v", std::nullopt, std::nullopt});
  EXPECT_EQ(clusters.at("n"), (ClusterEntry{"v", std::nullopt, std::nullopt}));
}

// Only an exact, lower-case decision given once counts. Wrong case, a repeated key, a missing key
// or cut-off text all read as Unasked, so a damaged file never grants consent.
TEST_F(ServerLinkTest, Consent) {
  EXPECT_EQ(read_consent(), ConsentDecision::Unasked);
  const std::pair<const char*, ConsentDecision> cases[] = {
      {R"({"decision":"granted"})", ConsentDecision::Granted},
      {R"({"decision":"declined","x":1})", ConsentDecision::Declined},
      {R"({"decision":"Granted"})", ConsentDecision::Unasked},
      {R"({"decision":"granted","decision":"granted"})", ConsentDecision::Unasked},
      {R"({})", ConsentDecision::Unasked},
      {R"({"decision":"gran)", ConsentDecision::Unasked},
  };
  for (const auto& [text, decision] : cases) {
    base::write_file(dir / "consent.json", text);
    EXPECT_EQ(read_consent(), decision) << text;
  }
}

TEST_F(ServerLinkTest, DeviceId) {
  const std::string made = load_or_create_device_id(dir.path());
  EXPECT_EQ(made.size(), 36u);
  // In a UUID's text form, 36 characters long, index 14 follows two groups and their hyphens (8 +
  // 1 + 4 + 1) and holds the version digit.
  EXPECT_EQ(made[14], '4');
  EXPECT_EQ(base::read_file(dir / "device_id"), made);
  EXPECT_EQ(load_or_create_device_id(dir.path()), made);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "device_id").c_str(), &st), 0);
  // The mask drops the file type bits, leaving read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  base::write_file(dir / "device_id", "my_box-1\n");
  // A stored id need not be a UUID, and the line break after it is not part of it.
  EXPECT_EQ(load_or_create_device_id(dir.path()), "my_box-1");
  // Too long, a character outside the accepted set, or empty: each is dropped, and the new id is
  // saved so that later calls agree.
  for (const std::string& bad : {std::string(65, 'a'), std::string("a.b"), std::string("a b"), std::string("")}) {
    base::write_file(dir / "device_id", bad);
    const std::string id = load_or_create_device_id(dir.path());
    EXPECT_EQ(id.size(), 36u) << bad;
    EXPECT_EQ(base::read_file(dir / "device_id"), id);
  }

  // An id that cannot be saved still comes back, and warns.
  base::write_file(dir / "file", "");
  testing::internal::CaptureStderr();
  // The folder given is a plain file, so nothing can be created below it.
  const std::string unsaved = load_or_create_device_id(dir / "file");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(unsaved.size(), 36u);
  // rfind with position 0 matches only at the start, so the system's reason after the colon may
  // vary.
  EXPECT_EQ(err.rfind("warning: couldn't save this computer's id in " + (dir / "file" / "device_id").string() + ": ", 0),
            0u)
      << err;
}

TEST_F(ServerLinkTest, RemovePath) {
  base::write_file(dir / "x", "1");
  remove_path(dir / "x");
  EXPECT_FALSE(fs::exists(dir / "x"));
  // Removing something that is already gone is an error, not a success.
  EXPECT_THROW(remove_path(dir / "x"), base::Error);
}

}  // namespace
}  // namespace torvel::coding_agents
