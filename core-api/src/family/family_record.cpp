/*
 * Keeps the family record and applies its rules without network or storage access. The state is
 * empty, an Organizer or a Member, and each function first picks the role it needs, mostly
 * answering NotFound for the wrong one. An organizer creates the family, adds members with a
 * secret each, checks their join requests and signs address bindings. A member record is built
 * from an invitation, yields the join request text and checks the binding that comes back. Changes
 * to the member list are made on a copy and assigned last, so an error leaves the state as it was.
 */
#include "vantrel/api/family/family_record.hpp"

#include <algorithm>
#include <limits>

#include "vantrel/crypto/base/random.hpp"
#include "vantrel/crypto/identity/org_binding.hpp"
#include "vantrel/crypto/org/invitation.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/org/invitation.hpp"
#include "vantrel/proto/org/org_discovery.hpp"
#include "vantrel/proto/text/id_text.hpp"

namespace vantrel::api::family {
namespace {

using proto::ErrorKind;

// Adds without wrapping around: the largest value minus 5, plus 10, gives the largest value. A
// wrapped sum would turn a far expiry into one long past.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// Gives the text form in which member addresses are stored, so that it can be compared byte for
// byte with them.
std::string formatted(const proto::MailAddress& address) {
  return address.local + "@" + address.domain;
}

// The key's public half in its 1984-byte form, hashed.
proto::Digest32 key_digest(const crypto::IdentityKey& key) {
  const auto bytes = crypto::identity_public_key_bytes(key);
  return crypto::blake3_hash(proto::ByteView(bytes));
}

// Signs address → user from now for 400 days.
KindResult<proto::OrgBinding> sign_binding(const proto::Organizer& organizer,
                                           const proto::MailAddress& address,
                                           const proto::UserAddress& user, std::uint64_t now) {
  auto key = family_signing_key(organizer);
  if (!key) return std::unexpected(key.error());
  auto binding = crypto::sign_org_binding(*key, address, user, now,
                                          saturating_add(now, kFamilyBindingLifetime));
  if (!binding) return std::unexpected(ErrorKind::Internal);
  return std::move(*binding);
}

// The pointer leads into the state itself and is valid only until the state is replaced. It is
// null both for an empty state and for a member, which is why callers report the same NotFound for
// the two.
proto::Organizer* organizer_of(proto::FamilyState& state) {
  if (!state) return nullptr;
  return std::get_if<proto::Organizer>(&*state);
}
const proto::Organizer* organizer_of(const proto::FamilyState& state) {
  if (!state) return nullptr;
  return std::get_if<proto::Organizer>(&*state);
}
const proto::Member* member_of(const proto::FamilyState& state) {
  if (!state) return nullptr;
  return std::get_if<proto::Member>(&*state);
}

// The member's invitation, shown by the organisations' status rule.
ipc::MemberInviteView member_view(const proto::FamilyMember& m, std::uint64_t now) {
  ipc::InvitationRecord r;
  r.address = m.address.str();
  // A member who has not been approved yet has no user, and the field keeps its default.
  if (m.user) r.user_id = m.user->str();
  r.invited_at = m.invited_at;
  r.expires_at = m.expires_at;
  r.removed_at = m.removed_at;
  return ipc::invitation_status_view(r, std::nullopt, now);
}

}  // namespace

// The limit counts as elapsed: with time 0 the answer turns true at exactly kYearSecs. For a time
// so late that the sum saturates, it is true only at the largest value.
bool year_elapsed(std::uint64_t time, std::uint64_t now) noexcept {
  return now >= saturating_add(time, kYearSecs);
}

KindResult<proto::Id16> random16() {
  auto id = crypto::random_id16();
  if (!id) return std::unexpected(ErrorKind::CryptoFailed);
  return *id;
}

bool family_present(const proto::FamilyState& state) noexcept { return state.has_value(); }

KindResult<const proto::Organizer*> family_require_organizer(const proto::FamilyState& state) {
  const auto* organizer = organizer_of(state);
  if (organizer == nullptr) return std::unexpected(ErrorKind::NotFound);
  return organizer;
}

KindResult<proto::Digest32> family_id_of(const proto::FamilyState& state) {
  auto organizer = family_require_organizer(state);
  if (!organizer) return std::unexpected(organizer.error());
  return (*organizer)->family_id;
}

// The key is not stored but rebuilt from the seed on each call. The length check must come first,
// because the fixed-size span below assumes that many bytes are there.
KindResult<crypto::IdentityKey> family_signing_key(const proto::Organizer& organizer) {
  if (organizer.seed.size() != proto::kFamilySeedLen) {
    return std::unexpected(ErrorKind::CryptoFailed);
  }
  return crypto::identity_key_from_seeds(std::span<const std::uint8_t, proto::kFamilySeedLen>(
      organizer.seed.view().data(), proto::kFamilySeedLen));
}

// An organizer's digest is computed from its key, a member's was taken from the invitation, so
// both roles can be compared with the same family. Besides an empty state, a seed of the wrong
// length also gives nullopt.
std::optional<proto::Digest32> family_org_digest(const proto::FamilyState& state) {
  if (const auto* organizer = organizer_of(state)) {
    auto key = family_signing_key(*organizer);
    if (!key) return std::nullopt;
    return key_digest(*key);
  }
  if (const auto* member = member_of(state)) return member->org_digest;
  return std::nullopt;
}

// Returns a copy that still contains removed members; callers tell them apart by a removed_at
// other than 0. A member's state gives an empty list.
std::vector<proto::FamilyMember> family_members(const proto::FamilyState& state) {
  if (const auto* organizer = organizer_of(state)) return organizer->members.items();
  return {};
}

std::optional<std::string> family_own_address(const proto::FamilyState& state) {
  const auto* organizer = organizer_of(state);
  if (organizer == nullptr || !organizer->own_address) return std::nullopt;
  return organizer->own_address->str();
}

// Removed members are listed too, and their status is worked out from the times and now. With no
// family the role is "none" and the other fields keep their defaults.
ipc::FamilyView family_membership_record(const proto::FamilyState& state, std::uint64_t now) {
  ipc::FamilyView view;
  view.role = "none";
  if (const auto* organizer = organizer_of(state)) {
    view.role = "organizer";
    view.domain = organizer->domain.str();
    view.address = family_own_address(state);
    view.bound = organizer->own_address.has_value();
    for (const auto& m : organizer->members.items()) {
      view.members.push_back(member_view(m, now));
    }
    view.max_users = kFamilyViewMaxUsers;
  } else if (const auto* member = member_of(state)) {
    view.role = "member";
    const std::string& address = member->address.str();
    if (const auto at = address.find('@'); at != std::string::npos) {
      view.domain = address.substr(at + 1);
    }
    view.address = address;
    view.bound = member->bound;
    view.organizer = member->organizer.str();
    view.max_users = kFamilyViewMaxUsers;
  }
  return view;
}

// Builds the whole record in a local and derives its setup values before assigning state, so a
// failure at one of the steps leaves the state empty and the call can be repeated. Key and family
// id are random and independent of the domain; creating the same domain twice gives two different
// families.
KindResult<FamilyDomainSetup> create_family(proto::FamilyState& state, std::string_view domain) {
  if (state) return std::unexpected(ErrorKind::AlreadyInitialized);
  auto normalised = proto::normalize_domain(proto::trim_white_space(domain));
  if (!normalised) return std::unexpected(ErrorKind::InvalidAddress);
  auto key = crypto::generate_identity_key();
  if (!key) return std::unexpected(ErrorKind::CryptoFailed);
  auto family_id = crypto::random_key32();
  if (!family_id) return std::unexpected(ErrorKind::CryptoFailed);
  auto stored_domain = proto::BoundedString<proto::kFamilyDomainMaxLen>::copy(*normalised);
  if (!stored_domain) return std::unexpected(ErrorKind::InvalidAddress);
  auto seed = proto::FamilySeed::copy(key->seeds().view());
  if (!seed) return std::unexpected(ErrorKind::Internal);
  proto::Organizer organizer;
  organizer.domain = std::move(*stored_domain);
  organizer.seed = std::move(*seed);
  std::copy(family_id->view().begin(), family_id->view().end(), organizer.family_id.begin());
  proto::FamilyState created = proto::FamilyRecord(std::move(organizer));
  auto setup = family_domain_setup(created);
  if (!setup) return std::unexpected(setup.error());
  state = std::move(created);
  return setup;
}

// The values are derived anew from the stored seed and domain, so they come out the same on each
// call and need no storage of their own. Fingerprint, TXT value and well-known body all come from
// one digest.
KindResult<FamilyDomainSetup> family_domain_setup(const proto::FamilyState& state) {
  const auto* organizer = organizer_of(state);
  if (organizer == nullptr) return std::unexpected(ErrorKind::NotFound);
  auto key = family_signing_key(*organizer);
  if (!key) return std::unexpected(key.error());
  auto domain = proto::normalize_domain(organizer->domain.view());
  // The domain was normalised before it was stored, so a failure here means a damaged record
  // rather than bad input.
  if (!domain) return std::unexpected(ErrorKind::Internal);
  const proto::Digest32 digest = key_digest(*key);
  FamilyDomainSetup setup;
  setup.domain = *domain;
  setup.org_fp = proto::base32_lower32(digest);
  setup.txt_name = proto::discovery_dns_name(*domain);
  setup.txt_value = proto::org_discovery_record_text(digest);
  setup.well_known_url = "https://" + *domain + "/.well-known/vantrel";
  setup.well_known_body = setup.txt_value + "\n";
  return setup;
}

// Parsing and formatting the input gives the stored text one form, which matters because
// family_add_member compares it byte for byte. The old address is replaced only after the new one
// has passed every check.
KindResult<void> set_family_own_address(proto::FamilyState& state, std::string_view address) {
  auto* organizer = organizer_of(state);
  if (organizer == nullptr) return std::unexpected(ErrorKind::NotFound);
  auto parsed = proto::parse_mail_address(address);
  if (!parsed) return std::unexpected(ErrorKind::InvalidAddress);
  auto text = proto::format_address(*parsed);
  if (!text) return std::unexpected(ErrorKind::InvalidAddress);
  auto stored = proto::BoundedString<proto::kFamilyAddressMaxLen>::copy(*text);
  if (!stored) return std::unexpected(ErrorKind::InvalidAddress);
  organizer->own_address = std::move(*stored);
  return {};
}

KindResult<proto::MailAddress> family_address(std::string_view domain, std::string_view name) {
  std::string text(proto::trim_white_space(name));
  text += "@";
  text += domain;
  auto parsed = proto::parse_mail_address(text);
  if (!parsed) return std::unexpected(ErrorKind::InvalidAddress);
  return std::move(*parsed);
}

// Signs a binding for the organizer's own address but does not record it; set_family_own_address
// does that.
KindResult<proto::OrgBinding> family_own_binding(const proto::FamilyState& state,
                                                 std::string_view name,
                                                 const proto::UserAddress& own_user,
                                                 std::uint64_t now) {
  const auto* organizer = organizer_of(state);
  if (organizer == nullptr) return std::unexpected(ErrorKind::NotFound);
  auto address = family_address(organizer->domain.view(), name);
  if (!address) return std::unexpected(address.error());
  const std::string text = formatted(*address);
  for (const auto& m : organizer->members.items()) {
    // Only live members hold an address, so the name of a removed member is free again.
    // family_add_member makes the opposite check against the organizer's own address.
    if (m.removed_at == 0 && m.address.view() == text) {
      return std::unexpected(ErrorKind::HandleUnavailable);
    }
  }
  return sign_binding(*organizer, *address, own_user, now);
}

KindResult<proto::OrgBinding> family_member_binding(const proto::FamilyState& state,
                                                    std::string_view address, std::uint64_t now) {
  const auto* organizer = organizer_of(state);
  if (organizer == nullptr) return std::unexpected(ErrorKind::NotFound);
  const std::string_view wanted = proto::trim_white_space(address);
  const auto& members = organizer->members.items();
  const auto it = std::find_if(members.begin(), members.end(), [&](const proto::FamilyMember& m) {
    // The comparison is exact apart from surrounding white space.
    return m.removed_at == 0 && m.address.view() == wanted;
  });
  // A member without a user has not been approved, so there is nobody to bind the address to. The
  // result is the same NotFound as for an unknown address.
  if (it == members.end() || !it->user) return std::unexpected(ErrorKind::NotFound);
  auto user = proto::parse_user_address(it->user->view());
  auto mail = proto::parse_mail_address(it->address.view());
  if (!user || !mail) return std::unexpected(ErrorKind::Internal);
  return sign_binding(*organizer, *mail, *user, now);
}

KindResult<std::string> family_member_binding_text(const proto::FamilyState& state,
                                                   std::string_view address, std::uint64_t now) {
  auto binding = family_member_binding(state, address, now);
  if (!binding) return std::unexpected(binding.error());
  return crypto::binding_text(*binding);
}

// Has three outcomes: an error, a signed revocation, or an empty optional when the member never
// got a user and there is nothing to revoke.
KindResult<std::optional<proto::OrgBindingRevoke>> family_member_revocation(
    const proto::FamilyState& state, std::string_view address, std::uint64_t now) {
  const auto* organizer = organizer_of(state);
  if (organizer == nullptr) return std::unexpected(ErrorKind::NotFound);
  const std::string_view wanted = proto::trim_white_space(address);
  const auto& members = organizer->members.items();
  // Searches from the end because an address can occur more than once. Members are appended and an
  // address can be reused only after removal, so the last match is the newest: of a removed "ann"
  // followed by a live "ann", the live one is found. removed_at is ignored, so it works before and
  // after family_mark_removed.
  const auto it = std::find_if(members.rbegin(), members.rend(), [&](const proto::FamilyMember& m) {
    return m.address.view() == wanted;
  });
  if (it == members.rend()) return std::unexpected(ErrorKind::NotFound);
  if (!it->user) return std::optional<proto::OrgBindingRevoke>{};
  auto user = proto::parse_user_address(it->user->view());
  auto mail = proto::parse_mail_address(it->address.view());
  if (!user || !mail) return std::unexpected(ErrorKind::Internal);
  auto key = family_signing_key(*organizer);
  if (!key) return std::unexpected(key.error());
  auto revoke = crypto::sign_org_binding_revoke(*key, *mail, *user, now);
  if (!revoke) return std::unexpected(ErrorKind::Internal);
  return std::optional(std::move(*revoke));
}

// The entry is marked, not erased, so the list still shows who was removed. Returns the member's
// id, which is the seat to release. A second call for the same address gives NotFound, because
// only live entries match.
KindResult<proto::Id16> family_mark_removed(proto::FamilyState& state, std::string_view address,
                                            std::uint64_t now) {
  auto* organizer = organizer_of(state);
  if (organizer == nullptr) return std::unexpected(ErrorKind::NotFound);
  const std::string_view wanted = proto::trim_white_space(address);
  std::vector<proto::FamilyMember> members = organizer->members.items();
  const auto it = std::find_if(members.begin(), members.end(), [&](const proto::FamilyMember& m) {
    return m.removed_at == 0 && m.address.view() == wanted;
  });
  if (it == members.end()) return std::unexpected(ErrorKind::NotFound);
  // A clock before 1970 reads 0, which would leave the member live: the earliest removal is 1.
  it->removed_at = std::max<std::uint64_t>(now, 1);
  const proto::Id16 seat = it->id;
  auto list = decltype(organizer->members)::from(std::move(members));
  if (!list) return std::unexpected(ErrorKind::Internal);
  organizer->members = std::move(*list);
  return seat;
}

// Adds a member with a fresh id and secret and returns the entry together with the invitation
// text. The address must not belong to a live member or to the organizer. The list is assigned at
// the very end, after the text has been encoded, so no entry is left behind without an invitation.
KindResult<FamilyInvite> family_add_member(proto::FamilyState& state, std::string_view name,
                                           const proto::UserAddress& organizer_user,
                                           std::uint64_t now) {
  auto* organizer = organizer_of(state);
  if (organizer == nullptr) return std::unexpected(ErrorKind::NotFound);
  auto address = family_address(organizer->domain.view(), name);
  if (!address) return std::unexpected(address.error());
  const std::string text = formatted(*address);
  std::vector<proto::FamilyMember> members = organizer->members.items();
  for (const auto& m : members) {
    if (m.removed_at == 0 && m.address.view() == text) {
      return std::unexpected(ErrorKind::HandleUnavailable);
    }
  }
  if (organizer->own_address && organizer->own_address->view() == text) {
    return std::unexpected(ErrorKind::HandleUnavailable);
  }
  // Removed entries are dropped only when the list is longer than 15. Of 16 entries with 3
  // removed, 13 stay and the new one makes 14; with 15 or fewer the removed ones stay. This must
  // come before the limit check, which counts live and removed entries alike.
  if (members.size() > 15) {
    std::erase_if(members, [](const proto::FamilyMember& m) { return m.removed_at != 0; });
  }
  if (members.size() + 1 > proto::kFamilyMembersMax) return std::unexpected(ErrorKind::FamilyFull);
  auto id = random16();
  if (!id) return std::unexpected(id.error());
  auto secret = crypto::random_key32();
  if (!secret) return std::unexpected(ErrorKind::CryptoFailed);
  auto stored_address = proto::BoundedString<proto::kFamilyAddressMaxLen>::copy(text);
  if (!stored_address) return std::unexpected(ErrorKind::InvalidAddress);
  auto key = family_signing_key(*organizer);
  if (!key) return std::unexpected(key.error());
  proto::FamilyMember member;
  member.id = *id;
  member.address = std::move(*stored_address);
  // The secret stays in the record because approve_family_join needs it to check the join request.
  member.secret = proto::WipedArray<32>(secret->view());
  member.invited_at = now;
  member.expires_at = saturating_add(now, proto::kInvitationLifetime);
  // The invitation carries the same expiry as the entry, so both sides work with one limit. The
  // key digest in it is what the member later holds the binding against.
  auto invitation = proto::make_invitation(secret->view(), *address, organizer_user,
                                           key_digest(*key), member.expires_at);
  if (!invitation) return std::unexpected(ErrorKind::InvalidAddress);
  auto invite_text = proto::encode_family_invite_text(*invitation);
  if (!invite_text) return std::unexpected(ErrorKind::Internal);
  // Pushed as a copy, because the entry is also moved into the result.
  members.push_back(member);
  auto list =
      proto::BoundedList<proto::FamilyMember, proto::kFamilyMembersMax>::from(std::move(members));
  if (!list) return std::unexpected(ErrorKind::FamilyFull);
  organizer->members = std::move(*list);
  return FamilyInvite{std::move(member), std::move(*invite_text)};
}

// Turns a member's join request into a signed binding text and records the user. The address in
// the request serves at first only to find the entry; the binding is signed over the address and
// user that verify_join_request returns after checking against that entry's secret. The user is
// stored last, so a failed signature does not use up the invitation.
KindResult<std::string> approve_family_join(proto::FamilyState& state, std::string_view text,
                                            std::uint64_t now) {
  auto request = proto::parse_family_join_text(text);
  if (!request) return std::unexpected(ErrorKind::InvalidInvite);
  auto* organizer = organizer_of(state);
  if (organizer == nullptr) return std::unexpected(ErrorKind::NotFound);
  auto key = family_signing_key(*organizer);
  if (!key) return std::unexpected(key.error());
  std::vector<proto::FamilyMember> members = organizer->members.items();
  const auto it = std::find_if(members.begin(), members.end(), [&](const proto::FamilyMember& m) {
    return m.removed_at == 0 && m.address.view() == request->mail_address.view();
  });
  if (it == members.end()) return std::unexpected(ErrorKind::InvalidInvite);
  // Expiry applies only to the first approval, and the limit itself already counts as expired:
  // with expires_at 1000, a request at 999 passes and one at 1000 does not. A member who already
  // has a user may ask again later.
  if (now >= it->expires_at && !it->user) return std::unexpected(ErrorKind::InviteExpired);
  auto checked = crypto::verify_join_request(*request, it->secret.bytes);
  if (!checked) return std::unexpected(ErrorKind::InvalidInvite);
  const auto& [mail, user] = *checked;
  const std::string user_text = proto::fmt_user_address(user);
  // The first approved user keeps the address. The same user asking again gets a new binding, a
  // different one gets InviteUsed even with the right secret.
  if (it->user && it->user->view() != user_text) return std::unexpected(ErrorKind::InviteUsed);
  auto binding =
      crypto::sign_org_binding(*key, mail, user, now, saturating_add(now, kFamilyBindingLifetime));
  if (!binding) return std::unexpected(ErrorKind::Internal);
  auto rendered = crypto::binding_text(*binding);
  if (!rendered) return std::unexpected(rendered.error());
  auto stored_user = proto::BoundedString<proto::kFamilyUserMaxLen>::copy(user_text);
  if (!stored_user) return std::unexpected(ErrorKind::InvalidUserId);
  it->user = std::move(*stored_user);
  auto list =
      proto::BoundedList<proto::FamilyMember, proto::kFamilyMembersMax>::from(std::move(members));
  if (!list) return std::unexpected(ErrorKind::Internal);
  organizer->members = std::move(*list);
  return std::move(*rendered);
}

// Builds the request that approve_family_join checks on the other side. The secret must be the one
// from the invitation and the address the invited one, as the organizer looks up the entry by that
// address.
KindResult<std::string> join_request_text(std::span<const std::uint8_t, 32> secret,
                                          std::string_view invited_address,
                                          const proto::UserAddress& own_user,
                                          proto::InviteKind kind) {
  auto address = proto::parse_mail_address(invited_address);
  if (!address) return std::unexpected(ErrorKind::Internal);
  auto request = crypto::make_join_request(secret, *address, own_user);
  if (!request) return std::unexpected(ErrorKind::InvalidInvite);
  auto text = proto::encode_join_text(*request, kind);
  if (!text) return std::unexpected(ErrorKind::InvalidInvite);
  return std::move(*text);
}

// Reads only the stored member record, so the text can be made again if the first one was lost.
KindResult<std::string> family_join_request_text(const proto::FamilyState& state,
                                                 const proto::UserAddress& own_user) {
  const auto* member = member_of(state);
  if (member == nullptr) return std::unexpected(ErrorKind::NotFound);
  return join_request_text(member->invite_secret.bytes, member->address.view(), own_user,
                           proto::InviteKind::Family);
}

// Checks a binding and returns it without changing the state; the caller records success with
// family_mark_bound.
KindResult<proto::OrgBinding> accept_family_binding(const proto::FamilyState& state,
                                                    proto::OrgBinding binding,
                                                    const proto::UserAddress& own_user) {
  const auto* member = member_of(state);
  if (member == nullptr) return std::unexpected(ErrorKind::NotFound);
  const proto::Digest32 digest = crypto::blake3_hash(proto::ByteView(binding.org_key.bytes));
  // The signature check is given nothing but the binding, which brings its own key, so a valid
  // signature alone would not show which family signed. The digest from the invitation ties that
  // key to the family joined, and the other two comparisons make sure the binding is for this
  // address and this user. All mismatches give the same error.
  if (digest != member->org_digest || binding.mail_address.view() != member->address.view() ||
      binding.user_address.view() != proto::fmt_user_address(own_user) ||
      !crypto::verify_org_binding(binding)) {
    return std::unexpected(ErrorKind::VerificationFailed);
  }
  return binding;
}

KindResult<proto::OrgBinding> accept_family_binding_text(const proto::FamilyState& state,
                                                         std::string_view text,
                                                         const proto::UserAddress& own_user) {
  auto binding = crypto::parse_binding_text(text);
  if (!binding) return std::unexpected(binding.error());
  return accept_family_binding(state, std::move(*binding), own_user);
}

// Sets the flag only on a member record. Calling it again changes nothing and succeeds.
KindResult<void> family_mark_bound(proto::FamilyState& state) {
  if (!state) return std::unexpected(ErrorKind::NotFound);
  auto* member = std::get_if<proto::Member>(&*state);
  if (member == nullptr) return std::unexpected(ErrorKind::NotFound);
  member->bound = true;
  return {};
}

KindResult<proto::Invitation> read_invitation(proto::InviteKind kind, std::string_view text,
                                              std::uint64_t now) {
  auto invitation = proto::parse_invite_text(kind, text);
  if (!invitation) return std::unexpected(ErrorKind::InvalidInvite);
  // Result 1 means the invitation has expired and 0 makes it invalid; other values let it through.
  switch (proto::invite_time_window(*invitation, now)) {
    case 1:
      return std::unexpected(ErrorKind::InviteExpired);
    case 0:
      return std::unexpected(ErrorKind::InvalidInvite);
    default:
      break;
  }
  // These limits are the ones of the member record. Checking them here, before the invitation is
  // claimed, means that a text too long to store is refused while nothing has been spent.
  if (invitation->mail_address.size() > proto::kFamilyAddressMaxLen ||
      invitation->user_address.size() > proto::kFamilyUserMaxLen) {
    return std::unexpected(ErrorKind::InvalidInvite);
  }
  return std::move(*invitation);
}

// Expects an invitation that has passed read_invitation: the value() calls rely on its length
// checks and return no error of their own. The secret is kept for the join request, and bound
// starts as false until a binding has been accepted.
proto::Member family_member_record(const proto::Invitation& invitation,
                                   const crypto::Key32& seat_token) {
  proto::Member member;
  member.address =
      proto::BoundedString<proto::kFamilyAddressMaxLen>::copy(invitation.mail_address.view())
          .value();
  member.organizer =
      proto::BoundedString<proto::kFamilyUserMaxLen>::copy(invitation.user_address.view()).value();
  member.org_digest = invitation.key_digest;
  member.invite_secret = invitation.secret;
  member.seat_token = proto::WipedArray<32>(seat_token.view());
  member.bound = false;
  return member;
}

}  // namespace vantrel::api::family
