#pragma once
// The updater of an install made from the project's tarball: reads the feed, downloads the
// package, checks its minisign signature and signed version, unpacks it beside the install
// folder, and swaps the two folders to install it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/updates/update_check.hpp"

namespace torvel::app::updates {

// The file in the executable's folder that marks an install the updater may replace.
inline constexpr const char* kInPlaceMarker = "update-in-place";
// The feed's platform key of this build.
inline constexpr const char* kPlatformKey = "linux-x86_64";

struct FeedUpdaterOptions {
  std::string running_version;
  std::filesystem::path install_dir;     // the executable's folder
  std::string executable_name;           // must be in every package
  std::filesystem::path download_dir;    // <local app data>/<identifier>/updates
  std::uint64_t max_package_bytes = 2ull << 30;
  std::chrono::nanoseconds feed_timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds stall_limit = std::chrono::seconds(30);
  std::optional<std::string> ca_file;    // tests: their own certificate authority
  std::shared_ptr<std::atomic<bool>> cancel;
};

// The executable's folder holds the marker, and it and its parent may be written to.
bool in_place_update_supported(const std::filesystem::path& install_dir);

// The unpacked package's folder: beside the install folder, so that the swap stays on one
// file system.
std::filesystem::path staging_dir(const std::filesystem::path& install_dir);

// Reads the feed's release for this platform; an error names what is missing or wrong.
Release read_feed(std::string_view body, const std::string& running_version, bool* newer);

class FeedUpdater : public Updater {
 public:
  FeedUpdater(UpdaterConfig config, FeedUpdaterOptions options);
  std::optional<Release> check() override;
  PendingUpdate download(const Release& release) override;
  void install(const PendingUpdate& update) override;

  // The signature and signed-version checks, then the unpacking; on failure nothing is left
  // in the staging folder. Public for the benchmark.
  PendingUpdate verify_and_stage(const Release& release, const std::filesystem::path& package) const;

 private:
  UpdaterConfig config_;
  FeedUpdaterOptions options_;
};

}  // namespace torvel::app::updates
