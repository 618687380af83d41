// The contact records: their texts, the limit choice's reading edges, the safety view and the
// stored section's starting values, open invitations and contact extras.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "record_checks.hpp"
#include "vantrel/ipc/contacts/contacts.hpp"

namespace vantrel::ipc {
namespace {

// Pins the JSON form of the contact records in both directions and checks the rules that derive
// views from stored sections. Fixed values are written and compared with whole texts, and chosen
// texts are read back as values or as exact error reasons. The safety test follows a section from
// its fresh state through a view edit and back to a view. Invitations and contact extras are
// checked as plain functions of their input, and random values close the loop by being written and
// then read.
TEST(ContactRecords, GoldenTexts) {
  struct Case {
    std::string text;
    const char* golden;
  };
  // Key spelling belongs to each record: ContactExtrasView and ReceiveLimitView write userId,
  // while PresenceView and IntroductionView write user_id. An empty optional is written as null,
  // not left out, and an empty list as []. Variants without content write just their tag, so
  // limit::Default has no limit key.
  const Case cases[] = {
      {to_json(ContactExtrasView{"u", "U", "nick", "n", std::nullopt}),
       R"({"userId":"u","displayName":"U","nickname":"nick","notes":"n","avatar":null})"},
      {to_json(ContactKeysChanged{{"a"}, {}, {"b"}, {}, 2}),
       R"({"updated":["a"],"devicesChanged":[],"keyChanges":["b"],"deleted":[],"rejected":2})"},
      {to_json(PresenceView{
           true, {{"u", PresenceState::Online, 5}, {"v", PresenceState::Unknown, std::nullopt}}}),
       R"({"sharing":true,"contacts":[{"user_id":"u","state":"online","last_seen":5},)"
       R"({"user_id":"v","state":"unknown","last_seen":null}]})"},
      {to_json(ContactRelation::AlreadyContact), R"("already_contact")"},
      {to_json(ContactRoute{route::ContactAdd{"u"}}), R"({"screen":"contact_add","user_id":"u"})"},
      {to_json(ContactRoute{route::ContactInvite{"u", 9}}),
       R"({"screen":"contact_invite","user_id":"u","expires_at":9})"},
      {to_json(ExportFormat::Svg), R"("svg")"},
      {to_json(IntroductionView{"u", "U", "i", "I", 7, ContactRelation::RequestSent}),
       R"({"user_id":"u","display_name":"U","introducer_id":"i","introducer_name":"I",)"
       R"("expires_at":7,"status":"request_sent"})"},
      {to_json(LimitChoice{limit::Default{}}), R"({"mode":"default"})"},
      {to_json(LimitChoice{limit::Custom{20}}), R"({"mode":"custom","limit":20})"},
      {to_json(LimitChoice{limit::Unlimited{}}), R"({"mode":"unlimited"})"},
      {to_json(ReceiveLimitView{"u", limit::Custom{3}, std::nullopt, 1}),
       R"({"userId":"u","choice":{"mode":"custom","limit":3},"default":null,"receivedLastHour":1})"},
      {to_json(OwnInviteView{"0011223344556677", 10}),
       R"({"id":"0011223344556677","expires_at":10})"},
      {to_json(PersonalCodeView{"https://x/c", {1, "0"}, 2, true}),
       R"({"url":"https://x/c","qr":{"size":1,"modules":"0"},"generation":2,"ask_first":true})"},
      {to_json(SafetySettingsView{SafetyView{std::nullopt, false, 7}, SpamCountsView{1, 2, 3}, 4}),
       R"({"settings":{"receiveDefault":null,"spamFilter":false,"spamPurgeDays":7},)"
       R"("spam":{"reported":1,"notSpam":2,"inFolder":3},"customLimits":4})"},
      {to_json(ScanResult{scan_result::Nothing{}}), R"({"kind":"nothing"})"},
      {to_json(ScanResult{scan_result::Invite{route::ContactInvite{"u", 4}}}),
       R"({"kind":"invite","route":{"screen":"contact_invite","user_id":"u","expires_at":4}})"},
      {to_json(ScanResult{scan_result::Verified{"u"}}), R"({"kind":"verified","user_id":"u"})"},
      {to_json(ScanResult{scan_result::UserId{route::ContactAdd{"u"}}}),
       R"({"kind":"user_id","route":{"screen":"contact_add","user_id":"u"}})"},
      {to_json(ScanResult{scan_result::Mismatch{}}), R"({"kind":"mismatch"})"},
      {to_json(ScanResult{scan_result::Unrecognized{}}), R"({"kind":"unrecognized"})"},
      {to_json(VcardImportResult{3, 1, 2}), R"({"cards":3,"updated":1,"notContacts":2})"},
  };
  // Whole texts are compared, so key order and the absence of spaces are part of what is pinned.
  for (const auto& c : cases) EXPECT_EQ(c.text, c.golden);
}

TEST(ContactRecords, LimitChoiceReadingEdges) {
  // A set read is the expected value and error is then ignored; an empty read means the text must
  // fail with exactly that error.
  struct Case {
    const char* text;
    std::optional<LimitChoice> read;
    const char* error;
  };
  // The tag may stand before or after the limit, and the array form puts it first. Variants
  // without content accept a missing or null limit but refuse 5, whereas custom needs a number.
  // 4294967295 is the largest 32-bit unsigned value, so 4294967296 is the first one refused for
  // size. Other keys are skipped.
  const Case cases[] = {
      {R"({"mode":"custom","limit":20})", limit::Custom{20}, ""},
      {R"({"limit":20,"mode":"custom"})", limit::Custom{20}, ""},
      {R"({"mode":"custom","limit":4294967295})", limit::Custom{4294967295u}, ""},
      {R"({"mode":"default"})", limit::Default{}, ""},
      {R"({"mode":"default","limit":null})", limit::Default{}, ""},
      {R"({"mode":"unlimited","note":"x","other":[1]})", limit::Unlimited{}, ""},
      {R"({"mode":"custom","limit":7,"extra":true})", limit::Custom{7}, ""},
      {R"(["custom",7])", limit::Custom{7}, ""},
      {R"(["unlimited"])", limit::Unlimited{}, ""},
      {R"(["default",null])", limit::Default{}, ""},
      {R"({"mode":"custom"})", std::nullopt, "missing field `limit`"},
      {R"({"limit":1})", std::nullopt, "missing field `mode`"},
      {R"({"mode":"Custom","limit":1})", std::nullopt,
       "unknown variant `Custom`, expected one of `default`, `custom`, `unlimited`"},
      {R"({"mode":"default","limit":5})", std::nullopt, "invalid type: integer `5`, expected unit"},
      {R"({"mode":"custom","limit":4294967296})", std::nullopt,
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"mode":"custom","limit":-1})", std::nullopt,
       "invalid value: integer `-1`, expected u32"},
      {R"({"mode":"custom","limit":1.5})", std::nullopt,
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"mode":"custom","limit":"7"})", std::nullopt,
       "invalid type: string \"7\", expected u32"},
  };
  for (const auto& c : cases) {
    auto r = from_json_text<LimitChoice>(c.text);
    if (c.read) {
      EXPECT_EQ(r, *c.read) << c.text;
    } else {
      // This must stop the test on an unexpected success, because the next line reads the error,
      // which exists just for a failed read.
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().reason, c.error) << c.text;
    }
  }
}

TEST(ContactRecords, SafetyViewAndTheStoredSection) {
  // A section never saved.
  const proto::SafetyPrefs fresh;
  // The empty second argument stands for the spam counts and yields three zeros, while the
  // settings come from the section's own starting values.
  EXPECT_EQ(to_json(safety_settings_view(fresh, {})),
            R"({"settings":{"receiveDefault":100,"spamFilter":true,"spamPurgeDays":30},)"
            R"("spam":{"reported":0,"notSpam":0,"inFolder":0},"customLimits":0})");
  // The starting values have to satisfy the same check as edited ones.
  EXPECT_TRUE(proto::valid_pref(fresh));

  auto read = from_json_text<SafetyView>(R"({"spamFilter":false})");
  ASSERT_TRUE(read);
  // Just spamFilter is required. Missing numbers read as empty and do not fall back to the
  // starting 100 and 30.
  EXPECT_EQ(*read, (SafetyView{std::nullopt, false, std::nullopt}));
  EXPECT_EQ(from_json_text<SafetyView>(R"({"receiveDefault":5})").error().reason,
            "missing field `spamFilter`");
  // Unlike LimitChoice, this view refuses keys it does not know. customLimits stands beside
  // settings in the combined view, not inside it.
  EXPECT_EQ(from_json_text<SafetyView>(R"({"spamFilter":true,"customLimits":1})").error().reason,
            "unknown field `customLimits`, expected one of `receiveDefault`, `spamFilter`, "
            "`spamPurgeDays`");

  proto::SafetyPrefs stored = fresh;
  stored.custom_limits = {{"a.abcd", 5}, {"b.abcd", std::nullopt}};
  // The view replaces its three fields outright: the empty purge days overwrite the starting 30
  // instead of meaning "keep". The custom limits are not in the view, so they must be carried over
  // from the stored section.
  const auto changed = with_safety_view(stored, SafetyView{20, false, std::nullopt});
  EXPECT_EQ(changed.receive_default, 20u);
  EXPECT_FALSE(changed.spam_filter);
  EXPECT_EQ(changed.spam_purge_days, std::nullopt);
  EXPECT_EQ(changed.custom_limits, stored.custom_limits);
  EXPECT_EQ(safety_view(changed), (SafetyView{20, false, std::nullopt}));
  // The count takes in the entry whose limit is empty, so two entries give 2.
  EXPECT_EQ(safety_settings_view(changed, {}).custom_limits, 2u);
}

TEST(ContactRules, OpenInvitesAndExtras) {
  const std::vector<OwnInviteView> invites = {
      {"c", 300}, {"now", 100}, {"a", 200}, {"old", 50}, {"b", 200}};
  // An invitation is open while its expiry is later than the given time. At 100 the ones expiring
  // at 50 and 100 drop out, and the rest are ordered by expiry: 200, 200, 300.
  EXPECT_EQ(open_invites(invites, 100),
            (std::vector<OwnInviteView>{{"a", 200}, {"b", 200}, {"c", 300}}));
  // One unit earlier the invitation expiring at 100 is still open and, having the earliest expiry,
  // comes first.
  EXPECT_EQ(open_invites(invites, 99).front(), (OwnInviteView{"now", 100}));
  EXPECT_TRUE(open_invites(invites, 300).empty());

  proto::ContactNotes notes;
  notes.entries = {{"z.abcd", {"Zed", "met at work", 5}}, {"a.abcd", {"", "x", 1}}};
  // The notes decide which contacts appear, ordered by id, and the second argument supplies
  // display names. a.abcd has no name there, so its display name is empty but the entry stays.
  EXPECT_EQ(
      contact_extras(notes, {{"z.abcd", "Zoe"}}),
      (std::vector<ContactExtrasView>{{"a.abcd", "", "", "x", std::nullopt},
                                      {"z.abcd", "Zoe", "Zed", "met at work", std::nullopt}}));
}

TEST(ContactRecords, ArgumentEnumerations) {
  EXPECT_EQ(from_json_text<ExportFormat>(R"("pdf")"), ExportFormat::Pdf);
  // A variant without content may also be given as an object with its name as the key and null as
  // the value.
  EXPECT_EQ(from_json_text<ExportFormat>(R"({"html":null})"), ExportFormat::Html);
  EXPECT_EQ(from_json_text<ExportFormat>(R"("PNG")").error().reason,
            "unknown variant `PNG`, expected one of `png`, `svg`, `pdf`, `html`");
  expect_every_value_reads_back<ExportFormat>(4);
  expect_every_value_reads_back<ContactRelation>(6);
  expect_every_value_reads_back<PresenceState>(3);
}

TEST(ContactRecords, RandomValuesReadBack) {
  // The fixed seed repeats the same values on every run, so a failure can be reproduced.
  std::mt19937_64 rng(106);
  auto maybe = [&] {
    return rng() & 1 ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(rng()))
                     : std::nullopt;
  };
  for (int i = 0; i < 200; ++i) {
    // All three choices are built before one is picked, so each round draws the custom limit from
    // the generator even when another variant is used.
    const LimitChoice choices[] = {
        limit::Default{}, limit::Custom{static_cast<std::uint32_t>(rng())}, limit::Unlimited{}};
    const LimitChoice& c = choices[rng() % 3];
    EXPECT_EQ(from_json_text<LimitChoice>(to_json(c)), c);
    SafetyView s{maybe(), (rng() & 1) != 0, maybe()};
    EXPECT_EQ(from_json_text<SafetyView>(to_json(s)), s);
  }
}

}  // namespace
}  // namespace vantrel::ipc
