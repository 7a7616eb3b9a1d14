// Verifies and unpacks one update package the way a download does, and prints the time taken.
// Usage: bench_update_stage <public key file> <package> <signature file> <version> <install dir>
// The unpacked folder appears beside <install dir> and is removed afterwards.
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "app/updates/feed_updater.hpp"
#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/tree_removal.hpp"

using namespace torvel;

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s <public key file> <package> <signature file> <version> <install dir>\n", argv[0]);
    return 2;
  }
  try {
    app::updates::UpdaterConfig config{"https://127.0.0.1/desktop/oss/stable/latest.json",
                                       base::base64_encode(base::read_file(argv[1]))};
    app::updates::FeedUpdaterOptions options;
    options.running_version = "0.0.0";
    options.install_dir = argv[5];
    options.executable_name = "torvel-desktop";
    app::updates::FeedUpdater updater(config, options);
    app::updates::Release release;
    release.version = argv[4];
    release.signature = base::base64_encode(base::read_file(argv[3]));
    const auto start = std::chrono::steady_clock::now();
    const app::updates::PendingUpdate staged = updater.verify_and_stage(release, argv[2]);
    const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.1f\n", ms);
    base::remove_tree(staged.staged);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_update_stage: %s\n", base::format_exception(e).c_str());
    return 1;
  }
}
