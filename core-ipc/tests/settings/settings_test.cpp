// The settings records: their texts, the theme's reading edges at every level, the appearance and
// notification checks, privacy defaults and the profile view.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "record_checks.hpp"
#include "vantrel/ipc/settings/notify.hpp"
#include "vantrel/ipc/settings/sections.hpp"
#include "vantrel/ipc/settings/theme.hpp"

namespace vantrel::ipc {
namespace {

// Checks how settings records are written, read and validated. The sample theme exists twice, as a
// value here and as text in the constants below, so a change to one has to be made in the other.
// Its text is joined from tables, and edited changes one place in it, which lets a refusal case
// differ from a readable theme in a single spot. Reading and checking are separate steps: the
// reader enforces types and names, while check_appearance and check_notify_settings enforce limits
// afterwards. Random round trips and the theme's contrast warnings complete the tests.
proto::Theme sample_theme() {
  proto::Theme t;
  t.meta = {"Dusk", proto::Base::Dark};
  t.color = {{0x10, 0x11, 0x12}, {0x20, 0x21, 0x22}, {0x30, 0x31, 0x32}, {0xee, 0xee, 0xee},
             {0xaa, 0xaa, 0xaa}, {0x3b, 0x82, 0xf6}, {0x44, 0x44, 0x44}, {0xff, 0x00, 0x00},
             {0xff, 0xa5, 0x00}, {0xff, 0xff, 0x00}, {0x00, 0xff, 0x7f}};
  t.type = {"system", "inter", "system", 14, {1.5}};
  t.layout = {proto::Density::Compact, 6, proto::Shadow::Low, proto::Panes::Wide,
              proto::Side::Right,      2};
  t.reading = {true};
  t.a11y = {false, proto::Toggle::Off};
  return t;
}

// The sample theme's text, transcribed table by table.
constexpr std::string_view kMeta = R"("meta":{"name":"Dusk","base":"dark"})";
// The keys stand in the same order as the eleven colours in sample_theme, which are given there by
// position. The sixth, {0x3b, 0x82, 0xf6}, is the accent `#3b82f6`. Neighbouring literals join
// into one, so the commas at the line ends belong to the text.
constexpr std::string_view kColor =
    R"("color":{"background":"#101112","surface":"#202122","surface_raised":"#303132",)"
    R"("text":"#eeeeee","text_muted":"#aaaaaa","accent":"#3b82f6","border":"#444444",)"
    R"("unread":"#ff0000","flagged":"#ffa500","warning":"#ffff00","verified":"#00ff7f"})";
constexpr std::string_view kType =
    R"("type":{"family_ui":"system","family_editor":"inter","family_list":"system",)"
    R"("base_size_px":14,"line_height":1.5})";
constexpr std::string_view kLayout =
    R"("layout":{"density":"compact","radius_px":6,"shadow":"low","panes":"wide",)"
    R"("sidebar":"right","preview_lines":2})";
constexpr std::string_view kReading = R"("reading":{"adapt_light_mail":true})";
constexpr std::string_view kA11y = R"("a11y":{"high_contrast":false,"reduced_motion":"off"})";

// Joins the tables in the order given and checks nothing, so a case can leave one out or add a
// foreign one.
std::string theme_text(std::vector<std::string_view> tables) {
  std::string out = "{";
  for (std::size_t i = 0; i < tables.size(); ++i) {
    if (i) out += ',';
    out += tables[i];
  }
  out += '}';
  return out;
}

// The order of the tables matters, because the golden test compares this text with the written
// theme character by character.
std::string sample_text() { return theme_text({kMeta, kColor, kType, kLayout, kReading, kA11y}); }

// The sample text with `from` replaced by `to` once.
std::string edited(std::string_view from, std::string_view to) {
  std::string s = sample_text();
  // The first occurrence is replaced, so callers pass the key along with the value where the value
  // alone is not unique: "dark" by itself says less than "base":"dark".
  const auto at = s.find(from);
  // The ASSERT macros return without a value and cannot be used in a function that returns a
  // string, so this is an EXPECT. If the text is not found, the failure is recorded and the
  // replace below throws std::out_of_range.
  EXPECT_NE(at, std::string::npos) << from;
  s.replace(at, from.size(), to);
  return s;
}

TEST(SettingsRecords, GoldenTexts) {
  // Members not set here show their defaults in the golden text: a null disappearing time and an
  // online status of true. The optional reputation_fixed gets an explicit false, which is written
  // as false.
  PrivacyView privacy;
  privacy.read_receipts = true;
  privacy.attachments = AttachmentKeep::Last90Days;
  privacy.reputation_fixed = false;
  struct Case {
    std::string text;
    std::string golden;
  };
  // The texts are compared whole, so key spelling, order and nulls are all fixed here. Keys do not
  // follow one style: theme and appearance use underscores, as in light_from, while storage,
  // privacy, discovery and profile use capitals, as in mailBytes. The ratio 3.0999999999999996 has
  // to come out with all its digits, because 3.1 would be a different double.
  const Case cases[] = {
      {to_json(sample_theme()), sample_text()},
      {to_json(AppearanceView{proto::ModeSystem{}, std::nullopt}),
       R"({"mode":{"kind":"system"},"custom":null})"},
      {to_json(AppearanceView{proto::ModeScheduled{420, 1200}, std::nullopt}),
       R"({"mode":{"kind":"scheduled","light_from":420,"dark_from":1200},"custom":null})"},
      {to_json(AppearanceView{proto::ModeCustom{}, sample_theme()}),
       R"({"mode":{"kind":"custom"},"custom":)" + sample_text() + "}"},
      {to_json(proto::ModeView{proto::ModeDark{}}), R"({"kind":"dark"})"},
      {to_json(ContrastWarning{"text_muted", "surface", 3.0999999999999996}),
       R"({"foreground":"text_muted","background":"surface","ratio":3.0999999999999996})"},
      {to_json(ThemeParseView{sample_theme(), {}}),
       R"({"theme":)" + sample_text() + R"(,"warnings":[]})"},
      {to_json(FolderUsageView{"inbox", 3, 900}), R"({"folder":"inbox","messages":3,"bytes":900})"},
      {to_json(StorageView{5, 1000, 1, 600, {}, std::nullopt}),
       R"({"messages":5,"mailBytes":1000,"withAttachments":1,"attachmentMessageBytes":600,)"
       R"("folders":[],"onDiskBytes":null})"},
      {to_json(privacy),
       R"({"readReceipts":true,"attachments":"last90_days","defaultDisappearSecs":null,)"
       R"("reputationLookups":false,"reputationFixed":false,"reputationAvailable":false,)"
       R"("showOnlineStatus":true})"},
      {to_json(proto::Discovery{true, false, true, false, "Ann", "Acme"}),
       R"({"qrCode":true,"inviteLinks":false,"introductions":true,"publicProfile":false,)"
       R"("profileName":"Ann","profileOrg":"Acme"})"},
      {to_json(ProfileIdentityView{"me", "W", std::nullopt}),
       R"({"identity":"me","newMessage":"W","reply":null})"},
      {to_json(ProfileView{"u", "h", "", "h", std::nullopt, {}}),
       R"({"userId":"u","handle":"h","displayName":"","shownName":"h","avatar":null,"identities":[]})"},
      {to_json(SettingsFailure::invalid_settings(std::string(kQuietHoursText))),
       R"({"code":"invalid_settings","message":"quiet hours must be between 00:00 and 23:59"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.golden);
}

TEST(SettingsRecords, ThemeReadingEdges) {
  // The cases below are edits of this text, so the test stops here if the unedited text does not
  // read as the sample theme.
  ASSERT_EQ(from_json_text<proto::Theme>(sample_text()), sample_theme());
  // Upper-case digits read and are written lower-case.
  auto upper =
      from_json_text<proto::Theme>(edited(R"("accent":"#3b82f6")", R"("accent":"#3B82F6")"));
  ASSERT_TRUE(upper);
  // The digits `3B82F6` and `3b82f6` stand for the same three bytes.
  EXPECT_EQ(upper->color.accent, (proto::ThemeColor{0x3b, 0x82, 0xf6}));
  // 30 fits a byte: reading does not run the theme checks.
  EXPECT_EQ(from_json_text<proto::Theme>(edited(R"("radius_px":6)", R"("radius_px":30)"))
                ->layout.radius_px,
            30);

  struct Case {
    std::string text;
    std::string_view reason;
  };
  // Where `base` is renamed to `theme`, one key is unknown and another is missing, and the unknown
  // one is reported. A colour needs a hash sign and exactly six hex digits, so the short form
  // `#fff` is refused. The number 1052946 equals 0x101112, the very colour it replaces, yet it is
  // refused with the same text as a badly written string. 300 and 256 are above 255, the largest
  // byte.
  const Case cases[] = {
      // A table missing or extra at the top.
      {theme_text({kMeta, kColor, kType, kLayout, kReading}), "missing field `a11y`"},
      {theme_text({kMeta, kColor, kType, kLayout, kReading, kA11y, R"("extra":{})"}),
       "unknown field `extra`, expected one of `meta`, `color`, `type`, `layout`, `reading`, "
       "`a11y`"},
      // A member missing or extra in each table.
      {edited(R"("base":"dark")", R"("theme":"dark")"),
       "unknown field `theme`, expected `name` or `base`"},
      {edited(R"(,"verified":"#00ff7f")", ""), "missing field `verified`"},
      {edited(R"("border")", R"("borders")"),
       "unknown field `borders`, expected one of `background`, `surface`, `surface_raised`, "
       "`text`, `text_muted`, `accent`, `border`, `unread`, `flagged`, `warning`, `verified`"},
      {edited(R"(,"line_height":1.5)", ""), "missing field `line_height`"},
      {edited(R"("base_size_px":14)", R"("base_size_px":14,"weight":400)"),
       "unknown field `weight`, expected one of `family_ui`, `family_editor`, `family_list`, "
       "`base_size_px`, `line_height`"},
      {edited(R"(,"preview_lines":2)", ""), "missing field `preview_lines`"},
      {edited(R"("sidebar":"right")", R"("sidebar":"right","gap":1)"),
       "unknown field `gap`, expected one of `density`, `radius_px`, `shadow`, `panes`, "
       "`sidebar`, `preview_lines`"},
      {edited(R"("adapt_light_mail":true)", R"("adapt_light_mail":true,"zoom":1)"),
       "unknown field `zoom`, expected `adapt_light_mail`"},
      {edited(R"("reduced_motion":"off")", R"("reduced_motion":"off","x":1)"),
       "unknown field `x`, expected `high_contrast` or `reduced_motion`"},
      // Colour forms.
      {edited("\"#101112\"", "\"101112\""), kColourFormText},
      {edited("\"#101112\"", "\"#10111g\""), kColourFormText},
      {edited("\"#101112\"", "\"#10111\""), kColourFormText},
      {edited("\"#101112\"", "\"#1011121\""), kColourFormText},
      {edited("\"#101112\"", "\"#fff\""), kColourFormText},
      {edited("\"#101112\"", "1052946"), kColourFormText},
      // Bytes, enumerations.
      {edited(R"("radius_px":6)", R"("radius_px":300)"),
       "invalid value: integer `300`, expected u8"},
      {edited(R"("base_size_px":14)", R"("base_size_px":256)"),
       "invalid value: integer `256`, expected u8"},
      {edited(R"("density":"compact")", R"("density":"cozy")"),
       "unknown variant `cozy`, expected one of `compact`, `comfortable`, `spacious`"},
      {edited(R"("shadow":"low")", R"("shadow":"high")"),
       "unknown variant `high`, expected one of `none`, `low`, `medium`"},
      {edited(R"("panes":"wide")", R"("panes":"one")"),
       "unknown variant `one`, expected one of `three`, `two`, `wide`"},
      {edited(R"("base":"dark")", R"("base":"Dark")"),
       "unknown variant `Dark`, expected `dark` or `light`"},
  };
  // The helper asserts inside its own body, so a text that is wrongly accepted ends that call and
  // the remaining cases still run.
  for (const auto& c : cases) expect_refused<proto::Theme>(c.text, c.reason);
}

TEST(SettingsRecords, AppearanceReadingAndCheck) {
  // Times are minutes of the day, so 1439 is 23:59 and the last one accepted. The light time may
  // be later than the dark time.
  auto a = from_json_text<AppearanceView>(
      R"({"mode":{"kind":"scheduled","light_from":1439,"dark_from":0},"custom":null})");
  ASSERT_TRUE(a);
  EXPECT_TRUE(check_appearance(*a));
  a = from_json_text<AppearanceView>(
      R"({"mode":{"kind":"scheduled","light_from":1440,"dark_from":0},"custom":null})");
  ASSERT_TRUE(a);
  // A time of 1440 fits the 16-bit member and reads without trouble; it is the check that refuses
  // it.
  EXPECT_EQ(check_appearance(*a).error(), proto::ErrorKind::InvalidSettings);
  // Now the light time is valid and the dark time is not, which shows that both are checked.
  a->mode = proto::ModeScheduled{0, 1440};
  EXPECT_EQ(check_appearance(*a).error(), proto::ErrorKind::InvalidSettings);
  // A mode without times has nothing to be out of range.
  EXPECT_TRUE(check_appearance(AppearanceView{proto::ModeLight{}, std::nullopt}));

  // 65536 does not fit 16 bits, so the reader itself refuses it and the check has no part in this.
  expect_refused<AppearanceView>(
      R"({"mode":{"kind":"scheduled","light_from":65536,"dark_from":0},"custom":null})",
      "invalid value: integer `65536`, expected u16");
  expect_refused<AppearanceView>(R"({"mode":{"kind":"scheduled","light_from":1},"custom":null})",
                                 "missing field `dark_from`");
  expect_refused<AppearanceView>(
      R"({"mode":{"kind":"scheduled","light_from":1,"dark_from":2,"at":3},"custom":null})",
      "unknown field `at`, expected `light_from` or `dark_from`");
  expect_refused<AppearanceView>(
      R"({"mode":{"kind":"auto"},"custom":null})",
      "unknown variant `auto`, expected one of `system`, `light`, `dark`, `custom`, `scheduled`");
  expect_refused<AppearanceView>(R"({"mode":{"kind":"dark"},"custom":null,"theme":1})",
                                 "unknown field `theme`, expected `mode` or `custom`");
  // A memberless mode ignores other keys.
  EXPECT_EQ(from_json_text<AppearanceView>(R"({"mode":{"kind":"light","light_from":3}})")->mode,
            proto::ModeView{proto::ModeLight{}});
}

TEST(SettingsRules, NotifySettingsCheck) {
  // Leaves the other preferences at their defaults, so quiet hours are the one thing that can
  // fail.
  auto with_quiet = [](std::uint16_t start, std::uint16_t end) {
    proto::NotifyPrefs p;
    p.quiet_hours = proto::QuietHours{start, end};
    return p;
  };
  // Builds n folder rules whose keys start with their index and are padded with "k" to key_len.
  // With one rule and length 256 the key is "0" and 255 padding letters.
  auto rules = [](std::size_t n, std::size_t key_len) {
    proto::NotifyPrefs p;
    for (std::size_t i = 0; i < n; ++i) {
      std::string key = std::to_string(i);
      // Taking the larger length keeps the index whole. Cutting "10000" to one character would
      // make keys collide, and emplace drops a key that is already there, so the map would hold
      // fewer than n rules.
      key.resize(std::max(key_len, key.size()), 'k');
      p.folders.emplace(std::move(key), proto::FolderRule::Muted);
    }
    return p;
  };
  struct Case {
    proto::NotifyPrefs prefs;
    std::string_view failure;  // empty: accepted
  };
  // Breaks two rules at once, one rule too many and a start of 1440, to show which of them is
  // reported.
  proto::NotifyPrefs both = rules(10'001, 1);
  both.quiet_hours = proto::QuietHours{1440, 0};
  // An empty key is refused even in a map with a single entry, here among the contacts rather than
  // the folders.
  proto::NotifyPrefs empty_key;
  empty_key.contacts.emplace("", proto::ContactRule::Vip);
  // The rows sit on both sides of each limit: 1439 and 1440 minutes, 10,000 and 10,001 rules, keys
  // of 256 and 257 characters. Start and end of the quiet hours are tried separately.
  const Case cases[] = {
      {with_quiet(1439, 0), ""},
      {with_quiet(1440, 0), kQuietHoursText},
      {with_quiet(0, 1440), kQuietHoursText},
      {rules(10'000, 1), ""},
      {rules(10'001, 1), kNotifyRulesText},
      {rules(1, 256), ""},
      {rules(1, 257), kNotifyRulesText},
      {empty_key, kNotifyRulesText},
      {both, kQuietHoursText},  // the first violation
  };
  for (const auto& c : cases) {
    const auto r = check_notify_settings(c.prefs);
    if (c.failure.empty()) {
      EXPECT_TRUE(r);
    } else {
      // The error is read on the next line, and that is valid only when the result holds one, so
      // this has to stop the test.
      ASSERT_FALSE(r) << c.failure;
      EXPECT_EQ(r.error(), SettingsFailure::invalid_settings(std::string(c.failure)));
    }
  }
  // Quiet hours of 1,440 read and are refused by the check, not the reader.
  auto read = from_json_text<proto::NotifyPrefs>(R"({"quietHours":[1440,0]})");
  ASSERT_TRUE(read);
  EXPECT_FALSE(check_notify_settings(*read));
  expect_refused<proto::NotifyPrefs>(R"({"quietHours":{"start":65536,"end":0}})",
                                     "invalid value: integer `65536`, expected u16");
}

TEST(SettingsRecords, PrivacyDefaultsAndRefusals) {
  auto p = from_json_text<PrivacyView>(R"({"readReceipts":false,"attachments":"on_demand"})");
  ASSERT_TRUE(p);
  // Two keys were given and five members are filled in: no disappearing time, lookups off,
  // reputation_fixed absent, reputation not available, and online status shown. The last is the
  // one default that is true.
  EXPECT_EQ(*p, (PrivacyView{false, AttachmentKeep::OnDemand, std::nullopt, false, std::nullopt,
                             false, true}));
  // The attachments value is valid here, so the reason can only come from the missing receipts
  // flag.
  expect_refused<PrivacyView>(R"({"attachments":"all"})", "missing field `readReceipts`");
  expect_refused<PrivacyView>(
      R"({"readReceipts":true,"attachments":"All"})",
      "unknown variant `All`, expected one of `all`, `last90_days`, `on_demand`");
  expect_refused<PrivacyView>(R"({"readReceipts":true,"attachments":"all","theme":1})",
                              "unknown field `theme`, expected one of `readReceipts`, "
                              "`attachments`, `defaultDisappearSecs`, `reputationLookups`, "
                              "`reputationFixed`, `reputationAvailable`, `showOnlineStatus`");
  // Several keys are missing, and the reason names the first one after `qrCode` in the order of
  // the record.
  expect_refused<proto::Discovery>(R"({"qrCode":true})", "missing field `inviteLinks`");
}

TEST(SettingsRules, ProfileView) {
  // The two identities each lack a different text, so null is seen in either place. An empty
  // display name stays an empty string and is not turned into null, unlike the absent avatar.
  const ProfileView v{"u1",         "ann",
                      "",           "ann",
                      std::nullopt, {{"a.id", "New", std::nullopt}, {"b.id", std::nullopt, "Re"}}};
  EXPECT_EQ(to_json(v),
            R"({"userId":"u1","handle":"ann","displayName":"","shownName":"ann","avatar":null,)"
            R"("identities":[{"identity":"a.id","newMessage":"New","reply":null},)"
            R"({"identity":"b.id","newMessage":null,"reply":"Re"}]})");
}

TEST(SettingsRecords, RandomValuesReadBack) {
  std::mt19937_64 rng(107);
  // The cast keeps the low eight bits, so the full range from 0 to 255 comes up.
  auto byte = [&] { return static_cast<std::uint8_t>(rng()); };
  auto rgb = [&] { return proto::ThemeColor{byte(), byte(), byte()}; };
  // Repeats one random lower-case letter 0 to 4 times, so empty strings are among the values.
  auto text = [&] { return std::string(rng() % 5, static_cast<char>('a' + rng() % 26)); };
  for (int i = 0; i < 200; ++i) {
    proto::Theme t;
    t.meta = {text(), rng() & 1 ? proto::Base::Dark : proto::Base::Light};
    t.color = {rgb(), rgb(), rgb(), rgb(), rgb(), rgb(), rgb(), rgb(), rgb(), rgb(), rgb()};
    // The line height is a number of sevenths. A value such as 1/7 has no finite form in binary or
    // decimal, so it comes back equal only if the text carries enough digits to identify the
    // double.
    t.type = {text(), text(), text(), byte(), {static_cast<double>(rng() % 1000) / 7.0}};
    // The remainders keep the casts within the named values: three densities, shadows and pane
    // layouts, and two sides. An added enumerator is not covered here until its remainder is
    // raised.
    t.layout = {static_cast<proto::Density>(rng() % 3), byte(),
                static_cast<proto::Shadow>(rng() % 3),  static_cast<proto::Panes>(rng() % 3),
                static_cast<proto::Side>(rng() % 2),    byte()};
    t.reading = {(rng() & 1) != 0};
    t.a11y = {(rng() & 1) != 0, static_cast<proto::Toggle>(rng() % 3)};
    // The times use all 16 bits, so many lie beyond 1439. They still have to come back unchanged,
    // because neither writing nor reading applies the check.
    const proto::ModeView modes[] = {
        proto::ModeSystem{}, proto::ModeCustom{},
        proto::ModeScheduled{static_cast<std::uint16_t>(rng()), static_cast<std::uint16_t>(rng())}};
    AppearanceView a{modes[rng() % 3], rng() & 1 ? std::optional(t) : std::nullopt};
    EXPECT_EQ(from_json_text<AppearanceView>(to_json(a)), a);
    // The disappearing time can be any 64-bit number, which a detour through a double would not
    // keep exactly. The optional flag takes three states: absent, false and true.
    PrivacyView p{(rng() & 1) != 0,
                  static_cast<AttachmentKeep>(rng() % 3),
                  rng() & 1 ? std::optional<std::uint64_t>(rng()) : std::nullopt,
                  (rng() & 1) != 0,
                  rng() & 1 ? std::optional<bool>((rng() & 1) != 0) : std::nullopt,
                  (rng() & 1) != 0,
                  (rng() & 1) != 0};
    EXPECT_EQ(from_json_text<PrivacyView>(to_json(p)), p);
    proto::NotifyPrefs n;
    n.enabled = (rng() & 1) != 0;
    n.vip_breaks_quiet_hours = (rng() & 1) != 0;
    if (rng() & 1) n.quiet_hours = proto::QuietHours{static_cast<std::uint16_t>(rng()), 0};
    // The key may come out empty. The check refuses such a key, but the round trip has to keep it.
    n.contacts[text()] = static_cast<proto::ContactRule>(rng() % 3);
    EXPECT_EQ(from_json_text<proto::NotifyPrefs>(to_json(n)), n);
    proto::Discovery d{(rng() & 1) != 0, (rng() & 1) != 0, (rng() & 1) != 0,
                       (rng() & 1) != 0, text(),           text()};
    EXPECT_EQ(from_json_text<proto::Discovery>(to_json(d)), d);
  }
}

}  // namespace
}  // namespace vantrel::ipc

namespace vantrel::ipc {
namespace {

TEST(ThemeFileContrast, WarningsInForegroundThenBackgroundOrder) {
  proto::Theme t;
  const proto::ThemeColor white{255, 255, 255}, black{0, 0, 0};
  // The colours go by position: three white backgrounds, then text, muted text and accent in
  // black, then a white border. White on white has the lowest contrast there is, so the empty
  // result shows that the border is not examined.
  t.color = {white, white, white, black, black, black, white, black, black, black, black};
  EXPECT_TRUE(theme_contrast_warnings(t).empty()) << "black on white, a white border";

  t.color.text_muted = {0x76, 0x76, 0x76};  // about 4.54 on white: no warning
  t.color.accent = {0x77, 0x77, 0x77};      // about 4.48 on white
  t.color.surface = {0x88, 0x88, 0x88};     // black on #888888 is still above 4.5
  // Muted text falls short on the grey surface alone, which gives one warning. The accent falls
  // short on all three backgrounds, which gives three more. Plain black text passes everywhere.
  auto w = theme_contrast_warnings(t);
  // The size is asserted because the lines below index up to the fourth entry.
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(w[0].foreground, "text_muted");
  EXPECT_EQ(w[0].background, "surface");
  EXPECT_EQ(w[1].foreground, "accent");
  EXPECT_EQ(w[1].background, "background");
  EXPECT_NEAR(w[1].ratio, 4.48, 0.01);
  EXPECT_EQ(w[2].foreground, "accent");
  EXPECT_EQ(w[2].background, "surface");  // #777777 on #888888
  // The two greys are close in brightness, and their ratio is about 1.26.
  EXPECT_LT(w[2].ratio, 1.3);
  EXPECT_EQ(w[3].foreground, "accent");
  EXPECT_EQ(w[3].background, "surface_raised");

  // A text colour equal to every background: three warnings for text, at 1.0.
  t.color = {white, white, white, white, black, black, black, black, black, black, black};
  // The other foregrounds are black on white here, so the warnings come from the text colour
  // alone, one for each background.
  w = theme_contrast_warnings(t);
  ASSERT_EQ(w.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(w[i].foreground, "text");
    // Equal colours give the lowest possible ratio: both terms are the same, for white 1.05 over
    // 1.05.
    EXPECT_DOUBLE_EQ(w[i].ratio, 1.0);
  }
  // The raised surface is the last background tested, so it closes the group for one foreground.
  EXPECT_EQ(w[2].background, "surface_raised");
}

}  // namespace
}  // namespace vantrel::ipc
