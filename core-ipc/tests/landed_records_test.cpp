// Records that landed with the stored state, described as they are: the mail filters and the
// notification settings, the invitation answers.

#include <gtest/gtest.h>

#include <string>

#include "vantrel/ipc/mail/filters.hpp"
#include "vantrel/ipc/mail/invite_answers.hpp"
#include "vantrel/ipc/settings/notify.hpp"

namespace vantrel::ipc {
namespace {

// Checks how stored mail and notification records read from and write to JSON without separate
// view types. The tests pin which keys may be missing, what value then stands in, which unknown
// keys are refused or skipped, and the exact text written. Filters and invitation answers also go
// through a full write and read.
TEST(LandedRecords, AutoReplyMissingKeysReadEmptyAndTheResendDaysAsFour) {
  auto a = from_json_text<proto::AutoReply>("{}");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->resend_after_days, 4);  // the stored record's own default
  // The spelled-out values and the default-constructed record must both match, so changing a
  // default in the record shows up here.
  EXPECT_EQ(*a, (proto::AutoReply{false, "", "", std::nullopt, std::nullopt, 4}));
  EXPECT_EQ(*a, proto::AutoReply{});
  EXPECT_EQ(from_json_text<proto::AutoReply>(R"({"resendAfterDays":65536})").error().reason,
            "invalid value: integer `65536`, expected u16");
  // Just the camelCase name is known; the field's own C++ spelling is refused like any stranger.
  EXPECT_EQ(
      from_json_text<proto::AutoReply>(R"({"resend_after_days":1})").error().reason,
      "unknown field `resend_after_days`, expected one of `enabled`, `subject`, `html`, `start`, `end`, "
      "`resendAfterDays`");
  EXPECT_EQ(
      to_json(proto::AutoReply{}),
      R"({"enabled":false,"subject":"","html":"","start":null,"end":null,"resendAfterDays":4})");
}

TEST(LandedRecords, FilterRuleAndMailFilters) {
  auto r = from_json_text<proto::FilterRule>(R"({"name":"n","moveTo":"Archive"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, 0u);
  EXPECT_EQ(r->move_to, "Archive");
  EXPECT_FALSE(r->automated);
  EXPECT_EQ(from_json_text<proto::FilterRule>(R"({"id":4294967296})").error().reason,
            "invalid value: integer `4294967296`, expected u32");
  // Matching the start of the reason leaves the rest of the field list free to grow.
  EXPECT_TRUE(from_json_text<proto::FilterRule>(R"({"x":1})")
                  .error()
                  .reason.starts_with("unknown field `x`, expected one of `id`"));
  proto::MailFilters f;
  f.rules.push_back(*r);
  f.auto_reply.enabled = true;
  f.replied = {{"a@b", 5}};  // stays inside
  const std::string text = to_json(f);
  EXPECT_EQ(
      text,
      R"({"rules":[{"id":0,"name":"n","enabled":false,"from":null,"to":null,"subject":null,"body":null,)"
      R"("hasAttachments":null,"addLabel":null,"moveTo":"Archive","star":false,"markRead":false,"stop":false,)"
      R"("matchAny":false,"trash":false,"notify":false,"automated":null}],"autoReply":{"enabled":true,)"
      R"("subject":"","html":"","start":null,"end":null,"resendAfterDays":4}})");
  auto back = from_json_text<proto::MailFilters>(text);
  ASSERT_TRUE(back);
  // The fields are compared one by one because replied is not written: the read record has it
  // empty while f holds one entry. Code that stores a record read this way has to bring replied
  // along itself.
  EXPECT_EQ(back->rules, f.rules);
  EXPECT_EQ(back->auto_reply, f.auto_reply);
  EXPECT_TRUE(back->replied.empty());
  // autoReply itself is required, although every key inside it may be missing.
  EXPECT_EQ(from_json_text<proto::MailFilters>(R"({"rules":[]})").error().reason,
            "missing field `autoReply`");
}

TEST(LandedRecords, NotifySettings) {
  proto::NotifyPrefs p;
  p.enabled = true;
  p.contacts = {{"zed", proto::ContactRule::Vip}, {"amy", proto::ContactRule::Muted}};
  // Contacts are written in key order, amy before zed, whatever order they were added in.
  EXPECT_EQ(to_json(p),
            R"({"enabled":true,"showPreviews":false,"quietHours":null,"vipBreaksQuietHours":false,)"
            R"("contacts":{"amy":"muted","zed":"vip"},"folders":{}})");
  auto back = from_json_text<proto::NotifyPrefs>(
      R"({"enabled":true,"showPreviews":false,"quietHours":{"start":1320,"end":420},"vipBreaksQuietHours":true,)"
      R"("contacts":{},"folders":{"Inbox":"notify"},"extra":1})");
  ASSERT_TRUE(back);  // an extra key is skipped
  // A start later than the end is kept as given, neither swapped nor refused.
  EXPECT_EQ(back->quiet_hours, (proto::QuietHours{1320, 420}));
  EXPECT_EQ(back->folders.at("Inbox"), proto::FolderRule::Notify);
  // Every key may be missing.
  auto empty = from_json_text<proto::NotifyPrefs>("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->enabled);
  EXPECT_FALSE(empty->show_previews);
  // The value for a missing key differs from that of a fresh NotifyPrefs, which wrote false for
  // this field above.
  EXPECT_TRUE(empty->vip_breaks_quiet_hours);
  EXPECT_EQ(empty->quiet_hours, std::nullopt);
  EXPECT_TRUE(empty->contacts.empty() && empty->folders.empty());
  EXPECT_FALSE(from_json_text<proto::NotifyPrefs>(R"({"enabled":false})")->enabled);
  // One bad rule inside the contacts map fails the whole read, and rule names are case-sensitive.
  EXPECT_EQ(
      from_json_text<proto::NotifyPrefs>(
          R"({"enabled":true,"showPreviews":false,"vipBreaksQuietHours":true,"contacts":{"a":"VIP"},"folders":{}})")
          .error()
          .reason,
      "unknown variant `VIP`, expected one of `default`, `vip`, `muted`");
}

TEST(LandedRecords, InviteAnswersAsPairs) {
  proto::InviteAnswers a;
  a.entries = {{"uid-2", {proto::InviteAnswer::Declined, 20}},
               {"uid-1", {proto::InviteAnswer::Tentative, 10}}};
  const std::string text = to_json(a);
  // Each answer is written as an array of answer and number, not as an object, so the order of the
  // two matters. The entries come out sorted by their key.
  EXPECT_EQ(text, R"({"answers":{"uid-1":["tentative",10],"uid-2":["declined",20]}})");
  EXPECT_EQ(from_json_text<proto::InviteAnswers>(text), a);
}

}  // namespace
}  // namespace vantrel::ipc
