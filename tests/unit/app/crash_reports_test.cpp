/*
 * Checks when crash reporting starts and which edition it names. Reporting is on unless the
 * endpoint is blank, the environment disables it, or the settings text holds a literal false for
 * it.
 */
#include "app/crash_reports.hpp"

#include <gtest/gtest.h>

using namespace torvel::app;

TEST(CrashReports, EnvironmentValues) {
  // Case is ignored and white space is trimmed at the ends only, so " Off " disables and "of f"
  // does not. An empty value or a byte that is not valid UTF-8 leaves reporting on.
  const std::pair<const char*, bool> cases[] = {
      {"0", true},   {"no", true},   {"off", true},  {"false", true}, {" Off ", true}, {"\tFALSE\n", true},
      {"1", false},  {"yes", false}, {"", false},    {"of f", false}, {"\xff", false},
      {"\u00a0off\u2003", true},  // Unicode white space is trimmed too
  };
  for (auto [value, disables] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(crash_reports_value_disables(value), disables);
  }
}

TEST(CrashReports, StartDecision) {
  const std::string endpoint = "https://0123456789abcdef0123456789abcdef@reports.example/1";
  struct Case {
    std::string endpoint;
    bool env_disabled;
    std::optional<std::string> file;
    bool on;
  };
  // Only the JSON boolean false opts out; the string "false", null or text that can't be parsed
  // does not. With port 70000 the settings parser refuses the whole file, yet the opt-out in it
  // must still count.
  const Case cases[] = {
      {endpoint, false, std::nullopt, true},
      {"  \t", false, std::nullopt, false},  // no endpoint in the build
      {endpoint, true, std::nullopt, false},
      {endpoint, false, "{\"crash_reports\": false}", false},
      {endpoint, false, "{\"crash_reports\": false, \"port\": 70000}", false},  // raw JSON, not the record
      {endpoint, false, "{\"crash_reports\": \"false\"}", true},
      {endpoint, false, "{\"crash_reports\": null}", true},
      {endpoint, false, "{\"crash_reports\": true}", true},
      {endpoint, false, "[false]", true},
      {endpoint, false, "not json", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.value_or("<no file>"));
    EXPECT_EQ(crash_reports_start_decision(c.endpoint, c.env_disabled, c.file), c.on);
  }
}

// The present and the legacy enterprise identifiers both give "ee".
TEST(CrashReports, Edition) {
  EXPECT_EQ(crash_report_edition("com.torvel.enterprise"), "ee");
  EXPECT_EQ(crash_report_edition("com.torvel.desktop.ee"), "ee");
  EXPECT_EQ(crash_report_edition("com.torvel.oss"), "oss");
}
