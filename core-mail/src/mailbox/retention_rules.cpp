/*
 * Decides which mail items retention rules select, then deletes them or strips their attachments.
 * active_rules lists the enabled user rules, followed by the organisation, trash and spam rules;
 * apply_rules tests items against them through matches and changes the mailbox once each walk is
 * over. run_retention covers the whole mailbox, while apply_rules_to_items and
 * listed_items_retention take a given list, the latter also committing to the store. User rules
 * start disabled in add_rule, and enable_rule turns one on when the caller's confirmed count
 * equals the current number of matches.
 */
#include "vantrel/mail/mailbox/retention_rules.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <utility>

#include "vantrel/mail/mailbox/item_actions.hpp"
#include "vantrel/mail/store/tables.hpp"

namespace vantrel::mail {

namespace retention_rules_detail {

using proto::FolderRef;
using proto::MailItem;
using proto::RetentionRule;
using proto::RuleAction;
using proto::RuleAgeFrom;

constexpr std::uint64_t kDaySecs = 86'400;
constexpr std::uint8_t kEventDeleted = 3;
constexpr std::uint8_t kEventStripped = 4;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

bool is_conversation(const RetentionRule& rule) noexcept {
  return std::holds_alternative<proto::ScopeConversation>(rule.scope);
}

bool scope_matches(const proto::RuleScope& scope, const MailItem& item,
                   const Id16Map<Id16>& threads) {
  // The case numbers are the positions of the alternatives in proto::RuleScope. Reordering that
  // variant without changing them makes std::get throw or applies a rule to the wrong items.
  switch (scope.index()) {
    case 0:
      return true;
    case 1: {
      const FolderRef& f = std::get<proto::ScopeFolder>(scope).folder;
      return item.folder.number == f.number &&
             (f.number != FolderRef::kUser || item.folder.node == f.node);
    }
    case 2:
      return item.labels.contains(std::get<proto::ScopeLabel>(scope).label);
    case 3:
      return item.sender && *item.sender == std::get<proto::ScopeContact>(scope).address;
    case 4: {
      // An item missing from `threads` matches no conversation, so a caller testing such a rule
      // has to pass the real pairs and not an empty map.
      const auto it = threads.find(item.id);
      return it != threads.end() &&
             Id16Eq{}(it->second, std::get<proto::ScopeConversation>(scope).thread_id);
    }
    default:
      return item.folder.number == FolderRef::kTrash;
  }
}

// The rule's tests with the item's attachment flag given apart (a strip earlier in the same
// run clears it). `org_maximum` leaves out the starred, pinned and kept exemption alone.
bool matches(const RetentionState& state, const RetentionRule& rule, const MailItem& item,
             bool has_attachments, const Id16Map<Id16>& threads, std::uint64_t now,
             bool org_maximum) {
  // hold_all blocks the organisation's maximum age as well, since it is tested before org_maximum
  // is looked at.
  if (state.hold_all) return false;
  if (!org_maximum && (item.starred || item.pinned || item.kept)) return false;
  const auto& min_age = state.record.org_min_age;
  // The organisation's minimum age runs from item.date even for rules that count from reading. A
  // date in the future counts as age 0, where a plain subtraction would wrap to a huge age.
  if (min_age && (now > item.date ? now - item.date : 0) < *min_age) return false;
  if (!scope_matches(rule.scope, item, threads)) return false;
  std::uint64_t reference = item.date;
  if (rule.age_from == RuleAgeFrom::Read) {
    // A read item with no read_at falls back to its date; an item that has no read_at and is
    // unread does not match.
    if (item.read_at) {
      reference = *item.read_at;
    } else if (!item.read) {
      return false;
    }
  }
  // The bound is inclusive: with older_than 86400 and a reference of 1000, now = 87400 passes and
  // 87399 does not. The first test keeps the subtraction from wrapping.
  if (now < reference || now - reference < rule.older_than) return false;
  if (rule.read && *rule.read != item.read) return false;
  if (rule.has_attachments && *rule.has_attachments != has_attachments) return false;
  if (rule.min_size && item.size < *rule.min_size) return false;
  if (rule.sender && (!item.sender || *item.sender != *rule.sender)) return false;
  if (rule.label && !item.labels.contains(*rule.label)) return false;
  // A strip rule needs attachments still to be there, so it passes over an item already stripped;
  // a delete rule has no such need.
  return has_attachments || rule.action == RuleAction::DeleteMessage;
}

struct ActiveRule {
  std::uint32_t id = 0;
  RetentionRule rule;
  bool org_maximum = false;
};

RetentionRule built_in(proto::RuleScope scope, std::uint64_t age) {
  RetentionRule r;
  r.scope = std::move(scope);
  r.older_than = age;
  return r;
}

// The order matters: an item goes to the first deleting rule that matches, and that rule's id gets
// the count. The built-in rules come last, so an enabled user rule is credited before them.
std::vector<ActiveRule> active_rules(const RetentionState& state) {
  std::vector<ActiveRule> out;
  for (const auto& [id, entry] : state.record.rules) {
    if (entry.enabled) out.push_back({id, entry.rule, false});
  }
  if (state.record.org_max_age) {
    out.push_back(
        {kOrgMaxRuleId, built_in(proto::ScopeMailbox{}, *state.record.org_max_age), true});
  }
  if (state.trash_age) {
    out.push_back({kTrashRuleId, built_in(proto::ScopeTrash{}, *state.trash_age), false});
  }
  if (state.spam_purge) {
    out.push_back(
        {kSpamPurgeRuleId,
         built_in(proto::ScopeFolder{FolderRef::of(FolderRef::kSpam)}, state.spam_purge_age),
         false});
  }
  return out;
}

// What the rules of one run did, and which items they selected.
struct RulesOutcome {
  RetentionRun run;
  // Filled only for a run over listed items; a whole-mailbox run leaves it 0.
  std::uint64_t selected = 0;
};

// Applies the rules in order. Consecutive rules share one walk of the items (each item meets
// the rules in order, and a deleted item meets no later one), which selects what one walk per
// rule over the mailbox as the earlier rules left it would select; a conversation rule after a
// deleting rule starts a new walk, since removals can change the conversations. `only` limits
// the walk to the listed items (ascending, unique).
RulesOutcome apply_rules(RetentionState& state, Mailbox& mailbox, std::uint64_t now,
                         const std::vector<Id16>* only) {
  const std::vector<ActiveRule> rules = active_rules(state);
  RulesOutcome out;
  std::set<Id16, Id16Less> selected;
  static const Id16Map<Id16> kNoThreads;
  std::size_t start = 0;
  while (start < rules.size()) {
    std::size_t end = start + 1;
    bool deletes = rules[start].rule.action == RuleAction::DeleteMessage;
    bool conversations = is_conversation(rules[start].rule);
    // Rules in the order delete, strip, conversation split into a walk of two and a walk of one;
    // conversation, strip, delete fit in one walk.
    while (end < rules.size() && !(deletes && is_conversation(rules[end].rule))) {
      deletes = deletes || rules[end].rule.action == RuleAction::DeleteMessage;
      conversations = conversations || is_conversation(rules[end].rule);
      ++end;
    }
    // Looked up per walk, so a conversation rule sees the threads as earlier deletions left them;
    // skipped when no rule in the walk needs them.
    const Id16Map<Id16>& threads = conversations ? thread_pairs(mailbox) : kNoThreads;
    std::vector<std::vector<Id16>> hits(end - start);
    const auto visit = [&](const MailItem& item) {
      bool attachments = item.has_attachments;
      for (std::size_t k = start; k < end; ++k) {
        const ActiveRule& r = rules[k];
        if (!matches(state, r.rule, item, attachments, threads, now, r.org_maximum)) continue;
        // Ids are noted instead of changing the mailbox here, since removing items while iterating
        // over them would disturb the walk.
        hits[k - start].push_back(item.id);
        if (only != nullptr) selected.insert(item.id);
        if (r.rule.action == RuleAction::DeleteMessage) break;
        // Later rules in this walk see the item as already stripped, though the mailbox still
        // holds it unchanged.
        attachments = false;
      }
    };
    if (only == nullptr) {
      for (const MailItem& item : mailbox_items_iter(mailbox)) visit(item);
    } else {
      for (const Id16& id : *only) {
        // An id that is not in the mailbox, for example one deleted after an earlier walk, is
        // passed over.
        if (const MailItem* item = mailbox_find(mailbox, id)) visit(*item);
      }
    }
    // The walk is over: now the mailbox changes, rule by rule.
    for (std::size_t k = start; k < end; ++k) {
      const ActiveRule& r = rules[k];
      const std::vector<Id16>& ids = hits[k - start];
      std::uint64_t count = 0;
      if (r.rule.action == RuleAction::RemoveAttachments) {
        for (const Id16& id : ids) {
          if (!mark_attachments_removed(mailbox, id)) continue;
          out.run.changed.push_back(id);
          out.run.changes.push_back({kEventStripped, id});
          ++count;
        }
      } else if (!ids.empty()) {
        for (const Id16& id : remove_items(mailbox, ids)) {
          out.run.deleted.push_back(id);
          out.run.changes.push_back({kEventDeleted, id});
          ++count;
        }
      }
      // Indexing adds an entry of 0 for an active rule that did nothing, so a run without hits can
      // still alter the record.
      auto& total = state.record.removed_counts[r.id];
      total = saturating_add(total, count);
    }
    start = end;
  }
  out.selected = selected.size();
  return out;
}

bool held_error(const MailStoreError& e) noexcept {
  return e.kind == MailStoreError::Kind::Store && e.store.kind == store::StoreError::Kind::Held;
}

}  // namespace retention_rules_detail

namespace rrd = retention_rules_detail;

std::vector<ListedRule> list_rules(const RetentionState& state) {
  std::vector<ListedRule> out;
  out.reserve(state.record.rules.size());
  for (const auto& [id, entry] : state.record.rules) out.push_back({id, entry.rule, entry.enabled});
  return out;
}

bool rule_matches(const RetentionState& state, const proto::RetentionRule& rule,
                  const proto::MailItem& item, const Id16Map<Id16>& threads, std::uint64_t now) {
  return rrd::matches(state, rule, item, item.has_attachments, threads, now, false);
}

// Previews one rule, enabled or not, against the mailbox as it stands, leaving out what rules
// before it would remove first.
std::vector<Id16> collect_matches(const RetentionState& state, const proto::RetentionRule& rule,
                                  Mailbox& mailbox, std::uint64_t now) {
  static const Id16Map<Id16> kNoThreads;
  const Id16Map<Id16>& threads = rrd::is_conversation(rule) ? thread_pairs(mailbox) : kNoThreads;
  std::vector<Id16> out;
  for (const proto::MailItem& item : mailbox_items_iter(mailbox)) {
    if (rule_matches(state, rule, item, threads, now)) out.push_back(item.id);
  }
  return out;
}

std::uint64_t count_matches(const RetentionState& state, const proto::RetentionRule& rule,
                            Mailbox& mailbox, std::uint64_t now) {
  return collect_matches(state, rule, mailbox, now).size();
}

RuleResult<std::pair<std::uint32_t, RetentionOp>> add_rule(RetentionState& state,
                                                           proto::RetentionRule rule) {
  auto& rules = state.record.rules;
  if (rules.size() >= proto::kRetentionRulesMax) {
    return std::unexpected(RetentionRuleError::InvalidSettings);
  }
  // Counting on from the last id, not from the lowest free one, keeps a removed rule's id from
  // being reused soon: with counter 7 and rule 7 erased, the next id tried is 8.
  std::uint32_t id = state.record.rule_counter;
  do {
    ++id;  // wraps to 0, which is skipped like the reserved ids
  } while (id == 0 || reserved_rule_id(id) || rules.contains(id));
  state.record.rule_counter = id;
  rules[id] = proto::RetentionEntry{rule, false};
  return std::pair<std::uint32_t, RetentionOp>{id, RetentionUpsert{id, std::move(rule), false}};
}

RuleResult<RetentionOp> enable_rule(RetentionState& state, std::uint32_t id, Mailbox& mailbox,
                                    std::uint64_t now, std::uint64_t confirmed) {
  const auto it = state.record.rules.find(id);
  if (it == state.record.rules.end()) return std::unexpected(RetentionRuleError::NotFound);
  // Under hold_all nothing matches, so there only a confirmed 0 enables the rule. On a mismatch
  // the rule is left as it was.
  if (count_matches(state, it->second.rule, mailbox, now) != confirmed) {
    return std::unexpected(RetentionRuleError::PreviewChanged);
  }
  it->second.enabled = true;
  return RetentionOp{RetentionUpsert{id, it->second.rule, true}};
}

RuleResult<RetentionOp> disable_rule(RetentionState& state, std::uint32_t id) {
  const auto it = state.record.rules.find(id);
  if (it == state.record.rules.end()) return std::unexpected(RetentionRuleError::NotFound);
  it->second.enabled = false;
  return RetentionOp{RetentionUpsert{id, it->second.rule, false}};
}

RuleResult<RetentionOp> remove_rule(RetentionState& state, std::uint32_t id) {
  if (state.record.rules.erase(id) == 0) return std::unexpected(RetentionRuleError::NotFound);
  return RetentionOp{RetentionDelete{id}};
}

void apply_retention_op(RetentionState& state, const RetentionOp& op) {
  auto& record = state.record;
  if (const auto* up = std::get_if<RetentionUpsert>(&op)) {
    if (reserved_rule_id(up->id)) return;
    // At the limit an update to an existing rule still goes through; just a new id is dropped.
    if (!record.rules.contains(up->id) && record.rules.size() >= proto::kRetentionRulesMax) return;
    record.rules[up->id] = proto::RetentionEntry{up->rule, up->enabled};
    // Keeps add_rule ahead of ids that arrive in operations: counter 3 and id 9 give 9, so the
    // next one tried is 10.
    record.rule_counter = std::max(record.rule_counter, up->id);
  } else if (const auto* del = std::get_if<RetentionDelete>(&op)) {
    record.rules.erase(del->id);
  }
}

RetentionRun run_retention(RetentionState& state, Mailbox& mailbox, std::uint64_t now) {
  RetentionRun run = rrd::apply_rules(state, mailbox, now, nullptr).run;
  state.record.last_run = now;
  if (!state.record.first_run) state.record.first_run = now;
  return run;
}

RetentionPass retention_rules_pass() {
  return [](Mailbox& mailbox, std::uint64_t now) {
    // mailbox.retention is passed beside the mailbox that owns it, so both parameters reach the
    // same state. The outcome drops the separate deleted list, whose ids are also in `changes`.
    RetentionRun run = run_retention(mailbox.retention, mailbox, now);
    return RetentionPassOutcome{std::move(run.changes), std::move(run.changed)};
  };
}

std::uint64_t apply_rules_to_items(Mailbox& mailbox, std::span<const Id16> ids, std::uint64_t now) {
  std::vector<Id16> only(ids.begin(), ids.end());
  // apply_rules expects ascending, unique ids; a repeated id would be visited twice and stand
  // twice in the hits.
  std::sort(only.begin(), only.end(), Id16Less{});
  only.erase(std::unique(only.begin(), only.end()), only.end());
  return rrd::apply_rules(mailbox.retention, mailbox, now, &only).selected;
}

MailResult<std::uint64_t> listed_items_retention(Mailbox& mailbox, store::Store& store,
                                                 std::span<const Id16> ids, std::uint64_t now) {
  const auto malformed = [] { return MailStoreError::malformed(tables::kMailStateRetention.word); };
  // Encoding first means a record that cannot be encoded is reported before a rule has changed the
  // mailbox; the bytes also serve for the comparison after the run.
  auto before = proto::encode_retention_record(mailbox.retention.record);
  if (!before) return std::unexpected(malformed());
  const RetentionState saved = mailbox.retention;
  std::vector<Id16> only(ids.begin(), ids.end());
  std::sort(only.begin(), only.end(), Id16Less{});
  only.erase(std::unique(only.begin(), only.end()), only.end());
  rrd::RulesOutcome done = rrd::apply_rules(mailbox.retention, mailbox, now, &only);
  auto after = proto::encode_retention_record(mailbox.retention.record);
  if (!after) {
    mailbox.retention = saved;
    return std::unexpected(malformed());
  }
  std::optional<proto::Bytes> retention;
  if (*after != *before) retention = std::move(*after);
  recompute_held_items(mailbox, store, now);
  auto r = mailbox_commit(mailbox, store, now, done.run.changed, std::move(retention));
  // A Held store error counts as success here: the new record stays and the selected count is
  // returned. For other errors the retention state goes back to the saved copy.
  if (!r && !rrd::held_error(r.error())) {
    mailbox.retention = saved;
    return std::unexpected(std::move(r.error()));
  }
  return done.selected;
}

void set_spam_purge(RetentionState& state, bool on, std::uint64_t days) noexcept {
  state.spam_purge = on;
  // 30 days become 2592000 seconds; a day count whose product would overflow becomes the largest
  // age instead of wrapping to a short one that purges early. The age is stored even when `on` is
  // false.
  state.spam_purge_age = days > std::numeric_limits<std::uint64_t>::max() / rrd::kDaySecs
                             ? std::numeric_limits<std::uint64_t>::max()
                             : days * rrd::kDaySecs;
}

}  // namespace vantrel::mail
