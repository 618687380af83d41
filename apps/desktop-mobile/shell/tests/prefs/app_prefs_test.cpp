/*
 * Checks the desktop preferences from the TOML text up to the JSON commands. The first tests pin
 * which text loads, what is written back and which screen names pass. The middle ones drive a
 * PrefsStore through its writer functions and compare the store's snapshot with app-prefs.toml on
 * disk, so memory and file are checked against each other. The fixture tests go through the
 * command registry, where the order matters: the data folder's variable is set before the store is
 * opened. The last test kills a saving child process to show that a reader finds a whole record.
 */
#include "vantrel/shell/prefs/app_prefs.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "shell/shell_fixture.hpp"
#include "vantrel/shell/shell/files.hpp"

namespace vantrel::shell {
namespace {

using testing::FakeShellApp;
using testing::ScratchDir;
using testing::WarnLog;
using testing::write_file;

TEST(AppPrefs, LoadingTable) {
  AppPrefs relay_only;
  relay_only.relay_only = true;
  AppPrefs background;
  background.close_to_tray = false;
  background.deliver_while_locked = true;
  // The first line and the # take 19 bytes, so 4,078 x's bring the text to 4,097. It is valid TOML
  // whose filler is a comment, so only its size can make the load fall back to the defaults; if it
  // were parsed, relay_only would come back true.
  const std::string big = "relay_only = true\n#" + std::string(4097 - 19, 'x');
  const std::string not_valid = "preferences file is not valid";
  const struct {
    std::string name;
    std::optional<std::string> file;  // none: no file
    AppPrefs expected;
    std::optional<std::string> invalid;  // the app_prefs_invalid text, none: nothing logged
  } cases[] = {
      {"no file", std::nullopt, {}, std::nullopt},
      {"only relay_only", "relay_only = true\n", relay_only, std::nullopt},
      {"background keys", "close_to_tray = false\ndeliver_while_locked = true\n", background,
       std::nullopt},
      {"unknown key", "relay_only = true\ncolour = true\n", {}, not_valid},
      {"key twice", "relay_only = true\nrelay_only = false\n", {}, not_valid},
      {"text for a boolean", "auto_update = \"yes\"\n", {}, not_valid},
      {"negative check", "last_update_check = -1\n", {}, not_valid},
      {"nested table", "[relay_only]\nx = 1\n", {}, not_valid},
      {"not toml", "relay_only = ", {}, not_valid},
      {"4,097 bytes", big, {}, "preferences file too large or not UTF-8"},
      {"not UTF-8", "last_view = \"in\xff\"\n", {}, "preferences file too large or not UTF-8"},
      {"upper case view", "last_view = \"Inbox\"\n", {}, "invalid screen name"},
      {"digit in view", "last_view = \"in2\"\n", {}, "invalid screen name"},
      {"three segments", "last_view = \"a/b/c\"\n", {}, "invalid screen name"},
      {"trailing slash", "last_view = \"inbox/\"\n", {}, "invalid screen name"},
      {"49 letters", "last_view = \"" + std::string(49, 'a') + "\"\n", {}, "invalid screen name"},
  };
  // Guards the hand-counted 19 above: if the prefix changes, this stops the test before a file of
  // another size is tried.
  ASSERT_EQ(big.size(), 4097u);
  for (const auto& c : cases) {
    // A new folder and a new log for each case, so neither a file nor a warning from an earlier
    // case can satisfy a later one.
    ScratchDir dir;
    if (c.file) write_file(dir.path() / "app-prefs.toml", *c.file);
    WarnLog log;
    EXPECT_EQ(load_app_prefs(dir.path()), c.expected) << c.name;
    const auto invalid = log.layer->named("app_prefs_invalid");
    if (c.invalid) {
      // Must stop here on a wrong count, because the next check reads element 0. It ends the whole
      // test, so later cases do not run.
      ASSERT_EQ(invalid.size(), 1u) << c.name;
      EXPECT_EQ(invalid[0].fields,
                (std::vector<std::pair<std::string, std::string>>{{"error", *c.invalid}}))
          << c.name;
    } else {
      // Looks at all captured records, not just the named one: a missing or good file must load
      // without a warning of another kind either.
      EXPECT_TRUE(log.layer->records().empty()) << c.name;
    }
  }
}

TEST(AppPrefs, DefaultsAndWrittenForm) {
  const AppPrefs d;
  EXPECT_TRUE(d.start_minimized);
  EXPECT_TRUE(d.auto_update);
  // Keys without a value are left out, not written as a default: last_view, last_update_check,
  // close_to_tray and deliver_while_locked do not appear.
  EXPECT_EQ(*app_prefs_to_toml(d),
            "start_minimized = true\nreopen_last_view = false\nauto_update = true\n"
            "hub_login_asked = false\nrelay_only = false\n");
  AppPrefs full;
  full.reopen_last_view = true;
  full.last_view = "settings/profile";
  full.last_update_check = 1700000000;
  full.close_to_tray = true;
  // Set to false on purpose: the key is then written, while the default record above leaves it
  // out. Unset and false are different states and must both survive a round trip.
  full.deliver_while_locked = false;
  const auto text = app_prefs_to_toml(full);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "start_minimized = true\nreopen_last_view = true\nlast_view = \"settings/profile\"\n"
            "auto_update = true\nlast_update_check = 1700000000\nhub_login_asked = false\n"
            "relay_only = false\nclose_to_tray = true\ndeliver_while_locked = false\n");
  EXPECT_EQ(parse_app_prefs(*text), full);
  // A check time beyond TOML's integers cannot be written: the save writes an empty file, which
  // reads back as the defaults.
  full.last_update_check = UINT64_MAX;
  // TOML integers are signed 64-bit, up to 9,223,372,036,854,775,807, and UINT64_MAX is about
  // twice that.
  EXPECT_FALSE(app_prefs_to_toml(full));
  ScratchDir dir;
  // The result is true only on an error, so this asserts that the save itself succeeded although
  // there was no text to write.
  ASSERT_FALSE(save_app_prefs(full, dir.path()));
  EXPECT_EQ(testing::file_text(dir.path() / "app-prefs.toml"), "");
  EXPECT_EQ(load_app_prefs(dir.path()), AppPrefs{});
}

TEST(AppPrefs, ScreenNames) {
  // The last name has 26 + 22 = 48 letters, the longest accepted here; LoadingTable has the
  // 49-letter name that is refused.
  for (std::string_view ok :
       {"inbox", "settings/profile", "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuv"})
    EXPECT_TRUE(valid_screen_name(ok)) << ok;
  for (std::string_view bad : {"", "/inbox", "inbox/", "a//b", "a/b/c", "in-box", "Inbox", "in2"})
    EXPECT_FALSE(valid_screen_name(bad)) << bad;
}

// Counts the saves by watching the file's replacement (each save renames a new file in).
struct SaveCounter {
  explicit SaveCounter(const std::filesystem::path& dir) : file(dir / "app-prefs.toml") {}
  // Compares the file's inode with the one seen at the last call, and a missing file counts as 0.
  // Call it after each step: several saves between two calls show as one, and an inode number
  // freed by the first may be reused by a later one.
  bool replaced() {
    struct stat st {};
    const ino_t now = ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
    const bool changed = now != inode;
    // Remembered even when nothing changed, so the next call compares with the present file.
    inode = now;
    return changed;
  }
  std::filesystem::path file;
  ino_t inode = 0;
};

TEST(AppPrefs, WritersSaveOnlyWhenTheirRuleSays) {
  ScratchDir dir;
  // The test does not create the "data" folder; the first save has to make it.
  PrefsStore store(dir.path() / "data", AppPrefs{});
  SaveCounter saves(store.directory());

  startup_set_last_view_body(store, "inbox");  // reopen is off: nothing stored or saved
  EXPECT_FALSE(saves.replaced());
  EXPECT_FALSE(store.snapshot().last_view);

  // The second argument turns reopening on. The first equals the default, so this one change is
  // what causes the save, and the last-view calls below depend on it.
  set_startup_window_prefs(store, true, true);
  EXPECT_TRUE(saves.replaced());
  set_startup_window_prefs(store, true, true);  // no change
  EXPECT_FALSE(saves.replaced());

  startup_set_last_view_body(store, "inbox");
  EXPECT_TRUE(saves.replaced());
  startup_set_last_view_body(store, "inbox");  // the same name again
  EXPECT_FALSE(saves.replaced());
  startup_set_last_view_body(store, "Inbox");  // not a screen name
  EXPECT_FALSE(saves.replaced());
  // Read from disk, to show that the refused "Inbox" did not replace the stored name.
  EXPECT_EQ(load_app_prefs(store.directory()).last_view, "inbox");

  record_update_check(store);
  EXPECT_TRUE(saves.replaced());
  record_update_check(store);  // always saves
  EXPECT_TRUE(saves.replaced());
  // The time is in Unix seconds; a zero or a clock counting from boot would fall far below this
  // bound.
  EXPECT_GT(*store.snapshot().last_update_check, 1'600'000'000u);

  mark_hub_login_asked(store);
  EXPECT_TRUE(saves.replaced());
  // The mark only goes one way, so a second call has nothing to change and does not save.
  mark_hub_login_asked(store);
  EXPECT_FALSE(saves.replaced());
  set_auto_update(store, true);  // unchanged
  EXPECT_FALSE(saves.replaced());
  set_auto_update(store, false);
  EXPECT_TRUE(saves.replaced());
  // Off is already the default, so this is the unchanged case; the call below is the real change.
  network_set_relay_only_body(store, false);
  EXPECT_FALSE(saves.replaced());
  network_set_relay_only_body(store, true);
  EXPECT_TRUE(saves.replaced());
  // After the mix of saved and skipped calls, the file and the store must still agree on the whole
  // record.
  EXPECT_EQ(load_app_prefs(store.directory()), store.snapshot());
}

TEST(AppPrefs, ReopenOffDropsTheLastViewForGood) {
  ScratchDir dir;
  PrefsStore store(dir.path(), AppPrefs{});
  set_startup_window_prefs(store, false, true);
  startup_set_last_view_body(store, "contacts/requests");
  EXPECT_EQ(visible_last_view(store.snapshot()), "contacts/requests");
  // Turning reopening off erases the stored name instead of hiding it. Turning it on again below
  // must therefore find nothing, both in the snapshot and in the file.
  set_startup_window_prefs(store, false, false);
  EXPECT_FALSE(store.snapshot().last_view);
  set_startup_window_prefs(store, false, true);
  EXPECT_FALSE(store.snapshot().last_view);
  // The newline ties the search to the start of a line; a plain "last_view" would also match
  // inside "reopen_last_view", which is always written.
  EXPECT_EQ(testing::file_text(dir.path() / "app-prefs.toml").find("\nlast_view"),
            std::string::npos);
}

TEST(AppPrefs, SaveFailureKeepsTheChangeAndWarns) {
  ScratchDir dir;
  write_file(dir.path() / "blocker", "a file where the folder should be");
  // A path that runs through a regular file fails for any user, root included, which a folder
  // without write permission would not do.
  PrefsStore store(dir.path() / "blocker" / "data", AppPrefs{});
  WarnLog log;
  network_set_relay_only_body(store, true);
  // The new value stays in memory although it could not be written; the failure shows up only as
  // the warning below.
  EXPECT_TRUE(store.snapshot().relay_only);
  const auto warned = log.layer->named("app_prefs_not_saved");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].fields[0].first, "error");
  EXPECT_EQ(warned[0].fields[0].second, "not a directory");
}

// Runs the commands by name with JSON bodies, as a caller outside would. The store is reached
// through the app's states, so it is the same object that the tests inspect through store_.
class PrefsCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    add_prefs_commands(registry_);
    // Must come before the store is opened: its folder is worked out from this variable, and
    // otherwise the tests would use the real data folder.
    data_ = std::make_unique<testing::EnvVar>("XDG_DATA_HOME", dir_.path().c_str());
    store_ = open_prefs_store(*app_);
    app_->states().add(store_);
  }
  // The answer is one string, "ok:" or "err:" followed by JSON, so a test compares the outcome and
  // the body in one step.
  std::string call(std::string command, std::string body = "{}") {
    return testing::invoke(registry_, app_, std::move(command), std::move(body));
  }

  // Declared first and so destroyed last, after the store and the app that use the folder.
  ScratchDir dir_;
  std::unique_ptr<testing::EnvVar> data_;
  CommandRegistry registry_;
  std::shared_ptr<FakeShellApp> app_ = std::make_shared<FakeShellApp>();
  std::shared_ptr<PrefsStore> store_;
};

TEST_F(PrefsCommands, StartupPrefsRoundTrip) {
  EXPECT_EQ(store_->directory(), dir_.path() / "dev.vantrel.desktop.trial");
  EXPECT_EQ(
      call("startup_prefs"),
      R"(ok:{"supported":true,"startAtLogin":false,"startMinimized":true,"reopenLastView":false,"lastView":null})");
  EXPECT_EQ(
      call("startup_set_prefs",
           R"({"change":{"startAtLogin":true,"startMinimized":false,"reopenLastView":true}})"),
      R"(ok:{"supported":true,"startAtLogin":true,"startMinimized":false,"reopenLastView":true,"lastView":null})");
  // Stored only because the call before it turned reopenLastView on; with it off the name would be
  // dropped.
  EXPECT_EQ(call("startup_set_last_view", R"({"view":"inbox"})"), "ok:null");
  EXPECT_EQ(
      call("startup_prefs"),
      R"(ok:{"supported":true,"startAtLogin":true,"startMinimized":false,"reopenLastView":true,"lastView":"inbox"})");
  EXPECT_EQ(load_app_prefs(store_->directory()), store_->snapshot());
}

TEST_F(PrefsCommands, AutostartFailureKeepsTheWindowChoices) {
  app_->autostart_switch_error = "permission denied";
  WarnLog log;
  // The caller gets a fixed code and message; the system's own text goes only to the log, as
  // checked below.
  EXPECT_EQ(
      call("startup_set_prefs",
           R"({"change":{"startAtLogin":true,"startMinimized":false,"reopenLastView":true}})"),
      R"(err:{"code":"autostart_failed","message":"Start at login could not be changed."})");
  // The command answered with an error, yet these two choices were applied: a failed login switch
  // does not undo them.
  EXPECT_FALSE(store_->snapshot().start_minimized);
  EXPECT_TRUE(store_->snapshot().reopen_last_view);
  const auto warned = log.layer->named("autostart_failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].fields[0].second, "permission denied");
}

TEST_F(PrefsCommands, RelayOnlySetsTheProcessFlag) {
  // The flag belongs to the process, not to the store, so this relies on earlier tests having left
  // it off.
  EXPECT_FALSE(relay_only_flag());
  EXPECT_EQ(call("network_prefs"), R"(ok:{"relayOnly":false})");
  EXPECT_EQ(call("network_set_relay_only", R"({"on":true})"), R"(ok:{"relayOnly":true})");
  EXPECT_TRUE(relay_only_flag());
  EXPECT_EQ(call("network_prefs"), R"(ok:{"relayOnly":true})");
  // A store opened from the saved file sets the flag from it.
  set_relay_only_flag(false);
  // Opened for its side effect: reading relay_only = true from the file has to turn the cleared
  // flag on again.
  EXPECT_TRUE(open_prefs_store(*app_)->snapshot().relay_only);
  EXPECT_TRUE(relay_only_flag());
  // Put back for whichever test runs next in this process.
  set_relay_only_flag(false);
}

// A child saves two records in turn, 1,000 saves, as fast as it can; it is killed at a point the
// parent picks at random (after a random number of the saves it reported, within the first 150
// to keep the test short). The file must always hold one of them.
TEST(AppPrefsKill, KilledMidSaveLeavesAWholeRecord) {
  // The two records differ in their values, keys and length, so a mix of both cannot equal either
  // one.
  AppPrefs a;
  a.relay_only = true;
  a.last_update_check = 1;
  AppPrefs b;
  b.reopen_last_view = true;
  b.last_view = "settings/privacy";
  b.auto_update = false;
  b.last_update_check = 4'000'000'000ull;
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < 10; ++round) {
    ScratchDir dir;
    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(progress[0]);
      for (int i = 0; i < 1000; ++i) {
        (void)save_app_prefs(i % 2 == 0 ? a : b, dir.path());
        // Sent only after a save has returned, so each byte the parent reads stands for a finished
        // save.
        const char tick = 1;
        if (::write(progress[1], &tick, 1) != 1) std::_Exit(2);
      }
      // _Exit skips destructors and exit handlers; a normal return would let the child remove the
      // parent's scratch folder and carry on with the test program.
      std::_Exit(0);
    }
    ::close(progress[1]);
    // At least 1, so that one save has finished and the file exists before the kill.
    const int wait_for = std::uniform_int_distribution<int>(1, 150)(random);
    int seen = 0;
    char buf[64];
    // Asks for no more than is still missing: with wait_for 100 and 64 seen, the next read takes
    // at most 36.
    while (seen < wait_for) {
      const ssize_t n =
          ::read(progress[0], buf, std::min<std::size_t>(sizeof buf, std::size_t(wait_for - seen)));
      // A child that ends early shows up as end of file, which works only because the parent
      // closed its own write end above; otherwise the read would block.
      if (n <= 0) break;
      seen += static_cast<int>(n);
    }
    ::kill(pid, SIGKILL);
    // The child is waited for before the file is read, so no rename can happen during the checks.
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(progress[0]);
    // Read and parsed by hand because load_app_prefs turns a broken file into the defaults, and
    // the failure message could then not show the bytes.
    const FileRead read = read_small_file(dir.path() / "app-prefs.toml", kMaxAppPrefsBytes);
    ASSERT_FALSE(read.error) << "round " << round << ": " << read.error.message();
    const auto parsed = parse_app_prefs(read.bytes);
    ASSERT_TRUE(parsed) << "round " << round << ": " << read.bytes;
    EXPECT_TRUE(*parsed == a || *parsed == b) << "round " << round << ": " << read.bytes;
  }
}

}  // namespace
}  // namespace vantrel::shell
