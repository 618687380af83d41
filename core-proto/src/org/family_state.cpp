/*
 * Encodes and decodes the family state and checks the addresses in its record. The record is
 * either an organizer, whose own and member addresses must lie in its domain, or a member.
 * decode_family_state only decodes, while decode_family_row also limits the length and validates a
 * record that is present.
 */
#include "vantrel/proto/org/family_state.hpp"

#include "vantrel/proto/identity/user_address.hpp"
#include "vantrel/proto/text/mail_address.hpp"

namespace vantrel::proto {

namespace {

bool canonical_address_at(std::string_view text, std::string_view domain) {
  auto address = parse_canonical_mail_address(text);
  return address && address->domain == domain;
}

bool canonical_user(std::string_view text) {
  return parse_canonical_user_address(text).has_value();
}

bool organizer_valid(const Organizer& o) {
  auto domain = normalize_domain(o.domain.view());
  // The stored domain must already be in normal form; one that normalisation would change is
  // refused, not corrected.
  if (!domain || *domain != o.domain.view()) return false;
  if (o.seed.size() != kFamilySeedLen) return false;
  // A missing own address passes, as does an empty member list.
  if (o.own_address && !canonical_address_at(o.own_address->view(), *domain)) return false;
  for (const FamilyMember& m : o.members) {
    if (!canonical_address_at(m.address.view(), *domain)) return false;
    if (m.user && !canonical_user(m.user->view())) return false;
  }
  return true;
}

bool member_valid(const Member& m) {
  return parse_canonical_mail_address(m.address.view()).has_value() &&
         canonical_user(m.organizer.view());
}

}  // namespace

std::expected<Bytes, ProtoError> encode_family_state(const FamilyState& state) {
  // An organizer's seed is part of the state, which therefore goes through the secret encoder.
  return encode_versioned_secret(state);
}

std::expected<FamilyState, ProtoError> decode_family_state(ByteView bytes) {
  return decode_versioned<FamilyState>(bytes);
}

bool family_record_valid(const FamilyRecord& record) {
  if (const auto* o = std::get_if<Organizer>(&record)) return organizer_valid(*o);
  return member_valid(std::get<Member>(record));
}

std::expected<FamilyState, ProtoError> decode_family_row(ByteView row) {
  auto state = decode_versioned_max<FamilyState>(row, kFamilyMaxLen);
  if (!state) return std::unexpected(state.error());
  // The result wraps an optional, so a row holding no record is valid and skips the check.
  if (*state && !family_record_valid(**state)) {
    return std::unexpected(ProtoError::wire_error(WireErrorKind::Custom));
  }
  return state;
}

}  // namespace vantrel::proto
