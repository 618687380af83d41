/*
 * Takes an outgoing message from its recipient list to a sealed outbox entry and wakes the senders
 * that can deliver it. enqueue_outgoing_message resolves contacts, applies the policy, archive and
 * sponsorship checks, and fills a QueueMessageInput. prepare_queued_message seals that input
 * outside the job's locks, then queue_message_job writes the archive copy, key packets, outbox
 * rows and draft removal in one transaction. In-memory state follows the commit, and events,
 * indexing and wake-ups follow the job. The check functions answer small numeric codes, which the
 * caller wraps as Policy or Sponsor errors.
 */
#include "vantrel/mail/delivery/send_entry.hpp"

#include "vantrel/mail/delivery/receive.hpp"

#include <algorithm>
#include <set>
#include <utility>
#include <variant>

#include "store/stored_rows.hpp"
#include "vantrel/crypto/base/random.hpp"
#include "vantrel/crypto/billing/sponsor_statement.hpp"
#include "vantrel/crypto/identity/org_binding.hpp"
#include "vantrel/crypto/identity/user_digest.hpp"
#include "vantrel/mail/delivery/connections.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/index_jobs.hpp"
#include "vantrel/mail/delivery/receive.hpp"
#include "vantrel/mail/delivery/senders.hpp"
#include "vantrel/mail/store/mail_transaction.hpp"
#include "vantrel/mail/store/outbox_envelope.hpp"
#include "vantrel/mail/store/outbox_queue.hpp"
#include "vantrel/mail/store/receive.hpp"
#include "vantrel/mail/store/sent_records.hpp"
#include "vantrel/mail/store/tables.hpp"
#include "vantrel/proto/encoding/wipe.hpp"
#include "vantrel/proto/identity/org_binding.hpp"
#include "vantrel/proto/identity/user_address.hpp"
#include "vantrel/proto/mail/drafts.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/store/transaction.hpp"

namespace vantrel::mail {

namespace {

// The transaction's error: a store failure of BEGIN or COMMIT is Storage, a body answers the
// delivery error of its step.
struct QueueTxnError {
  DeliveryError error;
  // The constructors are implicit so that a transaction body can return
  // std::unexpected(DeliveryError) and have it convert to this type.
  QueueTxnError(store::StoreError e) : error(DeliveryError::storage(std::move(e))) {}  // NOLINT
  QueueTxnError(DeliveryError e) : error(std::move(e)) {}                              // NOLINT
};

// The sent record of the message: the signed content, the own device and address, the items of
// the attachments; complete and read.
std::expected<proto::MessageRecord, DeliveryError> sent_record(const crypto::SignedSeal& sealed,
                                                               const QueueMessageInput& in,
                                                               std::uint64_t now) {
  proto::MessageRecord record;
  record.message_id = sealed.sealed.envelope.message_id;
  record.sender_device = in.own.device_id;
  auto sender = proto::BoundedString<proto::kMailSenderMaxLen>::copy(in.own_address);
  // An address longer than kMailSenderMaxLen is refused with a Codec error, not cut short.
  if (!sender) return std::unexpected(DeliveryError{delivery_error::Codec{sender.error()}});
  record.sender = std::move(*sender);
  record.time = now;
  record.content = sealed.content;
  // The blind recipients come from the seal result, not from the content, and are kept in a field
  // of their own. Without blind recipients the field stays at its default.
  if (!sealed.sealed.bcc.empty()) {
    auto bcc = proto::MailPartyList::from(sealed.sealed.bcc);
    if (!bcc) return std::unexpected(DeliveryError{delivery_error::Codec{bcc.error()}});
    record.bcc = std::move(*bcc);
  }
  auto items = proto::MailIdList::from(in.attachment_items);
  if (!items) return std::unexpected(DeliveryError{delivery_error::Codec{items.error()}});
  record.attachment_items = std::move(*items);
  record.content_complete = true;
  record.read = true;
  return record;
}

// The draft's store item (its mail item row, draft row and blobs) and its per-id rows.
store::StoreResult<void> delete_draft_txn(store::StoreTxn& txn, const Id16& draft_id) {
  // The row is read first because it holds the item id needed for the last step. The per-id rows
  // go even when there is no mail item row, and a draft without one counts as deleted, not as an
  // error.
  auto row = store::txn_get_row(txn, tables::kMailItem.name, draft_id);
  if (!row) return std::unexpected(std::move(row.error()));
  for (const std::string_view table : {proto::kAppDraftTable, proto::kAppForwardTable}) {
    if (auto d = store::txn_delete_row(txn, table, draft_id); !d) {
      return std::unexpected(std::move(d.error()));
    }
  }
  if (!*row) return {};
  return store::txn_delete_item(txn, (*row)->item);
}

// The message sealed as the job queues it: attachment items and descriptors of different counts
// UnexpectedFrame, no key set or a seal failure CryptoFault.
std::expected<crypto::SignedSeal, DeliveryError> seal_queued_message(const QueueMessageInput& in) {
  // queue_message_job pairs descriptor i with attachment_items[i], so unequal counts would read
  // past the end of the shorter list or leave an item without a descriptor.
  if (in.message.content.attachments.size() != in.attachment_items.size()) {
    return std::unexpected(DeliveryError{delivery_error::UnexpectedFrame{}});
  }
  // Later code relies on this test: the archive signer in queue_message_job dereferences key_set
  // without asking again.
  if (!in.own.key_set) return std::unexpected(DeliveryError{delivery_error::CryptoFault{}});
  auto sealed = crypto::seal_and_keep_content(in.message, in.own.key_set->identity,
                                              in.own.device_id, in.message_id);
  if (!sealed) {
    return std::unexpected(
        DeliveryError{delivery_error::CryptoFault{static_cast<std::uint8_t>(sealed.error())}});
  }
  return std::move(*sealed);
}

}  // namespace

// Does the slow part of queueing: sealing, encoding and, for a large envelope, writing the file.
// It blocks its thread, both on the lock and on the file, so it belongs on the blocking pool and
// not in a coroutine.
std::expected<std::shared_ptr<PreparedMessage>, DeliveryError> prepare_queued_message(
    const QueueMessageInput& in, StoreLock& store) {
  auto sealed = seal_queued_message(in);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  auto envelope = proto::encode_versioned(sealed->sealed.envelope);
  if (!envelope)
    return std::unexpected(DeliveryError::mail(MailStoreError::codec(envelope.error())));
  // Declared right after the encode succeeds, so the encoded bytes are wiped on each return below,
  // including the staging error.
  const proto::WipeOnExit wipe{*envelope};
  // An envelope of exactly kRowEnvelopeMax bytes still counts as small; one byte more is staged as
  // a file. The empty optional tells the job that no file was staged.
  if (envelope->size() <= kRowEnvelopeMax) {
    return std::make_shared<PreparedMessage>(PreparedMessage{std::move(*sealed), std::nullopt});
  }
  std::filesystem::path blob_directory;
  {
    // The lock is held just long enough to copy the directory path. Holding it across stage_blob
    // would make other store users wait for the file write.
    auto locked = store.lock_blocking();
    blob_directory = locked->blob_directory;
  }
  auto staged = store::stage_blob(blob_directory, *envelope);
  if (!staged) return std::unexpected(DeliveryError::storage(std::move(staged.error())));
  return std::make_shared<PreparedMessage>(PreparedMessage{std::move(*sealed), std::move(*staged)});
}

// Returns the body without running it, so the caller can make it part of a larger job. The input
// moves into the closure, and pointers taken from it below stay valid while the body runs. Without
// a prepared message the body seals for itself, under the job's locks.
StoreJobBody<QueuedMessage> queue_message_job(QueueMessageInput input) {
  return [in = std::move(input)](
             MailState& state, store::Store& store,
             const StoreJobEnv& env) -> std::expected<QueuedMessage, DeliveryError> {
    std::expected<crypto::SignedSeal, DeliveryError> sealed_here;
    if (!in.prepared) {
      sealed_here = seal_queued_message(in);
      if (!sealed_here) return std::unexpected(std::move(sealed_here.error()));
    }
    // Points into the prepared message or into the local result. Both outlive each use below, so
    // the sealed message is not copied.
    const crypto::SignedSeal* sealed = in.prepared ? &in.prepared->sealed : &*sealed_here;
    const auto& descriptors = in.message.content.attachments;
    // The record is built once, and the mailbox copy, the archive copy and its time stamp all take
    // the same env.now.
    auto record = sent_record(*sealed, in, env.now);
    if (!record) return std::unexpected(std::move(record.error()));

    std::vector<QueuedRecipient> recipients;
    std::vector<std::vector<PeerDeviceKeys>> devices;
    recipients.reserve(in.recipients.size());
    devices.reserve(in.recipients.size());
    for (const SendRecipient& r : in.recipients) {
      // recipients and devices grow together, so index i means the same person in both. Skipping
      // an entry in just one of them would pair keys with the wrong address.
      recipients.push_back({r.address, {}, static_cast<std::uint8_t>(r.kind)});
      devices.push_back(r.devices);
    }
    std::vector<QueuedAttachment> attachments;
    attachments.reserve(descriptors.size());
    for (std::size_t i = 0; i < descriptors.size(); ++i) {
      // Indexing attachment_items by i rests on the equal counts checked when the message was
      // sealed.
      attachments.push_back({in.attachment_items[i], descriptors[i].chunks.items()});
    }
    std::vector<store::ItemId> attachment_items;
    for (const Id16& id : in.attachment_items) attachment_items.push_back(store::ItemId{id});
    MailboxCopy copy{new_mail_item(record->content, *record, env.now,
                                   record->content.attachments.items(), proto::MailOrigin::Sent),
                     MailStoreRef{std::move(attachment_items), std::nullopt, {}, std::nullopt},
                     *record};
    auto plan = plan_outbox_message(sealed->sealed, recipients, attachments, env.now,
                                    in.expiry_window, std::move(copy));
    if (!plan) return std::unexpected(DeliveryError::mail(std::move(plan.error())));
    // The plan borrows the staged envelope and does not own it; in.prepared keeps it alive until
    // committed() is called below.
    if (in.prepared && in.prepared->envelope) plan->staged_envelope = &*in.prepared->envelope;

    // Carries the results out of the transaction, so that memory is changed after the commit and
    // not from inside it.
    struct Written {
      QueuedOutbox outbox;
      std::optional<QueuedArchiveCopy> archive_copy;
    };
    auto written = store::store_transaction(
        store, [&](store::StoreTxn& txn) -> std::expected<Written, QueueTxnError> {
          Written w;
          // The archive copy is made in the same transaction as the outbox rows, so an error while
          // copying also stops the message from being queued.
          if (in.archive) {
            auto archived = build_received_archive_message(store, in.own_address, *record, env.now,
                                                           ArchiveDirection::Sent);
            if (!archived) return std::unexpected(detail::job_error(std::move(archived.error())));
            // The signer holds a pointer into the caller's key set, which is known to be there
            // because sealing refuses an input without one.
            const ArchiveSigner signer{&in.own.key_set->identity, in.own.device_id, in.own_address};
            auto copied = archive_copy_insert(txn, *in.archive, signer, *archived,
                                              ArchiveDirection::Sent, env.now);
            if (!copied) return std::unexpected(detail::job_error(std::move(copied.error())));
            w.archive_copy = *copied;
          }
          if (auto k = make_key_packets(txn, in.own, sealed->sealed, plan->entry.recipients,
                                        devices, env.now);
              !k) {
            return std::unexpected(DeliveryError::storage(std::move(k.error())));
          }
          auto queued = queue_outbox_message_txn(txn, *plan);
          if (!queued) return std::unexpected(DeliveryError::mail(std::move(queued.error())));
          // The draft goes in the transaction that queues the message. If queueing fails the draft
          // is still there, and if it succeeds no draft is left beside the sent message.
          if (in.draft_id) {
            if (auto d = delete_draft_txn(txn, *in.draft_id); !d) {
              return std::unexpected(DeliveryError::storage(std::move(d.error())));
            }
          }
          w.outbox = std::move(*queued);
          return w;
        });
    if (!written) return std::unexpected(std::move(written.error().error));
    // Called after the transaction has succeeded, since from then on the stored message depends on
    // the staged file. The error returns above leave without this call.
    if (in.prepared && in.prepared->envelope) in.prepared->envelope->committed();
    QueuedMessage out;
    // The in-memory outbox and mailbox change here, after the commit. A failed transaction has
    // returned by now, so memory does not show a message that the store lacks.
    out.message_id =
        apply_queued_outbox(state.outbox, std::move(written->outbox), store, &state.mailbox);
    out.archive_copy = written->archive_copy;
    return out;
  };
}

namespace {

// A queued message with the statuses of its recipients and the peers that have outbound mail
// waiting (sorted, each once), as the queueing job leaves the outbox.
struct QueuedPeers {
  // statuses belongs to this message alone, while with_work covers the whole outbox and can name
  // peers of earlier messages.
  QueuedMessage queued;
  std::vector<std::pair<std::string, proto::RecipientStatus>> statuses;
  std::vector<std::string> with_work;
};

// One walk of the outbox: a peer has work when any of its recipients has.
QueuedPeers queued_peers(const MailState& state, QueuedMessage queued) {
  // The message is moved into the result first, so the lookup below must use p.queued and not the
  // parameter.
  QueuedPeers p{std::move(queued), {}, {}};
  if (auto it = state.outbox.find(p.queued.message_id); it != state.outbox.end()) {
    for (const auto& r : it->second.recipients) {
      p.statuses.emplace_back(std::string(r.address.view()), r.status);
    }
  }
  // Views into the outbox, which the job holds for its whole run.
  std::set<std::string_view> peers;
  // Answering false for each address keeps the search going to the end, which turns a find into a
  // full walk. The set drops repeats and sorts.
  find_outbox_work_address(state, [&peers](std::string_view address) {
    peers.insert(address);
    return false;
  });
  // Copies the views into owned strings, because the result outlives the job and its hold on the
  // outbox.
  p.with_work.assign(peers.begin(), peers.end());
  return p;
}

struct VerifiedBinding {
  proto::Digest32 org{};
  std::string domain;
};

// Bindings that don't decode or don't verify for this identity key at the given time are skipped
// without an error. A card whose bindings all fail is thus treated like a card with none.
std::vector<VerifiedBinding> verified_bindings(const proto::ContactCard& card, std::uint64_t now) {
  std::vector<VerifiedBinding> out;
  for (const proto::CardBinding& bytes : card.bindings) {
    auto binding = proto::decode_versioned<proto::OrgBinding>(proto::ByteView(bytes.view()));
    if (!binding) continue;
    auto bound = crypto::verify_bound_address(*binding, card.identity_key.view(), now);
    if (!bound) continue;
    out.push_back({bound->org_key_hash, bound->mail_address.domain});
  }
  return out;
}

// The contact rule for one verified binding: the own organisation always, else the rule.
bool contact_rule_allows(const PolicyView& view, const VerifiedBinding& b) {
  // The four-iterator form also compares lengths, so an org_id of another length doesn't match on
  // a common prefix.
  if (std::equal(b.org.begin(), b.org.end(), view.org_id.begin(), view.org_id.end())) return true;
  const auto& external = view.policy.contacts.external;
  if (std::holds_alternative<proto::AnyContacts>(external)) return true;
  if (const auto* listed = std::get_if<proto::DomainContacts>(&external)) {
    // Domains are compared whole: a listed example.org admits a binding for example.org but not
    // one for mail.example.org.
    return std::any_of(listed->domains.begin(), listed->domains.end(),
                       [&](const auto& d) { return d.view() == b.domain; });
  }
  // Reached for a rule that is neither open to anyone nor a domain list; then just the own
  // organisation passes.
  return false;
}

// Every state other than Ended counts as live, so a grant that is no longer in its normal state
// but has not ended still works.
bool grant_live(const proto::SponsorGrant& g, std::uint64_t now) {
  return proto::sponsor_grant_state(g, now) != proto::GrantState::Ended;
}

}  // namespace

// Gives one entry per verified binding in card order, so an organisation with two bindings appears
// twice. The sponsorship check just searches the list, so repeats do no harm there.
std::vector<proto::Digest32> verified_binding_orgs(const proto::ContactCard& card,
                                                   std::uint64_t now) {
  std::vector<proto::Digest32> out;
  for (const VerifiedBinding& b : verified_bindings(card, now)) out.push_back(b.org);
  return out;
}

// The first failing test decides the code: 3 when the archive covers the own address but is not
// ready, 5 for an attachment over the limit, 2 for a recipient the contact rule refuses. A message
// that breaks several rules reports the earliest of these.
std::expected<void, std::uint8_t> policy_check_outgoing(
    const PolicyView& view, std::span<const proto::ContactCard> cards,
    std::span<const proto::AttachmentRef> attachments, std::uint64_t now) {
  if (archive_covers(view.policy.archive, view.own_address) && !view.archive_ready) {
    return std::unexpected(std::uint8_t{3});
  }
  if (const auto& largest = view.policy.content.max_attachment_bytes) {
    for (const proto::AttachmentRef& a : attachments) {
      // The limit itself is allowed: with a maximum of 1000 bytes, 1000 passes and 1001 is
      // refused. Each attachment is measured alone, not the sum, and without a limit in the policy
      // this test is skipped.
      if (a.size > *largest) return std::unexpected(std::uint8_t{5});
    }
  }
  const bool anyone = std::holds_alternative<proto::AnyContacts>(view.policy.contacts.external);
  for (const proto::ContactCard& card : cards) {
    // One allowed binding is enough, so a contact bound to both the own organisation and an
    // unlisted domain passes. A contact with no verified binding passes only when the rule admits
    // anyone.
    const std::vector<VerifiedBinding> bindings = verified_bindings(card, now);
    const bool passes =
        bindings.empty() ? anyone
                         : std::any_of(bindings.begin(), bindings.end(),
                                       [&](const auto& b) { return contact_rule_allows(view, b); });
    if (!passes) return std::unexpected(std::uint8_t{2});
  }
  return {};
}

SponsorBook sponsor_book_new(const proto::Digest32& sponsor_id) {
  return SponsorBook{sponsor_id, {}};
}

// With a cosigner key, both keys and the time go into verification; without one, the grant is
// checked against the sponsor's key alone and now is not used. The book changes only after every
// check has passed.
std::expected<void, proto::SponsorError> accept_sponsor_grant(
    SponsorBook& book, proto::SponsorGrant grant, const proto::HybridPublicKey& sponsor_key,
    const proto::HybridPublicKey* cosigner_key, std::uint64_t now) {
  // Each book belongs to one sponsor. A grant that names another is refused before any signature
  // work.
  if (grant.sponsor_id != book.sponsor_id) {
    return std::unexpected(proto::SponsorError::BadSignature);
  }
  auto verified = cosigner_key != nullptr
                      ? crypto::verify_sponsor_grant(grant, sponsor_key, *cosigner_key, now)
                      : crypto::verify_sponsor_grant_sig(grant, sponsor_key);
  if (!verified) return std::unexpected(verified.error());
  auto address = proto::parse_canonical_user_address(grant.user_address.view());
  if (!address) return std::unexpected(proto::SponsorError::Invalid);
  // The key is the address formatted anew from its parsed form, so one user has one entry. Lookups
  // in the book use the text they are given, which must be spelled the same way to match.
  std::string text = proto::fmt_user_address(*address);
  auto held = book.grants.find(text);
  // The grant issued last is the sponsor's current word, also when it ends the sponsorship
  // sooner than the one it replaces.
  if (held != book.grants.end() && held->second.issued_at > grant.issued_at) return {};
  // Reached when no grant is held or the held one is not newer. With a held grant issued at 200,
  // one from 100 is dropped and still reported as success, while one from 200 or 300 replaces it.
  book.grants.insert_or_assign(std::move(text), std::move(grant));
  return {};
}

// Answers from the scope of the held grant; an address without a grant is not reply-only.
bool is_reply_only_sponsored(const SponsorBook& book, std::string_view address) {
  auto it = book.grants.find(address);
  return it != book.grants.end() && it->second.scope == proto::SponsorScope::ReplyOnly;
}

// Code 1 means no live grant, 2 a recipient outside every live sponsor's organisation, and 0 a
// recipient who is covered but may only be answered with a token. Recipients are judged in order
// and the first refusal is returned, so one bad recipient stops the whole message.
std::expected<void, std::uint8_t> check_sponsored_send(
    std::span<const proto::SponsorGrant> grants, const std::optional<proto::ReplyToken>& token,
    const proto::Id16& conversation_id,
    std::span<const std::vector<proto::Digest32>> recipient_orgs, std::uint64_t now) {
  if (std::none_of(grants.begin(), grants.end(),
                   [&](const auto& g) { return grant_live(g, now); })) {
    return std::unexpected(std::uint8_t{1});
  }
  // A token counts when it names this conversation, expires strictly after now and comes from a
  // sponsor whose grant is live. One that expires exactly at now is already out.
  const bool token_valid = token && token->conversation_id == conversation_id &&
                           token->expires_at > now &&
                           std::any_of(grants.begin(), grants.end(), [&](const auto& g) {
                             return grant_live(g, now) && g.sponsor_id == token->sponsor_id;
                           });
  for (const std::vector<proto::Digest32>& orgs : recipient_orgs) {
    bool covered = false;
    bool accepted = false;
    for (const proto::SponsorGrant& g : grants) {
      // An organisation is matched against sponsor_id, so a recipient without verified bindings
      // matches no grant and ends as code 2.
      if (!grant_live(g, now) || std::find(orgs.begin(), orgs.end(), g.sponsor_id) == orgs.end()) {
        continue;
      }
      covered = true;
      // The token opens just its own sponsor's reply-only grant. Say S is ReplyOnly and the
      // recipient belongs to S: without a token the answer is 0, with a valid token from S the
      // recipient is accepted, and a token from another sponsor T changes nothing. token is read
      // only behind token_valid, which implies that it is set.
      if (g.scope == proto::SponsorScope::TwoWay ||
          (token_valid && g.sponsor_id == token->sponsor_id)) {
        accepted = true;
      }
    }
    // Coverage is tested first, because an uncovered recipient is also unaccepted and would
    // otherwise be reported as 0.
    if (!covered) return std::unexpected(std::uint8_t{2});
    if (!accepted) return std::unexpected(std::uint8_t{0});
  }
  return {};
}

namespace {

// The contact is the entry found when recipients were collected; its device list is used again
// when the keys are gathered.
struct RecipientEntry {
  std::string address;
  bool blind = false;
  ContactEntry contact;
};

// The contact's card from the contact book, under its read lock; none when the address does not
// parse or has no contact.
rt::awaitable<std::optional<proto::ContactCard>> card_of(DeliveryEngine& engine,
                                                         const std::string& address) {
  // The address is parsed before the read lock is taken, so bad input costs no wait.
  if (!proto::parse_user_address(address)) co_return std::nullopt;
  auto state = co_await engine.contacts->state.read();
  auto it = state->contacts.find(address);
  if (it == state->contacts.end()) co_return std::nullopt;
  // The card is copied out, since the read guard ends with this coroutine and a reference would
  // outlive it.
  co_return it->second.card;
}

}  // namespace

rt::awaitable<std::expected<OwnDeviceKeys, DeliveryError>> own_send_keys(DeliveryEngine& engine) {
  auto account = co_await engine.receive_account.get();
  if (!account) {
    // Without a receive account there are no own keys to seal with, and the send ends as a failed
    // session start.
    co_return std::unexpected(DeliveryError{delivery_error::SessionStart{SessionStartError{}}});
  }
  co_return account->own;
}

std::optional<PeerDeviceKeys> peer_device_keys_of(const PeerDevice& d) {
  return d.keys.get([&d]() -> std::optional<PeerDeviceKeys> {
    proto::DeviceListEntry entry;
    entry.device_id = d.device_id;
    entry.identity_key = d.identity;
    entry.dh_identity = d.entry_value;
    // A device without a prekey is still handed to the builder, with an empty bundle list.
    // enqueue_outgoing_message filters such devices out before it calls.
    if (!d.prekey) return build_peer_device(entry, d.user_digest, {});
    const proto::PreKeyBundle bundles[] = {*d.prekey};
    return build_peer_device(entry, d.user_digest, bundles);
  });
}

// The checks run before anything is queued, so a refusal leaves the outbox and the draft as they
// were. Once the queueing job has succeeded the id is returned whatever happens to indexing or
// delivery, because the message is then stored and waiting.
rt::awaitable<std::expected<Id16, DeliveryError>> enqueue_outgoing_message(
    EngineHandle engine, crypto::OutgoingMessage message, std::vector<Id16> attachment_items,
    std::optional<Id16> message_id, std::string own_address, std::optional<Id16> draft_id) {
  using Result = std::expected<Id16, DeliveryError>;
  // 1. The recipient set, in first-seen order.
  std::vector<RecipientEntry> recipients;
  // The first mention wins, and To and Cc are read before Bcc. An address in both To and Bcc gives
  // one visible recipient, so it gets a single entry and a single status.
  auto collect_recipient = [&](const proto::MailParty& party, bool blind) -> bool {
    const std::string address(party.user_id.view());
    auto contact = label_keyed_lookup(*engine->peer_tables, address);
    if (!contact) return false;
    for (const RecipientEntry& r : recipients) {
      if (r.address == address) return true;
    }
    recipients.push_back({address, blind, std::move(*contact)});
    return true;
  };
  for (const auto& p : message.content.to) {
    if (!collect_recipient(p, false))
      co_return Result(std::unexpected(DeliveryError{delivery_error::NotAContact{}}));
  }
  for (const auto& p : message.content.cc) {
    if (!collect_recipient(p, false))
      co_return Result(std::unexpected(DeliveryError{delivery_error::NotAContact{}}));
  }
  for (const auto& p : message.bcc) {
    if (!collect_recipient(p, true))
      co_return Result(std::unexpected(DeliveryError{delivery_error::NotAContact{}}));
  }
  // 2. One item per attachment.
  if (attachment_items.size() != message.content.attachments.size()) {
    // Checked before any policy or key work; sealing tests the same rule again for callers that
    // reach it another way.
    co_return Result(std::unexpected(DeliveryError{delivery_error::UnexpectedFrame{}}));
  }
  // One reading of the clock serves the policy, the new token's expiry and the sponsorship check,
  // so they can't disagree about what has expired. The queueing job uses its own env.now.
  const std::uint64_t now = engine_now(*engine);
  // 3. The policy, with the recipients' cards.
  const std::shared_ptr<const PolicyView> view = co_await engine->policy_view.get();
  // Without a policy view the whole step is skipped, including the card lookups.
  if (view) {
    std::vector<proto::ContactCard> cards;
    for (const RecipientEntry& r : recipients) {
      auto card = co_await card_of(*engine, r.address);
      // A recipient found in the peer tables can still lack a card in the contact book. Policy
      // can't be judged without the card, so the message is refused.
      if (!card) co_return Result(std::unexpected(DeliveryError{delivery_error::NotAContact{}}));
      cards.push_back(std::move(*card));
    }
    auto checked = policy_check_outgoing(*view, cards, message.content.attachments.items(), now);
    if (!checked)
      co_return Result(std::unexpected(DeliveryError{delivery_error::Policy{checked.error()}}));
  }
  // 4. The archive gate.
  auto gate = co_await archive_state_snapshot(*engine);
  // An error here refuses the message as a policy failure. A successful but empty answer means no
  // archive copy, and is looked at again when in.archive is set.
  if (!gate) {
    co_return Result(std::unexpected(
        DeliveryError{delivery_error::Policy{static_cast<std::uint8_t>(gate.error())}}));
  }
  // 5. Sponsorship. The token names the message's conversation, which a message that starts one
  // names by the id it is sealed under: the id is drawn here when none is given.
  if (!message_id) {
    auto drawn = crypto::random_id16();
    if (!drawn) co_return Result(std::unexpected(DeliveryError{delivery_error::CryptoFailed{}}));
    message_id = *drawn;
  }
  const Id16 conversation_id = conversation_id_of(message.content.in_reply_to,
                                                  message.content.references.items(), *message_id);
  // This is a reference into the message, so a token assigned below becomes part of the content
  // that is sealed. The steps that set it must stay ahead of the move of message into the job
  // input.
  auto& token = message.content.options.reply_token;
  const std::shared_ptr<const SponsorBook> book = co_await engine->sponsor_book.get();
  if (book && !token) {
    for (const RecipientEntry& r : recipients) {
      // The first recipient with a grant in the book is enough, since the token names the sponsor
      // and the conversation but no recipient. The loop stops there, and a token the caller
      // supplied is kept as it is.
      if (book->grants.find(r.address) == book->grants.end()) continue;
      const auto keys = co_await engine->key_set.get();
      auto made = crypto::make_reply_token(keys->identity, conversation_id, book->sponsor_id,
                                           crypto::reply_token_expiry(now));
      if (!made) {
        co_return Result(std::unexpected(
            DeliveryError{delivery_error::CryptoFailed{crypto::CryptoError::SigningFailed}}));
      }
      token = std::move(*made);
      break;
    }
  }
  const std::shared_ptr<const OwnGrants> grants = co_await engine->own_grants.get();
  // Without own grants the sender is not sponsored, and no sponsorship rule applies.
  if (grants) {
    if (!token) {
      // A token a member of the sponsor left in this conversation lets the answer through.
      auto find_body = [grants, conversation_id, now](MailState& state, store::Store& store,
                                                      const StoreJobEnv&)
          -> std::expected<std::optional<proto::ReplyToken>, DeliveryError> {
        return find_reply_token(store, state.mailbox, grants->grants, conversation_id, now);
      };
      auto found = co_await engine_job(engine, std::move(find_body));
      if (!found) co_return Result(std::unexpected(std::move(found.error())));
      // The search may come back empty. That is not an error here: check_sponsored_send then
      // decides, and a message whose recipients all have two-way grants still passes.
      token = std::move(*found);
    }
    std::vector<std::vector<proto::Digest32>> orgs;
    for (const RecipientEntry& r : recipients) {
      auto card = co_await card_of(*engine, r.address);
      // A missing card gives an empty list, which keeps orgs aligned with recipients and makes the
      // check refuse that recipient with code 2.
      orgs.push_back(card ? verified_binding_orgs(*card, now) : std::vector<proto::Digest32>{});
    }
    auto allowed = check_sponsored_send(grants->grants, token, conversation_id, orgs, now);
    if (!allowed)
      co_return Result(std::unexpected(DeliveryError{delivery_error::Sponsor{allowed.error()}}));
  }
  // 6. Seal and queue in one job.
  QueueMessageInput in;
  for (RecipientEntry& r : recipients) {
    SendRecipient s{
        r.address, r.blind ? proto::RecipientKind::Blind : proto::RecipientKind::Visible, {}};
    for (const SharedPeerDevice& d : r.contact.devices) {
      // Keys are gathered from confirmed devices that have a prekey. A recipient with no such
      // device still gets an entry with an empty device list, so the person is not dropped from
      // the message.
      if (!d->confirmed || !d->prekey) continue;
      if (auto k = peer_device_keys_of(*d)) s.devices.push_back(std::move(*k));
    }
    in.recipients.push_back(std::move(s));
  }
  // From here on message and the token reference into it must not be read, since their contents
  // now belong to in.
  in.message = std::move(message);
  in.attachment_items = std::move(attachment_items);
  in.message_id = message_id;
  if (*gate) in.archive = (*gate)->settings;
  {
    auto own = co_await own_send_keys(*engine);
    if (!own) co_return Result(std::unexpected(std::move(own.error())));
    in.own = std::move(*own);
  }
  in.own_address = std::move(own_address);
  in.expiry_window = engine->config.long_horizon.secs;
  in.draft_id = draft_id;
  // Sealed on the blocking pool before the job takes the mail-state and store locks, with a
  // large envelope's file written and synced there too: peers queueing at once sync such files
  // side by side. A small envelope goes into the queueing transaction as a row.
  {
    // in is borrowed by reference, which holds because the coroutine waits for the task right
    // below and doesn't touch in meanwhile. The store pointer is copied, so the task has its own
    // hold on it.
    auto prepare = [&in, store = engine->store] { return prepare_queued_message(in, *store); };
    auto prepared = co_await rt::spawn_blocking(std::move(prepare));
    if (!prepared) co_return Result(std::unexpected(std::move(prepared.error())));
    // With this set, queue_message_job skips its own sealing and uses the result made here.
    in.prepared = std::move(*prepared);
  }
  // The queueing and the read of what it changed (the recipients' statuses, the peers with work)
  // are one job: one hold of the locks and one wait for the log's sync per message.
  auto queue_body = [queue = queue_message_job(std::move(in))](
                        MailState& state, store::Store& store,
                        const StoreJobEnv& env) -> std::expected<QueuedPeers, DeliveryError> {
    auto queued = queue(state, store, env);
    // On failure the outbox is not walked, since nothing was queued.
    if (!queued) return std::unexpected(std::move(queued.error()));
    return queued_peers(state, std::move(*queued));
  };
  auto read = co_await engine_job(engine, std::move(queue_body));
  if (!read) co_return Result(std::unexpected(std::move(read.error())));
  const Id16 id = read->queued.message_id;
  // 7. The archive entry.
  if (read->queued.archive_copy)
    archive_queue_put(*engine, read->queued.archive_copy->seq, *read->queued.archive_copy);
  // 9. Status events of the message's recipients.
  for (auto& [peer, status] : read->statuses) {
    // The message id names the item, as in every later status of this message.
    send_event(*engine, EngineEvent{engine_event::Status{peer, status, id}});
  }
  signal_change(*engine);
  // The queued message is found by search from now on (a failed write leaves it waiting).
  {
    // The result is dropped on purpose: the message is already queued, so a failed index write
    // must not look like a failed send.
    std::vector<proto::Id16> stored{id};
    (void)co_await index_stored_messages(engine, std::move(stored));
  }
  // 10. Wake the senders of peers with work that can be reached now.
  for (const std::string& peer : read->with_work) {
    // The keys of all listed devices are offered, confirmed or not. If the contact is gone the
    // list stays empty, and a dial target is then what can still start a sender.
    std::vector<NodeKey> keys;
    if (auto contact = label_keyed_lookup(*engine->peer_tables, peer)) {
      for (const SharedPeerDevice& d : contact->devices) keys.push_back(d->node_key);
    }
    // A peer with neither a live connection nor a known dial target gets no sender now; its mail
    // stays in the outbox.
    if (live_connection_for(*engine, keys) || latest_dial_target(*engine, peer)) {
      ensure_sender(engine, peer);
    }
  }
  co_return Result(id);
}

}  // namespace vantrel::mail
