// The updater against a fake release host over https: feed, download, signature, unpacking
// and the folder swap, with the bad inputs of each step.
#include "app/updates/feed_updater.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "support/fake_torvel_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/update_packages.hpp"

namespace torvel::app::updates {
namespace {

namespace fs = std::filesystem;
using test::TarItem;
using testing::FakeAnswer;
using testing::FakeTorvelServer;

constexpr const char* kFeedPath = "/desktop/oss/stable/latest.json";

// A complete, valid package. The second field is the tar entry type: `0` for a file, `5` for a
// folder and, in a bad case further down, `2` for a symbolic link.
std::vector<TarItem> good_items() {
  return {{"torvel-desktop", '0', "#!/bin/sh\necho new\n", 0755},
          {"torvel-desktop-shell.so", '0', "module", 0644},
          {kInPlaceMarker, '0', "", 0644},
          {"resources/", '5', "", 0755},
          {"resources/new.txt", '0', "new", 0644}};
}

// Sets up an old install, a signing key and an https release host for each test. A test queues a
// feed and a package with publish() or serve_signed(), then takes a fresh updater() through
// check(), download() and install(), in that order, as each step needs the result of the one
// before.
class FeedUpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = test::MinisignKey::make(keys_.path());
    auto ca = test::TestCa::make(certs_.path());
    // Skipping in SetUp also keeps the test body from running, so the bodies may use `key_` and
    // `server_` without checking them.
    if (!key_ || !ca) GTEST_SKIP() << "minisign or openssl is not installed";
    ca_ = *ca;
    server_ = std::make_unique<FakeTorvelServer>(testing::FakeTls{ca_.server_cert.string(), ca_.server_key.string()});
    install_ = root_ / "torvel";
    fs::create_directories(install_ / "resources");
    // The text `old` marks the files of the first install, so a later read shows whether an update
    // has touched them.
    base::write_file(install_ / "torvel-desktop", "old");
    base::write_file(install_ / kInPlaceMarker, "");
    base::write_file(install_ / "resources/old.txt", "old");
  }

  FeedUpdaterOptions options() {
    FeedUpdaterOptions o;
    o.running_version = "0.22.1";
    o.install_dir = install_;
    o.executable_name = "torvel-desktop";
    o.download_dir = root_ / "data/com.torvel.oss/updates";
    // 1,048,576 bytes, small enough for a test to go over by a single byte.
    o.max_package_bytes = 1 << 20;
    // Short, so that the stalled download fails after about a second.
    o.stall_limit = std::chrono::seconds(1);
    // The host's certificate comes from the test's own authority, which no system trusts, so every
    // connection depends on this file.
    o.ca_file = ca_.ca_cert.string();
    o.cancel = std::make_shared<std::atomic<bool>>(false);
    return o;
  }

  FeedUpdater updater(FeedUpdaterOptions o) {
    // The public half of `key_` is the one key the updater accepts, which the case signed with
    // another key relies on.
    return FeedUpdater(*make_updater_config(server_->url() + kFeedPath, key_->public_key_base64()), std::move(o));
  }

  // Signs `package` and serves it with a feed announcing `version`.
  void publish(const std::string& package, const std::string& version = "0.22.2",
               const std::string& comment = "timestamp:1\tversion:0.22.2", bool legacy = false) {
    // Signing works on a file, so the package is written out first. Each call overwrites the last
    // one, and the signature is made at once.
    base::write_file(keys_ / "pkg.tar.gz", package);
    const std::string sig = test::base64_text(key_->sign(keys_ / "pkg.tar.gz", comment, legacy));
    // The feed's version and the one in the signed comment are separate parameters, so a test can
    // make them disagree while the signature itself stays valid.
    push_feed(version, sig);
    server_->push("GET", "/pkg.tar.gz", FakeAnswer::text(200, package));
  }
  // A feed with the signature of `package`, and `answer` in place of the package.
  void serve_signed(const std::string& package, FakeAnswer answer) {
    base::write_file(keys_ / "pkg.tar.gz", package);
    // The signature fits `package` and not what `answer` delivers, which imitates a download
    // changed or cut short on its way.
    push_feed("0.22.2", test::base64_text(key_->sign(keys_ / "pkg.tar.gz", "version:0.22.2")));
    server_->push("GET", "/pkg.tar.gz", std::move(answer));
  }
  void push_feed(const std::string& version, const std::string& sig) {
    base::Json feed = {{"version", version},
                       {"notes", "n"},
                       {"pub_date", "2026-12-01T00:00:00Z"},
                       {"platforms", {{kPlatformKey, {{"url", server_->url() + "/pkg.tar.gz"}, {"signature", sig}}}}}};
    server_->push("GET", kFeedPath, FakeAnswer::json(200, feed.dump()));
  }

  void expect_install_untouched() {
    EXPECT_EQ(base::read_file(install_ / "torvel-desktop"), "old");
    EXPECT_EQ(base::read_file(install_ / "resources/old.txt"), "old");
    // A leftover staging folder counts as a change too: a failed download must clean up after
    // itself.
    EXPECT_FALSE(fs::exists(staging_dir(install_)));
  }

  test::TempDir root_, keys_, certs_;
  std::optional<test::MinisignKey> key_;
  test::TestCa ca_;
  std::unique_ptr<FakeTorvelServer> server_;
  fs::path install_;
};

TEST_F(FeedUpdaterTest, ChecksDownloadsAndSwapsTheInstallFolder) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy signature" : "prehashed signature");
    // Both signature formats of minisign must be accepted: the older one signs the file itself,
    // the newer one its hash.
    publish(test::gzip_bytes(test::tar_bytes(good_items())), "0.22.2", "timestamp:1\tversion:0.22.2", legacy);
    FeedUpdater u = updater(options());
    std::optional<Release> release = u.check();
    ASSERT_TRUE(release);
    EXPECT_EQ(release->version, "0.22.2");
    EXPECT_EQ(release->running_version, "0.22.1");
    EXPECT_EQ(release->feed["notes"], "n");

    PendingUpdate pending = u.download(*release);
    struct stat st {};
    ASSERT_EQ(::stat(pending.package.c_str(), &st), 0);
    // Only the owner may read or write the downloaded package while it waits to be installed.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(pending.package.parent_path(), root_ / "data/com.torvel.oss/updates");
    EXPECT_EQ(base::read_file(install_ / "torvel-desktop"), "old");  // nothing installed yet

    u.install(pending);
    EXPECT_EQ(base::read_file(install_ / "torvel-desktop"), "#!/bin/sh\necho new\n");
    EXPECT_EQ(base::read_file(install_ / "resources/new.txt"), "new");
    // The old file is gone because the folder is replaced as a whole. Copying the new files over
    // the old ones would have left it behind.
    EXPECT_FALSE(fs::exists(install_ / "resources/old.txt"));
    EXPECT_FALSE(fs::exists(staging_dir(install_)));
    EXPECT_FALSE(fs::exists(pending.package));
    // Back to the old install for the next round.
    fs::remove_all(install_);
    fs::create_directories(install_ / "resources");
    base::write_file(install_ / "torvel-desktop", "old");
    base::write_file(install_ / "resources/old.txt", "old");
  }
  // The release host is public, so no request may carry credentials.
  for (const auto& r : server_->requests()) EXPECT_FALSE(r.authorization) << r.target;
}

TEST_F(FeedUpdaterTest, NoNewerReleaseIsNoOffer) {
  push_feed("0.22.1", "sig");
  EXPECT_FALSE(updater(options()).check());
  // By semantic versioning a pre-release ranks below its release, so 0.22.1-beta.1 is older than
  // the running 0.22.1. The signature can be any text here, as no download follows.
  push_feed("0.22.1-beta.1", "sig");
  EXPECT_FALSE(updater(options()).check());
}

TEST_F(FeedUpdaterTest, BadFeedsFailTheCheck) {
  struct Case {
    const char* what;
    FakeAnswer answer;
  };
  const Case cases[] = {
      {"not JSON", FakeAnswer::json(200, "{\"version\": ")},
      {"no linux-x86_64", FakeAnswer::json(200, R"({"version":"0.22.2","platforms":{"windows-x86_64":{}}})")},
      {"not semver", FakeAnswer::json(200, R"({"version":"latest","platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})")},
      {"404", FakeAnswer::json(404, "{}")},
      {"over the cap", FakeAnswer::json(200, "{\"pad\":\"" + std::string(1 << 20, 'x') + "\"}")},
  };
  for (const auto& c : cases) {
    // Each case queues one answer and uses it up with one check, so the cases do not mix.
    server_->push("GET", kFeedPath, c.answer);
    EXPECT_THROW(updater(options()).check(), base::Error) << c.what;
  }
  // A certificate the system does not trust.
  server_->push("GET", kFeedPath, FakeAnswer::json(200, "{}"));
  FeedUpdaterOptions system_trust = options();
  // Without the file the updater falls back on the system's authorities, which do not know the
  // test's own.
  system_trust.ca_file.reset();
  try {
    updater(system_trust).check();
    FAIL() << "an untrusted certificate was accepted";
  } catch (const base::Error& e) {
    // The empty feed would fail to parse anyway, so an error alone proves nothing. The transport
    // mark shows that the connection itself was refused.
    EXPECT_TRUE(e.has(base::kTransport)) << e.format_chain();
  }
}

TEST_F(FeedUpdaterTest, BadPackagesFailTheDownloadAndLeaveTheFolder) {
  const std::string good = test::gzip_bytes(test::tar_bytes(good_items()));
  std::string flipped = good;
  // Changes one bit in the middle and keeps the length, so a size check could not notice it.
  flipped[flipped.size() / 2] ^= 1;
  // Adds one bad entry to a good package. publish() then signs the result correctly, so the
  // unpacking rules alone can refuse it.
  auto with = [](TarItem extra) {
    auto items = good_items();
    items.push_back(std::move(extra));
    return test::gzip_bytes(test::tar_bytes(items));
  };
  auto items_without_exe = good_items();
  // The first entry is the executable, so the rest is a valid archive without the one file an
  // install cannot do without.
  items_without_exe.erase(items_without_exe.begin());

  // `serve` is a function so that answers are queued only when the case's turn comes. The lambdas
  // capture by reference, so the packages above must live until the loop ends.
  struct Case {
    const char* what;
    std::function<void()> serve;
    const char* message;  // part of the error
  };
  test::TempDir other_keys;
  auto other = test::MinisignKey::make(other_keys.path());
  // Ordered roughly from the signature to the content. A case that uses publish() carries a
  // genuine signature, so a later rule has to stop it. The one over the cap has 1,048,577 bytes,
  // exactly one more than `max_package_bytes`.
  const Case cases[] = {
      {"flipped byte", [&] { serve_signed(good, FakeAnswer::text(200, flipped)); }, "does not verify"},
      {"another key",
       [&] {
         base::write_file(keys_ / "pkg.tar.gz", good);
         push_feed("0.22.2", test::base64_text(other->sign(keys_ / "pkg.tar.gz", "version:0.22.2")));
         server_->push("GET", "/pkg.tar.gz", FakeAnswer::text(200, good));
       },
       "trusted key"},
      {"another signed version", [&] { publish(good, "0.22.2", "timestamp:1\tversion:0.22.3"); },
       "The update was signed for version 0.22.3 but the update endpoint announced version 0.22.2."},
      {"no signed version", [&] { publish(good, "0.22.2", "timestamp:1\tfile:pkg.tar.gz"); },
       "The update signature does not specify the version it was signed for"},
      {"truncated", [&] { serve_signed(good, FakeAnswer::text(200, good.substr(0, good.size() - 20))); },
       "does not verify"},
      {"over the cap", [&] { publish(std::string((1 << 20) + 1, 'x')); }, "larger than"},
      {"../x", [&] { publish(with({"../x", '0', "x"})); }, "leaving its folder"},
      {"/x", [&] { publish(with({"/x", '0', "x"})); }, "absolute name"},
      {"link", [&] { publish(with({"resources/l", '2', "", 0777, "/etc/passwd"})); }, "link"},
      {"no executable", [&] { publish(test::gzip_bytes(test::tar_bytes(items_without_exe))); }, "holds no torvel-desktop"},
      {"404", [&] { serve_signed(good, FakeAnswer::text(404, "gone")); }, "status 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.serve();
    FeedUpdater u = updater(options());
    auto release = u.check();
    // The feed itself is sound in every case, so the check must succeed and the failure belongs to
    // the download.
    ASSERT_TRUE(release);
    try {
      u.download(*release);
      ADD_FAILURE() << "the download was taken";
    } catch (const base::Error& e) {
      EXPECT_NE(e.format_chain().find(c.message), std::string::npos) << e.format_chain();
    }
    expect_install_untouched();
    auto left = base::list_directory_if_exists(root_ / "data/com.torvel.oss/updates");
    // Either the folder was never made or it is empty. Both mean that no refused package stays on
    // disk.
    EXPECT_TRUE(!left || left->empty());
  }
}

TEST_F(FeedUpdaterTest, StallRedirectsAndCancel) {
  const std::string good = test::gzip_bytes(test::tar_bytes(good_items()));
  {
    publish(good);
    // The stall replaces the queued package answer.
    server_->set_handler("GET", "/stall", [](const testing::FakeRequest&) {
      return FakeAnswer::with_fault(testing::FakeFault::kStall);
    });
    FeedUpdater u = updater(options());
    auto release = u.check();
    // Only the address is replaced after the check. Version and signature stay those of the good
    // package, so the transfer is the only thing that can fail.
    release->url = server_->url() + "/stall";
    EXPECT_THROW(u.download(*release), base::Error);
    expect_install_untouched();
  }
  {
    // Redirects to https are followed.
    publish(good);
    server_->push("GET", "/moved", FakeAnswer::text(302, "").header("Location", server_->url() + "/pkg.tar.gz"));
    FeedUpdater u = updater(options());
    auto release = u.check();
    release->url = server_->url() + "/moved";
    PendingUpdate p = u.download(*release);
    EXPECT_TRUE(fs::exists(p.staged / "torvel-desktop"));
    // This update is never installed, so the test clears the unpacked folder itself. The check at
    // the end of the next block expects no staging folder.
    fs::remove_all(p.staged);
  }
  {
    // ... but never to plain http, and not more than five times.
    publish(good);
    // Same host and package, with only the scheme changed, so the refusal comes from the step down
    // to http.
    server_->push("GET", "/to-http",
                  FakeAnswer::text(302, "").header("Location", "http://127.0.0.1:" + std::to_string(server_->port()) + "/pkg.tar.gz"));
    FeedUpdater u = updater(options());
    auto release = u.check();
    release->url = server_->url() + "/to-http";
    EXPECT_THROW(u.download(*release), base::Error);
    // A handler rather than a queued answer, because the same address is asked for again on every
    // turn of the loop.
    server_->set_handler("GET", "/loop", [this](const testing::FakeRequest&) {
      return FakeAnswer::text(302, "").header("Location", server_->url() + "/loop");
    });
    release->url = server_->url() + "/loop";
    EXPECT_THROW(u.download(*release), base::Error);
    expect_install_untouched();
  }
}

TEST(InPlaceUpdate, NeedsTheMarkerAndWritableFolders) {
  test::TempDir dir;
  fs::create_directories(dir / "app");
  EXPECT_FALSE(in_place_update_supported(dir / "app"));
  base::write_file(dir / "app" / kInPlaceMarker, "");
  EXPECT_TRUE(in_place_update_supported(dir / "app"));
  // A folder where the marker file must be.
  fs::create_directories(dir / "other" / kInPlaceMarker);
  // The marker has to be a regular file; the right name alone is not enough.
  EXPECT_FALSE(in_place_update_supported(dir / "other"));
  // The staging folder is a hidden sibling of the install folder, so `app` gives `.app.update`
  // next to it, not inside it.
  EXPECT_EQ(staging_dir(dir / "app"), dir / ".app.update");
}

}  // namespace
}  // namespace torvel::app::updates
