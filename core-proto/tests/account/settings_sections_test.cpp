/*
 * Checks account settings kept as separately keyed sections, following one section from struct to
 * byte record, through the strict reader and the limit check, and back into a settings object.
 * Most tests start from one shared, fully populated and valid settings value, then change a single
 * part of it so that a failure points at one rule. Round trips prove that writer and reader agree,
 * literal byte strings pin the format itself, and the merge cases fix which side wins when local
 * and received values differ. The last test ties the steps together by applying good and bad
 * records to live settings.
 */
#include <gtest/gtest.h>

#include <string>

#include "vantrel/proto/account/settings_sections.hpp"
#include "vantrel/testing/hex.hpp"
#include "vantrel/testing/literal_layout.hpp"

namespace vantrel::proto {
namespace {

// n counts copies, not bytes: 32 copies of "é" give 32 characters but 64 bytes in UTF-8. A count
// of zero or less returns an empty string.
std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// A valid address text for the per-sender limits.
const std::string kAddress = "alice.0123-4567-89ab";

// Must stay valid as a whole, because the limits test changes one field of it per row and would
// otherwise fail for an unrelated reason. Some rows also index saved[0] and dereference terms,
// checkout and region, so those have to stay filled in.
SettingsSections sample_settings() {
  SettingsSections s;
  // Times are minutes after midnight: 420 is 07:00 and 1200 is 20:00.
  s.appearance.mode = ModeScheduled{420, 1200};
  s.notify.enabled = true;
  // The start may be later than the end: 1320 to 420 runs from 22:00 across midnight to 07:00, and
  // that is valid.
  s.notify.quiet_hours = QuietHours{1320, 420};
  s.notify.contacts = {{kAddress, ContactRule::Vip}};
  s.notify.folders = {{"inbox", FolderRule::Notify}, {"spam", FolderRule::Muted}};
  s.discovery = {true, false, true, true, "Alice", "Example Org"};
  s.disappear.default_secs = 86400;
  // The date range is 10 to 20. The limits test sets the end to 10 to make both ends equal, so
  // changing the start here would turn that row into a different case.
  SavedSearch search{7, "Invoices", {"invoice", "bob", 10, 20, true, 3, "inbox"}};
  s.searches = {{search}, 9};
  s.content.on = true;
  s.pinned_searches.ids = {7};
  s.presence.on = false;
  // A per-sender limit is itself optional. The limits test accepts an entry holding no value but
  // refuses one holding 0, so the two must not be folded together.
  s.safety = {50, {{kAddress, 10}}, true, 30};
  s.personal_code = {2, true};
  s.legal.terms = TermsAcceptance{"2026-01", 100, 18};
  // The two consent flags have to agree: both true as here, or both false. The limits test clears
  // one alone and expects a refusal.
  s.legal.checkout = CheckoutConsent{"plan", "2026-01", true, true, 200};
  s.legal.region = RegionChoice{"DE", 300};
  s.notices = {1, {"welcome", "tips.1"}};
  return s;
}

TEST(SettingsSections, EverySectionRoundTrips) {
  const SettingsSections s = sample_settings();
  ASSERT_TRUE(valid_settings(s));
  // Walks the key list itself, so a key added to kSectionKeys is covered here without an edit,
  // provided the sample holds a valid value for it.
  for (std::string_view key : kSectionKeys) {
    SCOPED_TRACE(std::string(key));
    auto record = encode_settings_section(s, key);
    ASSERT_TRUE(record);
    // The leading byte of a record is its version, and zero is the one in use.
    EXPECT_EQ((*record)[0], 0x00);
    SettingsSections fresh;
    ASSERT_TRUE(apply_section_record(fresh, key, *record));
    // Compares encoded bytes, not whole settings: fresh received just this one section, so its
    // other sections still hold defaults and would differ from the sample.
    EXPECT_EQ(encode_settings_section(fresh, key), record);
  }
  // A key outside the list yields no record instead of an empty one.
  EXPECT_FALSE(encode_settings_section(s, "theme"));
}

TEST(SettingsSections, FlagRecordsAreTwoBytes) {
  EXPECT_EQ(encode_pref(PrefFlag{true}), vantrel::testing::bytes({0, 1}));
  EXPECT_EQ(encode_pref(PrefFlag{false}), vantrel::testing::bytes({0, 0}));
  struct Row {
    Bytes in;
    bool ok;
  };
  // The reader wants exactly two bytes, version 0 and then 0 or 1. The refused rows are a byte
  // left over, a flag value of 2, a version of 1, and no input at all.
  const Row rows[] = {
      {vantrel::testing::bytes({0, 1}), true},     {vantrel::testing::bytes({0, 0}), true},
      {vantrel::testing::bytes({0, 1, 0}), false}, {vantrel::testing::bytes({0, 2}), false},
      {vantrel::testing::bytes({1, 1}), false},    {vantrel::testing::bytes({}), false}};
  for (const auto& r : rows) EXPECT_EQ(decode_pref_flag(r.in).has_value(), r.ok);
}

// Sections with neighbouring fields of one type, written out byte by byte with distinct values:
// a field pair declared in the wrong order fails here, where a round trip cannot see it.
template <class Section, class Decode>
void expect_section_layout(const Bytes& record, const Section& section, Decode decode) {
  // The lambda selects the encode_pref overload from the section type; the bare overloaded name
  // could not be deduced as a template argument.
  testing::expect_literal_layout(record, section, decode,
                                 [](const Section& s) { return encode_pref(s); });
}

// Integers are written seven bits at a time, low group first, with the top bit set while more
// follow: 420 = 3 * 128 + 36, so 0x24 with the top bit gives A4, then 03. Strings and lists carry
// their length or count in front.
TEST(SettingsSections, LiteralLayouts) {
  using testing::bytes;
  using testing::joined;
  using testing::text_bytes;
  // 420 = A4 03, 1200 = B0 09, 1320 = A8 0A
  expect_section_layout(bytes({0x00, 0x04, 0xA4, 0x03, 0xB0, 0x09}),
                        AppearancePrefs{ModeScheduled{420, 1200}}, decode_pref_appearance);

  // Neighbouring values are chosen to differ, such as enabled true beside previews false, and a
  // start of 1320 beside an end of 420, so that swapping either pair changes the bytes.
  NotifyPrefs notify;
  notify.enabled = true;
  notify.show_previews = false;
  notify.quiet_hours = QuietHours{1320, 420};
  notify.vip_breaks_quiet_hours = true;
  notify.contacts = {{"a", ContactRule::Vip}};
  notify.folders = {{"b", FolderRule::Muted}};
  // version, enabled, previews, quiet hours from 22:00 to 07:00, VIPs break through, one
  // contact rule, one folder rule
  expect_section_layout(bytes({0x00, 0x01, 0x00, 0x01, 0xA8, 0x0A, 0xA4, 0x03, 0x01, 0x01, 0x01,
                               'a', 0x01, 0x01, 0x01, 'b', 0x02}),
                        notify, decode_pref_notify);

  // The four flags come first, one byte each, then the two names. The names differ in length as
  // well as content, so exchanging them shifts the record.
  expect_section_layout(bytes({0x00, 0x01, 0x00, 0x00, 0x01, 0x01, 'N', 0x02, 'O', 'r'}),
                        Discovery{true, false, false, true, "N", "Or"}, decode_pref_discovery);

  SearchesPrefs searches;
  // Optional request fields carry a presence byte, which the query lacks. The false flag is
  // therefore written 01 00, present and false, which keeps it apart from a field that was left
  // out.
  searches.saved = {SavedSearch{5, "s", {"q", "f", 1, 2, false, 3, "inbox"}}};
  // The counter follows the whole list, as the final 06 after "inbox".
  searches.counter = 6;
  expect_section_layout(joined({bytes({0x00, 0x01, 0x05, 0x01, 's',  0x01, 'q',  0x01, 0x01, 'f',
                                       0x01, 0x01, 0x01, 0x02, 0x01, 0x00, 0x01, 0x03, 0x01, 0x05}),
                                text_bytes("inbox"), bytes({0x06})}),
                        searches, decode_pref_searches);

  LegalPrefs legal;
  legal.terms = TermsAcceptance{"v2", 7, 18};
  // One flag true and one false makes their order visible. The limit check would refuse such a
  // pair, but encoding and decoding a section do not apply the limits.
  legal.checkout = CheckoutConsent{"plan", "v1", true, false, 8};
  // The region takes two presence bytes, one for the choice and one for its code. That leaves room
  // for a choice that has a time but no code, which is how a cleared region is stored.
  legal.region = RegionChoice{"DE", 9};
  expect_section_layout(
      joined({bytes({0x00, 0x01, 0x02}), text_bytes("v2"), bytes({0x07, 18}), bytes({0x01, 0x04}),
              text_bytes("plan"), bytes({0x02}), text_bytes("v1"), bytes({0x01, 0x00, 0x08}),
              bytes({0x01, 0x01, 0x02}), text_bytes("DE"), bytes({0x09})}),
      legal, decode_pref_legal);
}

TEST(SettingsSections, ReaderRefusals) {
  EXPECT_TRUE(decode_pref_appearance(
      vantrel::testing::bytes({0, 4, 0x8C, 0x0B, 0x00})));                // scheduled 1,420 / 0
  // Variant numbers run from 0 to 4, with 4 being the scheduled mode.
  EXPECT_FALSE(decode_pref_appearance(vantrel::testing::bytes({0, 5})));  // no sixth variant
  // Keys out of ascending order are refused though each entry is well formed.
  const Bytes notify = vantrel::testing::bytes({0, 1, 0, 0, 0, 2, 1, 'b', 0, 1, 'a', 1, 0});
  // Two contacts are announced and "b" precedes "a". Accepting this would let one set of contacts
  // have several byte forms, while the writer produces just one.
  EXPECT_EQ(decode_pref_notify(notify).error(), ProtoError::not_canonical());
  // Over 4 MiB is refused unread; exactly 4 MiB is read and judged on its content.
  Bytes big(kMaxSectionRecord + 1, 0);
  // The buffer is all zeros, which would otherwise begin a good flag record, so a Length error
  // shows that the size is checked before the content.
  EXPECT_EQ(decode_pref_flag(big).error().kind, ProtoError::Kind::Length);
  // At exactly the limit the first two zeros read as version 0 and a false flag, and everything
  // after them is reported as trailing.
  big.pop_back();
  EXPECT_EQ(decode_pref_flag(big).error(), ProtoError::trailing_bytes());
}

// Argument order matters in each call: the local value comes first and the received one second.
TEST(SettingsSections, MergeRules) {
  // searches: the list is replaced, the counter takes the larger.
  SearchesPrefs local{{SavedSearch{1, "a", {}}}, 10};
  SearchesPrefs received{{SavedSearch{2, "b", {}}}, 4};
  // The two fields are decided separately: the received list wins although its counter, 4, is
  // below the local 10.
  auto m = merge_pref(local, received);
  EXPECT_EQ(m.saved, received.saved);
  EXPECT_EQ(m.counter, 10u);

  // The number keeps the larger of 5 and 3, whereas the flag follows the received side.
  EXPECT_EQ(merge_pref(PersonalCodePrefs{5, true}, PersonalCodePrefs{3, false}),
            (PersonalCodePrefs{5, false}));

  // legal: per option; both present: the larger at, ties keep the local one.
  LegalPrefs l, r;
  l.terms = TermsAcceptance{"local", 100, 18};
  r.terms = TermsAcceptance{"remote", 100, 18};
  // Just the received side has a checkout, so it is taken without comparing times.
  r.checkout = CheckoutConsent{"plan", "v1", false, false, 1};
  // The received region is newer, 6 against 5, so DE replaces FR.
  l.region = RegionChoice{"FR", 5};
  r.region = RegionChoice{"DE", 6};
  auto lm = merge_pref(l, r);
  EXPECT_EQ(lm.terms->version, "local");
  EXPECT_EQ(lm.checkout, r.checkout);
  EXPECT_EQ(lm.region->code, "DE");

  // A later incoming acceptance wins whole; a cleared local region that is newer stays, and an
  // incoming record without a region never removes the local one.
  LegalPrefs mine, theirs;
  mine.terms = TermsAcceptance{"v1", 100, 16};
  theirs.terms = TermsAcceptance{"v2", 200, 18};
  // No code but a time of 300 is a record of clearing the region. It beats DE at 200, which would
  // come back if a missing code were treated as a missing region.
  mine.region = RegionChoice{std::nullopt, 300};
  theirs.region = RegionChoice{"DE", 200};
  auto merged = merge_pref(mine, theirs);
  EXPECT_EQ(merged.terms, theirs.terms);
  EXPECT_EQ(merged.region, mine.region);
  EXPECT_EQ(merge_pref(mine, LegalPrefs{}), mine);
  EXPECT_EQ(merge_pref(LegalPrefs{}, theirs), theirs);

  // notices, equal generations: the union cut to the 128 smallest ids.
  NoticesPrefs nl{3, {}}, nr{3, {}};
  // Ids run from n100 to n164 and from n200 to n264, 130 in all. The cut to 128 drops n263 and
  // n264, leaving n262 as the last. Equal digit counts make string order match number order.
  for (int i = 0; i < 65; ++i) nl.seen.insert("n" + std::to_string(100 + i));
  for (int i = 0; i < 65; ++i) nr.seen.insert("n" + std::to_string(200 + i));
  auto nm = merge_pref(nl, nr);
  EXPECT_EQ(nm.seen.size(), 128u);
  EXPECT_EQ(*nm.seen.begin(), "n100");
  EXPECT_EQ(*nm.seen.rbegin(), "n262");
  // A larger received generation replaces the set even when it is empty.
  EXPECT_EQ(merge_pref(nl, NoticesPrefs{4, {}}), (NoticesPrefs{4, {}}));
  // An older received generation is ignored entirely; its ids are not even added to the local set.
  EXPECT_EQ(merge_pref(NoticesPrefs{5, {"x"}}, NoticesPrefs{4, {"y"}}), (NoticesPrefs{5, {"x"}}));

  // Every other section takes the received value.
  EXPECT_EQ(merge_pref(PrefFlag{true}, PrefFlag{false}), PrefFlag{false});
}

// Most limits appear as a pair on either side of the edge, so a bound moved by one breaks a row.
// When a limit changes, move both rows.
TEST(SettingsSections, AcceptanceLimitsAtTheirEdges) {
  using Mutate = void (*)(SettingsSections&);
  struct Row {
    const char* what;
    // A plain function pointer, so the lambdas in the table cannot capture. They can still use
    // kAddress because it lives at namespace scope.
    Mutate change;
    bool valid;
  };
  // Units differ between rows. The profile name is counted in characters: 32 "x" and 32 "é" are 64
  // characters in 96 bytes and pass, while 65 "x" fail with fewer bytes. Folder keys, queries,
  // versions and notice ids are measured in bytes. A user folder is "folder:" plus a number that
  // fits 32 bits, so 4294967295 passes, even with a plus sign, and 4294967296 does not.
  const Row rows[] = {
      {"light_from 1439",
       [](SettingsSections& s) {
         // 1439 is 23:59, the last minute of a day; 1440 would be the next midnight, which has to
         // be written as 0.
         s.appearance.mode = ModeScheduled{1439, 0};
       },
       true},
      {"light_from 1440",
       [](SettingsSections& s) {
         s.appearance.mode = ModeScheduled{1440, 0};
       },
       false},
      {"quiet end 1440",
       [](SettingsSections& s) {
         s.notify.quiet_hours = QuietHours{0, 1440};
       },
       false},
      {"folder key 257 bytes",
       [](SettingsSections& s) { s.notify.folders[std::string(257, 'f')] = FolderRule::Muted; },
       false},
      {"contact key empty", [](SettingsSections& s) { s.notify.contacts[""] = ContactRule::Vip; },
       false},
      {"profile name 64 chars in 96 bytes",
       [](SettingsSections& s) { s.discovery.profile_name = repeat("x", 32) + repeat("é", 32); },
       true},
      {"profile name 65 chars",
       [](SettingsSections& s) { s.discovery.profile_name = std::string(65, 'x'); }, false},
      {"public profile blank name",
       [](SettingsSections& s) { s.discovery.profile_name = " \u3000"; }, false},
      {"private profile blank name",
       [](SettingsSections& s) {
         // The sample profile is public, so the row before this one needs no such line. A blank
         // name, including one made of the wide space U+3000, is refused only while the profile is
         // public.
         s.discovery.public_profile = false;
         s.discovery.profile_name = " ";
       },
       true},
      {"disappear 0", [](SettingsSections& s) { s.disappear.default_secs = 0; }, false},
      {"disappear one year", [](SettingsSections& s) { s.disappear.default_secs = 31536000; },
       true},
      {"disappear one year + 1", [](SettingsSections& s) { s.disappear.default_secs = 31536001; },
       false},
      {"51 saved searches",
       [](SettingsSections& s) { s.searches.saved.resize(51, s.searches.saved[0]); }, false},
      {"search name empty", [](SettingsSections& s) { s.searches.saved[0].name = ""; }, false},
      {"query 513 bytes",
       [](SettingsSections& s) { s.searches.saved[0].request.query = std::string(513, 'q'); },
       false},
      {"dateFrom equal dateTo",
       [](SettingsSections& s) { s.searches.saved[0].request.date_to = 10; }, false},
      {"folder unknown", [](SettingsSections& s) { s.searches.saved[0].request.folder = "junk"; },
       false},
      {"folder Inbox", [](SettingsSections& s) { s.searches.saved[0].request.folder = "Inbox"; },
       false},
      {"a user folder",
       [](SettingsSections& s) { s.searches.saved[0].request.folder = "folder:12"; }, true},
      {"a user folder with a plus",
       [](SettingsSections& s) { s.searches.saved[0].request.folder = "folder:+4294967295"; },
       true},
      {"folder: alone", [](SettingsSections& s) { s.searches.saved[0].request.folder = "folder:"; },
       false},
      {"a user folder past 32 bits",
       [](SettingsSections& s) { s.searches.saved[0].request.folder = "folder:4294967296"; },
       false},
      {"pinned id twice",
       [](SettingsSections& s) {
         s.pinned_searches.ids = {1, 1};
       },
       false},
      {"receive default 10000", [](SettingsSections& s) { s.safety.receive_default = 10000; },
       true},
      {"receive default 10001", [](SettingsSections& s) { s.safety.receive_default = 10001; },
       false},
      {"purge 366 days", [](SettingsSections& s) { s.safety.spam_purge_days = 366; }, false},
      {"limit key not an address",
       [](SettingsSections& s) { s.safety.custom_limits["not an address"] = 5; }, false},
      {"limit value 0", [](SettingsSections& s) { s.safety.custom_limits[kAddress] = 0; }, false},
      {"limit value none",
       [](SettingsSections& s) { s.safety.custom_limits[kAddress] = std::nullopt; }, true},
      {"terms age 15", [](SettingsSections& s) { s.legal.terms->min_age = 15; }, false},
      {"terms age 21", [](SettingsSections& s) { s.legal.terms->min_age = 21; }, true},
      {"terms version 33 bytes",
       [](SettingsSections& s) { s.legal.terms->version = std::string(33, 'v'); }, false},
      {"terms version with space", [](SettingsSections& s) { s.legal.terms->version = "v 1"; },
       false},
      {"consent kind unknown", [](SettingsSections& s) { s.legal.checkout->kind = "gift"; }, false},
      {"consent flags differ",
       [](SettingsSections& s) { s.legal.checkout->withdrawal_ack = false; }, false},
      {"region lower case", [](SettingsSections& s) { s.legal.region->code = "de"; }, false},
      {"region none", [](SettingsSections& s) { s.legal.region->code = std::nullopt; }, true},
      {"terms age 16", [](SettingsSections& s) { s.legal.terms->min_age = 16; }, true},
      {"terms age 22", [](SettingsSections& s) { s.legal.terms->min_age = 22; }, false},
      {"terms version empty", [](SettingsSections& s) { s.legal.terms->version = ""; }, false},
      {"terms version dated", [](SettingsSections& s) { s.legal.terms->version = "2026-12-15"; },
       true},
      {"terms version non-ASCII letter",
       [](SettingsSections& s) { s.legal.terms->version = "v\xC3\xA9"; }, false},
      {"consent kind capitalised", [](SettingsSections& s) { s.legal.checkout->kind = "Family"; },
       false},
      {"consent kind family", [](SettingsSections& s) { s.legal.checkout->kind = "family"; }, true},
      {"consent flags both false",
       [](SettingsSections& s) {
         // Both flags are cleared together because clearing one alone is the refused case above.
         s.legal.checkout->immediate_start = false;
         s.legal.checkout->withdrawal_ack = false;
       },
       true},
      {"region one letter", [](SettingsSections& s) { s.legal.region->code = "G"; }, false},
      {"region three letters", [](SettingsSections& s) { s.legal.region->code = "GBR"; }, false},
      {"region GB", [](SettingsSections& s) { s.legal.region->code = "GB"; }, true},
      {"notice id upper case", [](SettingsSections& s) { s.notices.seen.insert("Welcome"); },
       false},
      {"notice id 49 bytes",
       [](SettingsSections& s) { s.notices.seen.insert(std::string(49, 'n')); }, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // A new sample for each row keeps one row's change from leaking into the next.
    SettingsSections s = sample_settings();
    row.change(s);
    EXPECT_EQ(valid_settings(s), row.valid);
  }
}

TEST(SettingsSections, ABadRecordLeavesTheSettingsAndTheBatchAlone) {
  SettingsSections settings = sample_settings();
  // Taken before any record is applied, so it can reveal even a partial write.
  const SettingsSections before = settings;
  // A received section that decodes but breaks a limit is dropped whole.
  SettingsSections bad = settings;
  // Zero breaks a limit but still encodes, so the refusal below comes from applying the record and
  // not from writing it.
  bad.disappear.default_secs = 0;
  EXPECT_EQ(apply_section_record(settings, "disappear", *encode_settings_section(bad, "disappear"))
                .error(),
            ErrorKind::InvalidSettings);
  EXPECT_EQ(settings, before);
  // A batch: the undecodable record fails, the others apply.
  SettingsSections next = settings;
  // Changes to next reach the live settings only through the sections encoded from it below.
  next.content.on = false;
  next.personal_code = {9, false};
  // The notify record has a good version but 9 where a flag of 0 or 1 belongs. The good
  // personal_code record stands last on purpose, to show that earlier failures do not stop later
  // records.
  const std::pair<std::string_view, Bytes> batch[] = {
      {"content", *encode_settings_section(next, "content")},
      {"notify", vantrel::testing::bytes({0, 9})},
      {"unknown", vantrel::testing::bytes({0})},
      {"personal_code", *encode_settings_section(next, "personal_code")},
  };
  int failed = 0;
  // Each record is applied on its own and a failure is merely counted. Two are expected: the
  // malformed notify record and the key that names no section.
  for (const auto& [key, record] : batch) failed += !apply_section_record(settings, key, record);
  EXPECT_EQ(failed, 2);
  EXPECT_FALSE(settings.content.on);
  EXPECT_EQ(settings.personal_code, (PersonalCodePrefs{9, false}));
  // The failed record left its section exactly as it was, with no half-read fields stored.
  EXPECT_EQ(settings.notify, before.notify);
}

}  // namespace
}  // namespace vantrel::proto
