#pragma once
// The account's family: the pure operations on its state (app-state row "family") that the
// family commands compose. The organiser creates the family under its own domain, chooses its
// own address, invites members, approves their join requests with a signed address binding,
// renews and revokes bindings; a member builds its join request and accepts its binding.
//
// Every operation works on a state the caller loaded and saves back afterwards while it holds
// the family lock; a mutating operation changes the state only as its last step, so a failure
// leaves it as it was. The family's signing key is rebuilt from the stored seed for one
// operation and wipes itself; so does every copy of the seed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/api/account/account.hpp"
#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/ipc/billing/plans.hpp"
#include "vantrel/proto/identity/org_binding.hpp"
#include "vantrel/proto/identity/user_address.hpp"
#include "vantrel/proto/org/family_state.hpp"
#include "vantrel/proto/org/invitation.hpp"
#include "vantrel/proto/text/mail_address.hpp"

namespace vantrel::api::family {

// A binding runs 400 days; it is renewed once a year, so a renewal overlaps by 35 days.
inline constexpr std::uint64_t kFamilyBindingLifetime = 34'560'000;
inline constexpr std::uint64_t kYearSecs = 31'536'000;
inline constexpr std::uint32_t kFamilyViewMaxUsers = 6;

// What the organiser publishes to prove the domain.
struct FamilyDomainSetup {
  std::string domain;           // normalised
  std::string org_fp;           // base32 of BLAKE3 of the family organisation key (52 characters)
  std::string txt_name;         // "_vantrel." + domain + "."
  std::string txt_value;        // "v=vantrel1; org=" + org_fp
  std::string well_known_url;   // "https://" + domain + "/.well-known/vantrel"
  std::string well_known_body;  // txt_value and a line feed
  friend bool operator==(const FamilyDomainSetup&, const FamilyDomainSetup&) = default;
};

// True when now ≥ time + one year of 365 days (saturating).
bool year_elapsed(std::uint64_t time, std::uint64_t now) noexcept;
// 16 random bytes (crypto_failed).
KindResult<proto::Id16> random16();

// --- reading the state ---------------------------------------------------------------------
bool family_present(const proto::FamilyState& state) noexcept;
KindResult<const proto::Organizer*> family_require_organizer(const proto::FamilyState& state);
KindResult<proto::Digest32> family_id_of(const proto::FamilyState& state);
// The family's signing key rebuilt from the seed (crypto_failed for a seed of another length).
KindResult<crypto::IdentityKey> family_signing_key(const proto::Organizer& organizer);
// The organiser's: BLAKE3 of the key rebuilt from the seed; the member's: the stored digest.
std::optional<proto::Digest32> family_org_digest(const proto::FamilyState& state);
// The member list (empty unless organiser).
std::vector<proto::FamilyMember> family_members(const proto::FamilyState& state);
std::optional<std::string> family_own_address(const proto::FamilyState& state);
// The membership view the interface shows.
ipc::FamilyView family_membership_record(const proto::FamilyState& state, std::uint64_t now);

// --- the organiser ---------------------------------------------------------------------------
// A new family under the trimmed, normalised domain with a fresh key and family id
// (already_initialized, invalid_address, crypto_failed).
KindResult<FamilyDomainSetup> create_family(proto::FamilyState& state, std::string_view domain);
KindResult<FamilyDomainSetup> family_domain_setup(const proto::FamilyState& state);
// The organiser's own address at any domain it gives, in formatted form (not_found,
// invalid_address).
KindResult<void> set_family_own_address(proto::FamilyState& state, std::string_view address);
// "<trimmed name>@<domain>" read as a mail address (invalid_address).
KindResult<proto::MailAddress> family_address(std::string_view domain, std::string_view name);
// The organiser's own binding for `name` at the family domain, from now for 400 days
// (handle_unavailable when a live member holds the address).
KindResult<proto::OrgBinding> family_own_binding(const proto::FamilyState& state,
                                                 std::string_view name,
                                                 const proto::UserAddress& own_user,
                                                 std::uint64_t now);
// A fresh binding of an approved live member (not_found for none, or one never approved).
KindResult<proto::OrgBinding> family_member_binding(const proto::FamilyState& state,
                                                    std::string_view address, std::uint64_t now);
KindResult<std::string> family_member_binding_text(const proto::FamilyState& state,
                                                   std::string_view address, std::uint64_t now);
// The revocation of the last entry with that address; nothing when it was never bound.
KindResult<std::optional<proto::OrgBindingRevoke>> family_member_revocation(
    const proto::FamilyState& state, std::string_view address, std::uint64_t now);

// Marks the live member of `address` removed at `now` and answers its seat id, for the seat's
// release at the billing service (not_found when no live member has the address).
KindResult<proto::Id16> family_mark_removed(proto::FamilyState& state, std::string_view address,
                                            std::uint64_t now);

// A new invitation entry for `name` at the family domain: fresh id and secret, 14 days. Removed
// entries are dropped first when the list already holds more than 15; more than 16 then is
// family_full. Answers the invitation text ("vantrel-family:") to hand to the person.
struct FamilyInvite {
  proto::FamilyMember member;
  std::string text;
};
KindResult<FamilyInvite> family_add_member(proto::FamilyState& state, std::string_view name,
                                           const proto::UserAddress& organizer, std::uint64_t now);

// Approves a "vantrel-family-join:" text: the live member of that address, its secret's MAC, the
// same user on a repeated approval (another user: invite_used). Stores the user and answers the
// binding text for the joiner.
KindResult<std::string> approve_family_join(proto::FamilyState& state, std::string_view text,
                                            std::uint64_t now);

// --- the member ------------------------------------------------------------------------------
// The join request of an invited address for this account's user, with the invitation's secret,
// as the text of `kind`: internal when the stored address no longer reads, invalid_invite when
// the request cannot be made or written. The same inputs always give the same text.
KindResult<std::string> join_request_text(std::span<const std::uint8_t, 32> secret,
                                          std::string_view invited_address,
                                          const proto::UserAddress& own_user,
                                          proto::InviteKind kind);
// The member's join request text for its own user address.
KindResult<std::string> family_join_request_text(const proto::FamilyState& state,
                                                 const proto::UserAddress& own_user);
// A binding checked against the member's family: its key's digest, the member's address, the
// own user and the organisation's signature (verification_failed); not_found without a
// membership.
KindResult<proto::OrgBinding> accept_family_binding(const proto::FamilyState& state,
                                                    proto::OrgBinding binding,
                                                    const proto::UserAddress& own_user);
// The same for a binding text; invalid_link for a text that is no binding.
KindResult<proto::OrgBinding> accept_family_binding_text(const proto::FamilyState& state,
                                                         std::string_view text,
                                                         const proto::UserAddress& own_user);
KindResult<void> family_mark_bound(proto::FamilyState& state);

// An invitation text of the kind ("vantrel-org-invite:" or "vantrel-family:") checked for use
// at `now`: a text of another kind or malformed, an expiry more than 30 days ahead, or an
// address over 254 or an inviter over 47 bytes is invalid_invite; an expired one
// invite_expired.
KindResult<proto::Invitation> read_invitation(proto::InviteKind kind, std::string_view text,
                                              std::uint64_t now);
inline KindResult<proto::Invitation> read_family_invitation(std::string_view text,
                                                            std::uint64_t now) {
  return read_invitation(proto::InviteKind::Family, text, now);
}
proto::Member family_member_record(const proto::Invitation& invitation,
                                   const crypto::Key32& seat_token);

}  // namespace vantrel::api::family
