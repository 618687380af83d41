// Seeds of the records a device keeps for itself: the app settings row in each layout (the
// default settings, and one with a custom theme and a backup run), a theme option, a backup row,
// a recovery check and a team entry list.
#include "corpora.hpp"
#include "vantrel/proto/account/app_settings.hpp"
#include "vantrel/proto/account/recovery_check.hpp"
#include "vantrel/proto/support/team_entries.hpp"

namespace vantrel::fuzz_seeds {

namespace {

// The layout is a template argument, so each layout is encoded through its own view type. The
// number also ends the seed name, as in `default-layout3`.
template <int Layout>
void add_layout(Corpora& c, const std::string& t, const std::string& name,
                const proto::AppSettings& s) {
  const proto::detail::AppSettingsLayout<Layout, const proto::AppSettings> view{s};
  c.add_versioned(t, name + "-layout" + std::to_string(Layout), view);
}

// The sequence counts from 0 and layouts from 1, hence the added one: a sequence of 8 writes
// layouts 1 to 8, in order.
template <int... Layouts>
void add_layouts(Corpora& c, const std::string& t, const std::string& name,
                 const proto::AppSettings& s, std::integer_sequence<int, Layouts...>) {
  (add_layout<Layouts + 1>(c, t, name, s), ...);
}

}  // namespace

void device_record_seeds(Corpora& c) {
  const std::string t = "fuzz-device-records";
  // Starting from the defaults leaves each setting not assigned below at its default value.
  proto::AppSettings fuller = proto::default_app_settings();
  proto::Theme theme;
  theme.meta.name = "Dusk";
  theme.color.accent = {10, 11, 12};
  theme.type.line_height.value = 1.4;
  // The theme is copied here, so a later change to `theme` would reach the separate theme seed but
  // not the settings rows.
  fuller.custom_theme = theme;
  fuller.backup = {true, "/backups", 7, 100,
                   proto::BackupRun{100, false, "storage_failed", "Could not write.", 0, 0, 0, 0}};
  fuller.sections.safety.custom_limits = {{"alice.0123-4567-89ab", 5}};
  // A new layout needs a longer sequence in both calls, which now give 16 seeds together.
  add_layouts(c, t, "default", proto::default_app_settings(), std::make_integer_sequence<int, 8>{});
  add_layouts(c, t, "fuller", fuller, std::make_integer_sequence<int, 8>{});

  // This buffer starts with one byte of value 1, where the backup and recovery buffers start
  // empty.
  Bytes option = {1};
  value_or_exit(proto::encode_theme(theme, option), "theme");
  c.add(t, "theme", option);
  Bytes backup;
  value_or_exit(proto::encode_backup_config(fuller.backup, backup), "backup");
  c.add(t, "backup", backup);
  Bytes check;
  proto::encode_recovery_check_state({86400, 172800, 259200}, check);
  c.add(t, "recovery-check", check);

  proto::TeamEntry entry;
  entry.id.fill(0x11);
  entry.at = 300;
  // Each bounded copy returns a result that may be an error, so a text that is refused ends the
  // program with the label given here.
  entry.author = value_or_exit(proto::BoundedString<64>::copy("Support"), "author");
  entry.record =
      value_or_exit(proto::BoundedString<4096>::copy(R"({"kind":"note"})"), "team record");
  entry.text = value_or_exit(proto::BoundedString<80000>::copy("Called back."), "team text");
  // The encoded list is a temporary that lives until `add` returns, which is long enough because
  // `add` stores its own copy.
  c.add(t, "team-entries",
        value_or_exit(proto::encode_team_entry_list(std::vector<proto::TeamEntry>{entry}),
                      "team entries"));
}

}  // namespace vantrel::fuzz_seeds
