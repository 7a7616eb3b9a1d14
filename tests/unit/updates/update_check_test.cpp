/*
 * Drives the update flow from check to installation against a fake shell and a scripted updater,
 * without network or real packages. check_for_updates asks the updater, weighs the feed's policy,
 * downloads, and leaves a pending update in the shared UpdateState; a dialog answer or the exit
 * event then installs it. That state also gates new checks and determines the menu item's text.
 * Fixture wires these parts together, and the tests read the outcome from the log, the dialogs and
 * the call counts.
 */
#include "app/updates/update_check.hpp"

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "platform/fake_shell.hpp"

namespace torvel::app::updates {
namespace {

using Kind = UpdateMenuState::Kind;

// Scripted updater: what the check finds, whether the download and installation work.
struct Script {
  // Each error, when set, makes its stage throw, so a test can stop the flow at a chosen point.
  std::optional<std::string> check_error;
  std::optional<std::string> offered;  // none: nothing newer
  // An empty policy means the defaults, a full rollout and not critical, so an offered version is
  // taken unless a test changes this.
  std::string feed = "{}";
  std::optional<std::string> download_error;
  std::optional<std::string> install_error;
  // Counted on entry, before a scripted failure is thrown, so failed attempts are included.
  int checks = 0, downloads = 0, installs = 0;
};

// Keeps no state of its own: results and counts live in the Script it refers to, because the
// context makes updaters through a factory and they may be gone before the test looks.
class ScriptedUpdater : public Updater {
 public:
  explicit ScriptedUpdater(Script& s) : s_(s) {}
  std::optional<Release> check() override {
    ++s_.checks;
    if (s_.check_error) throw base::Error(*s_.check_error);
    // An empty result means nothing newer, which is distinct from a failure, reported by throwing.
    if (!s_.offered) return std::nullopt;
    return Release{*s_.offered, "0.22.1", base::Json::parse(s_.feed), "https://h/p.tar.gz", "sig"};
  }
  PendingUpdate download(const Release& r) override {
    ++s_.downloads;
    if (s_.download_error) throw base::Error(*s_.download_error);
    return PendingUpdate{r, "/tmp/p.tar.gz", "/tmp/staged"};
  }
  void install(const PendingUpdate&) override {
    ++s_.installs;
    if (s_.install_error) throw base::Error(*s_.install_error);
  }

 private:
  Script& s_;
};

// A complete context for one scenario. The callbacks capture this, so a Fixture must not be copied
// or moved once built.
struct Fixture {
  platform::FakeShell shell;
  Script script;
  std::vector<std::string> log;
  UpdateContext ctx;

  explicit Fixture(std::string install_id = "install-a") {
    // Gives the shell the item that the state is told to update a few lines below.
    shell.set_menu_bar({platform::MenuItem::item("check-for-updates", "Check for Updates…")});
    ctx.shell = &shell;
    ctx.product_name = "Torvel";
    ctx.running_version = "0.22.1";
    // The default id falls outside small rollouts; a test can pass another to land in a different
    // bucket.
    ctx.state = std::make_shared<UpdateState>(std::move(install_id));
    ctx.state->set_menu_item(&shell, "check-for-updates");
    ctx.config = [] { return make_updater_config("https://releases.example/desktop/oss/stable/latest.json", "key"); };
    // Returns a new updater on each call, yet they share script, so counts add up over several
    // checks.
    ctx.make_updater = [this](const UpdaterConfig&) { return std::make_unique<ScriptedUpdater>(script); };
    ctx.log = [this](std::string_view line) { log.emplace_back(line); };
  }
  // Menu changes are posted to the shell rather than applied at once, so the queue has to run
  // before the item is read; otherwise a test would see stale text.
  const platform::MenuItem& item() {
    shell.run_posted();
    return *shell.menu_item("check-for-updates");
  }
};

// Plain http, an empty endpoint and text that isn't a URL give no configuration, which turns
// updating off instead of raising an error.
TEST(UpdaterConfig, OnlyHttpsEndpoints) {
  EXPECT_TRUE(make_updater_config("https://releases.example/desktop/oss/stable/latest.json", "k"));
  EXPECT_FALSE(make_updater_config("http://releases.example/desktop/oss/stable/latest.json", "k"));
  EXPECT_FALSE(make_updater_config("", "k"));
  EXPECT_FALSE(make_updater_config("not a url", "k"));
  EXPECT_FALSE(updater_config());  // this build names no feed
}

// The item is disabled while a check or download is under way, and enabled when idle or ready,
// because a click then has something to do.
TEST(UpdateMenuState, ItemTextAndEnabledPerState) {
  EXPECT_EQ(update_item_text(UpdateMenuState::idle()), "Check for Updates…");
  EXPECT_EQ(update_item_text(UpdateMenuState::checking()), "Checking for Updates…");
  EXPECT_EQ(update_item_text(UpdateMenuState::downloading("0.22.2")), "Downloading Update 0.22.2…");
  EXPECT_EQ(update_item_text(UpdateMenuState::ready("0.22.2", false)), "Restart to Update to 0.22.2…");
  EXPECT_TRUE(update_item_enabled(UpdateMenuState::idle()));
  EXPECT_FALSE(update_item_enabled(UpdateMenuState::checking()));
  EXPECT_FALSE(update_item_enabled(UpdateMenuState::downloading("0.22.2")));
  EXPECT_TRUE(update_item_enabled(UpdateMenuState::ready("0.22.2", true)));
}

TEST(CheckForUpdates, FailureNothingNewAndNotTaken) {
  {
    Fixture f;
    f.script.check_error = "request to https://releases.example failed";
    // The second argument says whether the user asked. A periodic failure goes to the log alone;
    // the manual one below also shows a dialog.
    check_for_updates(f.ctx, false);
    EXPECT_EQ(f.log, std::vector<std::string>{"update check failed: request to https://releases.example failed"});
    EXPECT_TRUE(f.shell.dialogs.empty());  // periodic: no dialog
    // This runs at all because the failed check put the state back to idle.
    check_for_updates(f.ctx, true);
    ASSERT_EQ(f.shell.dialogs.size(), 1u);
    EXPECT_EQ(f.shell.dialogs[0].dialog.title, "Updates");
    EXPECT_EQ(f.shell.dialogs[0].dialog.text,
              "Torvel couldn’t check for updates. Check your internet connection and try again.\n\n"
              "request to https://releases.example failed");
    EXPECT_EQ(f.item().text, "Check for Updates…");
    EXPECT_TRUE(f.item().enabled);
  }
  {
    Fixture f;  // nothing newer
    check_for_updates(f.ctx, false);
    EXPECT_TRUE(f.shell.dialogs.empty());
    // A manual check has to answer even when there is nothing to do, or the menu item would seem
    // dead.
    check_for_updates(f.ctx, true);
    ASSERT_EQ(f.shell.dialogs.size(), 1u);
    EXPECT_EQ(f.shell.dialogs[0].dialog.title, "You’re up to date");
    EXPECT_EQ(f.shell.dialogs[0].dialog.text, "Torvel 0.22.1 is the newest version.");
    EXPECT_EQ(f.ctx.state->menu_state(), UpdateMenuState::idle());
  }
  {
    Fixture f;  // rollout 0: a manual check says "up to date", nothing is downloaded
    f.script.offered = "0.22.2";
    // An offer outside the rollout looks the same to the user as no offer at all.
    f.script.feed = R"({"rollout": 0})";
    check_for_updates(f.ctx, true);
    EXPECT_EQ(f.script.downloads, 0);
    ASSERT_EQ(f.shell.dialogs.size(), 1u);
    EXPECT_EQ(f.shell.dialogs[0].dialog.title, "You’re up to date");
  }
  {
    Fixture f;  // no configuration: nothing at all
    f.ctx.config = [] { return std::nullopt; };
    check_for_updates(f.ctx, true);
    EXPECT_EQ(f.script.checks, 0);
    EXPECT_TRUE(f.shell.dialogs.empty());
  }
}

TEST(CheckForUpdates, TakenDownloadsAndShowsTheReadyDialog) {
  Fixture f;
  f.script.offered = "0.22.2";
  check_for_updates(f.ctx, false);
  // Ready holds the version and whether the update is required; false here gives the milder dialog
  // with "Later".
  EXPECT_EQ(f.ctx.state->menu_state(), UpdateMenuState::ready("0.22.2", false));
  EXPECT_EQ(f.item().text, "Restart to Update to 0.22.2…");
  EXPECT_TRUE(f.item().enabled);
  ASSERT_EQ(f.shell.dialogs.size(), 1u);
  const auto& d = f.shell.dialogs[0].dialog;
  EXPECT_EQ(d.title, "Update ready");
  EXPECT_EQ(d.text, "Torvel 0.22.2 is ready to install. Restart now, or it installs the next time you quit Torvel.");
  EXPECT_EQ(d.confirm_label, "Restart Now");
  EXPECT_EQ(d.cancel_label, "Later");

  // While Ready, no further check runs.
  check_for_updates(f.ctx, true);
  // Still 1 from the first check: a second one can't replace the update that is waiting.
  EXPECT_EQ(f.script.checks, 1);

  // "Later": nothing changes; at exit the update is installed.
  f.shell.answer_dialog(0, false);
  EXPECT_FALSE(f.shell.exit_code);
  EXPECT_EQ(f.script.installs, 0);
  // A default event isn't an exit, so the handler has to ignore it and keep the pending update.
  platform::RunEvent ready;
  install_pending_update_on_exit(f.ctx, ready);
  EXPECT_EQ(f.script.installs, 0);
  platform::RunEvent exit_event;
  exit_event.kind = platform::RunEvent::Kind::kExit;
  install_pending_update_on_exit(f.ctx, exit_event);
  EXPECT_EQ(f.script.installs, 1);
  // The first exit took the pending update out of the state, so a repeated event finds none.
  install_pending_update_on_exit(f.ctx, exit_event);  // taken once
  EXPECT_EQ(f.script.installs, 1);
}

TEST(CheckForUpdates, RequiredUpdateAnswers) {
  {
    Fixture f;  // below the minimum version, rollout 0: taken anyway
    f.script.offered = "0.22.2";
    // The running 0.22.1 is below this minimum, which makes the update required and overrides the
    // rollout of 0.
    f.script.feed = R"({"rollout": 0, "minimum_version": "0.22.2"})";
    check_for_updates(f.ctx, false);
    ASSERT_EQ(f.shell.dialogs.size(), 1u);
    EXPECT_EQ(f.shell.dialogs[0].dialog.title, "Update required");
    EXPECT_EQ(f.shell.dialogs[0].dialog.text, "Torvel 0.22.2 is a required update. Restart now to install it.");
    EXPECT_EQ(f.shell.dialogs[0].dialog.cancel_label, "Quit Torvel");
    // For a required update, declining means quitting: exit code 0 is requested and no restart.
    f.shell.answer_dialog(0, false);  // quit: exit 0, installed on the way out
    EXPECT_EQ(f.shell.exit_code, 0);
    EXPECT_FALSE(f.shell.restart_requested);
  }
  {
    Fixture f;  // "Restart Now": installed, then restarted
    f.script.offered = "0.22.2";
    f.script.feed = R"({"critical": true})";
    check_for_updates(f.ctx, false);
    // Installation has to succeed before the restart is requested, or the old version would start
    // again.
    f.shell.answer_dialog(0, true);
    EXPECT_EQ(f.script.installs, 1);
    EXPECT_TRUE(f.shell.restart_requested);
    f.shell.answer_dialog(0, true);  // a second answer finds nothing pending
    EXPECT_EQ(f.script.installs, 1);
  }
}

TEST(CheckForUpdates, DownloadAndInstallFailures) {
  {
    Fixture f;
    f.script.offered = "0.22.2";
    f.script.download_error = "the update's signature does not verify";
    check_for_updates(f.ctx, true);
    // The log line names the version and the cause, while the dialog puts a readable sentence
    // before the same cause.
    EXPECT_EQ(f.log, std::vector<std::string>{"update 0.22.2 download failed: the update's signature does not verify"});
    ASSERT_EQ(f.shell.dialogs.size(), 1u);
    EXPECT_EQ(f.shell.dialogs[0].dialog.text,
              "The update to 0.22.2 couldn’t be downloaded. Try again later.\n\nthe update's signature does not verify");
    // Back to idle, so a failed download doesn't block later checks.
    EXPECT_EQ(f.ctx.state->menu_state(), UpdateMenuState::idle());
  }
  {
    Fixture f;
    f.script.offered = "0.22.2";
    f.script.install_error = "failed to remove /opt/x";
    check_for_updates(f.ctx, false);
    // The installation fails after the user chose to restart: no restart follows, and a second
    // dialog explains why.
    f.shell.answer_dialog(0, true);
    EXPECT_FALSE(f.shell.restart_requested);
    ASSERT_EQ(f.shell.dialogs.size(), 2u);
    EXPECT_EQ(f.shell.dialogs[1].dialog.title, "Updates");
    EXPECT_EQ(f.shell.dialogs[1].dialog.text, "The update couldn’t be installed.\n\nfailed to remove /opt/x");
    EXPECT_EQ(f.item().text, "Check for Updates…");
    // The next check starts from the beginning.
    f.script.install_error.reset();
    // The failed update was dropped and the state returned to idle, so this is a full new check,
    // not a retry of the old package.
    check_for_updates(f.ctx, false);
    EXPECT_EQ(f.script.checks, 2);
  }
  {
    Fixture f;  // a failure at exit: one line, no dialog
    f.script.offered = "0.22.2";
    f.script.install_error = "disk full";
    check_for_updates(f.ctx, false);
    platform::RunEvent exit_event;
    exit_event.kind = platform::RunEvent::Kind::kExit;
    install_pending_update_on_exit(f.ctx, exit_event);
    EXPECT_EQ(f.log, std::vector<std::string>{"update 0.22.2 not installed on quit: disk full"});
    // The single dialog is the earlier "Update ready"; the failure at exit adds none, since the
    // app is already closing.
    EXPECT_EQ(f.shell.dialogs.size(), 1u);
  }
}

// The loop sleeps first and checks afterwards. The fake sleeper returns at once and records the
// durations, so hours of waiting take no time.
TEST(UpdateCheckLoop, TwentySecondsThenEveryFourHours) {
  Fixture f;
  std::atomic<bool> stop{false};
  struct CountingSleeper : base::Sleeper {
    std::vector<std::chrono::nanoseconds> sleeps;
    std::atomic<bool>* stop = nullptr;
    void sleep_for(std::chrono::nanoseconds d) override {
      sleeps.push_back(d);
      // Stops during the third sleep. The loop has to look at the flag after waking, before
      // checking again, which gives three sleeps but two checks.
      if (sleeps.size() == 3) *stop = true;
    }
  } sleeper;
  sleeper.stop = &stop;
  update_check_loop(f.ctx, sleeper, stop);
  ASSERT_EQ(sleeper.sleeps.size(), 3u);
  EXPECT_EQ(sleeper.sleeps[0], std::chrono::seconds(20));
  EXPECT_EQ(sleeper.sleeps[1], std::chrono::hours(4));
  EXPECT_EQ(f.script.checks, 2);
}

// begin_check tests for idle and moves to checking in one call; the second caller is refused, so a
// periodic and a manual check can't overlap.
TEST(UpdateState, OnlyOneCheckPassesTheIdleTest) {
  UpdateState state("id");
  EXPECT_TRUE(state.begin_check());
  EXPECT_FALSE(state.begin_check());
  EXPECT_EQ(state.menu_state(), UpdateMenuState::checking());
}

}  // namespace
}  // namespace torvel::app::updates
