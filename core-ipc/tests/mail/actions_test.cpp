// Mail actions, targets, retention rules and the send limit: their texts, their reading edges,
// and the rules of a target, the send pause and the automatic reply.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "vantrel/ipc/mail/actions.hpp"
#include "vantrel/ipc/mail/filters.hpp"

namespace vantrel::ipc {
namespace {

// Each record is printed and compared as one whole string, so a reordered key, a renamed one or a
// null that turns into a missing key fails here. The readers are covered by the other tests; this
// one fixes only what goes out.
TEST(MailActionRecords, GoldenTexts) {
  // The conditions are left empty on purpose: the text must still carry all five of them, each as
  // null.
  RuleForm rule{scope::Label{3}, 30, RuleAgeFrom::Read, {}, RuleAction::RemoveAttachments};
  // The counterpart with every condition filled in. Its hasAttachments is false, which has to
  // print as false and stay distinct from the null of an unset condition.
  RuleForm folder{scope::Folder{"inbox"},
                  1,
                  RuleAgeFrom::Date,
                  {true, false, 10, "a", 2},
                  RuleAction::DeleteMessage};
  struct Case {
    std::string text;
    const char* golden;
  };
  // Every to_json call runs while this array is built, before the first comparison. Absent
  // optionals print as null here, for example undo, scope, all and orgMaxDays. The contact scope
  // spells its key user_id, unlike the camelCase keys of the other records, so a uniform renaming
  // would break it.
  const Case cases[] = {
      {to_json(MailAction{action::Archive{}}), R"({"kind":"archive"})"},
      {to_json(MailAction{action::Move{"folder:2"}}), R"({"kind":"move","folder":"folder:2"})"},
      {to_json(MailAction{action::Snooze{99}}), R"({"kind":"snooze","until":99})"},
      {to_json(Target{}), R"({"conversations":[],"messages":[],"scope":null,"all":null})"},
      {to_json(UndoableActionResult{2, std::nullopt}), R"({"changed":2,"undo":null})"},
      {to_json(UndoableActionResult{1, "t"}), R"({"changed":1,"undo":"t"})"},
      {to_json(DeleteForeverResult{4, 1}), R"({"deleted":4,"held":1})"},
      {to_json(FilterRunResult{7}), R"({"matched":7})"},
      {to_json(rule),
       R"({"scope":{"kind":"label","label":3},"olderThanDays":30,"ageFrom":"read",)"
       R"("conditions":{"read":null,"hasAttachments":null,"minSizeBytes":null,"sender":null,)"
       R"("label":null},"action":"remove_attachments"})"},
      {to_json(RetentionRulesView{{{5, folder, true}}, false, 1, std::nullopt}),
       R"({"rules":[{"id":5,"rule":{"scope":{"kind":"folder","folder":"inbox"},"olderThanDays":1,)"
       R"("ageFrom":"date","conditions":{"read":true,"hasAttachments":false,"minSizeBytes":10,)"
       R"("sender":"a","label":2},"action":"delete_message"},"enabled":true}],)"
       R"("weeklySummary":false,"orgMinDays":1,"orgMaxDays":null})"},
      {to_json(RetentionPreview{std::nullopt, 3}), R"({"id":null,"count":3})"},
      {to_json(RuleScope{scope::Contact{"u"}}), R"({"kind":"contact","user_id":"u"})"},
      {to_json(RuleScope{scope::Trash{}}), R"({"kind":"trash"})"},
      {to_json(FollowUpView{"m", "c", "s", {"a", "b"}, 1, 2, true}),
       R"({"messageId":"m","conversationId":"c","subject":"s","to":["a","b"],"sent":1,"due":2,)"
       R"("isDue":true})"},
      {to_json(SendLimitView{5, 5, 70, {{"u", "", 9}}}),
       R"({"limit":5,"sentLastMinute":5,"pausedUntil":70,)"
       R"("backingOff":[{"userId":"u","displayName":"","until":9}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.golden);
}

// An action can be read from an object with a kind or from an array whose first element is the
// kind. Actions without data, such as archive, ignore extra fields, while those with data refuse
// an unknown one: archive with a folder reads, move with a label does not.
TEST(MailActionRecords, ActionReadingEdges) {
  struct Case {
    const char* text;
    // Empty means the text must be refused, and only then is the error below compared.
    std::optional<MailAction> read;
    const char* error;
  };
  // The snooze rows walk the edges of an unsigned 64-bit number: 0 and 18446744073709551615 (2^64
  // - 1) are read, -1 is an invalid value, and 1.5 or a quoted "1" is an invalid type. Kinds are
  // case-sensitive, so Archive is unknown although archive is listed.
  const Case cases[] = {
      {R"({"kind":"archive","folder":"x"})", MailAction{action::Archive{}}, ""},
      {R"({"kind":"unsnooze"})", MailAction{action::Unsnooze{}}, ""},
      {R"({"kind":"add_label","label":"L"})", MailAction{action::AddLabel{"L"}}, ""},
      {R"(["move","trash"])", MailAction{action::Move{"trash"}}, ""},
      {R"(["star"])", MailAction{action::Star{}}, ""},
      {R"({"kind":"snooze","until":0})", MailAction{action::Snooze{0}}, ""},
      {R"({"kind":"snooze","until":18446744073709551615})",
       MailAction{action::Snooze{18446744073709551615u}}, ""},
      {R"({"kind":"move"})", std::nullopt, "missing field `folder`"},
      {R"({"kind":"move","folder":"a","label":"b"})", std::nullopt,
       "unknown field `label`, expected `folder`"},
      {R"({"kind":"snooze","until":-1})", std::nullopt,
       "invalid value: integer `-1`, expected u64"},
      {R"({"kind":"snooze","until":1.5})", std::nullopt,
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"kind":"snooze","until":"1"})", std::nullopt,
       "invalid type: string \"1\", expected u64"},
      {R"({"kind":"Archive"})", std::nullopt,
       "unknown variant `Archive`, expected one of `mark_read`, `mark_unread`, `star`, `unstar`, "
       "`pin`, `unpin`, `keep`, `unkeep`, `add_label`, `remove_label`, `move`, `archive`, "
       "`trash`, `restore`, `snooze`, `unsnooze`"},
      {R"({"folder":"x"})", std::nullopt, "missing field `kind`"},
      {R"({"kind":3})", std::nullopt, "invalid type: integer `3`, expected variant identifier"},
  };
  for (const auto& c : cases) {
    auto r = from_json_text<MailAction>(c.text);
    if (c.read) {
      // The result itself is compared, without dereferencing it, so a failed read shows up as a
      // mismatch.
      EXPECT_EQ(r, *c.read) << c.text;
    } else {
      // ASSERT leaves the test here if the text was read after all, because the next line needs a
      // result that holds an error.
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().reason, c.error) << c.text;
    }
  }
}

// No field of a target is required, so an empty object gives the default target. In the array form
// the values go by position: conversations, messages, scope, all.
TEST(MailActionRecords, TargetReadingEdges) {
  EXPECT_EQ(from_json_text<Target>("{}"), Target{});
  // Three elements are enough; the missing fourth leaves all empty. A fifth element, tried below,
  // is refused even when it is null.
  EXPECT_EQ(from_json_text<Target>(R"([["c"],[],"inbox"])"),
            (Target{{"c"}, {}, "inbox", std::nullopt}));
  EXPECT_EQ(from_json_text<Target>(R"({"scope":null,"all":"starred"})"),
            (Target{{}, {}, std::nullopt, "starred"}));
  EXPECT_EQ(from_json_text<Target>(R"({"ids":[]})").error().reason,
            "unknown field `ids`, expected one of `conversations`, `messages`, `scope`, `all`");
  EXPECT_EQ(from_json_text<Target>(R"([[],[],null,null,null])").error().reason,
            "invalid length 5, expected fewer elements in array");
}

// The size limit applies to both id lists together, and the two place keys are resolved through
// the same call.
TEST(MailActionRules, CheckTarget) {
  Target t;
  // 6000 conversations and 4000 messages make exactly 10,000 ids, which still pass. The ids are
  // copies of one string, so the refusal of the 10,001st below also shows that repeated ids are
  // counted and not merged.
  t.conversations.assign(6000, "c");
  t.messages.assign(4000, "m");
  EXPECT_TRUE(check_target(t));
  t.messages.push_back("m");
  EXPECT_EQ(check_target(t), std::unexpected(proto::ErrorKind::InvalidSetting));

  struct Case {
    std::optional<std::string> scope, all;
    std::expected<TargetPlaces, proto::ErrorKind> want;
  };
  // A numbered place carries its number and an empty name; a named view, as on the next line,
  // carries its name and the number 0.
  const Place label7{PlaceKind::Label, {}, 7};
  const Place scheduled{PlaceKind::View, "scheduled", 0};
  // The first row refuses scheduled as all, yet the second accepts it as scope. When only all is
  // given, its place fills the scope too, so label:7 comes back twice. A key that cannot be parsed
  // gives NotFound rather than InvalidSetting, and a good scope does not rescue a bad all.
  const Case cases[] = {
      {std::nullopt, "scheduled", std::unexpected(proto::ErrorKind::InvalidSetting)},
      {"scheduled", std::nullopt, TargetPlaces{scheduled, std::nullopt}},
      {"label:+7", std::nullopt, TargetPlaces{label7, std::nullopt}},
      {std::nullopt, "label:7", TargetPlaces{label7, label7}},
      {"label:-7", std::nullopt, std::unexpected(proto::ErrorKind::NotFound)},
      {"inbox", "label:x", std::unexpected(proto::ErrorKind::NotFound)},
  };
  for (const auto& c : cases) {
    // Both id lists stay empty, so the outcome depends on the two keys alone.
    EXPECT_EQ(check_target(Target{{}, {}, c.scope, c.all}), c.want);
  }
  EXPECT_TRUE(action_narrows(action::Snooze{1}));
  EXPECT_FALSE(action_narrows(action::AddLabel{"x"}));
  EXPECT_FALSE(action_narrows(action::MarkRead{}));
}

TEST(MailActionRules, SendPause) {
  const std::uint64_t now = 1000;
  // With a limit of 0 there is no earlier send to wait for, so the pause lasts a whole window from
  // now: 1000 + 60 = 1060.
  auto zero = send_limit_view(0, {}, now, {});
  EXPECT_EQ(zero.paused_until, now + 60);

  // The times are out of order, so the result must not depend on the order in which the sends are
  // given.
  const std::vector<std::uint64_t> sends = {990, 950, 970, 900};  // 900 left the window
  auto below = send_limit_view(4, sends, now, {});
  EXPECT_EQ(below.sent_last_minute, 3u);
  EXPECT_EQ(below.paused_until, std::nullopt);
  auto at = send_limit_view(3, sends, now, {});
  EXPECT_EQ(at.paused_until, 950u + 60);  // the oldest counted send must leave
  // Three sends count against a limit of 2, so two of them must leave before one more fits. The
  // second oldest, 970, therefore sets the end: 970 + 60 = 1030.
  auto over = send_limit_view(2, sends, now, {});
  EXPECT_EQ(over.paused_until, 970u + 60);
  // The send at 941 is 59 seconds old and still counts. With a limit of 1 it alone decides the
  // end, 941 + 60 = 1001, one second after now.
  auto edge = send_limit_view(1, std::vector<std::uint64_t>{941}, now, {});
  EXPECT_EQ(edge.paused_until, now + 1);  // 941 + 60 is now: never before now + 1

  // A peer whose time equals now is no longer backing off and is dropped. The rest are ordered by
  // user id and then by time, and two entries for the same user are both kept.
  auto peers = send_limit_view(
      5, {}, now, {{"b", "", 2000}, {"a", "A", 1500}, {"b", "", 1200}, {"a", "A", now}});
  EXPECT_EQ(peers.backing_off,
            (std::vector<BackoffPeerView>{{"a", "A", 1500}, {"b", "", 1200}, {"b", "", 2000}}));
}

TEST(MailActionRules, AutoReplyDue) {
  const std::uint64_t day = 86'400;
  // The reply is valid from 100 up to, but not including, day 10 (864000). The last value, 0, is
  // the number of days before the same sender gets another reply.
  proto::AutoReply on{true, "", "", 100, 10 * day, 0};
  const AutomatedMarks person{};
  struct Case {
    const char* what;
    std::string_view sender;
    std::uint64_t now;
    std::optional<std::uint64_t> last;
    AutomatedMarks marks;
    bool due;
  };
  // With a reply sent at 200 and 0 days set, 3800 is too early and 86600 is due, since 0 acts as
  // one day. The last row shows how the header value is read: the leading space, the capital
  // letter and the comment in parentheses do not stop it from meaning no.
  const Case cases[] = {
      {"first mail", "bob", 200, std::nullopt, person, true},
      {"own address", "me", 200, std::nullopt, person, false},
      {"before start", "bob", 99, std::nullopt, person, false},
      {"at end", "bob", 10 * day, std::nullopt, person, false},
      {"0 days counts as one: an hour later", "bob", 200 + 3600, 200, person, false},
      {"0 days counts as one: a day later", "bob", 200 + day, 200, person, true},
      {"marked automated", "bob", 200, std::nullopt, {true, std::nullopt}, false},
      {"Auto-Submitted auto-replied", "bob", 200, std::nullopt, {false, "auto-replied"}, false},
      {"Auto-Submitted auto-generated",
       "bob",
       200,
       std::nullopt,
       {false, " Auto-Generated; owner-email=x"},
       false},
      {"Auto-Submitted no", "bob", 200, std::nullopt, {false, " No (a person)"}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(auto_reply_due(on, c.sender, "me", c.now, c.last, c.marks), c.due) << c.what;
  }
  on.resend_after_days = 3;
  // Three days are 259200 seconds, so after a reply at 200 the second 259399 is still too early
  // and 259400 is due.
  EXPECT_FALSE(auto_reply_due(on, "bob", "me", 200 + 3 * day - 1, 200, person));
  EXPECT_TRUE(auto_reply_due(on, "bob", "me", 200 + 3 * day, 200, person));
  on.enabled = false;
  // The same arguments as the first row of the table, which was due; switching the reply off is
  // enough to stop it.
  EXPECT_FALSE(auto_reply_due(on, "bob", "me", 200, std::nullopt, person));
  // A form replaces only part of what is stored. The list of senders already answered and the next
  // rule id must survive from here, or a save would cause repeated replies and reused ids.
  proto::MailFilters stored;
  stored.replied = {{"bob", 200}};
  stored.next_rule_id = 9;
  stored.auto_reply = on;
  // The form names neither a next id nor any answered sender, so those two can only come from the
  // stored value; the rules and the automatic reply must come from the form.
  auto form = from_json_text<proto::MailFilters>(R"({"rules":[{"name":"n"}],"autoReply":{}})");
  ASSERT_TRUE(form);
  const auto kept = filters_from_form(stored, *form);
  EXPECT_EQ(kept.replied, stored.replied);
  EXPECT_EQ(kept.next_rule_id, 9u);
  EXPECT_EQ(kept.rules, form->rules);
  EXPECT_EQ(kept.auto_reply, form->auto_reply);
  // The stored value stays as read.
  EXPECT_EQ(from_json_text<proto::AutoReply>(R"({"resendAfterDays":0})")->resend_after_days, 0);
}

TEST(MailActionRecords, RuleReadingEdges) {
  // The conditions are the one part that may be left out, and they then read as empty. The table
  // below shows a missing action being refused.
  EXPECT_EQ(
      from_json_text<RuleForm>(
          R"({"scope":{"kind":"mailbox"},"olderThanDays":3,"ageFrom":"date","action":"delete_message"})"),
      (RuleForm{scope::Mailbox{}, 3, RuleAgeFrom::Date, {}, RuleAction::DeleteMessage}));
  struct Case {
    const char* text;
    const char* error;
  };
  // An error inside the scope is reported in the same plain words as one in the rule itself,
  // without a path to it. 4294967296 is 2^32, one more than the day count can hold. A label scope
  // refuses a stray folder key.
  const Case cases[] = {
      {R"({"scope":{"kind":"folder"},"olderThanDays":3,"ageFrom":"date","action":"delete_message"})",
       "missing field `folder`"},
      {R"({"scope":{"kind":"label","label":1,"folder":"x"},"olderThanDays":3,"ageFrom":"date","action":"delete_message"})",
       "unknown field `folder`, expected `label`"},
      {R"({"scope":{"kind":"mailbox"},"olderThanDays":4294967296,"ageFrom":"date","action":"delete_message"})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"scope":{"kind":"mailbox"},"olderThanDays":3,"ageFrom":"sent","action":"delete_message"})",
       "unknown variant `sent`, expected `date` or `read`"},
      {R"({"scope":{"kind":"mailbox"},"olderThanDays":3,"ageFrom":"date"})",
       "missing field `action`"},
      {R"({"scope":{"kind":"mailbox"},"olderThanDays":3,"ageFrom":"date","action":"delete_message","x":1})",
       "unknown field `x`, expected one of `scope`, `olderThanDays`, `ageFrom`, `conditions`, "
       "`action`"},
      {R"({"scope":{"kind":"all"},"olderThanDays":3,"ageFrom":"date","action":"delete_message"})",
       "unknown variant `all`, expected one of `mailbox`, `folder`, `label`, `contact`, "
       "`conversation`, `trash`"},
  };
  for (const auto& c : cases) {
    auto r = from_json_text<RuleForm>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().reason, c.error) << c.text;
  }
  EXPECT_EQ(from_json_text<RuleConditions>(R"({"labels":1})").error().reason,
            "unknown field `labels`, expected one of `read`, `hasAttachments`, `minSizeBytes`, "
            "`sender`, `label`");
}

TEST(MailActionRecords, RandomValuesReadBack) {
  // The fixed seed makes a failure repeat on the next run of the same build.
  std::mt19937_64 rng(103);
  // Gives 0 to 3 copies of one letter, so the empty string occurs too. The order of the two draws
  // is left to the compiler, so other builds may see other strings.
  auto text = [&] { return std::string(rng() % 4, static_cast<char>('a' + rng() % 26)); };
  for (int i = 0; i < 200; ++i) {
    // The snooze time uses all 64 bits; a writer or reader that went through a double would lose
    // the low digits of such numbers and fail here.
    const MailAction actions[] = {action::Pin{}, action::RemoveLabel{text()}, action::Snooze{rng()},
                                  action::Restore{}};
    const MailAction& a = actions[rng() % 4];
    EXPECT_EQ(from_json_text<MailAction>(to_json(a)), a);
    Target t{
        {text()}, {text(), text()}, rng() & 1 ? std::optional(text()) : std::nullopt, std::nullopt};
    EXPECT_EQ(from_json_text<Target>(to_json(t)), t);
    RuleConditions cond;
    if (rng() & 1) cond.min_size_bytes = rng();
    if (rng() & 1) cond.sender = text();
    // One draw decides whether the condition is set and another its value, so unset, false and
    // true all have to come back distinct.
    if (rng() & 1) cond.read = (rng() & 1) != 0;
    const RuleScope scopes[] = {scope::Conversation{text()},
                                scope::Label{static_cast<std::uint32_t>(rng())}};
    RuleForm f{scopes[rng() % 2], static_cast<std::uint32_t>(rng()), RuleAgeFrom::Read, cond,
               RuleAction::RemoveAttachments};
    EXPECT_EQ(from_json_text<RuleForm>(to_json(f)), f);
  }
}

}  // namespace
}  // namespace vantrel::ipc
