/*
 * Checks the HTML page that the server builds itself and the log of recent problems. The page test
 * pins the text where template parts meet, because the title is escaped while the head and body
 * fragments go in verbatim. The log tests pass in a fixed time, so the stderr line and the stored
 * entry can be compared exactly.
 */
#include <gtest/gtest.h>

#include "server/page.hpp"
#include "server/problem_log.hpp"

namespace torvel::server {
namespace {

TEST(HtmlEscape, EscapesTheFourCharactersOnly) {
  EXPECT_EQ(html_escape("a<b & \"c\""), "a&lt;b &amp; &quot;c&quot;");
  EXPECT_EQ(html_escape("it's"), "it's");
  // Escaping twice changes the text: the & of an existing entity is escaped again, so each value
  // should go through once.
  EXPECT_EQ(html_escape("&amp;"), "&amp;amp;");
  EXPECT_EQ(html_escape("x>y"), "x&gt;y");
}

TEST(RenderPage, FramesTheBodyWithTheTemplate) {
  const std::string page = render_page("A <b> title", "<meta name=\"x\">", "<h1>Hi</h1>");
  // A search backwards from position 0 can match only at index 0, which makes this a prefix test.
  EXPECT_EQ(page.rfind("<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">", 0), 0u);
  EXPECT_NE(page.find("\n<meta name=\"x\"><title>A &lt;b&gt; title</title>\n<script>(function(){"), std::string::npos);
  EXPECT_NE(page.find("</script>\n<link rel=\"stylesheet\" href=\"/__torvel/app.css\">\n<style>\n@layer components{\n"),
            std::string::npos);
  EXPECT_NE(page.find("\n}\n@keyframes spin{to{transform:rotate(360deg)}}\n"), std::string::npos);
  EXPECT_NE(page.find("</style></head>\n<body><main class=\"rounded-lg border bg-card text-card-foreground\">\n"
                      "<div class=\"mark\" aria-hidden=\"true\"><svg"),
            std::string::npos);
  const std::string tail = "</svg>\n</div>\n<h1>Hi</h1>\n</main></body></html>";
  // On a page shorter than the tail, the subtraction below would wrap around.
  ASSERT_GE(page.size(), tail.size());
  EXPECT_EQ(page.substr(page.size() - tail.size()), tail);
  EXPECT_EQ(kLogoMarkSvg.back(), '\n');
  EXPECT_NE(kLogoMarkSvg.find("viewBox=\"0 0 64 64\""), std::string_view::npos);
  EXPECT_NE(kLogoMarkSvg.find("id=\"torvel-mark-gold\""), std::string_view::npos);
}

TEST(ProblemLog, KeepsTheLastThirtyStampedEntries) {
  ProblemLog log;
  // 20000 whole days plus 5 seconds, so only 00:00:05 is left as the time of day.
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(86400 * 20000 + 5));
  testing::internal::CaptureStderr();
  log.record_at(at, "x");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[torvel-desktop] 00:00:05 UTC  x\n");
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_EQ(log.entries()[0], "00:00:05 UTC  x");

  ProblemLog full;
  testing::internal::CaptureStderr();
  // The 31st entry pushes out the oldest, so p2 becomes the first one.
  for (int i = 1; i <= 31; ++i) full.record_at(at, "p" + std::to_string(i));
  testing::internal::GetCapturedStderr();
  auto entries = full.entries();
  ASSERT_EQ(entries.size(), 30u);
  EXPECT_EQ(entries.front(), "00:00:05 UTC  p2");
  EXPECT_EQ(entries.back(), "00:00:05 UTC  p31");
}

TEST(UtcTimeOfDay, FormatsAndClampsBefore1970) {
  using std::chrono::seconds;
  using tp = std::chrono::system_clock::time_point;
  EXPECT_EQ(utc_time_of_day(tp(seconds(0))), "00:00:00");
  EXPECT_EQ(utc_time_of_day(tp(seconds(86400 * 3 + 13 * 3600 + 7 * 60 + 9))), "13:07:09");
  // A plain remainder of a negative time would be negative too; times before 1970 read as
  // midnight.
  EXPECT_EQ(utc_time_of_day(tp(seconds(-5))), "00:00:00");
}

}  // namespace
}  // namespace torvel::server
