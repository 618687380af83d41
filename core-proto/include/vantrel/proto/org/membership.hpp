#pragma once
// What one device of an account knows of the account's family, organisation and sponsorship,
// published to its sibling devices through the synced own state. Every text is cut to 320
// characters and then to 320 bytes at a character boundary before it is put in a record
// (`membership_text`); an encoding over 4,096 bytes is neither published nor read.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "vantrel/proto/billing/service_records.hpp"
#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/byte_enum.hpp"
#include "vantrel/proto/encoding/codec.hpp"

namespace vantrel::proto {

inline constexpr std::size_t kMembershipMaxLen = 4096;
inline constexpr std::size_t kMembershipTextMax = 320;  // characters, and bytes

using MembershipText = BoundedString<kMembershipTextMax>;

// The first 320 characters of `text`, then at most 320 bytes of them ending at a character
// boundary (bytes that begin no character come out as U+FFFD).
MembershipText membership_text(std::string_view text);

enum class FamilyRole : std::uint8_t { Member = 0, Organizer = 1 };
template <>
struct Codec<FamilyRole> : ByteEnumCodec<FamilyRole, FamilyRole::Organizer> {};

enum class OrgMembershipRole : std::uint8_t { Member = 0, Admin = 1 };
template <>
struct Codec<OrgMembershipRole> : ByteEnumCodec<OrgMembershipRole, OrgMembershipRole::Admin> {};

struct FamilyMembershipPart {
  FamilyRole role = FamilyRole::Member;
  std::optional<MembershipText> domain;
  std::optional<MembershipText> address;
  bool bound = false;
  std::optional<MembershipText> organizer;
  VANTREL_FIELDS(role, domain, address, bound, organizer)
  friend bool operator==(const FamilyMembershipPart&, const FamilyMembershipPart&) = default;
};

struct OrgMembershipPart {
  OrgMembershipRole membership = OrgMembershipRole::Member;
  MembershipText role_name;
  MembershipText org_name;
  std::optional<MembershipText> domain;
  bool bound = false;
  VANTREL_FIELDS(membership, role_name, org_name, domain, bound)
  friend bool operator==(const OrgMembershipPart&, const OrgMembershipPart&) = default;
};

struct SponsorshipMembershipPart {
  MembershipText org_name;
  MembershipText key_text;
  SponsorScope scope = SponsorScope::ReplyOnly;
  MembershipText state;
  std::optional<std::uint64_t> expires_at;    // Unix seconds
  std::optional<std::uint64_t> read_only_at;  // Unix seconds
  VANTREL_FIELDS(org_name, key_text, scope, state, expires_at, read_only_at)
  friend bool operator==(const SponsorshipMembershipPart&,
                         const SponsorshipMembershipPart&) = default;
};

struct MembershipRecord {
  std::optional<FamilyMembershipPart> family;
  std::optional<OrgMembershipPart> organisation;
  std::optional<SponsorshipMembershipPart> sponsorship;
  VANTREL_FIELDS(family, organisation, sponsorship)
  friend bool operator==(const MembershipRecord&, const MembershipRecord&) = default;
};

bool membership_is_empty(const MembershipRecord& record) noexcept;
// None when the record cannot be encoded or its encoding is over 4,096 bytes.
std::optional<Bytes> membership_to_bytes(const MembershipRecord& record);
// None when the input is over 4,096 bytes (unread) or does not decode.
std::optional<MembershipRecord> membership_from_bytes(ByteView bytes);

}  // namespace vantrel::proto
