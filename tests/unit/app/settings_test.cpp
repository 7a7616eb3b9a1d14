/*
 * Covers reading, writing and updating the desktop settings file. Parsing is all or nothing:
 * malformed JSON or one bad value under a known key gives no config, while unknown keys are
 * skipped. The writer has a fixed layout, and its output must parse back to an equal config. On
 * disk, a missing or damaged file loads as the defaults, and an update changes what was loaded and
 * saves it again.
 */
#include "app/settings.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

using torvel::app::DesktopConfig;
using torvel::app::parse_desktop_config;
using torvel::app::serialize_desktop_config;

TEST(Settings, DamagedFilesLoadAsNothing) {
  // A single bad value rejects the whole file, so callers never get a half-read config. Ports must
  // be written as plain integers: 80.0 and 8e1 are refused although both equal 80. A known key
  // given twice is refused too, rather than letting one of the values win.
  const char* damaged[] = {
      "\xEF\xBB\xBF{}",                       // byte-order mark
      "{\"port\": 70000}",                    // port out of range
      "{\"port\": -1}",                       //
      "{\"port\": 80.0}",                     // fraction
      "{\"port\": 8e1}",                      // exponent
      "{\"port\": \"80\"}",                   //
      "{\"crash_reports\": \"false\"}",       // only the boolean counts
      "{\"servers\": [\"a\", null]}",         // null is not a server
      "{\"servers\": null}",                  //
      "{\"servers\": \"a\"}",                 //
      "{\"servers\": [[\"a\"]]}",             //
      "{\"active\": 1}",                      //
      "{\"active\": \"a\", \"active\": \"b\"}",  // a known key twice
      "{} x",                                 // trailing text
      "{}\f",                                 // form feed is not JSON white space
      "[]",                                   // not an object
      "\"x\"",                                //
      "",                                     //
      "{\"servers\": [\"\xff\"]}",            // invalid UTF-8
      "{\"port\": 18446744073709551616}",     // beyond u64
  };
  for (const char* text : damaged) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_desktop_config(text), std::nullopt);
  }
  // The length is passed because a view made from the bare literal would stop at the NUL. The JSON
  // has 14 characters, and the NUL is the 15th.
  EXPECT_EQ(parse_desktop_config(std::string_view("{\"servers\":[]}\0", 15)), std::nullopt);  // NUL after the value
}

TEST(Settings, ReadsKnownKeysAndSkipsOthers) {
  // Null leaves active and crash_reports unset. The unknown key "other" may appear twice and may
  // hold a "port" of its own; that inner 3 must not replace the real port, 65535, the largest one
  // possible. Zero is accepted for local_port.
  auto c = parse_desktop_config(
      " \r\n\t{\"server_url\": \"https://a.example\", \"servers\": [\"https://b.example\"], \"active\": null,"
      " \"port\": 65535, \"local_port\": 0, \"install_id\": \"id\", \"crash_reports\": null,"
      " \"other\": {\"port\": [1, {\"x\": 2.5}], \"port\": 3}, \"other\": 7} \n");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->server_url, "https://a.example");
  EXPECT_EQ(c->servers, std::vector<std::string>{"https://b.example"});
  EXPECT_EQ(c->active, std::nullopt);
  EXPECT_EQ(c->port, 65535);
  EXPECT_EQ(c->local_port, 0);
  EXPECT_EQ(c->install_id, "id");
  EXPECT_EQ(c->crash_reports, std::nullopt);

  // Nesting in an unknown key: read up to the depth every JSON reader here takes, refused beyond.
  auto nested = [](int levels) {
    // The outer object counts as the first level, so levels - 1 arrays go inside it: nested(127)
    // has 126 brackets and is the deepest text accepted.
    return "{\"crash_reports\": false, \"x\": " + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  EXPECT_TRUE(parse_desktop_config(nested(127)));
  EXPECT_EQ(parse_desktop_config(nested(128)), std::nullopt);

  auto empty = parse_desktop_config("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, DesktopConfig{});
}

TEST(Settings, WriterBytes) {
  // An empty config still writes servers, active, port and local_port, with null for what is
  // unset. The other three keys, server_url, install_id and crash_reports, are left out until they
  // have a value.
  EXPECT_EQ(serialize_desktop_config({}),
            "{\n  \"servers\": [],\n  \"active\": null,\n  \"port\": null,\n  \"local_port\": null\n}");
  DesktopConfig c;
  c.server_url = "https://old.example";
  // The quote and the newline have to be escaped in the output, while the accented letter is
  // written as plain UTF-8.
  c.servers = {"https://a.example", "https://b\"\u00e9\n.example"};
  c.active = "local";
  c.port = 47380;
  c.local_port = 8080;
  c.install_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  c.crash_reports = false;
  EXPECT_EQ(serialize_desktop_config(c),
            "{\n"
            "  \"server_url\": \"https://old.example\",\n"
            "  \"servers\": [\n"
            "    \"https://a.example\",\n"
            "    \"https://b\\\"\u00e9\\n.example\"\n"
            "  ],\n"
            "  \"active\": \"local\",\n"
            "  \"port\": 47380,\n"
            "  \"local_port\": 8080,\n"
            "  \"install_id\": \"0f8fad5b-d9cb-469f-a165-70867728950e\",\n"
            "  \"crash_reports\": false\n"
            "}");
  // Reading back the writer's output ties both halves together, so a change to one that the other
  // doesn't follow fails here.
  EXPECT_EQ(parse_desktop_config(serialize_desktop_config(c)), c);
}

TEST(Settings, LoadSaveRoundTripOnDisk) {
  torvel::test::TempDir tmp;
  const std::filesystem::path& dir = tmp.path();
  // The folder doesn't exist yet, so the first save has to create it as well as the file.
  const auto path = std::optional(dir / "com.torvel.oss" / "desktop.json");

  EXPECT_EQ(torvel::app::load_desktop_config(path), DesktopConfig{});  // no file yet
  torvel::app::on_local_port_changed(path, 9000);
  DesktopConfig loaded = torvel::app::load_desktop_config(path);
  EXPECT_EQ(loaded.local_port, 9000);
  // The comparison covers all permission bits for owner, group and others, so any access beyond
  // the owner's read and write fails.
  EXPECT_EQ(std::filesystem::status(*path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // A damaged file contributes nothing, and the next save replaces it.
  { std::ofstream(*path) << "{\"servers\": [\"https://a.example\"], \"port\": 70000}"; }
  EXPECT_EQ(torvel::app::load_desktop_config(path), DesktopConfig{});
  // The update starts from what loading gives, here the defaults, so the server listed in the
  // damaged text is not rescued.
  torvel::app::update_desktop_config(*path, [](DesktopConfig& c) { c.port = 1; });
  EXPECT_EQ(torvel::app::load_desktop_config(path).port, 1);
  EXPECT_TRUE(torvel::app::load_desktop_config(path).servers.empty());

  // Saving into a place that cannot hold a directory is silent.
  { std::ofstream(dir / "file") << "x"; }
  // The parent is a regular file, so no directory can be made there. The test passes as long as
  // nothing is thrown.
  torvel::app::save_desktop_config(dir / "file" / "desktop.json", DesktopConfig{});
  // Having no path at all counts as having no file, and gives the defaults.
  EXPECT_EQ(torvel::app::load_desktop_config(std::nullopt), DesktopConfig{});
}
