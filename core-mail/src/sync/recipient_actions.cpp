/*
 * Keeps cancel and retry decisions about single outbox recipients in the sync log and carries them
 * back into the outbox. Each decision sits under a path key made of message id and address, which
 * one function builds and another parses, so the two must change together. Local decisions are
 * written to the log and flushed; incoming ops are decoded and applied where the recipient's
 * current status still permits it. Cancels already in the log can also be replayed for one
 * message, for an outbox entry that the op itself did not reach.
 */
#include "vantrel/mail/sync/recipient_actions.hpp"

#include <algorithm>
#include <variant>

#include "vantrel/mail/store/outbox_edits.hpp"
#include "vantrel/mail/store/outbox_progress.hpp"
#include "vantrel/mail/sync/key_space.hpp"
#include "vantrel/mail/sync/sync_context.hpp"
#include "vantrel/proto/text/id_text.hpp"
#include "vantrel/sync/merge.hpp"

namespace vantrel::mail {

namespace {

// Must equal the number of characters id16_to_hex appends in recipient_action_key, because the
// parser cuts the id off by this length.
constexpr std::size_t kHexIdLen = 32;

std::optional<SyncedRecipientAction> decode_action(proto::ByteView bytes) {
  auto v = proto::decode_versioned<SyncedRecipientAction>(bytes);
  if (!v) return std::nullopt;
  return *v;
}

const proto::OutboxRecipient* recipient_of(const OutboxEntry& entry, std::string_view address) {
  for (const proto::OutboxRecipient& r : entry.recipients) {
    if (r.address.view() == address) return &r;
  }
  return nullptr;
}

// Waiting and delivering are the two states a cancel may still act on; with any other status
// cancel_here changes nothing and returns false.
bool delivery_open(const proto::RecipientStatus& s) noexcept {
  return std::holds_alternative<proto::RecipientWaiting>(s) ||
         std::holds_alternative<proto::RecipientDelivering>(s);
}

// Cancels the recipient of `address` when its delivery is still open; true when it did.
bool cancel_here(store::Store& store, OutboxMap& outbox, const Id16& message_id,
                 std::string_view address) {
  const OutboxEntry* entry = find_outbox_entry(outbox, message_id);
  if (entry == nullptr) return false;
  const proto::OutboxRecipient* r = recipient_of(*entry, address);
  if (r == nullptr || !delivery_open(r->status)) return false;
  auto cancelled = outbox_record_progress(outbox, store, message_id, address);
  return cancelled && !cancelled->empty();
}

}  // namespace

std::string recipient_action_key(const Id16& message_id, std::string_view address) {
  std::string key(kRecipientActionPrefix);
  key.append(proto::id16_to_hex(message_id));
  key.push_back('/');
  key.append(address);
  return key;
}

// The returned address is a view into the caller's key, not a copy, so the key's storage must
// outlive the result.
std::optional<std::pair<Id16, std::string_view>> parse_recipient_action_key(
    std::string_view key) noexcept {
  if (!key.starts_with(kRecipientActionPrefix)) return std::nullopt;
  key.remove_prefix(kRecipientActionPrefix.size());
  // The smallest accepted remainder is 34 characters: 32 of id, the slash, and at least one of
  // address. The size test comes first so that reading position 32 stays in range, and an empty
  // address is refused.
  if (key.size() < kHexIdLen + 2 || key[kHexIdLen] != '/') return std::nullopt;
  auto id = proto::id16_from_hex(key.substr(0, kHexIdLen));
  if (!id) return std::nullopt;
  return std::pair{*id, key.substr(kHexIdLen + 1)};
}

std::optional<SyncedRecipientAction> synced_recipient_action(const sync::SyncState& state,
                                                             const Id16& message_id,
                                                             std::string_view address) {
  auto value = path_value(state, recipient_action_key(message_id, address));
  if (!value) return std::nullopt;
  return decode_action(*value);
}

sync::SyncResult<std::size_t> record_recipient_actions(MailState& mail, store::Store& store,
                                                       const Id16& message_id,
                                                       std::span<const std::string> addresses,
                                                       const SyncedRecipientAction& action,
                                                       std::uint64_t now) {
  // Without a sync state, context or signer, this succeeds with zero recorded instead of failing,
  // so callers can use it when sync is not attached.
  if (!mail.sync || !mail.sync_context || !mail.sync_context->signer) return std::size_t{0};
  sync::SyncState& state = *mail.sync;
  auto encoded = proto::encode_versioned(action);
  if (!encoded) return std::unexpected(sync::SyncError::corrupt());
  std::size_t recorded = 0;
  for (const std::string& address : addresses) {
    // sync_set_named takes the prefix separately, so it is cut off the full key here, leaving the
    // id, the slash and the address.
    const std::string name =
        recipient_action_key(message_id, address).substr(kRecipientActionPrefix.size());
    auto op = sync::sync_set_named(state, kRecipientActionPrefix, name, proto::ByteView(*encoded),
                                   now, mail.sync_context->signer);
    if (!op) return std::unexpected(op.error());
    // A successful call may carry no op; such an address is not counted, and if no address is
    // counted the flush below is skipped.
    if (op->has_value()) ++recorded;
  }
  if (recorded > 0) {
    if (auto r = sync::sync_state_flush(store, state); !r) return std::unexpected(r.error());
  }
  return recorded;
}

void apply_recipient_actions(store::Store& store, OutboxMap& outbox, const sync::SyncState& state,
                             std::span<const sync::SyncOpRef> ops, std::uint64_t now,
                             RecipientActionsApplied& out) {
  for (const sync::SyncOpRef& op : ops) {
    const auto* body = std::get_if<sync::change::PathValue>(&op->change());
    if (body == nullptr || !body->value) continue;
    const auto key = parse_recipient_action_key(body->key.view());
    // Actions for a message whose map is deleted in the log are ignored, as are keys that do not
    // parse.
    if (!key || sync::sync_map_deleted(state, key->first)) continue;
    const auto action = decode_action(body->value->view());
    if (!action) continue;
    const auto& [message_id, address] = *key;
    if (action->kind == static_cast<std::uint8_t>(RecipientActionKind::Cancelled)) {
      // The status goes out only if this call really closed an open delivery, so applying the same
      // cancel again reports nothing more.
      if (cancel_here(store, outbox, message_id, address)) {
        out.statuses.push_back({message_id, std::string(address), proto::RecipientCancelled{}});
      }
      continue;
    }
    if (action->kind != static_cast<std::uint8_t>(RecipientActionKind::Retried)) continue;
    if (action->until <= now) continue;  // it would expire again at once
    const OutboxEntry* entry = find_outbox_entry(outbox, message_id);
    const proto::OutboxRecipient* r = entry ? recipient_of(*entry, address) : nullptr;
    // Only an expired recipient is retried, so a repeated retry op does not restart one that is
    // already waiting.
    if (r == nullptr || !std::holds_alternative<proto::RecipientExpired>(r->status)) continue;
    // The retry gets the time left, not the end time: with until 5000 and now 4200 it is 800. The
    // check above also keeps this unsigned subtraction from wrapping.
    if (!outbox_retry_recipient(outbox, store, message_id, address, now, action->until - now)) {
      continue;
    }
    out.statuses.push_back({message_id, std::string(address), proto::RecipientWaiting{}});
    // Addresses are listed once even when several messages to the same one are retried, while
    // statuses gets an entry per message and address.
    if (std::find(out.retried.begin(), out.retried.end(), address) == out.retried.end()) {
      out.retried.emplace_back(address);
    }
  }
}

std::vector<std::string> replay_recipient_cancels(store::Store& store, OutboxMap& outbox,
                                                  const sync::SyncState& state,
                                                  const Id16& message_id) {
  std::vector<std::string> out;
  const OutboxEntry* entry = find_outbox_entry(outbox, message_id);
  if (entry == nullptr) return out;
  // The addresses are copied first because cancel_here takes the outbox as mutable; the loop below
  // then holds no reference into the entry while it changes.
  std::vector<std::string> addresses;
  for (const proto::OutboxRecipient& r : entry->recipients)
    addresses.emplace_back(r.address.view());
  for (const std::string& address : addresses) {
    const auto action = synced_recipient_action(state, message_id, address);
    if (!action || action->kind != static_cast<std::uint8_t>(RecipientActionKind::Cancelled)) {
      continue;
    }
    if (cancel_here(store, outbox, message_id, address)) out.push_back(address);
  }
  return out;
}

}  // namespace vantrel::mail
