#pragma once
// The user's retention rules and the organisation's ages over the mailbox: matching a rule
// against an item, the rule changes the settings make (and sync to other devices), and the daily
// run, which strips attachments or deletes items and counts per rule what it removed. The run is
// the `RetentionPass` the delivery loop's sweep applies (`retention_rules_pass`), and the
// listed-items form applies the same rules to a few named items inside one retention change.

#include <cstdint>
#include <expected>
#include <span>
#include <variant>
#include <vector>

#include "vantrel/mail/mailbox/thread_index.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/mail/store/mailbox.hpp"
#include "vantrel/proto/mail/mailbox_meta.hpp"

namespace vantrel::mail {

// The built-in rules' ids, never handed to a user rule: the organisation's maximum age, the spam
// purge and the trash age.
inline constexpr std::uint32_t kOrgMaxRuleId = 0xFFFF'FFFF;
inline constexpr std::uint32_t kSpamPurgeRuleId = 0xFFFF'FFFE;
inline constexpr std::uint32_t kTrashRuleId = 0xFFFF'FFFD;
constexpr bool reserved_rule_id(std::uint32_t id) noexcept { return id >= kTrashRuleId; }

// The refusals of a rule change, by value: the session maps them to not_found, invalid_settings
// and preview_changed.
enum class RetentionRuleError : std::uint8_t {
  NotFound = 0,
  InvalidSettings = 1,
  PreviewChanged = 2
};

// What a rule change produces for the other devices.
struct RetentionUpsert {
  std::uint32_t id = 0;
  proto::RetentionRule rule;
  bool enabled = false;
  friend bool operator==(const RetentionUpsert&, const RetentionUpsert&) = default;
};
struct RetentionDelete {
  std::uint32_t id = 0;
  friend bool operator==(const RetentionDelete&, const RetentionDelete&) = default;
};
// A change of another kind: applying it does nothing.
struct RetentionNoOp {
  friend bool operator==(const RetentionNoOp&, const RetentionNoOp&) = default;
};
using RetentionOp = std::variant<RetentionUpsert, RetentionDelete, RetentionNoOp>;

template <class T>
using RuleResult = std::expected<T, RetentionRuleError>;

struct ListedRule {
  std::uint32_t id = 0;
  proto::RetentionRule rule;
  bool enabled = false;
  friend bool operator==(const ListedRule&, const ListedRule&) = default;
};
// The stored rules in id order.
std::vector<ListedRule> list_rules(const RetentionState& state);

// Whether the rule takes the item at `now` (Unix seconds): never a starred, pinned or kept item,
// nothing under `hold_all` or younger than `org_min_age`; then the scope (`threads` maps item ids
// to thread ids for a conversation scope), the age from `date` or `read_at` (an unread item
// without `read_at` is not taken by a rule counting from reading), the conditions, and for a
// remove_attachments rule an item with attachments.
bool rule_matches(const RetentionState& state, const proto::RetentionRule& rule,
                  const proto::MailItem& item, const Id16Map<Id16>& threads, std::uint64_t now);

// The ids of the items the rule takes, in shard order and id order within a shard. A
// conversation scope reads the mailbox's thread index (built when unbuilt).
std::vector<Id16> collect_matches(const RetentionState& state, const proto::RetentionRule& rule,
                                  Mailbox& mailbox, std::uint64_t now);
std::uint64_t count_matches(const RetentionState& state, const proto::RetentionRule& rule,
                            Mailbox& mailbox, std::uint64_t now);

// A new rule, off: InvalidSettings when 100 rules are kept. The id is the next one above
// `rule_counter` that is neither reserved, 0, nor in use (wrapping to 1).
RuleResult<std::pair<std::uint32_t, RetentionOp>> add_rule(RetentionState& state,
                                                           proto::RetentionRule rule);
// Turns a rule on once the user confirmed its count: NotFound, or PreviewChanged when the count
// of its matches now is another (the rule stays as it was).
RuleResult<RetentionOp> enable_rule(RetentionState& state, std::uint32_t id, Mailbox& mailbox,
                                    std::uint64_t now, std::uint64_t confirmed);
RuleResult<RetentionOp> disable_rule(RetentionState& state, std::uint32_t id);
// Removes the rule; its removed count stays.
RuleResult<RetentionOp> remove_rule(RetentionState& state, std::uint32_t id);

// A rule change of another device: an upsert replaces the rule and raises `rule_counter` to its
// id; one for a reserved id, or for a new id while 100 rules are kept, is left out (the record
// would not load again).
void apply_retention_op(RetentionState& state, const RetentionOp& op);

// What a run removed: the deleted ids, the stripped ids, and one event per item (kind 3
// deleted, kind 4 attachments removed), rule by rule.
struct RetentionRun {
  std::vector<Id16> deleted;
  std::vector<Id16> changed;
  std::vector<RetentionEvent> changes;
  friend bool operator==(const RetentionRun&, const RetentionRun&) = default;
};

// The run: the enabled user rules in id order, then the organisation's maximum age, the trash
// age and the spam purge, each against the mailbox as the earlier ones left it. Deletes go
// through `remove_items`, strips through `mark_attachments_removed`; each rule's count is added
// to `removed_counts`; `last_run` (and `first_run` the first time) become `now`. The caller
// commits. The organisation's maximum age takes starred, pinned and kept items too.
RetentionRun run_retention(RetentionState& state, Mailbox& mailbox, std::uint64_t now);

// `run_retention` over the mailbox's own retention state, as the daily sweep's pass.
RetentionPass retention_rules_pass();

// The same rules applied to the listed items only (unknown ids skipped); answers how many items
// they selected. No run time is set. The caller commits.
std::uint64_t apply_rules_to_items(Mailbox& mailbox, std::span<const Id16> ids, std::uint64_t now);

// The listed-items retention in one retention change and commit (a store-job body's work);
// answers the count selected.
MailResult<std::uint64_t> listed_items_retention(Mailbox& mailbox, store::Store& store,
                                                 std::span<const Id16> ids, std::uint64_t now);

// The spam purge setting: on or off, and its age in days (× 86,400 s, saturating). Memory only,
// like the hold values: the session sets it from the stored settings at every start.
void set_spam_purge(RetentionState& state, bool on, std::uint64_t days) noexcept;

}  // namespace vantrel::mail
