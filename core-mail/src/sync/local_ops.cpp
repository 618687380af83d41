/*
 * Records changes made on this device in the sync state and reads account values back out of it. A
 * write first gathers the state and signer, applies a signed op in memory, and flushes to the
 * store only if an op was produced. Without a sync state, context or signer, writes succeed with
 * false or zero and record nothing. The job at the end opens the sync state and attaches it to the
 * mail state, which the other functions depend on.
 */
#include "vantrel/mail/sync/local_ops.hpp"

#include <variant>

#include "vantrel/mail/store/adopt.hpp"
#include "vantrel/mail/sync/sync_context.hpp"
#include "vantrel/proto/text/id_text.hpp"

namespace vantrel::mail {

namespace {

using sync::SyncError;

std::optional<proto::Bytes> owned_path_value(const MailState& mail, std::string_view key) {
  if (!mail.sync) return std::nullopt;
  auto v = path_value(*mail.sync, key);
  if (!v) return std::nullopt;
  // Copies the bytes, because the view from path_value points into the sync state and the caller
  // may keep the result past the next change.
  return proto::Bytes(v->begin(), v->end());
}

// The state and signer a recording needs; none without a sync state.
struct Recording {
  sync::SyncState* state = nullptr;
  const sync::SyncSigner* signer = nullptr;
};
// The pointers refer to members of `mail`, so use them at once and do not keep them past a change
// of its sync state or context.
std::optional<Recording> recording_of(MailState& mail) {
  if (!mail.sync || !mail.sync_context || !mail.sync_context->signer) return std::nullopt;
  return Recording{&*mail.sync, &mail.sync_context->signer};
}

// Passes `recorded` on as the result and writes only when it is true. On a flush error the op has
// already been applied to the state in memory.
sync::SyncResult<bool> flushed(store::Store& store, sync::SyncState& state, bool recorded) {
  if (!recorded) return false;
  if (auto r = sync::sync_state_flush(store, state); !r) return std::unexpected(r.error());
  return true;
}

// Records one PathValue as it is, without comparing it with the current value.
sync::SyncResult<bool> record_path(MailState& mail, store::Store& store, std::string_view key,
                                   proto::ByteView value, std::uint64_t now) {
  auto rec = recording_of(mail);
  if (!rec) return false;
  auto text = sync::SyncText::copy(key);
  if (!text) return std::unexpected(SyncError::oversize());
  auto bytes = sync::sync_value_bytes(value);
  if (!bytes) return std::unexpected(bytes.error());
  auto op = sync::sync_apply_local(
      *rec->state, sync::change::PathValue{std::move(*text), std::move(*bytes)}, now, *rec->signer);
  if (!op) return std::unexpected(op.error());
  // An op result that holds no op is not an error: nothing was recorded, so there is no flush and
  // the caller gets false.
  return flushed(store, *rec->state, op->has_value());
}

bool allowed_prefix(std::string_view prefix) noexcept {
  return prefix == "app/" || prefix == "theme/" || prefix == "account/" || prefix == "support/";
}

}  // namespace

std::optional<proto::Bytes> account_value(const MailState& mail, std::string_view name) {
  std::string key(kAccountPrefix);
  key.append(name);
  return owned_path_value(mail, key);
}

std::optional<proto::Bytes> read_account_deleted(const MailState& mail) {
  return owned_path_value(mail, kAccountDeletedKey);
}

std::vector<RecipientStatusEntry> recipient_statuses(const MailState& mail,
                                                     const Id16& message_id) {
  std::vector<RecipientStatusEntry> out;
  for (SyncedDelivery& d : synced_deliveries(mail.sync, message_id)) {
    out.push_back({std::move(d.address), d.device_id, d.time});
  }
  return out;
}

sync::SyncResult<bool> set_account_value(MailState& mail, store::Store& store,
                                         std::string_view name, proto::ByteView value,
                                         std::uint64_t now) {
  auto rec = recording_of(mail);
  if (!rec) return false;
  auto op = sync::sync_set_named(*rec->state, kAccountPrefix, name, value, now, *rec->signer);
  if (!op) return std::unexpected(op.error());
  return flushed(store, *rec->state, op->has_value());
}

sync::SyncResult<bool> set_account_deleted(MailState& mail, store::Store& store,
                                           proto::ByteView value, std::uint64_t now) {
  return record_path(mail, store, kAccountDeletedKey, value, now);
}

// Stores the record under this device's own id, so devices do not overwrite one another's. True
// means that a new value was recorded and flushed.
sync::SyncResult<bool> publish_hub_record(MailState& mail, store::Store& store,
                                          proto::ByteView encoded_record, std::uint64_t now) {
  if (!mail.sync_context) return false;
  std::string key(kHubPrefix);
  key.append(proto::id16_to_hex(mail.sync_context->own));
  if (!mail.sync) return false;
  if (auto current = path_value(*mail.sync, key);
      current && current->size() == encoded_record.size() &&
      std::equal(current->begin(), current->end(), encoded_record.begin())) {
    return false;
  }
  return record_path(mail, store, key, encoded_record, now);
}

sync::SyncResult<std::size_t> write_prefix_batch(MailState& mail, store::Store& store,
                                                 std::string_view prefix,
                                                 const std::vector<PrefixEntry>& entries,
                                                 std::uint64_t now) {
  // The prefix is checked before the sync state, so a prefix that is not allowed is an error even
  // when nothing could be recorded.
  if (!allowed_prefix(prefix)) return std::unexpected(SyncError::corrupt());
  auto rec = recording_of(mail);
  if (!rec) return std::size_t{0};
  std::size_t count = 0;
  for (const auto& [name, value] : entries) {
    std::optional<proto::ByteView> v;
    // An entry without a value is passed on as none and not as empty bytes, which keeps the two
    // cases apart.
    if (value) v = proto::ByteView(*value);
    auto op = sync::sync_set_named(*rec->state, prefix, name, v, now, *rec->signer);
    // Stops at the first error and returns before the flush below, with the earlier entries
    // already applied in memory.
    if (!op) return std::unexpected(op.error());
    if (op->has_value()) ++count;
  }
  // One flush serves the whole batch. If two of three entries produce an op, the count is 2 and
  // the store is flushed once; if none does, it is not flushed.
  if (auto r = flushed(store, *rec->state, count > 0); !r) return std::unexpected(r.error());
  return count;
}

sync::SyncResult<std::size_t> record_draft_batch(MailState& mail, store::Store& store,
                                                 const std::vector<DraftEntry>& entries,
                                                 std::uint64_t now) {
  auto rec = recording_of(mail);
  if (!rec) return std::size_t{0};
  std::size_t count = 0;
  for (const auto& [id, value] : entries) {
    std::optional<proto::ByteView> v;
    if (value) v = proto::ByteView(*value);
    // Drafts are addressed by id instead of by prefix and name, so no prefix check is needed;
    // counting and flushing work as in write_prefix_batch.
    auto op = sync::sync_set_by_id(*rec->state, id, v, now, *rec->signer);
    if (!op) return std::unexpected(op.error());
    if (op->has_value()) ++count;
  }
  if (auto r = flushed(store, *rec->state, count > 0); !r) return std::unexpected(r.error());
  return count;
}

// Does nothing when there is no sync context to hold the flag.
void mark_contacts_dirty(MailState& mail) noexcept {
  if (mail.sync_context) mail.sync_context->contacts_dirty = true;
}

// Builds a job that owns its arguments, since it runs after this function has returned. The job
// gives true when it opened and attached a sync state, and false when one was already there and
// only the device map was replaced.
StoreJobBody<bool> install_device_list_job(std::shared_ptr<const crypto::DeviceKeySet> keys,
                                           std::vector<proto::DeviceListEntry> devices,
                                           std::shared_ptr<SharedContacts> contacts,
                                           std::shared_ptr<SharedAbuseState> abuse) {
  return [keys = std::move(keys), devices = std::move(devices), contacts = std::move(contacts),
          abuse = std::move(abuse)](MailState& mail, store::Store& store,
                                    const StoreJobEnv&) -> std::expected<bool, DeliveryError> {
    if (mail.sync && mail.sync_context) {
      install_device_map(*mail.sync_context, devices);
      return false;
    }
    // The journal is emptied and switched on before the open, so a failed open leaves it in that
    // condition with no sync state attached.
    mail.mailbox.journal = ChangeJournal{};
    mail.mailbox.journal.on = true;
    auto opened = open_sync_state(store, keys, devices, contacts);
    if (!opened) return std::unexpected(DeliveryError{delivery_error::SyncCodec{opened.error()}});
    // Set before the move below, after which `opened` must not be used for its contents.
    opened->context->abuse = abuse;
    attach_sync(mail, std::move(*opened));
    return true;
  };
}

}  // namespace vantrel::mail
