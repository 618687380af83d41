/*
 * Takes one delivered message from its sealed form to stored mail, and builds the peer keys that
 * opening and sealing need. receive_message_txn works inside a single store transaction: it
 * answers a known content id from its record, otherwise opens the message through the peer's
 * ratchet sessions and passes it to receive_opened, which checks, gates and stores it. Refusals
 * come back as ordinary outcomes with a detail code, while store failures come back as errors and
 * undo the transaction. The mailbox is only read here; a new item is handed back in the result.
 */
#include "vantrel/mail/store/receive.hpp"

#include <algorithm>
#include <utility>

#include "vantrel/crypto/billing/sponsor_statement.hpp"
#include "vantrel/crypto/device/device_list.hpp"
#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/crypto/sealing/attachment_lists_digest.hpp"
#include "vantrel/mail/store/content_records.hpp"
#include "vantrel/mail/store/mail_transaction.hpp"
#include "vantrel/mail/store/mailbox_commit.hpp"
#include "vantrel/mail/store/tables.hpp"
#include "vantrel/proto/billing/sponsor_state.hpp"

namespace vantrel::mail {

namespace {

// Zero is both the default detail and the code Declined carries for an attachment digest mismatch,
// so kind has to be read before detail.
ReceiveResult outcome(ReceiveKind kind, std::uint32_t detail = 0) {
  ReceiveResult r;
  r.outcome = ReceiveOutcome{kind, detail};
  return r;
}
ReceiveResult declined(std::uint32_t detail) { return outcome(ReceiveKind::Declined, detail); }

// The status code of a refused opening: no session 1, replayed 2, expired 3, rejected 1.
std::uint32_t opening_detail(ReceiveFailure f) noexcept {
  switch (f) {
    case ReceiveFailure::Replayed:
      return 2;
    case ReceiveFailure::Expired:
      return 3;
    // NoSession and Rejected land here. StoreFailed would too, but receive_message_txn returns an
    // error for it before asking for a code.
    default:
      return 1;
  }
}

bool same_text(std::string_view a, std::string_view b) noexcept {
  // The size test must come first, because this form of std::equal reads as many bytes from b as a
  // holds. Bytes are compared exactly, so addresses that differ in case do not match.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// The author counts as well as the to and cc lists, so a message from the own address passes. The
// bcc list travels outside the content and is not looked at here.
bool concerns(const proto::MessageContent& c, std::string_view own) noexcept {
  if (same_text(c.from.user_id.str(), own)) return true;
  for (const auto* list : {&c.to, &c.cc}) {
    for (const auto& p : *list) {
      if (same_text(p.user_id.str(), own)) return true;
    }
  }
  return false;
}

bool attachments_match(const proto::MessageContent& c, const proto::Digest32& expected) {
  return crypto::constant_time_eq(crypto::attachment_lists_digest(c.attachments.items()), expected);
}

// Takes the opened content and list.
proto::MessageRecord record_of(crypto::OpenedMessage& opened, const proto::OutboxEnvelope& envelope,
                               std::uint64_t now) {
  proto::MessageRecord r;
  r.message_id = opened.message_id;
  r.sender_device = envelope.sender_device;
  r.sender = opened.content.from.user_id;
  r.time = now;
  // This move empties opened.content, so the sender has to be copied before it, and callers must
  // read the content through the record afterwards.
  r.content = std::move(opened.content);
  r.key_flag = opened.flag;
  r.bcc = std::move(opened.bcc);
  return r;
}

MailStoreError store_error(store::StoreError e) { return MailStoreError(std::move(e)); }

// The steps after opening, inside the transaction.
MailResult<ReceiveResult> receive_opened(store::StoreTxn& txn, const Mailbox& mailbox,
                                         const ReceiveInputs& in, crypto::OpenedMessage& opened) {
  const proto::MessageContent& content = opened.content;
  // A copy, because record_of moves the content away while the sender is still needed for the
  // store reference.
  const std::string sender = content.from.user_id.str();
  // The author named inside the content must be the address this receive was started for,
  // otherwise one peer could write under another's name.
  if (!same_text(sender, in.peer_address)) return declined(1);
  if (!concerns(content, in.own_address) && !opened.flag) return declined(1);
  // Tested after opening, so the session advance belongs to this transaction even when the mail
  // itself is dropped.
  if (in.drop) return outcome(ReceiveKind::NotStored);
  if (in.gate != nullptr) {
    // Only a sender the gate names can need the conversation flag, which scans the mailbox.
    const bool flag = in.gate->entries.contains(sender) &&
                      conversation_has_other_author(mailbox, conversation_id_of(content), sender);
    if (arrival_gate(*in.gate, sender, content, in.now, flag, in.gate_keys) != GateVerdict::Allow) {
      return declined(6);
    }
  }
  // Checked before any mail is written, so a message with a tombstone for the same sender and id
  // is not brought back.
  auto tomb = tombstone_exists(txn, sender, opened.message_id);
  if (!tomb) return std::unexpected(std::move(tomb.error()));
  if (*tomb) return outcome(ReceiveKind::NotStored);

  const proto::MailItem* existing = mailbox_find(mailbox, opened.message_id);
  // An item with this id may still lack its content. It qualifies only if it was received, has the
  // same sender and its reference holds no content id yet; another sender reusing the id gets
  // NotStored and cannot replace it.
  if (existing != nullptr) {
    if (existing->origin != proto::MailOrigin::Received) return outcome(ReceiveKind::NotStored);
    const std::optional<std::string>& key = existing->sender;  // its delete key
    if (!(key ? same_text(*key, sender) : false)) return outcome(ReceiveKind::NotStored);
    auto ref = mailbox.refs.find(opened.message_id);
    if (ref == mailbox.refs.end() || ref->second.content_id) {
      return outcome(ReceiveKind::NotStored);
    }
    if (!check_attachment_list(content.attachments.items()) ||
        !attachments_match(content, in.expected_digest)) {
      // Both attachment failures give 0 here, while the path for a new item gives 4 for a refused
      // list and 0 for a wrong digest.
      return declined(0);
    }
    if (sender.size() > proto::kMailSenderMaxLen) {
      return std::unexpected(MailStoreError::malformed("sender"));
    }
    ReceiveResult r = outcome(ReceiveKind::StoreForItem);
    r.record = record_of(opened, in.delivered.envelope, in.now);
    return r;
  }

  if (!check_attachment_list(content.attachments.items())) return declined(4);
  if (!attachments_match(content, in.expected_digest)) return declined(0);
  if (sender.size() > proto::kMailSenderMaxLen) {
    return std::unexpected(MailStoreError::malformed("sender"));
  }
  proto::MessageRecord record = record_of(opened, in.delivered.envelope, in.now);
  auto items = store_received_record(txn, record);
  if (!items) return std::unexpected(store_error(std::move(items.error())));
  ReceiveResult r = outcome(ReceiveKind::Inserted);
  // The archive copy is queued in the same transaction, so a failure here also undoes the record
  // stored above.
  if (record.content_complete && in.archive != nullptr) {
    auto archived = archived_received_message(record, in.own_address, in.now, {});
    if (!archived) return std::unexpected(std::move(archived.error()));
    auto queued = archive_copy_insert(txn, *in.archive, in.archive_signer, *archived,
                                      ArchiveDirection::Received, in.now);
    if (!queued) return std::unexpected(std::move(queued.error()));
    r.archive_copy = *queued;
  }
  proto::MailItem item =
      new_mail_item(record.content, record, in.arrival_time, record.content.attachments.items(),
                    proto::MailOrigin::Received);
  // The content id kept here makes a later arrival with the same message id end as NotStored, and
  // lets find_reply_token load the record.
  MailStoreRef ref{items->attachments, sender, items->item, in.content_id};
  if (auto w = insert_mail_item_row(txn, item, ref); !w) return std::unexpected(w.error());
  r.new_item.emplace(std::move(item), std::move(ref));
  r.record = std::move(record);
  return r;
}

}  // namespace

// Decides whether a sender may reach the mailbox. Senders the gate does not list pass. A listed
// one needs a grant that has not ended, and then either always_allowed or a valid reply token for
// this conversation. The grant is tested first, so an ended one refuses even an always_allowed
// sender.
GateVerdict arrival_gate(const ArrivalGate& gate, std::string_view sender,
                         const proto::MessageContent& content, std::uint64_t now,
                         bool conversation_flag, std::span<const proto::HybridPublicKey> keys) {
  auto it = gate.entries.find(std::string(sender));
  if (it == gate.entries.end()) return GateVerdict::Allow;
  if (proto::grant_state(it->second.grant_expires_at, now) == proto::GrantState::Ended) {
    return GateVerdict::Refuse;
  }
  if (it->second.always_allowed) return GateVerdict::Allow;
  const auto& token = content.options.reply_token;
  // These comparisons run before the costlier key checks below. With expires_at 100, a token still
  // counts at now 99 and is refused at 100.
  if (!token || !crypto::constant_time_eq(token->sponsor_id, gate.token_value) ||
      !crypto::constant_time_eq(token->conversation_id, conversation_id_of(content)) ||
      !conversation_flag || now >= token->expires_at) {
    return GateVerdict::Refuse;
  }
  // One key that verifies the token is enough; an empty key list ends in Refuse.
  for (const auto& key : keys) {
    if (crypto::verify_reply_token(*token, key)) return GateVerdict::Allow;
  }
  return GateVerdict::Refuse;
}

// Returns nothing when the listed identity key does not parse. Without a verified bundle the peer
// is still returned but lacks prekeys: stored sessions keep working, while load_peer_session
// cannot start a new one.
std::optional<PeerDeviceKeys> build_peer_device(const proto::DeviceListEntry& entry,
                                                const crypto::Digest32& user_fingerprint,
                                                std::span<const proto::PreKeyBundle> bundles) {
  if (!crypto::hybrid_public_key_from_bytes(entry.identity_key.bytes)) return std::nullopt;
  PeerDeviceKeys peer;
  peer.device_id = entry.device_id;
  peer.user_fingerprint = user_fingerprint;
  peer.identity_dh_key = entry.dh_identity;
  peer.identity_key = entry.identity_key;
  const proto::PreKeyBundle* best = nullptr;
  for (const auto& b : bundles) {
    if (b.device_id != entry.device_id) continue;
    // The account the bundle states is checked when a session is started from it.
    if (!crypto::verify_prekey_bundle(b, entry.identity_key, b.fp_digest)) continue;
    // Keeps the newest bundle and, on a tie, the later one in the list: created_at 5, 9, 9 selects
    // the third.
    if (best == nullptr || b.created_at >= best->created_at) best = &b;
  }
  if (best != nullptr) {
    peer.signed_prekey = best->signed_prekey;
    peer.signed_prekey_id = best->signed_prekey_id;
    peer.kem_prekey = best->kem_prekey;
    peer.kem_prekey_id = best->kem_prekey_id;
    peer.prekeys_fingerprint = best->fp_digest;
  }
  return peer;
}

std::map<proto::DeviceId, proto::HybridPublicKey> device_key_map(
    std::span<const proto::HybridPublicKey> keys) {
  std::vector<std::pair<proto::DeviceId, proto::HybridPublicKey>> pairs;
  pairs.reserve(keys.size());
  for (const auto& k : keys) pairs.emplace_back(crypto::device_id_of_key(k), k);
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Sorted input lets the map be built in linear time. Keys with the same device id collapse into
  // one entry.
  return std::map<proto::DeviceId, proto::HybridPublicKey>(pairs.begin(), pairs.end());
}

MailResult<ReceiveResult> receive_message_txn(store::Store& store, const Mailbox& mailbox,
                                              const ReceiveInputs& in) {
  return mail_store_transaction(store, [&](store::StoreTxn& txn) -> MailResult<ReceiveResult> {
    // Opening advances the stored session, so a repeated delivery is answered from its record
    // instead of being opened a second time.
    auto stored = txn_load_inbox_record(txn, in.content_id);
    if (!stored) return std::unexpected(store_error(std::move(stored.error())));
    if (*stored) {
      ReceiveResult r = outcome(ReceiveKind::AlreadyStored);
      r.record = std::move((*stored)->record);
      return r;
    }
    auto opened = open_delivered_with_sessions(txn, *in.own, in.peer, in.delivered, in.now);
    if (!opened) {
      if (opened.error().code == ReceiveFailure::StoreFailed) {
        // Nothing of a half-done acceptance may stay: the whole receive rolls back.
        return std::unexpected(MailStoreError::malformed(tables::kSession.word));
      }
      return declined(opening_detail(opened.error().code));
    }
    return receive_opened(txn, mailbox, in, *opened);
  });
}

}  // namespace vantrel::mail
