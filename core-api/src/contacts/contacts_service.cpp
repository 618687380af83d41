/*
 * Carries out the user's actions on contacts and builds the views that show them. Changes parse
 * the address, take the write locks of the key book and then the contact state, edit, and call the
 * save hook while still locked; views take the read locks in the same order. What lies outside the
 * two books, such as open requests, policy, introductions and the sending of requests, is reached
 * through optional callbacks. The factory at the end wires these to a session through weak
 * pointers, so the service does not keep the session alive.
 */
#include "vantrel/api/contacts/contacts_service.hpp"

#include "vantrel/api/contacts/contact_exchange.hpp"

#include <limits>
#include <mutex>
#include <utility>

#include "vantrel/api/contacts/contacts_ops.hpp"
#include "vantrel/api/requests/outgoing_requests.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/crypto/identity/user_digest.hpp"
#include "vantrel/mail/contacts/contact_book_ops.hpp"
#include "vantrel/mail/delivery/contact_keys.hpp"
#include "vantrel/proto/identity/network_contact_requests.hpp"
#include "vantrel/runtime/bridge.hpp"

namespace vantrel::api {

namespace {

using proto::ErrorKind;

// Whatever the parser objected to, the caller sees InvalidUserId.
KindResult<proto::UserAddress> service_address(std::string_view text) {
  auto parsed = proto::parse_user_address(text);
  if (!parsed) return std::unexpected(ErrorKind::InvalidUserId);
  return std::move(*parsed);
}

// The key entry of the address's handle when it is this address's own entry.
proto::ContactKeyEntry* own_key_entry(mail::ContactKeyBook& keys, const proto::UserAddress& a,
                                      const std::string& text) {
  const auto it = keys.find(a.handle);
  if (it == keys.end() || it->second.address.view() != text) return nullptr;
  return &it->second;
}
// Serves callers that hold only read locks. The book is keyed by handle alone, so the entry found
// may carry a different full address; comparing the whole text turns that case into null instead
// of showing another address's keys.
const proto::ContactKeyEntry* own_key_entry(const mail::ContactKeyBook& keys,
                                            const proto::UserAddress& a, const std::string& text) {
  const auto it = keys.find(a.handle);
  if (it == keys.end() || it->second.address.view() != text) return nullptr;
  return &it->second;
}

// Every alternative other than the two device changes is reported as a root key change, so a new
// kind of change needs its own branch here.
ipc::KeyHistoryKind history_kind(const proto::KeyChange& change) {
  if (std::holds_alternative<proto::KeyChange::DeviceAdded>(change.value)) {
    return ipc::KeyHistoryKind::DeviceAdded;
  }
  if (std::holds_alternative<proto::KeyChange::DeviceRemoved>(change.value)) {
    return ipc::KeyHistoryKind::DeviceRemoved;
  }
  return ipc::KeyHistoryKind::RootKeyChanged;
}
// Compiles only while each alternative of the change has a `version`.
std::uint64_t history_version(const proto::KeyChange& change) {
  return std::visit([](const auto& v) -> std::uint64_t { return v.version; }, change.value);
}

}  // namespace

// The save hook may be empty, and each use tests it first. The other callbacks are set later
// through setters and may stay unset as well.
ContactsService::ContactsService(std::shared_ptr<mail::SharedContacts> contacts,
                                 proto::UserAddress own_address, proto::Digest32 own_digest,
                                 ContactsSaveHook save_hook)
    : contacts_(std::move(contacts)),
      own_address_(std::move(own_address)),
      own_digest_(own_digest),
      save_hook_(std::move(save_hook)) {}

// Runs `op` on both books under their write locks (key book first) and, when it succeeds, calls
// the save hook before the locks go.
#define VANTREL_CONTACTS_CHANGE(op)                           \
  auto address = service_address(user_id);                    \
  if (!address) return std::unexpected(address.error());      \
  const std::string text = proto::fmt_user_address(*address); \
  auto keys = contacts_->keys.write_blocking();               \
  auto state = contacts_->state.write_blocking();             \
  KindResult<void> done = (op);                               \
  if (done && save_hook_) save_hook_(*state);                 \
  return done

KindResult<void> ContactsService::contact_block(std::string_view user_id) {
  // The body uses `address`, `text`, `keys` and `state`, which the macro declares before it
  // evaluates the operation. The extra parentheses keep the lambda one macro argument whatever
  // commas it holds.
  VANTREL_CONTACTS_CHANGE(([&]() -> KindResult<void> {
    mail::block_contact(*state, *address);
    // Checked after the block has been applied. For someone who is not a contact a waiting key
    // change is dropped, since accepting or rejecting one requires a contact; for a contact it
    // stays to be settled.
    if (state->contacts.find(text) == state->contacts.end()) {
      if (auto* e = own_key_entry(*keys, *address, text)) e->pending_change.reset();
    }
    return {};
  }()));
}

// Reports success whether or not the user was blocked, so the save hook is called either way.
KindResult<void> ContactsService::contact_unblock(std::string_view user_id) {
  VANTREL_CONTACTS_CHANGE(([&]() -> KindResult<void> {
    mail::unblock_contact(*state, *address);
    return {};
  }()));
}

KindResult<void> ContactsService::contact_enable(std::string_view user_id) {
  VANTREL_CONTACTS_CHANGE(([&]() -> KindResult<void> {
    mail::enable_contact(*state, *address);
    return {};
  }()));
}

// Unlike enabling, this needs an existing contact. Disabling one that is already disabled succeeds
// again.
KindResult<void> ContactsService::contact_disable(std::string_view user_id) {
  VANTREL_CONTACTS_CHANGE(([&]() -> KindResult<void> {
    if (state->contacts.find(text) == state->contacts.end()) {
      return std::unexpected(ErrorKind::NotFound);
    }
    state->book.disabled.insert(text);
    return {};
  }()));
}

KindResult<void> ContactsService::contact_mark_verified(std::string_view user_id) {
  VANTREL_CONTACTS_CHANGE(([&]() -> KindResult<void> {
    const auto* e = own_key_entry(*keys, *address, text);
    // Tested before the mark is set, so a verification cannot be recorded while a new key waits
    // for a decision. KeyChangePending therefore also wins over NotFound.
    if (e != nullptr && mail::has_pending_key_change(*e)) {
      return std::unexpected(ErrorKind::KeyChangePending);
    }
    if (!mail::mark_contact_verified(*state, *address)) {
      return std::unexpected(ErrorKind::NotFound);
    }
    return {};
  }()));
}

KindResult<void> ContactsService::contact_unverify(std::string_view user_id) {
  VANTREL_CONTACTS_CHANGE(([&]() -> KindResult<void> {
    if (!mail::clear_contact_verified(*state, *address)) {
      return std::unexpected(ErrorKind::NotFound);
    }
    return {};
  }()));
}

// On NotFound the macro skips the save hook, as it does for every failed change.
KindResult<void> ContactsService::contact_remove(std::string_view user_id) {
  VANTREL_CONTACTS_CHANGE(([&]() -> KindResult<void> {
    if (!mail::remove_contact(*state, *address)) return std::unexpected(ErrorKind::NotFound);
    return {};
  }()));
}

// Moves the contact to the address of the accepted key. Both the contact and its own key entry
// must exist before either book is touched.
KindResult<void> ContactsService::contact_accept_key_change(std::string_view user_id) {
  VANTREL_CONTACTS_CHANGE(([&]() -> KindResult<void> {
    const auto contact = state->contacts.find(text);
    if (contact == state->contacts.end() || own_key_entry(*keys, *address, text) == nullptr) {
      return std::unexpected(ErrorKind::NotFound);
    }
    // The key book changes first: if it refuses, the contact record is still whole. The iterator
    // into the contacts stays valid, because only the other book is edited here.
    auto accepted = mail::accept_key_change(*keys, *address);
    if (!accepted) return std::unexpected(ErrorKind::NotFound);
    proto::ContactRecord record = std::move(contact->second);
    // The earlier verification was made against the old key, so the user has to verify again.
    record.verified = false;
    // The record was moved out above, so erasing the old key loses nothing. It is then stored
    // under the accepted address, which also works when that equals the old one; a record already
    // stored there is replaced.
    state->contacts.erase(contact);
    std::string renamed(accepted->entry.address.view());
    state->contacts.insert_or_assign(std::move(renamed), std::move(record));
    return {};
  }()));
}

// Only the key book changes. The contact keeps its address and its verified mark.
KindResult<void> ContactsService::contact_reject_key_change(std::string_view user_id) {
  VANTREL_CONTACTS_CHANGE(([&]() -> KindResult<void> {
    if (state->contacts.find(text) == state->contacts.end() ||
        own_key_entry(*keys, *address, text) == nullptr) {
      return std::unexpected(ErrorKind::NotFound);
    }
    if (!mail::reject_key_change(*keys, *address)) return std::unexpected(ErrorKind::NotFound);
    return {};
  }()));
}

KindResult<void> ContactsService::contact_decline_request(std::string_view user_id) {
  VANTREL_CONTACTS_CHANGE(([&]() -> KindResult<void> {
    // `erase` answers how many requests it removed, so one call both tests and removes; 0 means
    // there was nothing to decline.
    if (state->book.pending.erase(text) == 0) return std::unexpected(ErrorKind::NotFound);
    return {};
  }()));
}

KindResult<void> ContactsService::contact_accept_pending(std::string_view user_id) {
  VANTREL_CONTACTS_CHANGE(([&]() -> KindResult<void> {
    // Separates a request that is not there from one that is there but cannot be accepted. The
    // second case maps the exchange's own error through its numeric value.
    if (!state->book.pending.contains(text)) return std::unexpected(ErrorKind::NotFound);
    auto accepted = mail::accept_pending_request(*state, *address);
    if (!accepted)
      return std::unexpected(exchange_error_code(static_cast<std::uint8_t>(accepted.error())));
    return {};
  }()));
}

#undef VANTREL_CONTACTS_CHANGE

KindResult<ContactDetailView> ContactsService::contact_detail_view(std::string_view user_id) const {
  auto address = service_address(user_id);
  if (!address) return std::unexpected(address.error());
  const std::string text = proto::fmt_user_address(*address);
  // Both read locks are held to the end, so the record, the keys and the flags in the view belong
  // to one state of the books.
  auto keys = contacts_->keys.read_blocking();
  auto state = contacts_->state.read_blocking();
  const auto contact = state->contacts.find(text);
  if (contact == state->contacts.end()) return std::unexpected(ErrorKind::NotFound);
  ContactDetailView view;
  view.user_id = text;
  view.pinned_user_id = text;
  view.display_name = std::string(contact->second.card.display_name.view());
  view.verified = contact->second.verified;
  if (const auto* e = own_key_entry(*keys, *address, text)) {
    view.pinned_user_id = std::string(e->address.view());
    view.devices = static_cast<std::uint32_t>(e->confirmed_devices.size());
    // The pending address goes out together with the contact's present verified mark, the one that
    // accepting the change would clear.
    if (e->pending_change) {
      view.key_change = ipc::KeyChangeView{std::string(e->pending_change->address.view()),
                                           contact->second.verified};
    }
    for (const auto& change : e->key_changes) {
      view.history.push_back({history_kind(change), history_version(change)});
    }
  }
  view.deleted_at = mail::contact_deleted_at(*state, text);
  view.blocked = mail::contact_is_blocked(*state, text);
  view.disabled = mail::contact_is_disabled(*state, text);
  return view;
}

KindResult<SafetyNumberView> ContactsService::contact_safety_number_view(
    std::string_view user_id) const {
  auto address = service_address(user_id);
  if (!address) return std::unexpected(address.error());
  const std::string text = proto::fmt_user_address(*address);
  auto keys = contacts_->keys.read_blocking();
  auto state = contacts_->state.read_blocking();
  const auto contact = state->contacts.find(text);
  if (contact == state->contacts.end()) return std::unexpected(ErrorKind::NotFound);
  // The digest comes from the contact's record, not the key book, so the number can be shown
  // without a key entry. The reference points into the record and relies on the read lock.
  const proto::Digest32& theirs = contact->second.fp_digest;
  const proto::SafetyNumber number = crypto::safety_number(own_digest_, theirs);
  SafetyNumberView view;
  view.user_id = text;
  view.display_name = std::string(contact->second.card.display_name.view());
  view.groups.reserve(number.groups.size());
  for (const std::uint32_t group : number.groups) {
    std::string digits = std::to_string(group);
    // Pads each group to five digits: 42 has two digits, gets 5 - 2 = 3 zeros and becomes 00042.
    // The `min` keeps the unsigned subtraction from wrapping if a group were longer than five
    // digits.
    view.groups.push_back(std::string(5 - std::min<std::size_t>(5, digits.size()), '0') + digits);
  }
  // Uses the same two digests in the same order as the number above, so the code and the digits
  // describe the same pair.
  view.qr_payload = proto::safety_code_payload(own_digest_, theirs);
  const auto* e = own_key_entry(*keys, *address, text);
  view.key_changed = e != nullptr && mail::has_pending_key_change(*e);
  // A mark made before the key changed no longer vouches for the key shown.
  view.verified = contact->second.verified && !view.key_changed;
  return view;
}

// The expiry is fixed from `now` before the locks are taken, so waiting for them does not lengthen
// the invite's life. The save hook runs only once the invite is in the book.
KindResult<proto::InviteLink> ContactsService::contact_create_invite(std::uint64_t valid_secs,
                                                                     std::uint64_t now) {
  const std::uint64_t expires_at = mail::invite_expiry(now, valid_secs);
  auto keys = contacts_->keys.write_blocking();
  auto state = contacts_->state.write_blocking();
  auto link = mail::create_invite(*state, expires_at, own_address_, own_digest_);
  if (!link) return std::unexpected(ErrorKind::CryptoFailed);
  if (save_hook_) save_hook_(*state);
  return std::move(*link);
}

// The invite is created and handed to the save hook before its texts and QR code are made. An
// error from `qr` is returned, but the invite stays in the book.
KindResult<ipc::InviteCreatedView> ContactsService::expiring_token_text(
    std::uint64_t lifetime_secs, std::uint64_t now, std::optional<std::string_view> base,
    const QrMaker& qr) {
  auto link = contact_create_invite(lifetime_secs, now);
  if (!link) return std::unexpected(link.error());
  ipc::InviteCreatedView view;
  view.app_url = proto::format_invite_link(*link, "vantrel");
  // Without a web base both links are the app link, and the QR code below encodes it too.
  view.url = base ? proto::format_invite_web_link(*link, *base) : view.app_url;
  view.expires_at = link->expires_at;
  auto code = qr(view.url);
  if (!code) return std::unexpected(code.error());
  view.qr = std::move(*code);
  return view;
}

KindResult<void> ContactsService::contact_revoke_invite(std::string_view id) {
  auto keys = contacts_->keys.write_blocking();
  auto state = contacts_->state.write_blocking();
  if (!mail::revoke_invite(*state, id)) return std::unexpected(ErrorKind::NotFound);
  if (save_hook_) save_hook_(*state);
  return {};
}

// The first matching answer wins: own address, expired, blocked, contact, open request, new. The
// user's own invite is thus Own even after it expired, and a blocked contact is Blocked, not
// AlreadyContact.
ipc::ContactRelation ContactsService::contact_relation(const proto::UserAddress& inviter,
                                                       std::uint64_t expires_at,
                                                       std::uint64_t now) const {
  if (inviter == own_address_) return ipc::ContactRelation::Own;
  // The expiry second itself no longer counts: with `expires_at` 1000 and `now` 1000 the answer is
  // Expired.
  if (expires_at <= now) return ipc::ContactRelation::Expired;
  const std::string text = proto::fmt_user_address(inviter);
  // The request's state is read before the book: a request that completes adds the contact to
  // the book before it leaves the requests, so the two reads cannot both miss it.
  const std::optional<std::uint8_t> status =
      request_states_ ? request_states_(text) : std::optional<std::uint8_t>{};
  {
    auto state = contacts_->state.read_blocking();
    if (mail::contact_is_blocked(*state, text)) return ipc::ContactRelation::Blocked;
    if (state->contacts.find(text) != state->contacts.end()) {
      return ipc::ContactRelation::AlreadyContact;
    }
  }
  // Sending (0), waiting (1) and delivered (2) are open; a failed or expired one may go again.
  if (status && *status <= 2) return ipc::ContactRelation::RequestSent;
  return ipc::ContactRelation::New;
}

// Goes straight to the submitter, without the lookup that a typed id gets first. The note is
// copied into bytes of its own, so the request does not depend on the caller's text.
KindResult<void> ContactsService::contact_invite_request(const proto::InviteLink& invite,
                                                         std::string_view note) {
  if (!submit_) return std::unexpected(ErrorKind::ContactRequestsUnavailable);
  return submit_(invite_request_target(invite), proto::Bytes(note.begin(), note.end()));
}

KindResult<void> ContactsService::contact_id_request(const proto::UserAddress& address,
                                                     std::string_view note) {
  if (!submit_) return std::unexpected(ErrorKind::ContactRequestsUnavailable);
  // A failed check returns its own error and nothing is submitted. With no check set the request
  // is submitted directly.
  if (peer_check_) {
    if (auto found = peer_check_(address); !found) return std::unexpected(found.error());
  }
  return submit_(id_request_target(address), proto::Bytes(note.begin(), note.end()));
}

ipc::IntroductionView ContactsService::introduction_view(const std::string& user_id,
                                                         const proto::RecordedIntroduction& entry,
                                                         std::uint64_t now) const {
  ipc::IntroductionView view;
  view.user_id = user_id;
  view.display_name = std::string(entry.record.card.display_name.view());
  view.introducer_id = std::string(entry.record.introduction.introducer.view());
  view.expires_at = entry.expires_at;
  {
    // This lock must end before `contact_relation` is called below, because that takes the same
    // read lock itself. The introducer's name is filled in only when the introducer is a contact.
    auto state = contacts_->state.read_blocking();
    const auto it = state->contacts.find(view.introducer_id);
    if (it != state->contacts.end()) {
      view.introducer_name = std::string(it->second.card.display_name.view());
    }
  }
  if (auto address = proto::parse_user_address(user_id)) {
    // The relation of the user alone: the introduction's expiry counts only for a new one.
    view.status = contact_relation(*address, std::numeric_limits<std::uint64_t>::max(), now);
    // With expiry 500 and `now` 600, an introduced user who is already a contact stays
    // AlreadyContact, while an unknown one turns from New to Expired. A user id that does not
    // parse never gets here and keeps the default status.
    if (view.status == ipc::ContactRelation::New && view.expires_at <= now) {
      view.status = ipc::ContactRelation::Expired;
    }
  }
  return view;
}

// Contacts, requests and blocked users are read under one pair of locks and agree with each other.
// Outgoing requests and introductions are read after the locks are released, so they may already
// reflect a later change.
ContactsOverviewView ContactsService::contacts_overview(std::uint64_t now) const {
  ContactsOverviewView view;
  view.own_user_id = proto::fmt_user_address(own_address_);
  {
    auto keys = contacts_->keys.read_blocking();
    auto state = contacts_->state.read_blocking();
    // Reads the contacts without locking, so it may be used only inside this block.
    const auto name_of = [&](const std::string& text) -> std::optional<std::string> {
      const auto it = state->contacts.find(text);
      if (it == state->contacts.end()) return std::nullopt;
      return std::string(it->second.card.display_name.view());
    };
    view.contacts.reserve(state->contacts.size());
    for (const auto& [text, record] : state->contacts) {
      ipc::ContactSummaryView c;
      c.user_id = text;
      c.display_name = std::string(record.card.display_name.view());
      c.verified = record.verified;
      // The key entry can be found only through the parsed handle. A stored address that does not
      // parse is still listed, with its key flag left at the default.
      if (auto address = proto::parse_user_address(text)) {
        const auto* e = own_key_entry(*keys, *address, text);
        c.key_changed = e != nullptr && mail::has_pending_key_change(*e);
      }
      c.deleted = mail::contact_deleted_at(*state, text).has_value();
      c.blocked = mail::contact_is_blocked(*state, text);
      c.disabled = mail::contact_is_disabled(*state, text);
      view.contacts.push_back(std::move(c));
    }
    for (auto& [text, request] : mail::list_pending(*state)) {
      ipc::IncomingRequestView r;
      r.user_id = text;
      r.display_name = std::string(request.card.display_name.view());
      r.note = std::move(request.note);
      r.received_at = request.received_at;
      r.via_invite = request.invited;
      // The name is looked up before the next line moves the introducer's address away.
      if (request.introduced_by) r.introduced_by_name = name_of(*request.introduced_by);
      r.introduced_by = std::move(request.introduced_by);
      view.requests.push_back(std::move(r));
    }
    for (const std::string& text : state->book.blocked) {
      view.blocked.push_back(text);
      const auto name = name_of(text);
      // The last field tells a blocked user who is no contact from a contact whose display name is
      // empty; both have an empty name here.
      view.blocked_people.push_back({text, name.value_or(std::string()), name.has_value()});
    }
  }
  if (outgoing_) view.outgoing = outgoing_();
  // The shared pointer keeps this list alive through the loop even if the session replaces its own
  // meanwhile. No callback and no list both skip the section.
  if (const auto kept = introductions_ ? introductions_() : nullptr) {
    view.introductions.reserve(kept->entries.size());
    for (const auto& [user, entry] : kept->entries) {
      view.introductions.push_back(introduction_view(user, entry, now));
    }
  }
  return view;
}

// Each recipient lands in at most one list, the first that fits: a contact both deleted and
// disabled is reported as deleted only. A recipient in no list can be sent to.
SendCheckView ContactsService::contacts_check_recipients(
    std::span<const std::string> recipients) const {
  SendCheckView view;
  auto keys = contacts_->keys.read_blocking();
  auto state = contacts_->state.read_blocking();
  for (const std::string& recipient : recipients) {
    auto address = proto::parse_user_address(recipient);
    const std::string text = address ? proto::fmt_user_address(*address) : std::string();
    // An address that did not parse is not looked up at all; it takes the end iterator and is
    // reported as not a contact.
    const auto contact = address ? state->contacts.find(text) : state->contacts.end();
    if (contact == state->contacts.end()) {
      view.not_contacts.push_back(recipient);
    } else if (mail::contact_deleted_at(*state, text)) {
      view.deleted.push_back(recipient);
    } else if (mail::contact_is_disabled(*state, text)) {
      view.disabled.push_back(recipient);
    } else if (const auto* e = own_key_entry(*keys, *address, text);
               e != nullptr && mail::has_pending_key_change(*e)) {
      // Reports the normalised address with a display name, while the other lists repeat the
      // recipient as it was passed in.
      view.paused.push_back({text, std::string(contact->second.card.display_name.view())});
    }
  }
  // An empty recipient list leaves all four lists empty and so counts as ok.
  view.ok = view.paused.empty() && view.not_contacts.empty() && view.deleted.empty() &&
            view.disabled.empty();
  return view;
}

// Without a policy reader every method is allowed. Otherwise a method is refused only if the
// policy lists it as switched off.
KindResult<void> ContactsService::contact_method_allowed(proto::DiscoveryMethod method) const {
  if (!policy_) return {};
  const proto::PolicyDocument policy = policy_();
  for (const auto off : policy.contacts.discovery_off) {
    if (off == method) return std::unexpected(ErrorKind::PolicyRestricted);
  }
  return {};
}

// Needs a non-null session with its identity set, as both are dereferenced. The callbacks hold
// weak pointers and lock them on each call; if the session or its state is gone, each falls back
// to an error or an empty answer instead of prolonging its life.
std::shared_ptr<ContactsService> session_contacts_service(const std::shared_ptr<Session>& session) {
  std::weak_ptr<ContactsState> state = session->contacts_state;
  if (session->contacts_state) {
    link_contacts_session(*session->contacts_state, requests::session_request_sender(), session);
  }
  auto service = std::make_shared<ContactsService>(
      session->contact_records, session->own_address, session->identity->user_fp_digest,
      [state](const mail::ContactsState& book) {
        // Called under the books' write locks. `save_hook` only counts a run and spawns the task
        // that saves, so the change does not wait for storage; the run number is not needed here.
        if (auto held = state.lock()) (void)ContactsOps(std::move(held)).save_hook(book);
      });
  service->set_request_states([state](const std::string& address) -> std::optional<std::uint8_t> {
    auto held = state.lock();
    // No known request state, so `contact_relation` decides from the book alone.
    if (!held) return std::nullopt;
    return ContactsOps(std::move(held)).request_state_of(address);
  });
  service->set_request_submitter([state](ContactRequestTarget target,
                                         proto::Bytes text) -> KindResult<void> {
    auto held = state.lock();
    if (!held) return std::unexpected(ErrorKind::ContactRequestsUnavailable);
    return ContactsOps(std::move(held)).submit_network_request(std::move(target), std::move(text));
  });
  std::weak_ptr<Session> held_session = session;
  // A mistyped id is the lookup's own error at once, not a request that fails later: the same
  // lookup the sending makes, run to its end from the calling (command) thread.
  service->set_peer_check([held_session](const proto::UserAddress& address) -> KindResult<void> {
    auto held = held_session.lock();
    if (!held) return std::unexpected(ErrorKind::ContactRequestsUnavailable);
    // Blocks the calling thread until the lookup ends, so it must not be called from a thread that
    // the lookup needs to make progress. `held` keeps the session alive meanwhile.
    auto found =
        rt::block_on_in_runtime(held->runtime, requests::session_directory_lookup(held, address));
    if (!found) return std::unexpected(found.error());
    return {};
  });
  service->set_policy_reader([held_session] {
    auto held = held_session.lock();
    // If the session has ended the policy is a default-built document, and the method check then
    // runs on that.
    return held ? session_policy_snapshot(*held) : proto::PolicyDocument{};
  });
  service->set_introductions([state]() -> std::shared_ptr<const proto::ReceivedIntroductions> {
    auto held = state.lock();
    if (!held) return nullptr;
    // Guards only the copying of the pointer. The caller reads the list itself after the lock is
    // gone.
    std::lock_guard lock(held->introductions_mutex);
    return held->introductions;
  });
  service->set_outgoing_requests([state] {
    std::vector<ipc::OutgoingRequestView> out;
    auto held = state.lock();
    if (!held) return out;
    // One lock covers both maps, so a request and its sending time are read from the same moment.
    std::lock_guard lock(held->request_mutex);
    for (const auto& [address, status] : held->requests) {
      ipc::OutgoingRequestView r;
      r.user_id = address;
      const auto at = held->request_times.find(address);
      // A request with no recorded time is still listed, with 0 as its time.
      r.sent_at = at == held->request_times.end() ? 0 : at->second;
      // Guards the cast: a status above the known maximum is not turned into an enum value, and
      // the row keeps its default status.
      if (status <= proto::kRequestStatusMax) r.status = static_cast<ipc::OutgoingStatus>(status);
      out.push_back(std::move(r));
    }
    return out;
  });
  return service;
}

}  // namespace vantrel::api
