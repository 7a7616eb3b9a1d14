/*
 * Checks the JSON file that keeps window placement. A write goes through a temporary file that
 * replaces the real one, and a read treats what it can't use as absent, entry by entry where the
 * JSON itself parses. Every test has its own folder, so counting the entries there shows whether a
 * temporary was left behind.
 */
#include "platform/window_state.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "base/error.hpp"

namespace torvel::platform {
namespace {

namespace fs = std::filesystem;

class WindowStateFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes that run side by side apart.
    dir_ = fs::temp_directory_path() / ("window-state-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // An earlier process with the same id may have left files here, which would upset the entry
    // counts.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    file_ = dir_ / kWindowStateFile;
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const std::string& text) { std::ofstream(file_) << text; }

  fs::path dir_;
  fs::path file_;
};

TEST_F(WindowStateFile, RoundTripsEveryWindowButTheSplash) {
  WindowStates states;
  // A negative coordinate has to survive the trip, and so does a window without a position.
  states["main"] = {1440, 900, 10, -20, true, false, true};
  states["other"] = {300, 200, std::nullopt, std::nullopt, false, true, false};
  states["splash"] = {360, 240, 0, 0, false, false, false};
  write_window_states(file_, states);

  WindowStates back = read_window_states(file_);
  states.erase("splash");
  EXPECT_EQ(back, states);
  // The temporary file is gone, only the state file is left.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(WindowStateFile, DamagedFilesAndEntriesGiveNoState) {
  EXPECT_TRUE(read_window_states(file_).empty());  // missing
  // The last text is a valid object followed by a NUL and an x; the length of 41 carries both,
  // since a reader that stopped at the NUL would accept it.
  const std::string_view damaged[] = {"", "not json", "[1,2]", "{\"main\": 5}",
                                      std::string_view("{\"main\": {\"width\": 640, \"height\": 480}}\0x", 41)};
  for (std::string_view text : damaged) {
    write(std::string(text));
    EXPECT_TRUE(read_window_states(file_).empty()) << text;
  }
  // Unusable sizes drop their own entry only: zero, a fraction, a missing height, and a height
  // beyond 32 bits. The entry e stays, with its wrongly typed flags read as false, and the splash
  // is ignored even when the file has it.
  write(R"({"a": {"width": 0, "height": 10}, "b": {"width": 1.5, "height": 10},
            "c": {"width": 10}, "d": {"width": 10, "height": 99999999999},
            "e": {"width": 640, "height": 480, "x": 5, "maximized": "yes", "fullscreen": 1},
            "splash": {"width": 360, "height": 240}})");
  WindowStates states = read_window_states(file_);
  ASSERT_EQ(states.size(), 1u);
  const WindowState& e = states.at("e");
  EXPECT_EQ(e.width, 640);
  EXPECT_EQ(e.height, 480);
  EXPECT_FALSE(e.x) << "a position needs both coordinates";
  EXPECT_FALSE(e.maximized);
  EXPECT_FALSE(e.fullscreen);
  EXPECT_TRUE(e.decorations);
}

TEST_F(WindowStateFile, WriteFailureNamesTheFileAndLeavesNoTemporary) {
  // A file can't be renamed over a directory, so the replacing step fails after the temporary was
  // written.
  fs::create_directories(file_);  // a directory where the file must be
  WindowState main;
  main.width = 800;
  main.height = 600;
  WindowStates states{{"main", main}};
  try {
    write_window_states(file_, states);
    FAIL() << "expected an error";
  } catch (const base::Error& e) {
    EXPECT_NE(e.format_chain().find("failed to replace " + file_.string()), std::string::npos) << e.format_chain();
  }
  // The one entry left is the directory made above.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace torvel::platform
