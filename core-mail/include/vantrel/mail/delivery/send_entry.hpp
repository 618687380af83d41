#pragma once
// Queueing an outgoing message: sealed once, its archive copy, one key packet per recipient
// device (each advancing that device's ratchet session), the outbox rows and the sent mailbox
// entry, all in one store transaction. The outbox map and the mailbox take the message only after
// COMMIT, so a failure anywhere leaves store, memory and sessions as they were.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/crypto/delivery/message_seal.hpp"
#include "vantrel/mail/delivery/archive_gate.hpp"
#include "vantrel/mail/delivery/peer_tables.hpp"
#include "vantrel/mail/delivery/session_jobs.hpp"
#include "vantrel/mail/store/archive_copies.hpp"
#include "vantrel/mail/store/store_lock.hpp"
#include "vantrel/proto/billing/sponsor_statement.hpp"
#include "vantrel/proto/identity/contact_card.hpp"
#include "vantrel/store/staged_blob.hpp"

namespace vantrel::mail {

// One peer of the message: its address text, its kind (a blind copy or not) and the keys of its
// devices that get a key packet now (confirmed devices with a pre-key).
struct SendRecipient {
  std::string address;
  proto::RecipientKind kind = proto::RecipientKind::Visible;
  std::vector<PeerDeviceKeys> devices;
};

// The key view of a device of the peer tables: its pre-keys when it has a bundle that verifies;
// none when its identity key does not parse.
std::optional<PeerDeviceKeys> peer_device_keys_of(const PeerDevice& device);

// The own device's keys with the account's user fingerprint, as the session start set them in
// the engine's receive account (session agreement binds that fingerprint); SessionStart without
// them.
rt::awaitable<std::expected<OwnDeviceKeys, DeliveryError>> own_send_keys(DeliveryEngine& engine);

struct PreparedMessage;

struct QueueMessageInput {
  crypto::OutgoingMessage message;
  std::vector<Id16> attachment_items;  // one item per attachment descriptor, in order
  std::optional<Id16> message_id;      // none: a fresh random id
  std::vector<SendRecipient> recipients;
  std::optional<ArchiveSettings> archive;  // the archive the message is also sealed for
  OwnDeviceKeys own;
  std::string own_address;
  std::uint64_t expiry_window = 0;  // seconds a queued message waits before it expires
  // The draft the message was made from: its store item (its "mail_item" and "app_draft" rows,
  // its forward record and attachment blobs) is deleted in the queueing transaction, so that the
  // message is queued and the draft gone, or neither.
  std::optional<Id16> draft_id;
  // The message sealed (and a large envelope written) before the job (prepare_queued_message);
  // none: the job seals it and writes the envelope in its transaction.
  std::shared_ptr<PreparedMessage> prepared;
};

// A message sealed before the queueing job takes its locks. An envelope too large for its row
// (above kRowEnvelopeMax) is also written to its blob file and synced then: the job's transaction
// adopts the file, so nothing is synced under the locks but the log. A file whose transaction
// never commits is removed with this (or, after a crash, by the store's sweep at the next open).
// A smaller envelope goes into the job's transaction as a row (`envelope` none), with no file.
struct PreparedMessage {
  crypto::SignedSeal sealed;
  std::optional<store::StagedBlob> envelope;
};
// Seals `in`'s message and stages an envelope above kRowEnvelopeMax in the store's
// `blob_directory`, with the job's errors for the sealing; Storage when the file cannot be
// written. The store's lock is taken (on the calling thread) only to read the folder of such an
// envelope: a small one is sealed without it.
std::expected<std::shared_ptr<PreparedMessage>, DeliveryError> prepare_queued_message(
    const QueueMessageInput& in, StoreLock& store);

struct QueuedMessage {
  Id16 message_id{};
  std::optional<QueuedArchiveCopy> archive_copy;
};

// The job. Errors: attachment items and descriptors of different counts UnexpectedFrame (before
// anything); a seal failure CryptoFault with its code; an archive copy or session write failure
// Storage; an outbox or mailbox write failure MailError.
StoreJobBody<QueuedMessage> queue_message_job(QueueMessageInput input);

// --- the checks before queueing ---

// The organisation ids (BLAKE3 of the organisation key) of the card's address bindings that
// verify under the card's identity key at `now`, in card order; a binding that does not decode or
// verify is left out.
std::vector<proto::Digest32> verified_binding_orgs(const proto::ContactCard& card,
                                                   std::uint64_t now);

// The policy's checks of an outgoing message, the first refusal winning: 3 archiving applies to
// the own address and the archive is not ready; 5 an attachment above the policy's largest size;
// 2 a recipient (its card, in recipient order) outside the contact rule.
std::expected<void, std::uint8_t> policy_check_outgoing(
    const PolicyView& view, std::span<const proto::ContactCard> cards,
    std::span<const proto::AttachmentRef> attachments, std::uint64_t now);

// The grants of the sponsoring organisation the account belongs to, by sponsored address text.
struct SponsorBook {
  proto::Digest32 sponsor_id{};
  std::map<std::string, proto::SponsorGrant, std::less<>> grants;
};

SponsorBook sponsor_book_new(const proto::Digest32& sponsor_id);
// Error 1 (BadSignature) for another sponsor's grant before any signature work; with a
// co-signer key the full check (issue time, both signatures), without one the sponsor's
// signature only; then the canonical address. A held grant issued later than the new one stays;
// otherwise the new one goes in.
std::expected<void, proto::SponsorError> accept_sponsor_grant(
    SponsorBook& book, proto::SponsorGrant grant, const proto::HybridPublicKey& sponsor_key,
    const proto::HybridPublicKey* cosigner_key, std::uint64_t now);
bool is_reply_only_sponsored(const SponsorBook& book, std::string_view address);

// This account's own grants as a sponsored account.
struct OwnGrants {
  std::vector<proto::SponsorGrant> grants;
};

// The sponsorship rules of a sponsored account: 1 no grant that has not ended; for each
// recipient (its organisation ids) 2 no covering grant, 0 only reply-only cover and no valid
// token (one naming `conversation_id`, not expired, of a sponsor with a grant that has not
// ended).
std::expected<void, std::uint8_t> check_sponsored_send(
    std::span<const proto::SponsorGrant> grants, const std::optional<proto::ReplyToken>& token,
    const proto::Id16& conversation_id,
    std::span<const std::vector<proto::Digest32>> recipient_orgs, std::uint64_t now);

// --- the entry ---

// The send entry: recipients from the contact table (NotAContact), the attachment count
// (UnexpectedFrame), the policy (Policy 2, 3, 5, with the recipients' cards from the contact
// book), the archive gate (Policy 3 or 4), sponsorship (a reply token for the first sponsored
// recipient; Sponsor 0 to 2 for a sponsored account), then `queue_message_job`, the archive
// entry recorded, status events and the senders of every peer with outbox work woken. Once the
// message is queued its id is the answer: a failing status or wake step is logged, not returned.
// With `draft_id`, the draft's store item goes in the queueing transaction.
rt::awaitable<std::expected<Id16, DeliveryError>> enqueue_outgoing_message(
    EngineHandle engine, crypto::OutgoingMessage message, std::vector<Id16> attachment_items,
    std::optional<Id16> message_id, std::string own_address,
    std::optional<Id16> draft_id = std::nullopt);

}  // namespace vantrel::mail
