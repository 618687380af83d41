/*
 * Pins the stored bytes of the app settings record, with its theme and backup parts, and of the
 * recovery check rows. Expected bytes are written by hand or joined from the section writers, then
 * compared with what the encoders produce and the decoders read. Reading has stages: a layout
 * reader parses and insists on canonical bytes, and decode_app_settings adds the size, section,
 * backup and theme checks and folds failures into StorageFailed. The Theme and BackupConfig tests
 * cover the parts which the settings tests then use as building blocks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "vantrel/proto/account/app_settings.hpp"
#include "vantrel/proto/account/recovery_check.hpp"
#include "vantrel/testing/hex.hpp"

namespace vantrel::proto {
namespace {

using testing::bytes;
using testing::joined;
using testing::text_bytes;

// A text of fewer than 128 bytes: its one-byte length, then the bytes.
Bytes text_field(std::string_view t) {
  Bytes out;
  out.reserve(1 + t.size());
  // Below 128 a varint length is the plain value in one byte, which is why the cast is enough
  // here.
  out.push_back(static_cast<std::uint8_t>(t.size()));
  for (char c : t) out.push_back(static_cast<std::uint8_t>(c));
  return out;
}

// ---------------------------------------------------------------------------------------------
// Theme

Theme sample_theme() {
  // Only three of the eleven colours are set; the others stay black and appear as "#000000" in the
  // field list below. The three have different digits, so a swapped slot or channel would show.
  Theme t;
  t.meta = {"T", Base::Light};
  t.color.background = {0x10, 0x20, 0x30};
  t.color.accent = {10, 11, 12};
  t.color.verified = {0xff, 0x00, 0x7f};
  t.type = {"a", "b", "c", 14, LineHeight{1.5}};
  t.layout = {Density::Comfortable, 6, Shadow::Medium, Panes::Two, Side::Right, 2};
  t.reading.adapt_light_mail = true;
  t.a11y = {false, Toggle::Off};
  return t;
}

// The 27 fields of sample_theme(), each written out by hand.
std::vector<Bytes> sample_theme_fields() {
  // Index positions matter, because tests replace fields by number: 0 is the name, 1 the base, 2
  // to 12 the colours, 13 to 15 the fonts, 16 the size, 17 the line height and 18 to 26 the single
  // bytes. The accent colour is therefore field 7.
  std::vector<Bytes> f = {text_field("T"), bytes({1})};
  const char* colors[] = {"#102030", "#000000", "#000000", "#000000", "#000000", "#0a0b0c",
                          "#000000", "#000000", "#000000", "#000000", "#ff007f"};
  for (const char* c : colors) f.push_back(text_field(c));
  for (const char* font : {"a", "b", "c"}) f.push_back(text_field(font));
  f.push_back(bytes({14}));
  // The double 1.5 is 0x3FF8000000000000, stored with its lowest byte first.
  f.push_back(bytes({0, 0, 0, 0, 0, 0, 0xF8, 0x3F}));  // 1.5
  for (int b : {1, 6, 2, 1, 1, 2, 1, 0, 2}) f.push_back(bytes({b}));
  return f;
}

// Joins the fields behind a leading 1, the option byte that says a theme is present.
Bytes theme_option(const std::vector<Bytes>& fields) {
  Bytes out{1};
  for (const auto& f : fields) out.insert(out.end(), f.begin(), f.end());
  return out;
}

// The result has two levels: the outer one carries a wire error, and the inner one is empty when
// the input says there is no theme. Bytes left over after a good read become Mismatch, a kind none
// of the refusal cases expects, so they can't pass for one of those.
std::expected<std::optional<Theme>, WireErrorKind> read_theme(const Bytes& in) {
  Reader r(in);
  auto t = decode_theme(r);
  if (t && !r.at_end()) return wire_fail(WireErrorKind::Mismatch);
  return t;
}

// Compares the input with what the writer would produce for this theme. The option byte is skipped
// because expect_theme covers the theme alone.
bool theme_canonical(const Bytes& option, const Theme& theme) {
  ExpectReader check(ByteView(option).subspan(1));
  return expect_theme(check, theme) && check.at_end();
}

TEST(Theme, LiteralLayoutReadsAndWritesBack) {
  const Bytes in = theme_option(sample_theme_fields());
  // Option byte, name, base, eleven colours of one length byte and seven characters, three fonts,
  // size, line height and nine single bytes: 116 in all.
  ASSERT_EQ(in.size(), 1 + 2 + 1 + 11 * 8 + 6 + 1 + 8 + 9);
  const auto read = read_theme(in);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, sample_theme());
  EXPECT_EQ((*read)->color.accent, (ThemeColor{10, 11, 12}));
  EXPECT_TRUE(theme_canonical(in, **read));
  Bytes out{1};
  // The encoder adds the theme behind what is already in the buffer and writes no option byte, so
  // the caller has to put the 1 there first.
  ASSERT_TRUE(encode_theme(sample_theme(), out));
  EXPECT_EQ(out, in);

  const auto none = read_theme(bytes({0}));  // no custom theme
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  Theme empty;  // empty name and font families are the codec's business only
  Bytes empty_out{1};
  ASSERT_TRUE(encode_theme(empty, empty_out));
  const auto empty_read = read_theme(empty_out);
  ASSERT_TRUE(empty_read && *empty_read);
  EXPECT_EQ(**empty_read, empty);
}

TEST(Theme, Refusals) {
  // One case: the index of a field in sample_theme_fields(), the bytes that take its place, and
  // the error the reader must give.
  struct Case {
    const char* what;
    std::size_t field;
    Bytes replacement;
    WireErrorKind error;
  };
  // The spoiled colours differ in what stops them. The one with 0xC3 has the right length of 7,
  // but that byte opens a two-byte sequence and '0' can't continue it, so the text check fails
  // before the colour is parsed.
  const Case cases[] = {
      {"a colour of four bytes", 7, text_field("#abc"), WireErrorKind::Custom},
      {"a colour with a non-hex digit", 7, text_field("#0a0b0g"), WireErrorKind::Custom},
      {"a colour without #", 7, text_field("00a0b0c"), WireErrorKind::Custom},
      {"a colour that is not UTF-8", 7, bytes({7, '#', 0xC3, '0', '0', '0', '0', '0'}),
       WireErrorKind::BadUtf8},
      {"base 2", 1, bytes({2}), WireErrorKind::Custom},
      {"density 3", 18, bytes({3}), WireErrorKind::Custom},
      {"sidebar 2", 22, bytes({2}), WireErrorKind::Custom},
      {"adapt_light_mail 2", 24, bytes({2}), WireErrorKind::BadBool},
      {"high_contrast 2", 25, bytes({2}), WireErrorKind::BadBool},
      {"reduced_motion 3", 26, bytes({3}), WireErrorKind::Custom},
      {"line height cut short", 17, bytes({0, 0, 0}), WireErrorKind::UnexpectedEnd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto fields = sample_theme_fields();
    fields[c.field] = c.replacement;
    // Without the cut, the nine bytes that follow would fill up the three given here and complete
    // the eight-byte double.
    if (c.field == 17) fields.resize(18);  // the input ends inside the line height
    EXPECT_EQ(read_theme(theme_option(fields)), wire_fail(c.error));
  }
  // The option byte accepts only 0 and 1, and it has to be there: an empty input isn't read as "no
  // theme".
  EXPECT_EQ(read_theme(bytes({2})), wire_fail(WireErrorKind::BadOption));
  EXPECT_EQ(read_theme(bytes({})), wire_fail(WireErrorKind::UnexpectedEnd));
}

TEST(Theme, LineHeightKeepsItsBitsAndUpperCaseIsNotCanonical) {
  auto fields = sample_theme_fields();
  // Read from the low end this is 0x7FF8000000000001. The 1 in the lowest bit is the payload that
  // must survive reading and writing.
  fields[17] = bytes({0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x7F});  // a NaN with a payload
  const Bytes nan_in = theme_option(fields);
  auto read = read_theme(nan_in);
  ASSERT_TRUE(read && *read);
  EXPECT_TRUE(std::isnan((*read)->type.line_height.value));
  // Compared as doubles, a NaN would differ from itself and no round-trip check of such a theme
  // could succeed.
  EXPECT_EQ(**read, **read);  // equality compares bits
  Bytes out{1};
  ASSERT_TRUE(encode_theme(**read, out));
  EXPECT_EQ(out, nan_in);

  fields = sample_theme_fields();
  // Same length and same colour as the sample's accent, so it reads fine. The writer uses
  // lower-case digits, so the comparison with the canonical form fails.
  fields[7] = text_field("#0A0B0C");
  const Bytes upper = theme_option(fields);
  read = read_theme(upper);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->color.accent, (ThemeColor{10, 11, 12}));
  EXPECT_FALSE(theme_canonical(upper, **read));

  const Bytes mixed_case = text_field("#00FF7f");
  Reader one(mixed_case);
  EXPECT_EQ(decode_theme_color_element(one), (ThemeColor{0, 255, 127}));
  // The view is given its length of 7 explicitly, so the check doesn't depend on a terminator.
  EXPECT_EQ(std::string_view(theme_color_text({0, 255, 127}).data(), 7), "#00ff7f");
}

// ---------------------------------------------------------------------------------------------
// Backup configuration

std::expected<BackupConfig, WireErrorKind> read_backup(const Bytes& in, bool* canonical) {
  // Reads a config and, if asked, says whether the input is its canonical form. The flag is
  // written only when reading succeeds, so after an error it keeps its old value. Leftover bytes
  // don't fail the read; they show up as a false flag.
  Reader r(in);
  auto c = decode_backup_config(r);
  if (c && canonical) {
    ExpectReader check(in);
    *canonical = expect_backup_config(check, *c) && check.at_end() && r.at_end();
  }
  return c;
}

TEST(BackupConfig, ReadsChecksAndWritesBack) {
  bool canonical = false;
  // One byte each for the switch, the absent location, the interval, the absent time and the
  // absent last run.
  auto c = read_backup(bytes({0, 0, 0, 0, 0}), &canonical);
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, (BackupConfig{false, std::nullopt, 0, std::nullopt, std::nullopt}));
  EXPECT_TRUE(canonical);

  EXPECT_EQ(read_backup(bytes({2, 0, 0, 0, 0}), nullptr), wire_fail(WireErrorKind::BadBool));
  EXPECT_EQ(read_backup(bytes({1, 2, 0, 0, 0}), nullptr), wire_fail(WireErrorKind::BadOption));
  // Four bytes of 7 bits and 0x1F on top make a 33-bit number, too large for the 32-bit interval.
  EXPECT_EQ(read_backup(bytes({1, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x1F, 0, 0}), nullptr),
            wire_fail(WireErrorKind::BadVarint));

  // 80 00 reads as interval 0 but is not the shortest form.
  c = read_backup(bytes({0, 0, 0x80, 0x00, 0, 0}), &canonical);
  ASSERT_TRUE(c);
  // The value alone looks harmless, which is why the reader doesn't object and the canonical
  // comparison has to find the extra byte.
  EXPECT_EQ(c->interval_days, 0u);
  EXPECT_FALSE(canonical);

  // A failed run with an error and zero counters, and a run with only a message.
  const Bytes failed = joined({bytes({1, 1}), text_field("/b"), bytes({7, 0, 1, 5, 0, 1}),
                               text_field("storage_failed"), bytes({0, 0, 0, 0, 0})});
  // In order: switched on, location "/b", interval 7, no time, run present, run time 5, not
  // successful, error text, no message and four zero counters.
  c = read_backup(failed, &canonical);
  ASSERT_TRUE(c);
  const BackupRun run{5, false, "storage_failed", std::nullopt, 0, 0, 0, 0};
  EXPECT_EQ(*c, (BackupConfig{true, "/b", 7, std::nullopt, run}));
  EXPECT_TRUE(canonical);
  Bytes out;
  ASSERT_TRUE(encode_backup_config(*c, out));
  EXPECT_EQ(out, failed);

  const std::optional<BackupRun> message_only =
      BackupRun{9, true, std::nullopt, "note", 1, 2, 3, 300};
  Bytes run_bytes;
  ASSERT_TRUE(encode_backup_run(message_only, run_bytes));
  // Here the error is absent (0) and the message present (1). The last counter, 300, needs two
  // bytes: 44 + 2 × 128.
  EXPECT_EQ(run_bytes,
            joined({bytes({1, 9, 1, 0, 1}), text_field("note"), bytes({1, 2, 3, 0xAC, 0x02})}));
  // Writer and checker take the optional and handle its option byte, but decode_backup_run starts
  // at the run itself, so the leading 1 is skipped for it and kept for the check below.
  Reader r(ByteView(run_bytes).subspan(1));
  EXPECT_EQ(decode_backup_run(r), *message_only);
  ExpectReader check(run_bytes);
  EXPECT_TRUE(expect_backup_run(check, message_only) && check.at_end());
}

TEST(BackupConfig, SettingsBounds) {
  // Applies one change to a config that is valid as it stands and returns the verdict. It comes
  // with a last run, so the cases that write through c.last have something to write to.
  const auto with = [](auto change) {
    BackupConfig c{true, "/backups", 7, std::nullopt, BackupRun{}};
    change(c);
    return valid_backup_config(c);
  };
  EXPECT_TRUE(with([](BackupConfig&) {}));
  EXPECT_TRUE(with([](BackupConfig& c) { c.interval_days = 1; }));
  EXPECT_TRUE(with([](BackupConfig& c) { c.interval_days = 90; }));
  EXPECT_FALSE(with([](BackupConfig& c) { c.interval_days = 0; }));
  EXPECT_FALSE(with([](BackupConfig& c) { c.interval_days = 91; }));
  EXPECT_TRUE(with([](BackupConfig& c) { c.location = std::string(4096, 'a'); }));
  EXPECT_FALSE(with([](BackupConfig& c) { c.location = std::string(4097, 'a'); }));
  EXPECT_FALSE(with([](BackupConfig& c) { c.location = ""; }));
  // The length 3 is passed because a constructor given only the literal would stop at the NUL,
  // leaving a plain "a" and nothing to refuse.
  EXPECT_FALSE(with([](BackupConfig& c) { c.location = std::string("a\0b", 3); }));
  EXPECT_TRUE(with([](BackupConfig& c) { c.last->error = std::string(64, 'e'); }));
  EXPECT_FALSE(with([](BackupConfig& c) { c.last->error = std::string(65, 'e'); }));
  EXPECT_TRUE(with([](BackupConfig& c) { c.last->message = std::string(512, 'm'); }));
  EXPECT_FALSE(with([](BackupConfig& c) { c.last->message = std::string(513, 'm'); }));
}

// ---------------------------------------------------------------------------------------------
// App settings

const std::string kSettingsAddress = "alice.0123-4567-89ab";

// Stands in for the caller's theme check, so that a refusal in a test has some other cause.
bool any_theme(const Theme&) { return true; }

// Moves the sections away from their defaults; content, presence and safety, for example, hold
// other values than the Defaults test expects. If they were equal, a reader that dropped a field
// and one that kept it would give the same result.
AppSettings sample_app_settings() {
  AppSettings a = default_app_settings();
  SettingsSections& s = a.sections;
  s.appearance.mode = ModeScheduled{420, 1200};
  s.notify.quiet_hours = QuietHours{1320, 420};
  s.notify.contacts = {{kSettingsAddress, ContactRule::Vip}};
  s.notify.folders = {{"inbox", FolderRule::Notify}};
  s.discovery = {false, true, false, true, "Alice", "Org"};
  s.disappear.default_secs = 86400;
  s.searches = {{SavedSearch{7, "Invoices", {"invoice", "bob", 10, 20, true, 3, "inbox"}}}, 9};
  s.content.on = true;
  s.pinned_searches.ids = {7};
  s.presence.on = false;
  s.safety = {50, {{kSettingsAddress, 10}}, false, 60};
  s.personal_code = {2, true};
  s.legal.terms = TermsAcceptance{"2026-12-15", 100, 18};
  s.legal.region = RegionChoice{"DE", 300};
  s.notices = {1, {"welcome"}};
  a.custom_theme = sample_theme();
  a.backup = {true, "/backups", 14, 1000, BackupRun{1000, true, {}, {}, 1, 2, 3, 4}};
  return a;
}

// Strips the first byte of a section's own record. Inside the settings record the sections stand
// without it, as one leading byte serves the whole.
Bytes body(const Bytes& section_record) {
  return Bytes(section_record.begin() + 1, section_record.end());
}

// The 17 stored fields, put together from the section writers, the theme and the backup writers.
std::vector<Bytes> stored_fields(const AppSettings& a) {
  // Returns the fields in stored order, the oldest first, so that a prefix of the list is an older
  // layout. This order must not change: the tests cut it by count and replace fields by index.
  const SettingsSections& s = a.sections;
  // Discovery is stored in three places. Its first two bytes are fields 3 and 4, and the rest was
  // put behind the backup as field 9, so the section's bytes are cut up here.
  const Bytes discovery = body(encode_pref(s.discovery));
  Bytes counter;
  encode_varint_u32(counter, s.searches.counter);
  Bytes searches = body(encode_pref(s.searches));
  // The section ends with its counter, so cutting off as many bytes as the counter's varint takes
  // leaves the saved searches alone.
  const Bytes saved(searches.begin(), searches.end() - static_cast<std::ptrdiff_t>(counter.size()));
  Bytes theme{0};
  if (a.custom_theme) {
    theme = {1};
    EXPECT_TRUE(encode_theme(*a.custom_theme, theme));
  }
  Bytes backup;
  EXPECT_TRUE(encode_backup_config(a.backup, backup));
  return {body(encode_pref(s.appearance)),
          theme,
          body(encode_pref(s.notify)),
          Bytes(discovery.begin(), discovery.begin() + 1),
          Bytes(discovery.begin() + 1, discovery.begin() + 2),
          body(encode_pref(s.disappear)),
          saved,
          counter,
          backup,
          Bytes(discovery.begin() + 2, discovery.end()),
          body(encode_pref(s.content)),
          body(encode_pref(s.pinned_searches)),
          body(encode_pref(s.presence)),
          body(encode_pref(s.safety)),
          body(encode_pref(s.personal_code)),
          body(encode_pref(s.legal)),
          body(encode_pref(s.notices))};
}

// The version, then the first `count` stored fields.
Bytes layout_bytes(const std::vector<Bytes>& fields, std::size_t count) {
  // The leading byte is 0 whatever the count, so it can't tell one layout from another.
  Bytes out{0};
  for (std::size_t i = 0; i < count; ++i) out.insert(out.end(), fields[i].begin(), fields[i].end());
  return out;
}

// The sample as an older layout reads it: the fields the layout lacks at their defaults.
AppSettings as_read_from_layout(AppSettings a, int layout) {
  // Each step resets what came in with a later layout, so the tests add up: layout 6 loses the
  // personal code, the legal section and the notices, while layout 1 goes through all of them.
  // Discovery keeps its first two switches even in layout 1.
  const AppSettings d = default_app_settings();
  auto& s = a.sections;
  if (layout < 2) {
    s.discovery.introductions = d.sections.discovery.introductions;
    s.discovery.public_profile = d.sections.discovery.public_profile;
    s.discovery.profile_name = d.sections.discovery.profile_name;
    s.discovery.profile_org = d.sections.discovery.profile_org;
  }
  if (layout < 3) s.content = d.sections.content;
  if (layout < 4) s.pinned_searches = d.sections.pinned_searches;
  if (layout < 5) s.presence = d.sections.presence;
  if (layout < 6) s.safety = d.sections.safety;
  if (layout < 7) s.personal_code = d.sections.personal_code;
  if (layout < 8) {
    s.legal = d.sections.legal;
    s.notices = d.sections.notices;
  }
  return a;
}

using LayoutReader = std::expected<AppSettings, ProtoError> (*)(ByteView);
// Indexed by layout number minus one.
constexpr LayoutReader kLayoutReaders[] = {
    decode_app_settings_layout1, decode_app_settings_layout2, decode_app_settings_layout3,
    decode_app_settings_layout4, decode_app_settings_layout5, decode_app_settings_layout6,
    decode_app_settings_layout7, decode_app_settings_layout8};

TEST(AppSettings, Defaults) {
  const AppSettings d = default_app_settings();
  const auto& s = d.sections;
  EXPECT_TRUE(std::holds_alternative<ModeDark>(s.appearance.mode));
  EXPECT_FALSE(d.custom_theme);
  EXPECT_TRUE(s.notify.enabled && !s.notify.show_previews && s.notify.vip_breaks_quiet_hours);
  EXPECT_EQ(s.discovery, (Discovery{true, true, true, false, "", ""}));
  EXPECT_FALSE(s.content.on);
  EXPECT_TRUE(s.presence.on);
  EXPECT_EQ(s.safety, (SafetyPrefs{100, {}, true, 30}));
  EXPECT_EQ(d.backup, (BackupConfig{false, std::nullopt, 7, std::nullopt, std::nullopt}));
  // A null theme check is fine here because the defaults have no custom theme to judge.
  EXPECT_TRUE(valid_app_settings(d, nullptr));
  Bytes out;
  ASSERT_TRUE(encode_app_settings(d, out));
  EXPECT_EQ(decode_app_settings(out, nullptr), d);
}

TEST(AppSettings, WritesTheSectionWritersBytes) {
  const AppSettings a = sample_app_settings();
  ASSERT_TRUE(valid_app_settings(a, any_theme));
  const auto fields = stored_fields(a);
  ASSERT_EQ(fields.size(), 17u);
  Bytes out;
  ASSERT_TRUE(encode_app_settings(a, out));
  // Ties the whole record to the section writers: one leading byte and the 17 fields, with nothing
  // between them.
  EXPECT_EQ(out, layout_bytes(fields, 17));
  EXPECT_EQ(decode_app_settings_layout8(out), a);
  EXPECT_EQ(decode_app_settings(out, any_theme), a);
}

TEST(AppSettings, EveryOlderLayoutReadsWithTheDefaults) {
  const AppSettings a = sample_app_settings();
  const auto fields = stored_fields(a);
  for (int layout = 1; layout <= 7; ++layout) {
    SCOPED_TRACE(layout);
    // Layout 1 has nine fields and each later one up to 7 adds a single field, hence 8 + layout.
    // Layout 8 adds two, legal and notices, so the formula ends before it and that case uses 17.
    const Bytes in = layout_bytes(fields, 8 + static_cast<std::size_t>(layout));
    const AppSettings expected = as_read_from_layout(a, layout);
    // With the same first byte everywhere, a layout is recognised by its content fitting exactly:
    // a shorter layout leaves bytes over and a longer one runs out. Just one reader may accept
    // each input, or the choice would be ambiguous.
    for (int other = 1; other <= 8; ++other) {
      const auto read = kLayoutReaders[other - 1](in);
      EXPECT_EQ(read.has_value(), other == layout) << "layout " << other;
    }
    EXPECT_EQ(kLayoutReaders[layout - 1](in), expected);
    const auto read = decode_app_settings(in, any_theme);
    ASSERT_EQ(read, expected);
    // Written back, the record is layout 8 with the defaults in place.
    Bytes out;
    ASSERT_TRUE(encode_app_settings(*read, out));
    // The expected bytes are built from the values with defaults filled in, so the rewritten row
    // can't bring back anything the old layout didn't hold.
    EXPECT_EQ(out, layout_bytes(stored_fields(expected), 17));
  }
}

TEST(AppSettings, RowsThatAreStorageFailed) {
  const AppSettings a = sample_app_settings();
  const auto fields = stored_fields(a);
  const Bytes layout8 = layout_bytes(fields, 17);

  // Swaps field 13, the safety section, and leaves the rest of the record valid.
  auto with_safety = [&](const Bytes& safety) {
    auto f = fields;
    f[13] = safety;
    return layout_bytes(f, 17);
  };
  const Bytes addr_a = text_field("alice.0123-4567-89ab");
  const Bytes addr_b = text_field("bob.0123-4567-89ab");
  // Two per-sender entries with bob before alice. Bob's value is present (1, 10) and alice's is
  // absent (0); the false switch and the value 60 follow.
  const Bytes unsorted = with_safety(
      joined({bytes({1, 50, 2}), addr_b, bytes({1, 10}), addr_a, bytes({0, 0, 1, 60})}));
  // The same address under both entries, first with the value 10 and then with none.
  const Bytes repeated = with_safety(
      joined({bytes({1, 50, 2}), addr_a, bytes({1, 10}), addr_a, bytes({0, 0, 1, 60})}));

  Bytes plus_one = layout8;
  plus_one.push_back(0);
  Bytes version1 = layout8;
  version1[0] = 1;
  // With 13 fields the record stops right after the presence switch, so its last byte is that
  // switch and 2 isn't a bool.
  Bytes presence2 = layout_bytes(fields, 13);  // layout 5 ends with the presence byte
  presence2.back() = 2;

  AppSettings invalid = a;
  invalid.sections.disappear.default_secs = 0;
  Bytes invalid_bytes;
  // The encoder doesn't apply the section limits, which makes it possible to write a well-formed
  // row holding a value that only the later check refuses.
  ASSERT_TRUE(encode_app_settings(invalid, invalid_bytes));
  AppSettings bad_backup = a;
  // One day over the longest interval accepted, 90.
  bad_backup.backup.interval_days = 91;
  Bytes bad_backup_bytes;
  ASSERT_TRUE(encode_app_settings(bad_backup, bad_backup_bytes));

  struct Case {
    const char* what;
    Bytes in;
  };
  const Case cases[] = {
      {"layout 8 and one byte more", plus_one},
      {"version 1", version1},
      {"a show_online_status byte of 2", presence2},
      {"per-sender keys out of order", unsorted},
      {"a per-sender key twice", repeated},
      {"more than 4 MiB", Bytes(kAppSettingsMaxLen + 1, 0)},
      {"a record that fails the section limits", invalid_bytes},
      {"a record that fails the backup bounds", bad_backup_bytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The sample has a custom theme, so a check that accepts it is passed in; otherwise the theme
    // alone would fail these rows.
    EXPECT_EQ(decode_app_settings(c.in, any_theme), std::unexpected(ErrorKind::StorageFailed));
  }
  // The per-sender map reads in any order, and only the canonical check refuses it.
  EXPECT_EQ(decode_app_settings_layout8(unsorted), std::unexpected(ProtoError::not_canonical()));
  EXPECT_EQ(decode_app_settings_layout8(repeated), std::unexpected(ProtoError::not_canonical()));
  // The layout reader hands back the zero unchanged: it judges the form of the bytes, and the
  // limits come in with decode_app_settings.
  EXPECT_EQ(decode_app_settings_layout8(invalid_bytes)->sections.disappear.default_secs, 0u);

  // The theme check decides on a present theme; without a check no theme is accepted.
  EXPECT_EQ(decode_app_settings(layout8, [](const Theme&) { return false; }),
            std::unexpected(ErrorKind::StorageFailed));
  // Having no check counts as a refusal of the theme, not as permission.
  EXPECT_EQ(decode_app_settings(layout8, nullptr), std::unexpected(ErrorKind::StorageFailed));
}

TEST(AppSettings, MinAgeReadsAnyByte) {
  for (int age : {0, 16, 21, 255}) {
    AppSettings a = sample_app_settings();
    // The sample's terms are present, so the byte can be written directly. The values include both
    // ends of the byte's range.
    a.sections.legal.terms->min_age = static_cast<std::uint8_t>(age);
    Bytes out;
    ASSERT_TRUE(encode_app_settings(a, out));
    const auto read = decode_app_settings_layout8(out);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->sections.legal.terms->min_age, age);
  }
}

TEST(AppSettings, RecordsTooLargeToStoreOrSyncAreRefused) {
  // What the section limits admit can still be too large: 10,000 contact and 10,000 folder rules
  // with 256-byte keys.
  AppSettings a = default_app_settings();
  // The number at the front keeps the keys distinct once they are padded with 'k' to 256 bytes.
  for (int i = 0; i < 10000; ++i) {
    std::string key = std::to_string(i);
    key.resize(256, 'k');
    a.sections.notify.contacts.emplace(key, ContactRule::Muted);
    a.sections.notify.folders.emplace(std::move(key), FolderRule::Muted);
  }
  ASSERT_TRUE(valid_app_settings(a, nullptr));
  // Each rule is allowed, but the keys alone take 20,000 × 256 = 5,120,000 bytes, more than the 4
  // MiB (4,194,304) a row may have. Callers therefore need the size check as well as the validity
  // check.
  EXPECT_EQ(app_settings_fits(a), std::unexpected(ErrorKind::InvalidSettings));

  // One section record at the sync log's limit, and one byte over it.
  a = default_app_settings();
  const std::size_t base = *settings_section_size(a.sections, "discovery");
  // The base size already counts one length byte for the empty name. A name this long needs three,
  // so two more bytes are taken off to land exactly on the limit.
  a.sections.discovery.profile_name.assign(kSettingsSectionMaxLen - base - 2,
                                           'n');  // 3-byte length
  ASSERT_EQ(settings_section_size(a.sections, "discovery"), kSettingsSectionMaxLen);
  EXPECT_TRUE(app_settings_fits(a));
  a.sections.discovery.profile_name.push_back('n');
  EXPECT_EQ(app_settings_fits(a), std::unexpected(ErrorKind::InvalidSettings));

  // The whole record at the row's limit, and one byte over it (the theme is not a section).
  a = default_app_settings();
  a.custom_theme = Theme{};
  Bytes small;
  ASSERT_TRUE(encode_app_settings(a, small));
  // The same sum for the whole record: the length grows from one byte to four, so three bytes are
  // subtracted along with the size of the record with an empty name.
  a.custom_theme->meta.name.assign(kAppSettingsMaxLen - small.size() - 3, 't');  // 4-byte length
  Bytes at_limit;
  ASSERT_TRUE(encode_app_settings(a, at_limit));
  ASSERT_EQ(at_limit.size(), kAppSettingsMaxLen);
  EXPECT_TRUE(app_settings_fits(a));
  // A record of exactly the limit must also read back, so that what passes the size check on
  // writing isn't refused later.
  EXPECT_TRUE(decode_app_settings(at_limit, any_theme));
  a.custom_theme->meta.name.push_back('t');
  EXPECT_EQ(app_settings_fits(a), std::unexpected(ErrorKind::InvalidSettings));
}

// ---------------------------------------------------------------------------------------------
// Recovery check

TEST(RecoveryCheck, ReadsIgnoringWhatFollows) {
  // 80 A3 05 is 0 + 35 × 128 + 5 × 16,384 = 86,400. The two zeros are the second number and the
  // absent third.
  const Bytes due = bytes({0x80, 0xA3, 0x05, 0x00, 0x00});
  const RecoveryCheck expected{86400, 0, std::nullopt};
  Bytes out;
  encode_recovery_check_state(expected, out);
  EXPECT_EQ(out, due);
  for (const Bytes& in : {due, joined({due, bytes({0x01, 0xFF, 0x07})})}) {
    Reader r(in);
    EXPECT_EQ(decode_recovery_check_state(r), expected);
    // Reading stops after the fifth byte even when more follow, unlike the settings record, where
    // one extra byte is an error.
    EXPECT_EQ(r.position(), 5u);
    // A copy, because reading the row overwrites its bytes with zeros, including the ones that
    // were ignored.
    Bytes row = in;
    EXPECT_EQ(read_recovery_check_row(row), expected);
    EXPECT_EQ(row, Bytes(in.size(), 0));  // wiped
  }
  const RecoveryCheck answered{1, 2, 3};
  out.clear();
  encode_recovery_check_state(answered, out);
  EXPECT_EQ(out, bytes({1, 2, 1, 3}));

  struct Case {
    Bytes in;
    WireErrorKind error;
  };
  // In the last case nine bytes supply 63 bits and the tenth, 0x02, would set bit 64, one past
  // what a 64-bit number holds.
  const Case cases[] = {{bytes({0x80, 0xA3, 0x05, 0x00, 0x02}), WireErrorKind::BadOption},
                        {bytes({0x80, 0xA3, 0x05, 0x00}), WireErrorKind::UnexpectedEnd},
                        {bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02, 0, 0}),
                         WireErrorKind::BadVarint}};
  for (const auto& c : cases) {
    Reader r(c.in);
    EXPECT_EQ(decode_recovery_check_state(r), wire_fail(c.error));
    Bytes row = c.in;
    EXPECT_EQ(read_recovery_check_row(row), std::unexpected(ErrorKind::StorageFailed));
    // The row is wiped on failure too, so a caller can't look at its bytes again after an error.
    EXPECT_EQ(row, Bytes(c.in.size(), 0));
  }
}

TEST(RecoveryCheck, KeptEntropyIsExactly32Bytes) {
  // Nothing at all, one byte short and one byte over: no length but 32 is accepted, and the
  // refused row is wiped as well.
  for (std::size_t n : {0u, 31u, 33u}) {
    Bytes row(n, 0xAA);
    EXPECT_EQ(read_kept_entropy_row(row), std::unexpected(ErrorKind::StorageFailed)) << n;
    EXPECT_EQ(row, Bytes(n, 0));
  }
  Bytes row(32);
  // Each byte has a different value, so a shifted or reordered copy would be noticed.
  for (std::size_t i = 0; i < 32; ++i) row[i] = static_cast<std::uint8_t>(i + 1);
  // Kept aside for the comparison, since the row itself is zero after the read.
  const Bytes copy = row;
  const auto entropy = read_kept_entropy_row(row);
  ASSERT_TRUE(entropy);
  EXPECT_TRUE(std::equal(entropy->bytes.begin(), entropy->bytes.end(), copy.begin()));
  EXPECT_EQ(row, Bytes(32, 0));
  EXPECT_EQ(kRecoveryCheckRow[15], 0x7C);
  EXPECT_EQ(kKeptEntropyRow[0], 0x7D);
}

}  // namespace
}  // namespace vantrel::proto
