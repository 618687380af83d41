/*
 * Turns the outbox into sync changes so that other devices can follow a message's delivery. For
 * each message not marked deleted it stages a copy of the content if none is stored, the first
 * delivered or read status of each recipient, and a reach record naming the devices already
 * reached. Reach records are kept up only by the device that sent the message; they are withdrawn
 * by a change without a value once the recipient is finished. The results go into a change list,
 * and the outbox itself is only read.
 */
#include "vantrel/mail/sync/delivery_state.hpp"

#include <algorithm>
#include <cstring>
#include <variant>

#include "vantrel/crypto/sealing/associated_data.hpp"
#include "vantrel/proto/text/id_text.hpp"

namespace vantrel::mail {

namespace {

using sync::SyncError;
namespace change = sync::change;
namespace skey = sync::key;

std::string_view recipient_kind_text(proto::RecipientKind k) noexcept {
  switch (k) {
    case proto::RecipientKind::Visible:
      return "to";
    case proto::RecipientKind::Blind:
      return "bcc";
    case proto::RecipientKind::BlindWithList:
      break;
  }
  // Reached by BlindWithList, and by a value outside the enum.
  return "bcc_list";
}

// The copy of a message sent here without attachments, or none when it cannot be made.
std::optional<sync::SyncValue> sent_copy_value(const OutboxMap& outbox, const OutboxEntry& entry,
                                               store::Store& store, const Id16& message_id) {
  // Messages over the limit get no copy at all rather than a shortened recipient list; this also
  // makes the dereference of the bounded list below valid.
  if (entry.recipients.size() > kSentCopyEntriesMax) return std::nullopt;
  auto sealed = load_outbox_envelope(outbox, store, message_id);
  if (!sealed) return std::nullopt;
  const proto::OutboxEnvelope& envelope = sealed->envelope;
  const crypto::SealedContentView view{envelope.sealed_content.view(), envelope.message_id,
                                       envelope.sender_device, envelope.content_nonce,
                                       sealed->content_key.bytes};
  auto content = crypto::open_content<proto::MessageContent>(view);
  // A message with attachments is not copied, nor is one whose content does not open.
  if (!content || content->attachments.size() != 0) return std::nullopt;
  SentCopyValue value;
  value.content = std::move(*content);
  std::vector<SentCopyEntry> entries;
  for (const proto::OutboxRecipient& r : entry.recipients) {
    SentCopyEntry e{std::string(r.address.view()), std::string(recipient_kind_text(r.kind)), {}};
    if (r.delivered_to) e.device = proto::id16_to_hex(*r.delivered_to);
    entries.push_back(std::move(e));
  }
  value.entries = *proto::BoundedList<SentCopyEntry, kSentCopyEntriesMax>::from(std::move(entries));
  auto bytes = proto::encode_versioned(value);
  if (!bytes) return std::nullopt;
  auto bounded = sync::sync_value_bytes(*bytes);
  // The encoded bytes hold the opened message content, so they are zeroed as soon as the bounded
  // copy is made, before either return.
  std::fill(bytes->begin(), bytes->end(), std::uint8_t{0});
  if (!bounded) return std::nullopt;
  return std::move(*bounded);
}

bool id_less(const proto::DeviceId& a, const proto::DeviceId& b) noexcept {
  return std::memcmp(a.data(), b.data(), a.size()) < 0;
}

}  // namespace

std::optional<SentCopyValue> decode_sent_copy(proto::ByteView bytes) {
  auto v = proto::decode_versioned<SentCopyValue>(bytes);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// A message counts as sent here when its stored copy was written by this device, or when there is
// no copy yet, since the sender is the one that stages it.
bool sent_here(const sync::SyncState& state, const Id16& message_id, const proto::DeviceId& own) {
  const sync::SyncOpRef copy = sync::sync_state_get(state, skey::SentCopy{message_id});
  return !copy || copy->replica() == own;
}

sync::SyncResult<void> record_delivery_state(const sync::SyncState& state, const OutboxMap& outbox,
                                             store::Store& store, const proto::DeviceId& own,
                                             SyncChangeList& changes) {
  for (const auto& [message_id, entry] : outbox) {
    if (sync::sync_map_deleted(state, message_id)) continue;
    const sync::SyncOpRef stored_copy = sync::sync_state_get(state, skey::SentCopy{message_id});
    const bool here = !stored_copy || stored_copy->replica() == own;

    if (!stored_copy) {
      // When no copy can be made the message is simply left without one, and the rest of its
      // delivery state is still staged. A later call tries again.
      if (auto value = sent_copy_value(outbox, entry, store, message_id)) {
        changes.emplace_back(change::SentCopy{message_id, std::move(*value)});
      }
    }

    for (const proto::OutboxRecipient& r : entry.recipients) {
      const std::size_t kind = r.status.index();
      // Kind 2 is delivered and kind 3 is read, as the two time lookups below show; std::get would
      // throw for another kind.
      if (kind != 2 && kind != 3) continue;
      auto recipient = sync::SyncText::copy(r.address.view());
      if (!recipient) return std::unexpected(SyncError::oversize());
      // Only the first status is recorded: if delivered is already stored, a later read does not
      // replace it.
      if (sync::sync_state_get(state, skey::RecipientStatus{message_id, *recipient})) continue;
      if (!r.delivered_to) continue;
      const std::uint64_t at = kind == 2 ? std::get<proto::RecipientDelivered>(r.status).at
                                         : std::get<proto::RecipientRead>(r.status).at;
      changes.emplace_back(
          change::RecipientStatus{message_id, std::move(*recipient), *r.delivered_to, at});
    }

    // The two lists are matched by position, so the walk ends with the shorter one.
    const std::size_t n = std::min(entry.recipients.size(), entry.reaches.size());
    for (std::size_t i = 0; i < n; ++i) {
      const proto::OutboxRecipient& r = entry.recipients[i];
      const proto::OutboxReach& reach = entry.reaches[i];
      const std::string key = fanout_key(message_id, r.index);
      const std::optional<proto::ByteView> raw = path_value(state, key);
      const std::optional<ReachRecord> stored = raw ? decode_reach_record(*raw) : std::nullopt;
      const std::size_t kind = r.status.index();
      // A record stays published only while this device is the sender, the reach is open and the
      // status is neither kind 4 nor kind 5. In other cases a stored record is withdrawn below.
      if (here && !reach.done && kind != 4 && kind != 5) {
        // This check must come before the bounded copy of the address below, whose result is
        // dereferenced without a test.
        if (r.address.view().size() > kReachAddressMax) {
          return std::unexpected(SyncError::oversize());
        }
        std::vector<proto::DeviceId> devices(reach.devices.begin(), reach.devices.end());
        if (stored && stored->address.view() == r.address.view()) {
          // Devices already in the stored record are joined in, so that writing the local list
          // does not lose them.
          devices.insert(devices.end(), stored->devices.begin(), stored->devices.end());
        }
        // Sorting and removing repeats gives one form for each set of devices; otherwise the same
        // devices in another order would look like a change. Local B, A and stored A, C become A,
        // B, C, which differs from the stored list and is staged.
        std::sort(devices.begin(), devices.end(), id_less);
        devices.erase(std::unique(devices.begin(), devices.end()), devices.end());
        // Past the limit, the devices with the lowest ids are kept, whichever were reached first.
        if (devices.size() > kReachDevicesMax) devices.resize(kReachDevicesMax);
        if (stored && stored->message_id == message_id &&
            stored->address.view() == r.address.view() && stored->devices.items() == devices) {
          continue;
        }
        ReachRecord record;
        record.message_id = message_id;
        record.address = *proto::BoundedString<kReachAddressMax>::copy(r.address.view());
        record.devices =
            *proto::BoundedList<proto::DeviceId, kReachDevicesMax>::from(std::move(devices));
        auto encoded = encode_reach_record(record);
        if (!encoded) return std::unexpected(SyncError::corrupt());
        if (auto s = stage_path_value(changes, state, key, *encoded); !s) return s;
      } else if (raw) {
        auto text = sync::SyncText::copy(key);
        if (!text) return std::unexpected(SyncError::oversize());
        changes.emplace_back(change::PathValue{std::move(*text), std::nullopt});
      }
    }
  }
  return {};
}

}  // namespace vantrel::mail
