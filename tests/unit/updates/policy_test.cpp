/*
 * Checks the decisions behind taking an update: ordering versions, reading a feed's policy,
 * judging whether the update is required, and placing an install in a rollout. The stages connect
 * through Policy: read_policy fills it, update_required compares it with the running version, and
 * take_release weighs that answer against the rollout and the install's bucket. The tests feed
 * each stage by hand, so a failure points to one stage.
 */
#include "app/updates/policy.hpp"

#include <gtest/gtest.h>

#include "app/updates/semver.hpp"

namespace torvel::app::updates {
namespace {

// Numeric pre-release parts compare as numbers (beta.2 is below beta.11) and rank below words
// (alpha.1 is below alpha.beta). Build metadata also counts here, although semantic versioning
// ignores it for precedence: 0.22.1 is below 0.22.1+build.1.
TEST(Semver, OrderFollowsPreReleaseThenBuildRules) {
  // Each version is lower than the next.
  const char* ordered[] = {"0.9.9",         "0.22.1-alpha",   "0.22.1-alpha.1", "0.22.1-alpha.beta",
                           "0.22.1-beta",   "0.22.1-beta.2",  "0.22.1-beta.11", "0.22.1-rc.1",
                           "0.22.1",        "0.22.1+build.1", "0.22.1+build.2", "0.22.1+build.x",
                           "0.22.2",        "0.23.0",         "1.0.0",          "18446744073709551615.0.0"};
  // Compares neighbours in both directions, which also catches a comparison that isn't symmetric.
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = parse_semver(ordered[i]), b = parse_semver(ordered[i + 1]);
    // Has to be an ASSERT: the lines below dereference both optionals.
    ASSERT_TRUE(a && b) << ordered[i] << " " << ordered[i + 1];
    EXPECT_TRUE(compare_semver(*a, *b) < 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_TRUE(compare_semver(*b, *a) > 0) << ordered[i + 1] << " > " << ordered[i];
    // Parsing keeps the pre-release and build parts, so the text comes back unchanged.
    EXPECT_EQ(a->to_string(), ordered[i]);
  }
  EXPECT_TRUE(compare_semver(*parse_semver("1.2.3-rc.1"), *parse_semver("1.2.3-rc.1")) == 0);
}

TEST(Semver, RefusesWhatIsNotASemanticVersion) {
  // The long number is 2^64, one above the largest accepted in the ordering test; it must be
  // refused, not wrapped to 0.
  for (const char* bad : {"", "word", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3-a..b",
                          "1.2.3+", "1.2.3+a_b", " 1.2.3", "1.2.3 ", "18446744073709551616.0.0", "1.-2.3"})
    EXPECT_FALSE(parse_semver(bad)) << bad;
  EXPECT_TRUE(parse_semver("1.2.3+001"));  // leading zeros are fine in build metadata
}

// One known field of the wrong type resets the whole policy: a "critical" given as text also
// discards a valid rollout of 3, giving 100. A null minimum_version counts as absent and leaves
// rollout 7 in place; unrelated fields such as notes aren't checked.
TEST(Policy, WrongTypesGiveTheDefaults) {
  struct Case {
    const char* feed;
    double rollout;
    bool critical;
    std::optional<std::string> minimum;
  };
  const Case cases[] = {
      {R"({})", 100, false, std::nullopt},
      {R"({"rollout": 50, "critical": true, "minimum_version": "0.22.0"})", 50, true, "0.22.0"},
      {R"({"rollout": 0.5})", 0.5, false, std::nullopt},
      {R"({"minimum_version": null, "rollout": 7})", 7, false, std::nullopt},
      {R"({"rollout": "50", "critical": true})", 100, false, std::nullopt},
      {R"({"rollout": null})", 100, false, std::nullopt},
      {R"({"critical": "true", "rollout": 3})", 100, false, std::nullopt},
      {R"({"critical": null})", 100, false, std::nullopt},
      {R"({"minimum_version": 22, "critical": true})", 100, false, std::nullopt},
      {R"({"version": "0.22.2", "notes": 5, "rollout": 1e1})", 10, false, std::nullopt},
  };
  for (const auto& c : cases) {
    Policy p = read_policy(base::Json::parse(c.feed));
    EXPECT_EQ(p.rollout, c.rollout) << c.feed;
    EXPECT_EQ(p.critical, c.critical) << c.feed;
    EXPECT_EQ(p.minimum_version, c.minimum) << c.feed;
  }
}

// An update is required when it is critical or the running version is below the minimum;
// 0.22.1-beta.1 is below 0.22.1. If either version can't be parsed, the minimum has no effect.
TEST(Policy, RequiredByCriticalOrMinimumVersion) {
  struct Case {
    bool critical;
    std::optional<std::string> minimum;
    const char* running;
    bool required;
  };
  const Case cases[] = {
      {false, std::nullopt, "0.22.1", false},  {true, std::nullopt, "0.22.1", true},
      {false, "0.22.1", "0.22.1", false},      {false, "0.22.1", "0.22.1-beta.1", true},
      {false, "0.23.0", "0.22.1", true},       {false, "word", "0.22.1", false},
      {false, "0.23.0", "not-a-version", false},
  };
  for (const auto& c : cases) {
    Policy p;
    p.critical = c.critical;
    p.minimum_version = c.minimum;
    EXPECT_EQ(update_required(p, c.running), c.required) << c.minimum.value_or("-") << " " << c.running;
  }
}

// Fixed values matter because a changed formula would move installs to other buckets in the middle
// of a rollout. Buckets run from 0 to 9999.
TEST(RolloutBucket, MatchesSha256sumGoldenValues) {
  // printf '%s' "{id}:{version}" | sha256sum: first 16 hex digits, modulo 10000.
  EXPECT_EQ(rollout_bucket("3f1c2a9e-8b7d-4c6e-9a1f-0d2e3b4c5a6f", "0.22.2"), 9765u);
  EXPECT_EQ(rollout_bucket("install-a", "0.23.0"), 9069u);
  EXPECT_EQ(rollout_bucket("00000000-0000-4000-8000-000000000000", "1.0.0"), 1165u);
  EXPECT_EQ(rollout_bucket("id-214", "0.22.2"), 19u);
  EXPECT_EQ(rollout_bucket("id-214", "0.23.0"), 5482u);  // each version its own bucket
}

// Required wins over everything, even rollout 0. A manual check skips the bucket but still needs a
// rollout above 0. Otherwise the bucket must lie below rollout × 100: 0.5 gives 50, which admits
// 19, and bucket 9069 is refused at 90.69 but admitted at 90.7 (9070).
TEST(TakeRelease, RequiredManualAndRollout) {
  // "id-214" has bucket 19 for 0.22.2: inside a 0.5 % rollout; "install-a" has 9069 for 0.23.0.
  struct Case {
    bool required;
    bool manual;
    double rollout;
    const char* id;
    const char* version;
    bool taken;
  };
  const Case cases[] = {
      {true, false, 0, "install-a", "0.23.0", true},     {true, true, 0, "install-a", "0.23.0", true},
      {false, true, 0, "install-a", "0.23.0", false},    {false, false, 0, "id-214", "0.22.2", false},
      {false, true, 0.5, "install-a", "0.23.0", true},   {false, false, 0.5, "install-a", "0.23.0", false},
      {false, false, 0.5, "id-214", "0.22.2", true},     {false, false, 100, "install-a", "0.23.0", true},
      {false, true, 100, "install-a", "0.23.0", true},   {false, false, -3, "id-214", "0.22.2", false},
      {false, false, 90.69, "install-a", "0.23.0", false}, {false, false, 90.7, "install-a", "0.23.0", true},
  };
  for (const auto& c : cases) {
    Policy p;
    p.rollout = c.rollout;
    EXPECT_EQ(take_release(p, c.required, c.manual, c.id, c.version), c.taken)
        << c.required << c.manual << " " << c.rollout << " " << c.id;
  }
}

}  // namespace
}  // namespace torvel::app::updates
