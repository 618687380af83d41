#pragma once
// What administrators hand each other and their members outside the service, as texts the
// interface copies and pastes: the record sealed with the organisation's second key (a sync
// text, read and written by org_sync.hpp), the record and the organisation secret sealed to a new
// administrator's device (a grant text), a member's join request and its approval with a signed
// binding; and an administrator's own organisation address with the binding that ties it to the
// user address.
//
// Every operation works on the business state in place (the caller holds the business lock and
// saves) and leaves it exactly as it was when it fails.

#include <cstdint>
#include <string>
#include <string_view>

#include "vantrel/api/account/account.hpp"
#include "vantrel/api/business/org_sync.hpp"
#include "vantrel/platform/secure_chip.hpp"
#include "vantrel/proto/identity/org_binding.hpp"
#include "vantrel/proto/identity/user_address.hpp"
#include "vantrel/proto/org/business_state.hpp"

namespace vantrel::api::business {

// An organisation binding is valid for 400 days from its signing.
inline constexpr std::uint64_t kOrgBindingLifetime = 34'560'000;

// "vantrel-org-grant:" for the administrator `grantee` (a user address text): the secret sealed to
// its device key and the record sealed as for a sync. not_admin for an auditor or a non-
// administrator; not_found unless the grantee is one of the record's administrators;
// invalid_settings for a grant to oneself; the failures of opening and sealing; internal.
KindResult<std::string> make_org_grant(const proto::BusinessState& state,
                                       platform::SecureChip& key_store, std::string_view grantee);

// A member who asked to become administrator takes the grant: the state becomes the
// administrator form. not_found unless such a member; invalid_link; invalid_user_id (an own
// address over 47 bytes); verification_failed (another organisation or grantee, a secret whose
// organisation key is not the grant's, or a record not listing this account with the requested
// keys); hardware_unavailable; the failures of opening.
KindResult<void> accept_org_grant(proto::BusinessState& state, platform::SecureChip& key_store,
                                  std::string_view text, const proto::UserAddress& own_user);

// A member asks to become an administrator: a new device key in the key store, a new
// administrator key whose seed is sealed to it for this organisation, the request signed with the
// account's identity at `now`, kept as the member's one pending request (replacing an earlier
// one) and answered as its "vantrel-org-admin:" text. not_found unless a member; not_registered
// before the member's address binding was accepted; hardware_unavailable; crypto_failed (no
// random bytes, no identity, signing fails); internal.
KindResult<std::string> admin_request_text(proto::BusinessState& state,
                                           platform::SecureChip& key_store, const Account& account,
                                           std::uint64_t now);

// A member's "vantrel-org-join:" request for its invited address: not_found unless a member;
// internal when the stored address does not read; invalid_invite when the request cannot be made.
KindResult<std::string> join_request_text(const proto::BusinessState& state,
                                          const proto::UserAddress& own_user);

// An owner or seat administrator approves a member's join request: the binding text of the
// request's address and user, signed by the organisation key. not_admin; invalid_invite (not a
// join text, no active seat with that address, a MAC that does not match); invite_expired (a seat
// not yet joined past its expiry); invite_used (joined by another user); the failures of opening
// the keys; internal. The seat's user becomes the request's and the record's change is stamped.
KindResult<std::string> approve_join_request(proto::BusinessState& state,
                                             platform::SecureChip& key_store, std::string_view text,
                                             std::uint64_t now);

// Any administrator (an auditor too) publishes its own address at one of the organisation's
// domains: invalid_address (does not read, or not at a listed domain); not_admin. The record's
// change is stamped.
KindResult<void> publish_org_address(proto::BusinessState& state, std::string_view text,
                                     std::uint64_t now);

// The organisation's binding of the address to the own user, valid from `now` for 400 days:
// not_admin; invalid_address; handle_unavailable (an active seat with that address not joined by
// this user, or another administrator's address); the failures of opening the keys; internal.
KindResult<proto::OrgBinding> sign_own_address_binding(const proto::BusinessState& state,
                                                       platform::SecureChip& key_store,
                                                       std::string_view text,
                                                       const proto::UserAddress& own_user,
                                                       std::uint64_t now);

}  // namespace vantrel::api::business
