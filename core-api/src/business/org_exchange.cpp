/*
 * Carries the text exchanges by which people join an organisation and members become
 * administrators. A member sends a join request, and an administrator approves it and returns a
 * signed binding. A bound member can then ask for administrator rights; the grant brings the
 * organisation secret sealed for its device and the record sealed under a key from that secret.
 * The pending request must still be in the state when the grant arrives, as it names the device
 * key that opens it. Functions that change the state do so after their checks and sealing have
 * succeeded.
 */
#include "vantrel/api/business/org_exchange.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "vantrel/api/account/views.hpp"
#include "vantrel/api/business/org_roles.hpp"
#include "vantrel/crypto/identity/org_binding.hpp"
#include "vantrel/crypto/org/invitation.hpp"
#include "vantrel/crypto/org/org_record.hpp"
#include "vantrel/platform/org_admin_keys.hpp"
#include "vantrel/platform/org_envelope.hpp"
#include "vantrel/proto/base/statement_time.hpp"
#include "vantrel/proto/org/invitation.hpp"
#include "vantrel/proto/org/org_admin.hpp"
#include "vantrel/proto/text/mail_address.hpp"

namespace vantrel::api::business {

namespace {

using proto::ErrorKind;

std::unexpected<ErrorKind> exchange_fail(ErrorKind k) { return std::unexpected(k); }

// The record sealed with the second key of the opened keys.
// Only the second key seals the copy: it is read from the opened secret, no identity key is
// derived for it.
KindResult<proto::OrgSyncRecord> sync_sealed(const proto::OrgRecord& record,
                                             const proto::OrgSecret& secret) {
  auto sealed = platform::seal_org_sync(secret.second_key.view(), record);
  if (!sealed) return exchange_fail(sealed.error());
  return std::move(*sealed);
}

// A mail address read and written in its one canonical form, and that form at one of the
// organisation's domains: invalid_address otherwise.
struct OwnedOrgAddress {
  proto::MailAddress address;
  std::string text;
};
KindResult<OwnedOrgAddress> owned_org_address(const proto::OrgRecord& record,
                                              std::string_view text) {
  auto address = proto::parse_mail_address(text);
  if (!address) return exchange_fail(ErrorKind::InvalidAddress);
  auto formatted = proto::format_address(*address);
  // The formatting result is tested first because the ownership check dereferences it.
  // org_address_taken compares the returned text exactly with stored addresses, so it has to be
  // the canonical form and not the input.
  if (!formatted || !crypto::org_owns_address(record, *formatted))
    return exchange_fail(ErrorKind::InvalidAddress);
  return OwnedOrgAddress{std::move(*address), std::move(*formatted)};
}

// Held by someone other than `user`: an active seat with the address that `user` has not joined,
// or another administrator's published address.
bool org_address_taken(const proto::OrgRecord& record, std::string_view address,
                       std::string_view user) {
  const bool seat = std::any_of(record.members.begin(), record.members.end(), [&](const auto& m) {
    // A seat nobody has joined counts as taken for everyone, since it has no user id to match. If
    // u1 has joined the seat for an address, that seat leaves the address free for u1 and taken
    // for u2.
    return m.removed_at == 0 && m.address.view() == address &&
           !(m.user_id && m.user_id->view() == user);
  });
  const bool admin = std::any_of(record.admins.begin(), record.admins.end(), [&](const auto& a) {
    return a.user_id.view() != user && a.address && a.address->view() == address;
  });
  return seat || admin;
}

}  // namespace

// Packs the organisation secret for one listed administrator. The envelope opens with the target's
// chip key; the secret inside yields the second key that opens the record copy in `sync`.
// accept_org_grant undoes the two layers in that order.
KindResult<std::string> make_org_grant(const proto::BusinessState& state,
                                       platform::SecureChip& key_store, std::string_view grantee) {
  auto own = own_org_membership(state);
  if (!own) return exchange_fail(own.error());
  if (own->entry->role == proto::AdminRole::Auditor) return exchange_fail(ErrorKind::NotAdmin);
  const proto::OrgRecord& record = own->record();
  const proto::OrgAdmin* target = proto::find_org_admin(record, grantee);
  if (target == nullptr) return exchange_fail(ErrorKind::NotFound);
  // Compares entries by address, so it relies on both pointers leading into the same record.
  if (target == own->entry) return exchange_fail(ErrorKind::InvalidSettings);
  auto secret = platform::admin_org_secret(state, key_store);
  if (!secret) return exchange_fail(secret.error());
  proto::OrgGrant grant;
  grant.org_id = record.org_id;
  auto address = proto::BoundedString<proto::kUserAddressMaxLen>::copy(grantee);
  if (!address) return exchange_fail(ErrorKind::Internal);
  grant.address = std::move(*address);
  auto envelope = platform::seal_to_p256_record(target->chip_key, record.org_id, *secret);
  if (!envelope) return exchange_fail(envelope.error());
  grant.envelope = std::move(*envelope);
  auto sealed = sync_sealed(record, *secret);
  if (!sealed) return exchange_fail(sealed.error());
  grant.sync = std::move(*sealed);
  auto text = proto::encode_org_grant_text(grant);
  if (!text) return exchange_fail(ErrorKind::Internal);
  return std::move(*text);
}

KindResult<void> accept_org_grant(proto::BusinessState& state, platform::SecureChip& key_store,
                                  std::string_view text, const proto::UserAddress& own_user) {
  const auto* member = state.org ? std::get_if<proto::MemberState>(&*state.org) : nullptr;
  if (member == nullptr || !member->admin_request) return exchange_fail(ErrorKind::NotFound);
  auto grant = proto::parse_org_grant_text(text);
  if (!grant) return exchange_fail(ErrorKind::InvalidLink);
  auto own_id = proto::AddressText::copy(proto::fmt_user_address(own_user));
  if (!own_id) return exchange_fail(ErrorKind::InvalidUserId);
  // The text must name both the organisation joined and this user before the key store is touched,
  // so a grant meant for someone else fails without opening the device key.
  if (grant->org_id != member->membership.org_id || grant->address.view() != own_id->view())
    return exchange_fail(ErrorKind::VerificationFailed);
  auto device_key = key_store.open_key(member->admin_request->chip_key_name.view());
  if (!device_key) return exchange_fail(ErrorKind::HardwareUnavailable);
  auto secret = platform::open_from_p256_record(**device_key, grant->org_id, grant->envelope);
  if (!secret) return exchange_fail(secret.error());
  const platform::OrgKeys keys = platform::org_keys_from_secret(*secret);
  // An envelope can open and still hold the secret of another organisation; recomputing the id
  // from the opened key catches that before the record is unsealed.
  if (crypto::org_id_of(keys.org_key.public_key()) != grant->org_id)
    return exchange_fail(ErrorKind::VerificationFailed);
  auto record = platform::open_sealed_org_record(keys.second_key.view(), grant->sync);
  if (!record) return exchange_fail(record.error());
  auto admin = proto::accept_grant(*member, *own_id, grant->org_id, grant->envelope,
                                   std::move(*record), platform::p256_public_key_of(**device_key));
  if (!admin) return exchange_fail(ErrorKind::VerificationFailed);
  // `member` points into state.org, so the new standing is built completely first; after this
  // assignment the pointer is no longer valid.
  state.org = std::move(*admin);
  return {};
}

// Makes a device key and an administrator key, gets a signed request for their public halves and
// keeps the administrator key's seeds sealed in the state. A second call replaces the pending
// request, so a grant sealed to the earlier device key can no longer be accepted.
KindResult<std::string> admin_request_text(proto::BusinessState& state,
                                           platform::SecureChip& key_store, const Account& account,
                                           std::uint64_t now) {
  auto* member = state.org ? std::get_if<proto::MemberState>(&*state.org) : nullptr;
  if (member == nullptr) return exchange_fail(ErrorKind::NotFound);
  if (!member->membership.bound) return exchange_fail(ErrorKind::NotRegistered);
  const proto::OrgId org_id = member->membership.org_id;
  auto device = platform::new_org_device_key(key_store);
  if (!device) return exchange_fail(device.error());
  // The new device key leaves the key store again unless the request is kept.
  struct DropUnlessKept {
    // A reference, so device->key stays usable below; the guard is declared after `device` and
    // therefore runs while the key still exists.
    std::unique_ptr<platform::ChipKey>& key;
    bool kept = false;
    ~DropUnlessKept() {
      if (kept) return;
      [[maybe_unused]] auto gone = platform::delete_chip_key(std::move(key));
    }
  } drop{device->key};
  // The administrator key's seeds live in its self-wiping container until they are dropped.
  auto admin_key = crypto::generate_identity_key();
  if (!admin_key) return exchange_fail(ErrorKind::CryptoFailed);
  const proto::ChipPublicKey device_key = platform::p256_public_key_of(*device->key);
  auto seal = platform::seal_to_p256_bound(device_key, org_id, admin_key->seeds().view());
  if (!seal) return exchange_fail(seal.error());
  auto request = admin_request_signature(account, org_id, admin_key->public_key(), device_key, now);
  if (!request) return exchange_fail(request.error());
  auto text = proto::encode_org_admin_text(*request);
  if (!text) return exchange_fail(ErrorKind::Internal);
  auto name = proto::ChipKeyName::copy(device->name);
  if (!name) return exchange_fail(ErrorKind::Internal);
  proto::PendingAdminRequest pending;
  pending.chip_key_name = std::move(*name);
  pending.admin_key_seal = std::move(*seal);
  pending.admin_key = admin_key->public_key();
  std::optional<proto::ChipKeyName> replaced;
  if (member->admin_request) replaced = member->admin_request->chip_key_name;
  member->admin_request = std::move(pending);
  // Set once the state names the key; each earlier return lets the guard delete it.
  drop.kept = true;
  // A replaced request's device key can open nothing that is still asked for.
  if (replaced) {
    // The new request already stands, so failure to open or delete the old key is ignored and does
    // not change the answer.
    [[maybe_unused]] auto gone =
        platform::delete_chip_key(key_store.open_key(replaced->view()).value_or(nullptr));
  }
  return std::move(*text);
}

KindResult<std::string> join_request_text(const proto::BusinessState& state,
                                          const proto::UserAddress& own_user) {
  const auto* member = state.org ? std::get_if<proto::MemberState>(&*state.org) : nullptr;
  if (member == nullptr) return exchange_fail(ErrorKind::NotFound);
  auto address = proto::parse_mail_address(member->membership.address.view());
  if (!address) return exchange_fail(ErrorKind::Internal);
  // The invitation secret stored in the membership makes the request, which approve_join_request
  // checks against the seat's invite_key. Nothing is stored here, so the text can be asked for
  // again.
  auto request = crypto::make_join_request(member->membership.invite_secret, *address, own_user);
  if (!request) return exchange_fail(ErrorKind::InvalidInvite);
  auto text = proto::encode_join_text(*request, proto::InviteKind::Organisation);
  if (!text) return exchange_fail(ErrorKind::InvalidInvite);
  return std::move(*text);
}

// Matches a join request to a seat, signs the binding and records the user on the seat. Edits are
// made on a copy of the member list, so any error return leaves the record as it was.
KindResult<std::string> approve_join_request(proto::BusinessState& state,
                                             platform::SecureChip& key_store, std::string_view text,
                                             std::uint64_t now) {
  auto own = require_admin(state, AdminPermission::Members);
  if (!own) return exchange_fail(own.error());
  auto request = proto::parse_join_text(proto::InviteKind::Organisation, text);
  if (!request) return exchange_fail(ErrorKind::InvalidInvite);
  proto::OrgRecord& record = own->state->org;
  std::vector<proto::OrgMember> members = record.members.items();
  const auto seat = std::find_if(members.begin(), members.end(), [&](const proto::OrgMember& m) {
    return m.removed_at == 0 && m.address.view() == request->mail_address.view();
  });
  if (seat == members.end()) return exchange_fail(ErrorKind::InvalidInvite);
  // Expiry applies only to a seat nobody has joined. With expires_at 1000, a first request passes
  // this test at 999 and fails at 1000, while the user already on the seat can still get a new
  // binding later.
  if (!seat->user_id && now >= seat->expires_at) return exchange_fail(ErrorKind::InviteExpired);
  auto checked = crypto::verify_join_request(*request, seat->invite_key);
  if (!checked) return exchange_fail(ErrorKind::InvalidInvite);
  const auto& [mail, user] = *checked;
  auto user_id = proto::AddressText::copy(proto::fmt_user_address(user));
  if (!user_id) return exchange_fail(ErrorKind::InvalidInvite);
  // Repeating the request for the same user is allowed and gives a fresh binding; a different user
  // is turned away, so a seat never changes hands here.
  if (seat->user_id && seat->user_id->view() != user_id->view())
    return exchange_fail(ErrorKind::InviteUsed);
  auto keys = platform::admin_signing_key(state, key_store);
  if (!keys) return exchange_fail(keys.error());
  // The saturating sum keeps the end time at the maximum instead of wrapping to a time before
  // `now`.
  auto binding = crypto::sign_org_binding(keys->org_key, mail, user, now,
                                          proto::saturating_add(now, kOrgBindingLifetime));
  if (!binding) return exchange_fail(ErrorKind::Internal);
  auto rendered = crypto::binding_text(*binding);
  if (!rendered) return exchange_fail(rendered.error());
  // `seat` points into `members`, so it must be written before the vector is moved into the
  // bounded list.
  seat->user_id = std::move(*user_id);
  auto list = proto::BoundedList<proto::OrgMember, proto::kOrgMembersMax>::from(std::move(members));
  if (!list) return exchange_fail(ErrorKind::Internal);
  record.members = std::move(*list);
  proto::touch_org_record(record, own->state->user_id, now);
  return std::move(*rendered);
}

KindResult<void> publish_org_address(proto::BusinessState& state, std::string_view text,
                                     std::uint64_t now) {
  // Parsed before the role is checked, so text that is no mail address gives InvalidAddress to a
  // caller without administrator standing too.
  if (!proto::parse_mail_address(text)) return exchange_fail(ErrorKind::InvalidAddress);
  auto admin = ensure_org_admin(state);
  if (!admin) return exchange_fail(admin.error());
  proto::AdminState& own = **admin;
  auto address = owned_org_address(own.org, text);
  if (!address) return exchange_fail(address.error());
  auto stored = proto::MailAddressText::copy(address->text);
  if (!stored) return exchange_fail(ErrorKind::InvalidAddress);
  std::vector<proto::OrgAdmin> admins = own.org.admins.items();
  // The address is kept twice, in this administrator's list entry and in the administrator state.
  // The entry takes a copy, since `stored` is moved into the state afterwards.
  for (auto& entry : admins)
    if (entry.user_id.view() == own.user_id.view()) entry.address = *stored;
  auto list = proto::BoundedList<proto::OrgAdmin, proto::kOrgAdminsMax>::from(std::move(admins));
  if (!list) return exchange_fail(ErrorKind::Internal);
  own.address = std::move(*stored);
  own.org.admins = std::move(*list);
  proto::touch_org_record(own.org, own.user_id, now);
  return {};
}

// Lets an administrator sign the binding for its own address, with no join request or seat needed.
// The state is not changed; the address must be at one of the organisation's domains and not held
// by anyone else.
KindResult<proto::OrgBinding> sign_own_address_binding(const proto::BusinessState& state,
                                                       platform::SecureChip& key_store,
                                                       std::string_view text,
                                                       const proto::UserAddress& own_user,
                                                       std::uint64_t now) {
  auto own = own_org_membership(state);
  if (!own) return exchange_fail(own.error());
  auto address = owned_org_address(own->record(), text);
  if (!address) return exchange_fail(address.error());
  if (org_address_taken(own->record(), address->text, own->state->user_id.view()))
    return exchange_fail(ErrorKind::HandleUnavailable);
  auto keys = platform::admin_signing_key(state, key_store);
  if (!keys) return exchange_fail(keys.error());
  auto binding = crypto::sign_org_binding(keys->org_key, address->address, own_user, now,
                                          proto::saturating_add(now, kOrgBindingLifetime));
  if (!binding) return exchange_fail(ErrorKind::Internal);
  return std::move(*binding);
}

}  // namespace vantrel::api::business
