// Retention rules over an in-memory mailbox: matching, the rule changes and the run; and the
// stored record's refusals through a real store.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/mail_fixture.hpp"
#include "vantrel/mail/mailbox/item_actions.hpp"
#include "vantrel/mail/mailbox/retention_rules.hpp"
#include "vantrel/mail/mailbox/thread_index.hpp"

namespace vantrel::mail {
namespace {

using proto::FolderRef;
using proto::MailItem;
using proto::RetentionRule;
using proto::RuleAction;
using proto::RuleAgeFrom;

// Times are in seconds. A fixed present at day 1000, second 86,400,000, makes every age in the
// tests exact.
constexpr std::uint64_t kRetDay = 86'400;
constexpr std::uint64_t kRetNow = 1'000 * kRetDay;

// Ids sort by their number, since the first byte carries it. The expected id lists below rely on
// that order.
Id16 ret_id(std::uint8_t n) {
  Id16 id{};
  id[0] = n;
  id[15] = 7;
  return id;
}

// Byte 1 of the message id sets it apart from the item id and keeps it distinct for each number,
// so items share a conversation only when a test links them. The item is read but has no read_at.
// The date is an unsigned subtraction, so age_days must not exceed 1000 or it wraps.
MailItem ret_item(std::uint8_t n, std::uint64_t age_days) {
  MailItem item;
  item.id = ret_id(n);
  item.message_id = ret_id(n);
  item.message_id[1] = 0x40;
  item.date = kRetNow - age_days * kRetDay;
  item.read = true;
  return item;
}

// The scope and all conditions keep their defaults, so a test narrows the rule by setting just the
// field it is about.
RetentionRule ret_rule(std::uint64_t days, RuleAction action = RuleAction::DeleteMessage) {
  RetentionRule r;
  r.older_than = days * kRetDay;
  r.action = action;
  return r;
}

// Every case starts from the same match, a read item 100 days old under a one-day delete rule with
// an empty state, and changes only what its name says. A false result therefore points at that
// change.
TEST(RetentionRules, MatchingTable) {
  struct Case {
    const char* name;
    std::function<void(MailItem&)> item;
    std::function<void(RetentionRule&)> rule;
    std::function<void(RetentionState&)> state;
    bool matches;
  };
  // Being generic, this one lambda fits all three callback types.
  const auto none = [](auto&) {};
  // An item 29 days old passes the one-day rule and is kept only by the 30-day minimum. A date one
  // day ahead must not match: a plain unsigned now minus date would wrap to a huge age. When the
  // age counts from reading, an item read 3,600 seconds ago is short of the 86,400 the rule asks
  // for, while one marked read without a read_at falls back to its date, 100 days ago.
  const std::vector<Case> cases = {
      {"an old item", none, none, none, true},
      {"starred", [](MailItem& i) { i.starred = true; }, none, none, false},
      {"pinned", [](MailItem& i) { i.pinned = true; }, none, none, false},
      {"kept", [](MailItem& i) { i.kept = true; }, none, none, false},
      {"hold_all", none, none, [](RetentionState& s) { s.hold_all = true; }, false},
      {"29 days under a 30-day minimum", [](MailItem& i) { i.date = kRetNow - 29 * kRetDay; }, none,
       [](RetentionState& s) { s.record.org_min_age = 30 * kRetDay; }, false},
      {"31 days over a 30-day minimum", [](MailItem& i) { i.date = kRetNow - 31 * kRetDay; }, none,
       [](RetentionState& s) { s.record.org_min_age = 30 * kRetDay; }, true},
      {"a date in the future", [](MailItem& i) { i.date = kRetNow + kRetDay; }, none, none, false},
      {"age from reading: unread without read_at", [](MailItem& i) { i.read = false; },
       [](RetentionRule& r) { r.age_from = RuleAgeFrom::Read; }, none, false},
      {"age from reading: read without read_at counts from date", none,
       [](RetentionRule& r) { r.age_from = RuleAgeFrom::Read; }, none, true},
      {"age from reading: read an hour ago", [](MailItem& i) { i.read_at = kRetNow - 3'600; },
       [](RetentionRule& r) { r.age_from = RuleAgeFrom::Read; }, none, false},
      {"remove_attachments without attachments", none,
       [](RetentionRule& r) { r.action = RuleAction::RemoveAttachments; }, none, false},
      {"remove_attachments with attachments", [](MailItem& i) { i.has_attachments = true; },
       [](RetentionRule& r) { r.action = RuleAction::RemoveAttachments; }, none, true},
      {"condition read differs", none, [](RetentionRule& r) { r.read = false; }, none, false},
      {"condition min_size", [](MailItem& i) { i.size = 99; },
       [](RetentionRule& r) { r.min_size = 100; }, none, false},
      {"condition sender absent", none, [](RetentionRule& r) { r.sender = "a@x.org"; }, none,
       false},
      {"condition sender equal", [](MailItem& i) { i.sender = "a@x.org"; },
       [](RetentionRule& r) { r.sender = "a@x.org"; }, none, true},
      {"condition label", [](MailItem& i) { i.labels = {4}; },
       [](RetentionRule& r) { r.label = 5; }, none, false},
      {"user folder of another node", [](MailItem& i) { i.folder = FolderRef::user(3); },
       [](RetentionRule& r) { r.scope = proto::ScopeFolder{FolderRef::user(4)}; }, none, false},
      {"user folder of the node", [](MailItem& i) { i.folder = FolderRef::user(4); },
       [](RetentionRule& r) { r.scope = proto::ScopeFolder{FolderRef::user(4)}; }, none, true},
      {"contact scope", [](MailItem& i) { i.sender = "b@x.org"; },
       [](RetentionRule& r) { r.scope = proto::ScopeContact{"a@x.org"}; }, none, false},
      {"trash scope outside the trash", none,
       [](RetentionRule& r) { r.scope = proto::ScopeTrash{}; }, none, false},
  };
  // The empty map is enough because no case uses a conversation scope.
  const Id16Map<Id16> no_threads;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MailItem item = ret_item(1, 100);
    c.item(item);
    RetentionRule rule = ret_rule(1);
    c.rule(rule);
    RetentionState state;
    c.state(state);
    EXPECT_EQ(rule_matches(state, rule, item, no_threads, kRetNow), c.matches);
    // The same item is counted through a mailbox as well, so the count shown before enabling a
    // rule and the match itself cannot drift apart.
    Mailbox box = new_mailbox({}, {item});
    EXPECT_EQ(count_matches(state, rule, box, kRetNow), c.matches ? 1u : 0u);
  }
}

// An item exactly `older_than` old is old enough, one second younger is not; the same holds when
// the age counts from reading, and for the organisation's minimum age (an item exactly that old
// is no longer kept back by it).
TEST(RetentionRules, TheAgeBoundaryIsInclusive) {
  constexpr std::uint64_t kAge = 30 * kRetDay;
  struct Case {
    const char* name;
    RuleAgeFrom from;
    std::uint64_t older_than;
    std::optional<std::uint64_t> min_age;
    std::uint64_t age;  // of the reference: the date, or read_at when counting from reading
    bool matches;
  };
  // The minimum age cases set older_than to 0, which any item not dated in the future meets, so
  // the minimum alone decides them.
  const Case cases[] = {
      {"date, a second short", RuleAgeFrom::Date, kAge, std::nullopt, kAge - 1, false},
      {"date, exactly the age", RuleAgeFrom::Date, kAge, std::nullopt, kAge, true},
      {"date, a second over", RuleAgeFrom::Date, kAge, std::nullopt, kAge + 1, true},
      {"read, a second short", RuleAgeFrom::Read, kAge, std::nullopt, kAge - 1, false},
      {"read, exactly the age", RuleAgeFrom::Read, kAge, std::nullopt, kAge, true},
      {"read, a second over", RuleAgeFrom::Read, kAge, std::nullopt, kAge + 1, true},
      {"no age, dated now", RuleAgeFrom::Date, 0, std::nullopt, 0, true},
      {"minimum age, a second short", RuleAgeFrom::Date, 0, kAge, kAge - 1, false},
      {"minimum age, exactly", RuleAgeFrom::Date, 0, kAge, kAge, true},
      {"minimum age, a second over", RuleAgeFrom::Date, 0, kAge, kAge + 1, true},
  };
  const Id16Map<Id16> no_threads;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MailItem item = ret_item(1, 0);
    if (c.from == RuleAgeFrom::Read) {
      // Received long ago, read `age` seconds ago.
      item.date = kRetNow - 400 * kRetDay;
      // The date is 400 days back, well past the limit. If the code counted from it by mistake,
      // the case a second short would match and fail the test.
      item.read_at = kRetNow - c.age;
    } else {
      item.date = kRetNow - c.age;
    }
    // The helper takes whole days, and these cases need single seconds, so older_than is set
    // directly afterwards.
    RetentionRule rule = ret_rule(0);
    rule.older_than = c.older_than;
    rule.age_from = c.from;
    RetentionState state;
    state.record.org_min_age = c.min_age;
    EXPECT_EQ(rule_matches(state, rule, item, no_threads, kRetNow), c.matches);
    Mailbox box = new_mailbox({}, {item});
    EXPECT_EQ(count_matches(state, rule, box, kRetNow), c.matches ? 1u : 0u);
  }

  // A run with the trash's built-in age takes the item exactly that old and the older one.
  std::vector<MailItem> trashed;
  for (std::uint8_t n = 1; n <= 3; ++n) {
    MailItem item = ret_item(n, 0);
    // With kAge at 2,592,000 seconds, the ages for n = 1, 2 and 3 are 2,591,999, 2,592,000 and
    // 2,592,001.
    item.date = kRetNow - (kAge - 2 + n);  // a second short, exactly, a second over
    item.folder = FolderRef::of(FolderRef::kTrash);
    trashed.push_back(item);
  }
  Mailbox box = new_mailbox({}, trashed);
  // The trash age sits in the state beside the stored record and needs no rule: none is added
  // here, and the run still deletes.
  box.retention.trash_age = kAge;
  const RetentionRun run = run_retention(box.retention, box, kRetNow);
  EXPECT_EQ(run.deleted, (std::vector<Id16>{ret_id(2), ret_id(3)}));
  EXPECT_NE(mailbox_find(box, ret_id(1)), nullptr);
}

// The organisation's maximum takes starred, pinned and kept items; hold_all and the minimum age
// still keep them.
TEST(RetentionRules, TheOrganisationMaximumTakesExemptItemsButNotHeldOnes) {
  std::vector<MailItem> items;
  for (std::uint8_t n = 1; n <= 4; ++n) items.push_back(ret_item(n, 400));
  items[0].starred = true;
  items[1].pinned = true;
  items[2].kept = true;
  items.push_back(ret_item(5, 100));  // younger than the maximum
  // The state callback runs after the user rule has been enabled, so the confirmed count is taken
  // before any hold applies.
  struct Case {
    const char* name;
    std::function<void(RetentionState&)> state;
    std::size_t deleted;
  };
  // The five are two plain items taken by the user rule and three exempt ones taken by the
  // maximum. In the last case the oldest item is 400 days old, below the 500-day minimum, so
  // neither rule may touch it.
  const std::vector<Case> cases = {
      {"maximum 365 days", [](RetentionState&) {}, 5},
      {"under hold_all", [](RetentionState& s) { s.hold_all = true; }, 0},
      {"minimum older than every item",
       [](RetentionState& s) { s.record.org_min_age = 500 * kRetDay; }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own mailbox, because a run deletes from it.
    Mailbox box = new_mailbox({}, items);
    box.retention.record.org_max_age = 365 * kRetDay;
    // A user rule of one day on the same mailbox never takes the exempt three.
    auto added = add_rule(box.retention, ret_rule(1));
    ASSERT_TRUE(added);
    // The confirmed count is 2 here: items 4 and 5 are older than a day and not exempt.
    ASSERT_TRUE(enable_rule(box.retention, added->first, box, kRetNow,
                            count_matches(box.retention, ret_rule(1), box, kRetNow)));
    c.state(box.retention);
    const RetentionRun run = run_retention(box.retention, box, kRetNow);
    const auto& counts = box.retention.record.removed_counts;
    EXPECT_EQ(run.deleted.size(), c.deleted);
    if (c.deleted == 0) continue;
    // The user rule took the plain items first; the maximum took the exempt ones.
    EXPECT_EQ(counts.at(added->first), 2u);
    // Item 4, at 400 days, is past the maximum too but counts for the user rule. Had the maximum
    // run first, the counts would be 1 and 4.
    EXPECT_EQ(counts.at(kOrgMaxRuleId), 3u);
    EXPECT_EQ(box.count, 0u);
  }
}

// No user rule exists here. The trash and spam items are 10 days old, past their limit of 7 but
// far from 365, so neither can be counted under the maximum. Item 3, at 400 days, falls to the
// maximum alone, and item 4 is too young for any of them.
TEST(RetentionRules, TrashAndOrganisationMaximumCountUnderTheirOwnIds) {
  MailItem trashed = ret_item(1, 10);
  trashed.folder = FolderRef::of(FolderRef::kTrash);
  MailItem spam = ret_item(2, 10);
  spam.folder = FolderRef::of(FolderRef::kSpam);
  Mailbox box = new_mailbox({}, {trashed, spam, ret_item(3, 400), ret_item(4, 5)});
  box.retention.record.org_max_age = 365 * kRetDay;
  box.retention.trash_age = 7 * kRetDay;
  set_spam_purge(box.retention, true, 7);
  const RetentionRun run = run_retention(box.retention, box, kRetNow);
  EXPECT_EQ(run.deleted.size(), 3u);
  const std::map<std::uint32_t, std::uint64_t> want = {
      {kTrashRuleId, 1}, {kSpamPurgeRuleId, 1}, {kOrgMaxRuleId, 1}};
  // The whole map is compared, so a count booked under any further id would fail as well.
  EXPECT_EQ(box.retention.record.removed_counts, want);
  ASSERT_NE(mailbox_find(box, ret_id(4)), nullptr);
  // Each deleted item is one change record of kind 3.
  for (const auto& e : run.changes) EXPECT_EQ(e.kind, 3);
}

// The rules get ids 1, 2 and 3 and run in that order on one mailbox, each seeing what the one
// before it left. Rule 1 strips both items, and rule 2 deletes only the item of size 1,000, since
// its min_size is 500.
TEST(RetentionRules, StripsThenDeletesInRuleOrder) {
  MailItem a = ret_item(1, 50);
  a.has_attachments = true;
  MailItem b = ret_item(2, 50);
  b.has_attachments = true;
  b.size = 1'000;
  Mailbox box = new_mailbox({}, {a, b});
  RetentionState& s = box.retention;
  RetentionRule strip = ret_rule(10, RuleAction::RemoveAttachments);
  RetentionRule big = ret_rule(10);
  big.min_size = 500;
  RetentionRule stripped_only = ret_rule(10, RuleAction::RemoveAttachments);
  for (auto* r : {&strip, &big, &stripped_only}) {
    const auto id = add_rule(s, *r)->first;
    // add_rule leaves a rule disabled. Setting the flag directly skips the confirmed count that
    // enable_rule asks for, which is not the subject here.
    s.record.rules.at(id).enabled = true;
  }
  const RetentionRun run = run_retention(s, box, kRetNow);
  // Item 2 is listed both as changed and as deleted, because it was stripped before a later rule
  // removed it.
  EXPECT_EQ(run.changed, (std::vector<Id16>{ret_id(1), ret_id(2)}));
  EXPECT_EQ(run.deleted, (std::vector<Id16>{ret_id(2)}));
  // The third rule sees both stripped already: it takes nothing.
  EXPECT_EQ(s.record.removed_counts,
            (std::map<std::uint32_t, std::uint64_t>{{1, 2}, {2, 1}, {3, 0}}));
  ASSERT_NE(mailbox_find(box, ret_id(1)), nullptr);
  EXPECT_FALSE(mailbox_find(box, ret_id(1))->has_attachments);
  // Kind 4 records a strip and kind 3 a deletion, in the order they happened. A reader replaying
  // the changes sees item 2 stripped before it goes.
  EXPECT_EQ(run.changes,
            (std::vector<RetentionEvent>{{4, ret_id(1)}, {4, ret_id(2)}, {3, ret_id(2)}}));
}

TEST(RetentionRules, AConversationRuleTakesTheThreadMembers) {
  MailItem first = ret_item(1, 50);
  MailItem reply = ret_item(2, 50);
  // The reply names the first item by its id, and that alone joins the two into one conversation.
  reply.in_reply_to = first.id;
  MailItem other = ret_item(3, 50);
  Mailbox box = new_mailbox({}, {first, reply, other});
  // The conversation's id comes from the index rather than being assumed, and the dereference
  // needs the item to be in the mailbox.
  const Id16 thread = *thread_of(box, first.id);
  RetentionRule rule = ret_rule(1);
  rule.scope = proto::ScopeConversation{thread};
  EXPECT_EQ(collect_matches(box.retention, rule, box, kRetNow),
            (std::vector<Id16>{first.id, reply.id}));
  // In a run after a deleting rule, the conversations are those of the mailbox it left.
  RetentionRule other_first = ret_rule(1);
  // No item has this sender, so the rule deletes nothing and the conversation is still whole when
  // the second rule looks it up.
  other_first.scope = proto::ScopeContact{"nobody@x.org"};
  for (auto* r : {&other_first, &rule}) {
    const auto id = add_rule(box.retention, *r)->first;
    box.retention.record.rules.at(id).enabled = true;
  }
  const RetentionRun run = run_retention(box.retention, box, kRetNow);
  EXPECT_EQ(run.deleted, (std::vector<Id16>{first.id, reply.id}));
  EXPECT_NE(mailbox_find(box, other.id), nullptr);
}

// The first part fills one state to its limit of 100 rules, and its last check returns to that
// state, so it has to hold exactly 100 rules again by then.
TEST(RetentionRules, RuleChanges) {
  RetentionState s;
  for (std::uint32_t n = 1; n <= 100; ++n) {
    auto r = add_rule(s, ret_rule(n));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, n);
    // Each change returns the operation that repeats it on another device. A new rule is passed on
    // as disabled.
    EXPECT_EQ(r->second, RetentionOp(RetentionUpsert{n, ret_rule(n), false}));
  }
  const RetentionState full = s;
  // The 101st rule is refused, and the comparison after it shows that the refusal does not use up
  // an id either.
  EXPECT_EQ(add_rule(s, ret_rule(1)), std::unexpected(RetentionRuleError::InvalidSettings));
  EXPECT_EQ(s, full);
  EXPECT_EQ(remove_rule(s, 50), RetentionOp(RetentionDelete{50}));
  // The freed id 50 is not handed out again; the counter moves on to 101. The state now holds 100
  // rules once more.
  EXPECT_EQ(add_rule(s, ret_rule(7))->first, 101u);
  EXPECT_EQ(remove_rule(s, 50), std::unexpected(RetentionRuleError::NotFound));
  EXPECT_EQ(disable_rule(s, 50), std::unexpected(RetentionRuleError::NotFound));
  EXPECT_EQ(list_rules(s).size(), 100u);
  EXPECT_EQ(list_rules(s).front(), (ListedRule{1, ret_rule(1), false}));

  // Near the reserved ids the counter skips them, 0 and every id in use.
  RetentionState near;
  near.record.rule_counter = 0xFFFF'FFFC;
  near.record.rules[1] = {ret_rule(1), true};
  // From 0xFFFF'FFFC the counter passes 0xFFFF'FFFD to 0xFFFF'FFFF, wraps over 0, finds 1 in use
  // and settles on 2. Overwriting rule 1 would replace an enabled rule with another one, which the
  // next check rules out.
  EXPECT_EQ(add_rule(near, ret_rule(2))->first, 2u);
  EXPECT_EQ(near.record.rules.at(1), (proto::RetentionEntry{ret_rule(1), true}));
  near.record.rule_counter = 0xFFFF'FFFB;
  // 0xFFFF'FFFC is the last id a user rule can get. After it the counter wraps again, and with 1
  // and 2 taken the next rule gets 3.
  EXPECT_EQ(add_rule(near, ret_rule(3))->first, 0xFFFF'FFFCu);
  EXPECT_EQ(add_rule(near, ret_rule(4))->first, 3u);

  // Ops of another device.
  RetentionState other;
  apply_retention_op(other, RetentionUpsert{40, ret_rule(3), true});
  // Upserts for the built-in ids are ignored. Otherwise they would show up as user rules and push
  // the counter to the top of its range.
  apply_retention_op(other, RetentionUpsert{kOrgMaxRuleId, ret_rule(3), true});
  apply_retention_op(other, RetentionUpsert{kTrashRuleId, ret_rule(3), true});
  apply_retention_op(other, RetentionNoOp{});
  // The received id 40 raises the counter, so a rule added here afterwards cannot collide with it.
  EXPECT_EQ(other.record.rule_counter, 40u);
  EXPECT_EQ(list_rules(other), (std::vector<ListedRule>{{40, ret_rule(3), true}}));
  apply_retention_op(other, RetentionDelete{40});
  EXPECT_TRUE(other.record.rules.empty());
  apply_retention_op(s, RetentionUpsert{500, ret_rule(1), true});
  EXPECT_FALSE(s.record.rules.contains(500));  // a 101st rule would make the record unloadable
}

// Enabling takes the number of matches the user was shown. All 13 items are 40 days old under a
// 30-day rule, so 12 is out of date and the rule must stay disabled.
TEST(RetentionRules, EnableNeedsTheConfirmedCount) {
  std::vector<MailItem> items;
  for (std::uint8_t n = 1; n <= 13; ++n) items.push_back(ret_item(n, 40));
  Mailbox box = new_mailbox({}, items);
  const auto id = add_rule(box.retention, ret_rule(30))->first;
  EXPECT_EQ(enable_rule(box.retention, id, box, kRetNow, 12),
            std::unexpected(RetentionRuleError::PreviewChanged));
  EXPECT_FALSE(box.retention.record.rules.at(id).enabled);
  // The count is right this time, so only the unknown id can cause the refusal.
  EXPECT_EQ(enable_rule(box.retention, id + 1, box, kRetNow, 13),
            std::unexpected(RetentionRuleError::NotFound));
  EXPECT_EQ(enable_rule(box.retention, id, box, kRetNow, 13),
            RetentionOp(RetentionUpsert{id, ret_rule(30), true}));
  EXPECT_TRUE(box.retention.record.rules.at(id).enabled);
  EXPECT_EQ(disable_rule(box.retention, id), RetentionOp(RetentionUpsert{id, ret_rule(30), false}));
}

// Even a 400-day-old item stays when there is no rule, no maximum and no trash age. The run still
// records itself: last_run follows each run, while first_run keeps the time of the first.
TEST(RetentionRules, ARunWithoutRulesSetsItsTimes) {
  Mailbox box = new_mailbox({}, {ret_item(1, 400)});
  EXPECT_EQ(run_retention(box.retention, box, kRetNow), RetentionRun{});
  EXPECT_EQ(box.retention.record.last_run, kRetNow);
  EXPECT_EQ(box.retention.record.first_run, kRetNow);
  run_retention(box.retention, box, kRetNow + 5);
  EXPECT_EQ(box.retention.record.last_run, kRetNow + 5);
  EXPECT_EQ(box.retention.record.first_run, kRetNow);
  EXPECT_EQ(box.count, 1u);
}

TEST(RetentionRules, ListedItemsOnly) {
  Mailbox box = new_mailbox({}, {ret_item(1, 40), ret_item(2, 40), ret_item(3, 40)});
  const auto id = add_rule(box.retention, ret_rule(30))->first;
  box.retention.record.rules.at(id).enabled = true;
  // Item 3 is listed twice and id 9 does not exist, so the result is 2. Item 2 matches the rule as
  // well but is left alone because it is not listed.
  const Id16 listed[] = {ret_id(3), ret_id(1), ret_id(3), ret_id(9)};
  EXPECT_EQ(apply_rules_to_items(box, listed, kRetNow), 2u);
  EXPECT_NE(mailbox_find(box, ret_id(2)), nullptr);
  EXPECT_EQ(box.count, 1u);
  // Applying rules to chosen items does not count as a run, so the run times stay unset.
  EXPECT_FALSE(box.retention.record.last_run.has_value());
}

// The derived class only gives these tests their own suite name; the store and its helpers come
// from the base.
class RetentionRulesStoreTest : public testing::MailStoreTest {};

TEST_F(RetentionRulesStoreTest, StoredRecordsTheMailboxRefuses) {
  proto::RetentionRecord many;
  // The encoder accepts 101 rules, one over the limit that add_rule keeps, so it is the loading
  // side that has to refuse them.
  for (std::uint32_t n = 1; n <= 101; ++n) many.rules[n] = {ret_rule(1), false};
  proto::Bytes version2 = *proto::encode_retention_record({});
  version2[0] = 2;
  for (const auto& bytes : {version2, *proto::encode_retention_record(many)}) {
    // The framework sets up the store once per test, not once per pass of this loop. Rebuilding it
    // by hand keeps the first bad record away from the second, and the framework's own TearDown
    // then closes the last store.
    TearDown();
    SetUp();
    // The row is written directly, before the mailbox is opened, because the normal rule functions
    // would not produce either record.
    write_rows({{tables::kMailStateRetention.name, kRetentionRow, bytes}});
    auto r = open_mailbox(st());
    ASSERT_FALSE(r.has_value());
    // A bad retention record fails the whole opening; the mailbox does not come up with its rules
    // silently dropped.
    EXPECT_EQ(r.error(), MailStoreError::malformed("retention"));
  }
}

}  // namespace
}  // namespace vantrel::mail
