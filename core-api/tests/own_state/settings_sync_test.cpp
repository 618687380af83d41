/*
 * Drives the two directions in which settings travel: records from the engine's log into the
 * settings service, and local changes from the service into the log. Adoption runs through
 * adopt_settings, which works on the whole app session, or through settings_adopt_records, which
 * applies a hand-built batch to the service alone. Pushing runs through a command task that takes
 * batches from a channel and writes each record under its prefix. The tests judge the outcome by
 * the service's current settings, the log's entries, the number of saves and the count of logged
 * refusals.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "own_state_fixture.hpp"
#include "vantrel/api/own_state/adoption.hpp"
#include "vantrel/api/own_state/settings_sync.hpp"
#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/ipc/json/describe.hpp"
#include "vantrel/ipc/settings/theme.hpp"
#include "vantrel/mail/delivery/connections.hpp"
#include "vantrel/mail/sync/synced_records.hpp"
#include "vantrel/proto/account/settings_sections.hpp"
#include "vantrel/proto/account/theme_file.hpp"
#include "vantrel/testing/eventually.hpp"

namespace vantrel::api::own_state {
namespace {

using Entries = std::map<std::string, std::optional<Bytes>>;

// The encoded form of an on/off section, used both as the value of an incoming record and as the
// bytes expected in the log, so the two compare directly.
Bytes flag(bool on) { return proto::encode_pref(proto::PrefFlag{on}); }

// Keeps the settings service apart from the app session, so a test can save local settings before
// make_app, or apply records with no command task running. The saver captures the fixture, so
// nothing may save through the service once the fixture is gone.
class SettingsAdopt : public testing::OwnStateSession {
 protected:
  void SetUp() override {
    OwnStateSession::SetUp();
    service_ = std::make_shared<SettingsService>(proto::default_app_settings());
    // This saver counts and reports success without storing anything; a test sees saved settings
    // through the service's current().
    service_->set_saver([this](const proto::AppSettings&) -> KindResult<void> {
      ++saves_;
      // The program's saver waits on the account's store, which a runtime worker may not do.
      if (rt::detail::on_worker_thread()) ++saves_on_worker_;
      return {};
    });
  }
  // The settings half reads no account: the app session holds one of its own keys, and the
  // fixture keeps the session's account.
  void make_app() {
    Account own(crypto::generate_device_key_set(1'700'000'000).value(), new_event_channel());
    // The app shares the fixture's service, so a save made through service_ reaches the app
    // whether it comes before or after make_app.
    app_ = std::make_shared<AppSession>(std::move(own), session_, service_, nullptr, 0);
  }
  // Puts entries straight into the log, as if another device had synced them; an entry without a
  // value is a removal. The assertion ends just this helper, so the calling test runs on after a
  // failed write.
  void write(std::string prefix, std::vector<mail::PrefixEntry> entries) {
    ASSERT_TRUE(
        run(mail::sync_write_prefix_batch(engine(), std::move(prefix), std::move(entries))));
  }
  // Reads a prefix back as a sorted map that compares exactly with an expected one. A removed key
  // stays in the map with no value; a prefix without entries and a failed list call both give an
  // empty map.
  Entries listed(std::string prefix) {
    auto r = run(mail::sync_list_prefix(engine(), std::move(prefix)));
    Entries out;
    if (!r || !*r) return out;
    for (auto& [k, v] : **r) {
      // The bytes are copied because the views belong to the result, which is gone when the
      // function returns.
      out[k] = v ? std::optional<Bytes>(Bytes(v->view().begin(), v->view().end())) : std::nullopt;
    }
    return out;
  }

  std::shared_ptr<SettingsService> service_;
  // Atomic because the saver does not have to run on the test's thread: an adoption saves from the
  // blocking pool.
  std::atomic<int> saves_{0};
  std::atomic<int> saves_on_worker_{0};
};

TEST_F(SettingsAdopt, AFreshDevicePushesOnlyItsNonDefaultSections) {
  auto s = proto::default_app_settings();
  s.sections.content.on = true;  // the default is off
  ASSERT_TRUE(service_->save(s));
  make_app();
  // The result tells whether the local settings changed, not whether anything was written: this
  // pass pushes a record and still answers false.
  EXPECT_FALSE(run(adopt_settings(*app_)));
  // Comparing the whole map also shows that no section at its default was pushed.
  EXPECT_EQ(listed("app/"), (Entries{{"content", flag(true)}}));
  EXPECT_TRUE(listed("theme/").empty());
  // The next pass finds the key in the log: nothing changes, nothing more is written.
  const int saved = saves_;
  EXPECT_FALSE(run(adopt_settings(*app_)));
  EXPECT_EQ(saves_, saved);
}

TEST_F(SettingsAdopt, TheLogWinsForEveryKeyItHolds) {
  // Another device turned the content flag on and removed its custom theme.
  write("app/", {{"content", flag(true)}});
  proto::AppSettings themed = proto::default_app_settings();
  themed.custom_theme = proto::Theme{};
  // The theme is the last record that settings_sync_records returns. Several tests here rely on
  // that through back(), so a record added after it would break them.
  const auto theme_record = settings_sync_records(themed).back();
  ASSERT_TRUE(theme_record.value.has_value());
  write("theme/", {{"custom", theme_record.value}});
  // Writing the key again without a value leaves it in the log as removed. That differs from a key
  // the log never held: this one has to clear the local theme.
  write("theme/", {{"custom", std::nullopt}});
  // The local side disagrees with the log on both keys, content off against on and a theme against
  // none, so each assertion below needs the log's side to win.
  ASSERT_TRUE(service_->save(themed));
  make_app();
  EXPECT_TRUE(run(adopt_settings(*app_)));
  const auto now = service_->current();
  EXPECT_TRUE(now.sections.content.on);
  EXPECT_FALSE(now.custom_theme.has_value());
  // The cleared theme is not pushed back.
  EXPECT_EQ(listed("theme/"), (Entries{{"custom", std::nullopt}}));
  // The adoption saved on the blocking pool.
  EXPECT_EQ(saves_on_worker_, 0);
}

TEST_F(SettingsAdopt, RecordsThatDoNotApplyAreSkippedAndTheOthersSaved) {
  make_app();
  // One byte more than the largest section record that is taken.
  const Bytes oversized(proto::kMaxSectionRecord + 1, 0);
  struct Case {
    const char* name;
    SyncedSettingRecord record;
    bool applies;
  };
  const std::vector<Case> cases = {
      {"an undecodable section", {"app/", "notify", Bytes{0xFF, 0xFF}}, false},
      {"an app value of 4,194,305 bytes", {"app/", "notify", oversized}, false},
      {"a key outside the twelve", {"app/", "colour", flag(true)}, false},
      {"an app key without a value", {"app/", "content", std::nullopt}, false},
      {"a theme that is not JSON", {"theme/", "custom", Bytes{'{', '{'}}, false},
      {"a valid flag", {"app/", "content", flag(true)}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round starts from the defaults, so a content flag taken in one case cannot leak into
    // the next. This save is counted too, which is why the count is read after it.
    ASSERT_TRUE(service_->save(proto::default_app_settings()));
    const int saved = saves_;
    const std::size_t refused = logged("settings_sync_refused");
    // A valid presence record follows the one under test. If a refused record ended the batch,
    // presence would stay on and the checks below would fail.
    SettingsBatch batch = {c.record, {"app/", "presence", flag(false)}};
    auto r = settings_adopt_records(*service_, batch);
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
    // One save covers the whole batch: the valid flag case changes both content and presence, and
    // the count still rises by one.
    EXPECT_EQ(saves_, saved + 1);
    EXPECT_EQ(logged("settings_sync_refused"), refused + (c.applies ? 0 : 1));
    EXPECT_FALSE(service_->current().sections.presence.on);
    EXPECT_EQ(service_->current().sections.content.on, c.applies);
  }
  // Records that leave the settings as they are save nothing.
  const int saved = saves_;
  // The last case left presence off, so the same record now changes nothing.
  auto same = settings_adopt_records(*service_, {{"app/", "presence", flag(false)}});
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  EXPECT_EQ(saves_, saved);
}

// A theme that passes the check on received themes. Each refused case below spoils one thing in a
// copy of it or in its text.
proto::Theme dusk() {
  proto::Theme t;
  t.meta = {"Dusk", proto::Base::Light};
  t.color.accent = {26, 43, 60};
  t.type = {"system", "inter", "system", 14, {1.5}};
  t.layout.radius_px = 8;
  return t;
}

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The custom theme travels as its theme file; a received one is checked as the settings commands
// check a theme they store, and the JSON of earlier builds is still read.
TEST_F(SettingsAdopt, ACustomThemeTravelsAsItsThemeFileAndIsCheckedWhenReceived) {
  make_app();
  proto::AppSettings themed = proto::default_app_settings();
  themed.custom_theme = dusk();
  const SyncedSettingRecord sent = settings_sync_records(themed).back();
  ASSERT_TRUE(sent.value);
  EXPECT_EQ(std::string(sent.value->begin(), sent.value->end()), proto::theme_to_toml(dusk()));

  proto::Theme wide = dusk();
  wide.layout.radius_px = 25;  // fits the file's byte, outside the theme's range
  proto::Theme unnamed = dusk();
  unnamed.meta.name = "a{b}";
  std::string padded = proto::theme_to_toml(dusk());
  // The '#' adds one byte to the padding: n bytes of theme, 1 for the '#' and 16,384 - n for the
  // filler make 16,385. The added text is a TOML comment, so the size is the one thing wrong with
  // the file.
  padded += "#" + std::string(proto::kThemeFileMaxBytes - padded.size(), 'x');
  const struct {
    const char* name;
    Bytes value;
    bool applies;
  } cases[] = {
      {"the theme file", *sent.value, true},
      {"the JSON an earlier build wrote", bytes_of(ipc::to_json(dusk())), true},
      {"a radius out of range", bytes_of(proto::theme_to_toml(wide)), false},
      {"a name CSS could break on, as JSON", bytes_of(ipc::to_json(unnamed)), false},
      {"a theme file over 16,384 bytes", bytes_of(padded), false},
      {"a theme file with a key too many", bytes_of(proto::theme_to_toml(dusk()) + "extra = 1\n"),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The defaults carry no custom theme, so one found after a refused case could not be left over
    // from the case before.
    ASSERT_TRUE(service_->save(proto::default_app_settings()));
    const std::size_t refused = logged("settings_sync_refused");
    auto r = settings_adopt_records(*service_, {{"theme/", "custom", c.value}});
    ASSERT_TRUE(r);
    // A refused record is not a failed call: r still holds a value, and false says that the batch
    // changed nothing.
    EXPECT_EQ(*r, c.applies);
    EXPECT_EQ(logged("settings_sync_refused"), refused + (c.applies ? 0 : 1));
    if (c.applies) {
      EXPECT_EQ(service_->current().custom_theme, dusk());
    } else {
      EXPECT_FALSE(service_->current().custom_theme.has_value());
    }
  }
}

TEST_F(SettingsAdopt, TheCommandTaskPushesEachBatchUnderItsPrefix) {
  make_app();
  auto [sender, receiver] = rt::unbounded_channel<SettingsBatch>();
  auto task = session_->runtime.spawn("own_state_command_task",
                                      own_state_command_task(app_, std::move(receiver)));
  proto::AppSettings themed = proto::default_app_settings();
  themed.custom_theme = proto::Theme{};
  ASSERT_TRUE(sender.try_send(SettingsBatch{settings_sync_records(themed).back()}));
  // The task runs on the session's runtime, so the test has to poll the log instead of reading it
  // once.
  ASSERT_TRUE(vantrel::testing::eventually([&] { return listed("theme/").size() == 1; }));
  // Checked before the content flag is sent, while an entry under this prefix could come from
  // nothing but the theme batch.
  EXPECT_TRUE(listed("app/").empty());
  ASSERT_TRUE(sender.try_send(SettingsBatch{{"app/", "content", flag(true)}}));
  ASSERT_TRUE(vantrel::testing::eventually([&] { return listed("app/").size() == 1; }));
  // A closed channel ends the task once its last push returned.
  { auto closing = std::move(sender); }
  // The block above moves the sender into a local that dies at its closing brace, and that closes
  // the channel.
  EXPECT_TRUE(vantrel::testing::eventually([&] { return task.is_finished(); }));
}

// The sections whose synced record is merged with the local one rather than taking its place.
TEST_F(SettingsAdopt, MergedSectionsKeepTheCounterCheckTheRegionAndUniteEqualNoticeVersions) {
  // The local and the synced search share the id 1 and differ by name, so the name shows which of
  // them was kept.
  auto searches = [](std::uint32_t counter, std::string name) {
    proto::SearchesPrefs p;
    p.saved.push_back(proto::SavedSearch{1, std::move(name), {}});
    p.counter = counter;
    return p;
  };
  auto legal = [](std::optional<std::string> region) {
    proto::LegalPrefs p;
    p.region = proto::RegionChoice{std::move(region), 50};
    return p;
  };
  auto notices = [](std::uint32_t version, std::set<std::string> seen) {
    return proto::NoticesPrefs{version, std::move(seen)};
  };
  // The local callback prepares the settings before the record arrives and want checks them
  // afterwards. The applies flag means that the record is not refused; it may still change
  // nothing, as with the lower notices version.
  struct Case {
    const char* name;
    std::function<void(proto::SettingsSections&)> local;
    SyncedSettingRecord record;
    bool applies;
    std::function<void(const proto::SettingsSections&)> want;
  };
  const std::vector<Case> cases = {
      {"a lower searches counter: the searches taken, the counter kept",
       [&](auto& s) { s.searches = searches(9, "local"); },
       {"app/", "searches", proto::encode_pref(searches(4, "synced"))},
       true,
       [](const auto& s) {
         // This assertion leaves the lambda when the list is empty, which guards the index below.
         ASSERT_EQ(s.searches.saved.size(), 1u);
         EXPECT_EQ(s.searches.saved[0].name, "synced");
         EXPECT_EQ(s.searches.counter, 9u);
       }},
      {"a higher searches counter is taken",
       [&](auto& s) { s.searches = searches(4, "local"); },
       {"app/", "searches", proto::encode_pref(searches(9, "synced"))},
       true,
       [](const auto& s) { EXPECT_EQ(s.searches.counter, 9u); }},
      {"legal region \"de\" refused",
       [](auto&) {},
       {"app/", "legal", proto::encode_pref(legal("de"))},
       false,
       [](const auto& s) { EXPECT_FALSE(s.legal.region.has_value()); }},
      {"legal region \"DE\" taken",
       [](auto&) {},
       {"app/", "legal", proto::encode_pref(legal("DE"))},
       true,
       [](const auto& s) {
         ASSERT_TRUE(s.legal.region.has_value());
         EXPECT_EQ(s.legal.region->code, std::optional<std::string>("DE"));
       }},
      {"notices of equal versions unite",
       [&](auto& s) { s.notices = notices(3, {"welcome"}); },
       {"app/", "notices", proto::encode_pref(notices(3, {"backup"}))},
       true,
       [&](const auto& s) {
         EXPECT_EQ(s.notices, notices(3, {"backup", "welcome"}));
       }},
      {"a higher notices version replaces",
       [&](auto& s) { s.notices = notices(3, {"welcome"}); },
       {"app/", "notices", proto::encode_pref(notices(4, {"backup"}))},
       true,
       [&](const auto& s) { EXPECT_EQ(s.notices, notices(4, {"backup"})); }},
      {"a lower notices version leaves the local set",
       [&](auto& s) { s.notices = notices(3, {"welcome"}); },
       {"app/", "notices", proto::encode_pref(notices(2, {"backup"}))},
       true,
       [&](const auto& s) { EXPECT_EQ(s.notices, notices(3, {"welcome"})); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto local = proto::default_app_settings();
    c.local(local.sections);
    ASSERT_TRUE(service_->save(local));
    const std::size_t refused = logged("settings_sync_refused");
    auto r = settings_adopt_records(*service_, {c.record});
    // Success is all that is asked of the result here, since a record can be accepted without
    // changing the settings.
    ASSERT_TRUE(r) << proto::error_code(r.error());
    EXPECT_EQ(logged("settings_sync_refused"), refused + (c.applies ? 0 : 1));
    c.want(service_->current().sections);
  }
}

TEST_F(SettingsAdopt, AThemeOnlyCommandBatchHasNoSideEffectAndThePresenceRecordHasItsOwn) {
  // The engine's own view of the flag, read under its mutex because the command task may write it
  // from another thread.
  auto shown = [&] {
    auto& state = mail::connection_state(*engine());
    std::lock_guard lock(state.status_mutex);
    return state.status.enabled;
  };
  auto s = proto::default_app_settings();
  // The saved flag is the opposite of the engine's, so handing it over shows as a change.
  s.sections.presence.on = !shown();
  s.custom_theme = proto::Theme{};
  ASSERT_TRUE(service_->save(s));
  const bool before = shown();
  make_app();
  auto [sender, receiver] = rt::unbounded_channel<SettingsBatch>();
  auto task = session_->runtime.spawn("own_state_command_task",
                                      own_state_command_task(app_, std::move(receiver)));
  const auto records = settings_sync_records(s);
  ASSERT_TRUE(sender.try_send(SettingsBatch{records.back()}));
  ASSERT_TRUE(vantrel::testing::eventually([&] { return listed("theme/").size() == 1; }));
  // The flag is handed over before a push, so once the theme is in the log a side effect of its
  // batch would already show.
  EXPECT_EQ(shown(), before);
  EXPECT_TRUE(listed("app/").empty());
  // The presence record hands the flag to the engine before it is pushed.
  auto presence = std::find_if(records.begin(), records.end(),
                               [](const auto& r) { return r.key == "presence"; });
  ASSERT_NE(presence, records.end());
  ASSERT_TRUE(sender.try_send(SettingsBatch{*presence}));
  ASSERT_TRUE(vantrel::testing::eventually([&] { return listed("app/").size() == 1; }));
  // No polling is needed: the record is in the log, and the engine got the flag before that.
  EXPECT_EQ(shown(), !before);
  { auto closing = std::move(sender); }
  EXPECT_TRUE(vantrel::testing::eventually([&] { return task.is_finished(); }));
}

// The registered command task: what a command saves reaches the log as the changed records only;
// what an adoption takes in is not sent back.
TEST_F(SettingsAdopt, TheStartedCommandTaskPushesSavedChangesAndNotAdoptedOnes) {
  make_app();
  auto tasks = start_own_state_command_task(app_, *session_);
  ASSERT_EQ(tasks.size(), 1u);
  ASSERT_TRUE(service_->update([](proto::AppSettings& s) -> KindResult<bool> {
    s.sections.content.on = true;
    return true;
  }));
  ASSERT_TRUE(vantrel::testing::eventually([&] { return listed("app/").size() == 1; }));
  // One changed flag gives one record, although the save covered the whole settings.
  EXPECT_EQ(listed("app/"), (Entries{{"content", flag(true)}}));
  // A save that changes nothing sends nothing; an adopted value is not pushed.
  ASSERT_TRUE(service_->save(service_->current()));
  // The adoption changes the settings and saves them like a command does, yet it must stay out of
  // the channel, or devices would send each other's records back.
  auto adopted = settings_adopt_records(*service_, {{"app/", "presence", flag(false)}});
  ASSERT_TRUE(adopted);
  EXPECT_TRUE(*adopted);
  // A later command's change is the next batch; had the adoption been sent, it would come first.
  auto themed = service_->current();
  themed.custom_theme = proto::Theme{};
  ASSERT_TRUE(service_->save(themed));
  ASSERT_TRUE(vantrel::testing::eventually([&] { return listed("theme/").size() == 1; }));
  EXPECT_EQ(listed("app/"), (Entries{{"content", flag(true)}}));
  // The listener goes first, so that no later change is reported towards a task that has been
  // stopped.
  service_->set_change_listener({});
  for (auto& t : tasks) t.abort();
}

}  // namespace
}  // namespace vantrel::api::own_state
