#pragma once
// The running session's contacts service: the book operations on the session's contact book and
// key book, each taking a user id text as typed or pasted (capitals and fingerprint dashes
// allowed). A changing operation holds the book's write locks (the key book's, then the
// contacts state's) for the operation only and calls the save hook once, before the locks are
// released; the hook starts a background persistence run and never waits. The views take the
// read locks only. Every operation is synchronous and never waits on the runtime.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/api/account/account.hpp"
#include "vantrel/api/contacts/request_run.hpp"
#include "vantrel/ipc/contacts/contact_views.hpp"
#include "vantrel/mail/store/contact_book.hpp"
#include "vantrel/proto/identity/invite_link.hpp"
#include "vantrel/proto/identity/received_introductions.hpp"
#include "vantrel/proto/identity/user_address.hpp"
#include "vantrel/proto/org/policy_document.hpp"

namespace vantrel::api {

struct Session;

// Called with the contacts state while its write lock is held, once per changing operation.
using ContactsSaveHook = std::function<void(const mail::ContactsState& book)>;
// The state of this account's network request to an address text (0 sending ... 4 expired), or
// none.
using RequestStateReader = std::function<std::optional<std::uint8_t>(const std::string& address)>;
// Hands a network request to the session's contacts operations (`submit_network_request`).
using RequestSubmitter = std::function<KindResult<void>(ContactRequestTarget, proto::Bytes)>;
// Whether the directory knows `address` as it is written (handle and fingerprint): its lookup's
// kind when it does not, before a request by id is handed over.
using PeerCheck = std::function<KindResult<void>(const proto::UserAddress& address)>;
// This account's network requests as the overview lists them, by address text.
using OutgoingRequestsReader = std::function<std::vector<ipc::OutgoingRequestView>()>;
// The received introductions as last stored (none: none kept).
using IntroductionsReader = std::function<std::shared_ptr<const proto::ReceivedIntroductions>()>;
// The organisation policy in force for the account (the default document when none is stored).
using PolicyReader = std::function<proto::PolicyDocument()>;

// The contact's detail and the send check are the interface's own records.
using ContactDetailView = ipc::ContactDetailView;
using SendCheckView = ipc::SendCheckView;
using ContactsOverviewView = ipc::ContactsOverviewView;

// The twelve five-digit groups (leading zeros kept) and the 65-byte code the QR code carries:
// 1, the account's user digest, the contact's. The QR matrix is made by the caller.
struct SafetyNumberView {
  std::string user_id;
  std::string display_name;
  std::vector<std::string> groups;
  proto::SafetyCodePayload qr_payload{};
  bool verified = false;
  bool key_changed = false;
  friend bool operator==(const SafetyNumberView&, const SafetyNumberView&) = default;
};

class ContactsService {
 public:
  ContactsService(std::shared_ptr<mail::SharedContacts> contacts, proto::UserAddress own_address,
                  proto::Digest32 own_digest, ContactsSaveHook save_hook);

  // invalid_user_id for a text that is no user address, in every operation below.
  // Drops a pending request, blocks, forgets a pending key change of a non-contact.
  KindResult<void> contact_block(std::string_view user_id);
  KindResult<void> contact_unblock(std::string_view user_id);  // no error when not blocked
  KindResult<void> contact_enable(std::string_view user_id);   // no existence check
  KindResult<void> contact_disable(std::string_view user_id);  // not_found: no contact
  // key_change_pending while a key change waits; not_found: no contact.
  KindResult<void> contact_mark_verified(std::string_view user_id);
  KindResult<void> contact_unverify(std::string_view user_id);  // not_found: no contact
  // Out of the contacts and the disabled set, the book saved; not_found: no contact.
  KindResult<void> contact_remove(std::string_view user_id);
  // not_found: no contact or no change waiting. Accepting makes the waiting keys the contact's
  // and clears the verified mark; rejecting drops the waiting change.
  KindResult<void> contact_accept_key_change(std::string_view user_id);
  KindResult<void> contact_reject_key_change(std::string_view user_id);
  KindResult<void> contact_decline_request(std::string_view user_id);  // not_found: no request
  // The book's waiting request made a contact (unverified, without a pair secret); not_found
  // without one. For a book held with no running session: nothing is sent to the requester.
  KindResult<void> contact_accept_pending(std::string_view user_id);

  KindResult<ContactDetailView> contact_detail_view(std::string_view user_id) const;
  KindResult<SafetyNumberView> contact_safety_number_view(std::string_view user_id) const;
  // Never fails: per text in order, not an address or no contact -> not_contacts; deleted
  // account -> deleted; else disabled -> disabled; else a key change waiting -> paused.
  SendCheckView contacts_check_recipients(std::span<const std::string> recipients) const;

  // A new invite key kept in the book with its expiry (`valid_secs` kept within an hour and 30
  // days of `now`, saturating), the book saved; the link handed out for it. crypto_failed when
  // no key could be drawn (nothing kept).
  KindResult<proto::InviteLink> contact_create_invite(std::uint64_t valid_secs, std::uint64_t now);
  // The invite text every invite command hands out, made from `contact_create_invite`'s new
  // invite (the same lifetime rule): "app_url" is the invite link with the scheme word
  // "vantrel"; "url" is `base` + "/i/" + address + "#" + token when a base is given (the
  // deployment's invite link base), else "app_url"; "qr" is `qr` of "url" (its error answered,
  // the invite then kept in the book, as it may still be shared by its text).
  using QrMaker = std::function<KindResult<ipc::QrCodeView>(std::string_view)>;
  KindResult<ipc::InviteCreatedView> expiring_token_text(std::uint64_t lifetime_secs,
                                                         std::uint64_t now,
                                                         std::optional<std::string_view> base,
                                                         const QrMaker& qr);
  // Every kept invite with that id (lower-case hex of its key's hash) removed, the book saved;
  // not_found when none has it.
  KindResult<void> contact_revoke_invite(std::string_view id);
  // What an invite from `inviter` expiring at `expires_at` is to this account at `now`, in this
  // order: own, expired (the expiry not after now), blocked, already_contact, request_sent (a
  // network request sending, waiting or delivered), else new. Read locks only.
  ipc::ContactRelation contact_relation(const proto::UserAddress& inviter, std::uint64_t expires_at,
                                        std::uint64_t now) const;
  // Where `contact_relation` reads the network requests; without one no request counts as sent.
  void set_request_states(RequestStateReader reader) { request_states_ = std::move(reader); }
  // A network request to the inviter of `invite`, with the note as its text: form 3, its fields
  // the invite's digest (32 bytes), key (16) and expiry (8, big-endian). Without a submitter
  // contact_requests_unavailable; otherwise the submitter's answer.
  KindResult<void> contact_invite_request(const proto::InviteLink& invite, std::string_view note);
  // A request by id (form 1) to `address`, handed to the submitter as above once the peer check
  // has found the address (its kind, with nothing handed over, when it has not); without a peer
  // check the address goes as it is.
  KindResult<void> contact_id_request(const proto::UserAddress& address, std::string_view note);
  void set_request_submitter(RequestSubmitter submit) { submit_ = std::move(submit); }
  void set_peer_check(PeerCheck check) { peer_check_ = std::move(check); }
  // policy_restricted when the organisation policy turns the discovery method off; without a
  // policy reader every method is allowed.
  KindResult<void> contact_method_allowed(proto::DiscoveryMethod method) const;
  void set_policy_reader(PolicyReader reader) { policy_ = std::move(reader); }
  // Where the overview reads the outgoing requests; without one it lists none.
  void set_outgoing_requests(OutgoingRequestsReader reader) { outgoing_ = std::move(reader); }

  // Where the overview reads the received introductions; without one it lists none.
  void set_introductions(IntroductionsReader reader) { introductions_ = std::move(reader); }

  // A received introduction of `user_id` as the interface shows it at `now`: the introduced
  // user and its card's name, the introducer and its name when a contact, the expiry, and what
  // the introduced user is to this account (a new one whose introduction is not after `now`:
  // expired). Read locks only.
  ipc::IntroductionView introduction_view(const std::string& user_id,
                                          const proto::RecordedIntroduction& entry,
                                          std::uint64_t now) const;

  // Read locks only, never fails: the own address; the contacts in address order (verified, a
  // key change waiting, deleted, blocked, disabled); the pending requests, earliest first (the
  // introducer's name when the introducer is a contact); the outgoing requests; the blocked
  // addresses and, for each, its contact's name when it is one; the received introductions in
  // the introduced users' address order, as `introduction_view` at `now`.
  ContactsOverviewView contacts_overview(std::uint64_t now) const;

  const std::shared_ptr<mail::SharedContacts>& shared() const noexcept { return contacts_; }
  const proto::UserAddress& own_address() const noexcept { return own_address_; }

 private:
  std::shared_ptr<mail::SharedContacts> contacts_;
  proto::UserAddress own_address_;
  proto::Digest32 own_digest_{};
  ContactsSaveHook save_hook_;
  RequestStateReader request_states_;
  OutgoingRequestsReader outgoing_;
  IntroductionsReader introductions_;
  PolicyReader policy_;
  RequestSubmitter submit_;
  PeerCheck peer_check_;
};

// The running session's contacts service: its contact book and identity, saving through the
// session's contacts operations (a background persistence run per change).
std::shared_ptr<ContactsService> session_contacts_service(const std::shared_ptr<Session>& session);

}  // namespace vantrel::api
