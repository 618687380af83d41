/*
 * Applies a batch of sync operations to the mail state. The ops are merged into the log in stamp
 * order, and each accepted one only notes in Collected or the outcome what it touches, with abuse
 * entries applied on the spot. The later steps then work through those notes in a fixed order:
 * removals, items with trees and rules, attachments, privacy, outbox, contacts, and the log flush
 * last. Since items and trees are read back from the merged log, many ops on one item cost one
 * rebuild. A step that reports an error ends the run, and the steps after it do not happen.
 */
#include "vantrel/mail/sync/apply.hpp"

#include <algorithm>
#include <iterator>
#include <numeric>
#include <set>
#include <utility>
#include <variant>

#include "vantrel/mail/mailbox/item_actions.hpp"
#include "vantrel/mail/mailbox/snippets.hpp"
#include "vantrel/mail/mailbox/trees.hpp"
#include "vantrel/mail/store/fanout_claims.hpp"
#include "vantrel/mail/sync/apply_contacts.hpp"
#include "vantrel/mail/sync/contact_sync.hpp"
#include "vantrel/mail/sync/key_space.hpp"
#include "vantrel/mail/sync/recipient_actions.hpp"
#include "vantrel/mail/sync/recorder.hpp"
#include "vantrel/mail/sync/synced_items.hpp"
#include "vantrel/mail/sync/synced_trees.hpp"
#include "vantrel/sync/merge.hpp"
#include "vantrel/sync/sync_op.hpp"

namespace vantrel::mail {

namespace {

namespace change = sync::change;

DeliveryError apply_sync_failure(sync::SyncError e) {
  return DeliveryError{delivery_error::SyncCodec{std::move(e)}};
}

// An unsigned sum that wraps is smaller than its first operand: UINT64_MAX - 1 plus 3 wraps to 1,
// so UINT64_MAX is returned.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a + b < a ? UINT64_MAX : a + b;
}

// What the merge of one batch collected, each list in accepted order.
struct Collected {
  // A set, so five ops on one item rebuild it once; it is ordered by id rather than by acceptance.
  std::set<Id16, Id16Less> affected;
  std::vector<Id16> removed;
  std::vector<Id16> strips;
  // Null when no meta op was accepted. A later one overwrites an earlier one, so the newest stamp
  // in the batch remains.
  sync::SyncOpRef meta;
  bool trees_changed = false;
  std::vector<sync::SyncOpRef> rules;
  // Empty means the batch did not mention the setting, which differs from an explicit false.
  std::optional<bool> read_receipts;
  std::vector<sync::SyncOpRef> statuses;
  std::vector<sync::SyncOpRef> reaches;
  std::vector<sync::SyncOpRef> recipient_actions;
  std::vector<sync::SyncOpRef> copies;
  std::vector<sync::SyncOpRef> contacts;
};

bool is_contact_list_key(std::string_view key) noexcept {
  return key.starts_with(kBlockedPrefix) || key.starts_with(kDeletedPrefix) ||
         key.starts_with(kDisabledPrefix) || key.starts_with(kStrangersPrefix);
}

// Sorts a path op by its key, first match first. A key that matches no branch has been merged into
// the log and needs nothing more here.
void collect_path(SyncContext& ctx, const sync::SyncOpRef& op, const change::PathValue& body,
                  std::uint64_t now, Collected& c, SyncApplyOutcome& out) {
  const std::string_view key = body.key.view();
  if (key == kMetaKey) {
    c.meta = op;
  } else if (key.starts_with(kFolderKeyPrefix) || key.starts_with(kLabelKeyPrefix)) {
    // A flag is enough, because the trees are later read whole from the merged state and not from
    // the single ops.
    c.trees_changed = true;
  } else if (key == kAccountDeletedKey && body.value) {
    const proto::ByteView v = body.value->view();
    out.account_deleted = proto::Bytes(v.begin(), v.end());
  } else if (key == kReadReceiptsKey) {
    // Only a single byte of 1 turns the setting on. A missing value, a 0 or the two bytes 1, 0 all
    // give false, so removing the key counts as off.
    c.read_receipts = body.value && body.value->view().size() == 1 && body.value->view()[0] == 1;
  } else if (is_contact_list_key(key)) {
    c.contacts.push_back(op);
  } else if (key.starts_with(kAbuseSentPrefix)) {
    std::optional<proto::ByteView> value;
    if (body.value) value = body.value->view();
    // Applied during the merge loop, so it takes effect before any of the commits below. A removed
    // key is passed on as an empty optional.
    apply_abuse_list(ctx.abuse.get(), key, value, ctx.own, now);
  } else if (is_app_namespace(key)) {
    out.app_data_changed = true;
  } else if (key.starts_with(kHubPrefix)) {
    out.hub_changed = true;
  } else if (key.starts_with(kFanoutPrefix)) {
    c.reaches.push_back(op);
  } else if (key.starts_with(kRecipientActionPrefix)) {
    c.recipient_actions.push_back(op);
  }
}

// Chooses by the change's type at compile time. Types without a branch stay in the log and trigger
// no further step.
void collect_op(SyncContext& ctx, const sync::SyncOpRef& op, std::uint64_t now, Collected& c,
                SyncApplyOutcome& out) {
  std::visit(
      [&](const auto& body) {
        using B = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<B, change::ItemMeta> || std::is_same_v<B, change::ItemFlag> ||
                      std::is_same_v<B, change::ItemFolder> ||
                      std::is_same_v<B, change::ItemLabels> ||
                      std::is_same_v<B, change::ItemSnooze>) {
          c.affected.insert(body.item_id);
        } else if constexpr (std::is_same_v<B, change::ItemAttachmentsRemoved>) {
          c.affected.insert(body.item_id);
          // Listed twice on purpose of use: the item's state is rebuilt in one commit and its
          // attachments are dropped in a later one.
          c.strips.push_back(body.item_id);
        } else if constexpr (std::is_same_v<B, change::RetentionRuleValue>) {
          c.rules.push_back(op);
        } else if constexpr (std::is_same_v<B, change::RecipientStatus>) {
          c.statuses.push_back(op);
        } else if constexpr (std::is_same_v<B, change::SentCopy>) {
          c.copies.push_back(op);
        } else if constexpr (std::is_same_v<B, change::ContactEntry> ||
                             std::is_same_v<B, change::ContactKeysEntry>) {
          c.contacts.push_back(op);
        } else if constexpr (std::is_same_v<B, change::DraftRecord>) {
          out.app_data_changed = true;
        } else if constexpr (std::is_same_v<B, change::PathValue>) {
          collect_path(ctx, op, body, now, c, out);
        }
      },
      op->change());
}

// Whether the log already knows the map: it has keys, a tombstone or a pruned deletion.
bool map_tracked(const sync::SyncState& state, const Id16& id) {
  return state.map_index.contains(id) || state.tombstones.contains(id) || state.pruned.contains(id);
}

// The synced templates, signatures and node counter; the trees never come from the meta.
void adopt_meta(Mailbox& mailbox, const sync::SyncOpRef& op) {
  const auto* body = std::get_if<change::PathValue>(&op->change());
  // A different change, a missing value or bytes that do not decode leave the local meta as it is.
  if (body == nullptr || !body->value) return;
  auto synced = proto::decode_mailbox_meta(body->value->view());
  if (!synced) return;
  static const proto::MailboxMeta empty_meta;
  const proto::MailboxMeta& local = mailbox.meta ? *mailbox.meta : empty_meta;
  // Stops before asking for a writable meta when nothing would change. With equal templates and
  // signatures, local counter 7 and synced 5 returns here; synced 9 goes on.
  if (synced->templates == local.templates && synced->signatures == local.signatures &&
      local.node_counter >= synced->node_counter) {
    return;
  }
  proto::MailboxMeta& meta = meta_for_write(mailbox);
  meta.templates = std::move(synced->templates);
  meta.signatures = std::move(synced->signatures);
  // The counter never moves backwards: local 7 with synced 5 stays 7.
  meta.node_counter = std::max(meta.node_counter, synced->node_counter);
}

// Two messages removed and one item deleted add 3 to the change count, while only the two removed
// ids are listed.
void add_commit(SyncApplyOutcome& out, const MailboxCommitResult& r) {
  out.removed_ids.insert(out.removed_ids.end(), r.removed.begin(), r.removed.end());
  out.change_count = saturating_add(out.change_count, r.removed.size());
  out.change_count = saturating_add(out.change_count, r.items_deleted);
}

}  // namespace

std::expected<SyncApplyOutcome, DeliveryError> apply_synced_ops(
    SyncContext& ctx, store::Store& store, MailState& mail, std::span<const sync::SyncOpRef> ops,
    std::uint64_t now, std::optional<OpVerdicts> verdicts) {
  if (!mail.sync) return std::unexpected(apply_sync_failure(sync::SyncError::not_loaded()));
  sync::SyncState& state = *mail.sync;
  Mailbox& mailbox = mail.mailbox;
  SyncApplyOutcome out;
  Collected c;

  // 1. By stamp, stable.
  std::vector<std::size_t> order(ops.size());
  // Positions are sorted, not the ops, so that verdicts[i] still belongs to ops[i]. Stamps 30, 10,
  // 20 give the order 1, 2, 0, and ops with equal stamps keep their batch order.
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return sync::op_stamp(*ops[a]) < sync::op_stamp(*ops[b]);
  });

  // 2. Verify and merge, collecting what each accepted op touches.
  for (const std::size_t i : order) {
    const sync::SyncOpRef& op = ops[i];
    if (!op) {
      out.all_accepted = false;
      continue;
    }
    // An old op for an item the log does not track is dropped without clearing all_accepted. If
    // the limit were 100 seconds, an op of time 50 would still pass at 150 and be skipped at 151.
    // Tracked items are exempt, so late changes to them still merge.
    if (const auto map = sync::sync_entry_id(*op);
        map && op->time() + kSyncStaleItemSecs < now && !map_tracked(state, *map)) {
      continue;
    }
    sync::SyncResult<sync::ApplyOutcome> merged = sync::ApplyOutcome::no_effect();
    if (verdicts) {
      // A short verdict list rejects the rest: with three ops and two verdicts, the op at position
      // 2 is refused.
      if (i >= verdicts->size() || (*verdicts)[i] == 0) {
        out.all_accepted = false;
        continue;
      }
      merged = sync::sync_admit_op(state, op, now);
    } else {
      // Without verdicts the merge is given the sending replica's device entry, or null when the
      // map does not hold it.
      const auto device = ctx.device_map.find(op->replica());
      merged = sync::sync_merge_remote(
          state, op, device == ctx.device_map.end() ? nullptr : &device->second, now);
    }
    // A refused op costs only itself; the batch goes on and the caller learns of it through
    // all_accepted.
    if (!merged) {
      out.all_accepted = false;
      continue;
    }
    // An op without effect is neither counted nor treated as a refusal.
    if (merged->kind == sync::ApplyOutcome::Kind::NoEffect) continue;
    out.accepted_count = saturating_add(out.accepted_count, 1);
    // A deletion is counted as accepted, but it skips collect_op because there is no item left to
    // rebuild.
    if (merged->kind == sync::ApplyOutcome::Kind::MapDeleted) {
      c.removed.push_back(merged->map_id);
      continue;
    }
    collect_op(ctx, op, now, c, out);
  }

  // 3. Removals, the held messages kept.
  if (!c.removed.empty()) {
    auto r = remove_messages(mailbox, store, c.removed, now);
    if (!r) return std::unexpected(DeliveryError::mail(std::move(r.error())));
    add_commit(out, *r);
  }

  // 4. Items, trees and rules in one commit.
  if (!c.affected.empty() || !c.rules.empty() || c.meta || c.trees_changed) {
    std::vector<Id16> rebuilt;
    auto r = commit_retention_change(mailbox, store, now, [&](Mailbox& m) {
      // Meta goes first, because reading the trees below takes the mailbox's meta as input.
      if (c.meta) adopt_meta(m, c.meta);
      for (const Id16& id : c.affected) {
        // Only ids for which the call reports a change count as rebuilt.
        if (apply_synced_item_state(m, state, id)) rebuilt.push_back(id);
      }
      if (c.trees_changed) {
        static const proto::MailboxMeta empty_meta;
        SyncedTrees trees = read_synced_folders_labels(state, m.meta ? *m.meta : empty_meta);
        replace_trees(m, std::move(trees.folders), std::move(trees.labels));
      }
      for (const sync::SyncOpRef& op : c.rules) {
        const auto& rule = std::get<change::RetentionRuleValue>(op->change());
        std::optional<proto::ByteView> value;
        if (rule.value) value = rule.value->view();
        apply_synced_retention_rule(m.retention, rule.rule_id, value);
      }
    });
    if (!r) return std::unexpected(DeliveryError::mail(std::move(r.error())));
    // Reported only once the commit has succeeded.
    out.changed_ids.insert(out.changed_ids.end(), rebuilt.begin(), rebuilt.end());
    out.change_count = saturating_add(out.change_count, rebuilt.size());
    add_commit(out, *r);
  }

  // 5. The stripped messages' attachments.
  if (!c.strips.empty()) {
    auto r = mailbox_commit(mailbox, store, now, c.strips);
    if (!r) return std::unexpected(DeliveryError::mail(std::move(r.error())));
    for (const Id16& id : r->stripped) {
      // A stripped message is also in the affected set and may already be listed as rebuilt, so
      // the search keeps its id from appearing twice.
      if (std::find(out.changed_ids.begin(), out.changed_ids.end(), id) == out.changed_ids.end()) {
        out.changed_ids.push_back(id);
      }
    }
    add_commit(out, *r);
  }

  // 6. The read-receipt setting, the attachment policy kept.
  if (c.read_receipts && *c.read_receipts != mailbox.privacy.read_receipts) {
    auto r = set_mail_privacy(mailbox, store, *c.read_receipts, mailbox.privacy.attachments, now);
    if (!r) return std::unexpected(DeliveryError::mail(std::move(r.error())));
    add_commit(out, *r);
  }

  // 7. Statuses, reach values, the recipients cancelled or retried on another device, sent
  // copies.
  if (auto r = apply_recipient_statuses(store, mailbox, mail.outbox, state, c.statuses, now,
                                        out.status_events);
      !r) {
    return std::unexpected(DeliveryError::mail(std::move(r.error())));
  }
  ReachApplied reach;
  apply_reach_values(store, mail.outbox, state, c.reaches, reach);
  out.reach_addresses = std::move(reach.addresses);
  out.reach_for_unknown_message = reach.reach_for_unknown_message;
  RecipientActionsApplied actions;
  apply_recipient_actions(store, mail.outbox, state, c.recipient_actions, now, actions);
  // Appended after the events from the status ops, so those reach listeners first.
  std::move(actions.statuses.begin(), actions.statuses.end(),
            std::back_inserter(out.status_events));
  out.retried_addresses = std::move(actions.retried);
  // The copies are only gathered here; after_apply files them once this job has returned.
  out.sent_copies = collect_sent_copies(mailbox, mail.outbox, state, c.copies);

  // 8. Contacts, saved with the book.
  if (!c.contacts.empty() && ctx.contacts) {
    out.contacts_changed = apply_contact_changes(*ctx.contacts, c.contacts, ctx.own);
    // The book is written only if a contact op really changed it.
    if (out.contacts_changed) {
      auto keys = ctx.contacts->keys.read_blocking();
      auto book = ctx.contacts->state.read_blocking();
      if (auto saved = save_contact_book(store, *keys, *book, &ctx.contacts->committed); !saved) {
        return std::unexpected(DeliveryError::mail(std::move(saved.error())));
      }
    }
  }

  // 9. The log.
  if (auto flushed = sync::sync_state_flush(store, state); !flushed) {
    // The flush comes after the other fallible steps, so when one of them fails this call has not
    // yet written the merged ops. It runs even if no step above had work, since ops can be merged
    // without touching the mailbox.
    return std::unexpected(apply_sync_failure(std::move(flushed.error())));
  }
  return out;
}

// The body shares ownership of both lists, which keeps them alive until the job runs.
StoreJobBody<SyncApplyOutcome> apply_synced_ops_job(
    std::shared_ptr<const std::vector<sync::SyncOpRef>> ops,
    std::shared_ptr<const std::vector<std::uint8_t>> verdicts) {
  return [ops = std::move(ops), verdicts = std::move(verdicts)](
             MailState& mail, store::Store& store,
             const StoreJobEnv& env) -> std::expected<SyncApplyOutcome, DeliveryError> {
    if (!mail.sync) return std::unexpected(apply_sync_failure(sync::SyncError::not_loaded()));
    std::optional<OpVerdicts> checked;
    // A null list leaves the optional empty and sends ops through sync_merge_remote; a list that
    // is present but empty refuses them instead.
    if (verdicts) checked = OpVerdicts(*verdicts);
    // A log opened without the recorder's context: no device map (the checks come with the
    // batch), no contact or abuse steps.
    SyncContext bare;
    bare.own = env.own_device;
    // May refer to the local fallback, so the context must not be kept beyond this call.
    SyncContext& ctx = mail.sync_context ? *mail.sync_context : bare;
    return apply_synced_ops(ctx, store, mail, *ops, env.now, checked);
  };
}

}  // namespace vantrel::mail
