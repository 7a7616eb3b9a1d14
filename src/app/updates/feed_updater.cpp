/*
 * Carries an update from the feed to the replaced install folder in three calls. check fetches the
 * feed and returns a release only if it is newer than the running version; download stores its
 * package, verifies it and unpacks it beside the install folder; install exchanges the two
 * folders. The PendingUpdate that download returns carries the package and staging paths that
 * install needs. Failures are reported by exceptions, except for the clean-up after a completed
 * exchange, which is only logged.
 */
#include "app/updates/feed_updater.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "app/updates/minisign.hpp"
#include "app/updates/semver.hpp"
#include "base/encoding.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/folder_swap.hpp"
#include "base/http_download.hpp"
#include "base/json.hpp"
#include "base/tar_archive.hpp"
#include "base/tree_removal.hpp"
#include "base/unique_fd.hpp"

namespace torvel::app::updates {

namespace fs = std::filesystem;

bool in_place_update_supported(const fs::path& install_dir) {
  if (install_dir.empty() || !install_dir.has_parent_path()) return false;
  if (base::entry_kind(install_dir / kInPlaceMarker) != base::EntryKind::kFile) return false;
  // The parent has to be writable as well, because the staging folder is created there and the
  // exchange alters entries in it.
  return base::folder_writable(install_dir) && base::folder_writable(install_dir.parent_path());
}

fs::path staging_dir(const fs::path& install_dir) {
  // For /opt/app this gives /opt/.app.update.
  return install_dir.parent_path() / ("." + install_dir.filename().string() + ".update");
}

Release read_feed(std::string_view body, const std::string& running_version, bool* newer) {
  base::Json feed;
  try {
    feed = base::parse_json(body);
  } catch (const base::Error& e) {
    throw e.wrap("the update feed is not valid JSON");
  }
  if (!feed.is_object()) throw base::Error("the update feed is not a JSON object");
  auto version = feed.find("version");
  if (version == feed.end() || !version->is_string()) throw base::Error("the update feed has no version");
  auto offered = parse_semver(version->get<std::string>());
  if (!offered) throw base::Error("the update feed's version is not a semantic version");
  auto platforms = feed.find("platforms");
  if (platforms == feed.end() || !platforms->is_object()) throw base::Error("the update feed has no platforms");
  auto entry = platforms->find(kPlatformKey);
  if (entry == platforms->end() || !entry->is_object())
    throw base::Error(std::string("the update feed has no package for ") + kPlatformKey);
  auto url = entry->find("url");
  auto signature = entry->find("signature");
  if (url == entry->end() || !url->is_string() || signature == entry->end() || !signature->is_string())
    throw base::Error(std::string("the update feed's package for ") + kPlatformKey + " lacks its url or signature");
  auto running = parse_semver(running_version);
  if (!running) throw base::Error("the running version is not a semantic version");
  *newer = compare_semver(*offered, *running) > 0;
  Release r;
  r.version = offered->to_string();
  r.running_version = running_version;
  r.url = url->get<std::string>();
  r.signature = signature->get<std::string>();
  // Moved last, because url and signature are iterators into feed and are read just above.
  r.feed = std::move(feed);
  return r;
}

FeedUpdater::FeedUpdater(UpdaterConfig config, FeedUpdaterOptions options)
    : config_(std::move(config)), options_(std::move(options)) {}

std::optional<Release> FeedUpdater::check() {
  base::FetchOptions fetch;
  fetch.timeout = options_.feed_timeout;
  // The stall limit equals the whole timeout, so a slow feed is bounded by the 30-second default
  // either way; the body may hold at most 1 MiB.
  fetch.stall_limit = options_.feed_timeout;
  fetch.max_bytes = 1 << 20;
  fetch.ca_file = options_.ca_file;
  fetch.cancel = options_.cancel.get();
  const std::string body = base::fetch_https(config_.endpoint, fetch);
  bool newer = false;
  Release release = read_feed(body, options_.running_version, &newer);
  if (!newer) return std::nullopt;
  return release;
}

PendingUpdate FeedUpdater::download(const Release& release) {
  if (!release.url.starts_with("https://")) throw base::Error("the update package's URL is not https");
  base::make_directories(options_.download_dir, 0700);
  const fs::path package = options_.download_dir / ("torvel-desktop-" + release.version + ".tar.gz");
  // The exclusive create below fails if the file exists, so an old package with the same version
  // has to go first.
  base::remove_file_if_exists(package);  // a download that an earlier run left
  try {
    {
      base::UniqueFd fd(::open(package.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!fd) throw base::file_error(base::FileAction::kCreate, package, errno);
      base::FetchOptions fetch;
      // Only the stall limit is set here, not a total timeout, so a large package may take long as
      // long as data keeps arriving.
      fetch.stall_limit = options_.stall_limit;
      fetch.max_bytes = options_.max_package_bytes;
      fetch.ca_file = options_.ca_file;
      fetch.cancel = options_.cancel.get();
      base::download_https(release.url, fd.get(), fetch);
    }
    return verify_and_stage(release, package);
  } catch (...) {
    // Any failure, in the transfer or in verification, removes the package; on success it stays
    // until install deletes it.
    base::remove_file_if_exists(package);
    throw;
  }
}

PendingUpdate FeedUpdater::verify_and_stage(const Release& release, const fs::path& package) const {
  // Nothing of the package is unpacked before its signature and signed version are checked.
  const MinisignPublicKey key = parse_minisign_public_key(config_.pubkey);
  auto signature_file = base::base64_decode(release.signature);
  if (!signature_file) throw base::Error("the update's signature is not base64");
  const MinisignSignature signature = parse_minisign_signature(*signature_file);
  verify_minisign_file(package, signature, key);
  // The trusted comment is read only after verification, since the global signature covers it and
  // its version decides whether the package matches the release.
  const std::optional<std::string> signed_for = signed_version(signature.trusted_comment);
  if (!signed_for)
    throw base::Error(
        "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
        "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`.");
  // This is an exact text comparison with the version as read_feed formatted it, not a semantic
  // one.
  if (*signed_for != release.version)
    throw base::Error("The update was signed for version " + *signed_for + " but the update endpoint announced version " +
                      release.version +
                      ". The endpoint response may have been tampered with to force installing a different release.");

  const fs::path staged = staging_dir(options_.install_dir);
  base::remove_tree(staged);  // what an earlier run left
  try {
    base::extract_tar_gz(package, staged);
    // Checked before the exchange, so that a package without the executable never becomes the
    // install folder.
    if (base::entry_kind(staged / options_.executable_name) != base::EntryKind::kFile)
      throw base::Error("the update package holds no " + options_.executable_name);
  } catch (...) {
    try {
      base::remove_tree(staged);
    } catch (const base::Error&) {
      // The next download removes it.
    }
    // The inner handler has finished by now, so this rethrows the original unpacking error and not
    // one from the clean-up.
    throw;
  }
  return PendingUpdate{release, package, staged};
}

void FeedUpdater::install(const PendingUpdate& update) {
  // A failure here reaches the caller. After success the staged path names the old install, which
  // is why that path is the one removed below.
  base::exchange_paths(options_.install_dir, update.staged);
  // The install is done; the old tree and the package are only left-overs from here on.
  try {
    base::remove_tree(update.staged);
    base::remove_file_if_exists(update.package);
  } catch (const base::Error& e) {
    std::fprintf(stderr, "update %s: old files not removed: %s\n", update.release.version.c_str(),
                 e.format_chain().c_str());
  }
}

}  // namespace torvel::app::updates
