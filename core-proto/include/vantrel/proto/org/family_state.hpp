#pragma once
// The account's family state (app-state row "family"): no family, the family this account
// organises, or the family it joined. The organiser's seed is the family's organisation signing
// key: it lives in a buffer that is wiped whenever it is released, and the encoder's output must
// be wiped by the caller once written.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <variant>

#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/encoding/wipe.hpp"

namespace vantrel::proto {

inline constexpr std::uint8_t kFamilyRowByte = 0xA6;
inline constexpr std::string_view kFamilyLabel = "family";
// Longer rows are malformed without being read.
inline constexpr std::size_t kFamilyMaxLen = 16'384;
inline constexpr std::size_t kFamilySeedLen = 64;
inline constexpr std::size_t kFamilyMembersMax = 16;
inline constexpr std::size_t kFamilyDomainMaxLen = 253;
inline constexpr std::size_t kFamilyAddressMaxLen = 254;
inline constexpr std::size_t kFamilyUserMaxLen = 47;

using FamilySeed = BoundedBytes<kFamilySeedLen, WipingAllocator<std::uint8_t>>;

// One person the organiser invited.
struct FamilyMember {
  Id16 id{};
  BoundedString<kFamilyAddressMaxLen> address;           // <name>@<domain>
  WipedArray<32> secret;                                 // the invitation secret
  std::optional<BoundedString<kFamilyUserMaxLen>> user;  // bound user address, once approved
  std::uint64_t invited_at = 0;                          // Unix seconds
  std::uint64_t expires_at = 0;
  std::uint64_t removed_at = 0;  // 0 while a member
  VANTREL_FIELDS(id, address, secret, user, invited_at, expires_at, removed_at)
  friend bool operator==(const FamilyMember&, const FamilyMember&) = default;
};

// Variant 0: this account runs the family.
struct Organizer {
  BoundedString<kFamilyDomainMaxLen> domain;  // normalised
  FamilySeed seed;                            // exactly 64 bytes in a readable row
  Digest32 family_id{};
  std::optional<BoundedString<kFamilyAddressMaxLen>> own_address;
  BoundedList<FamilyMember, kFamilyMembersMax> members;  // in invitation order
  VANTREL_FIELDS(domain, seed, family_id, own_address, members)
  friend bool operator==(const Organizer&, const Organizer&) = default;
};

// Variant 1: this account joined a family.
struct Member {
  BoundedString<kFamilyAddressMaxLen> address;  // this account's address at the family domain
  BoundedString<kFamilyUserMaxLen> organizer;   // the organiser's user address
  Digest32 org_digest{};                        // of the family organisation public key
  WipedArray<32> invite_secret;
  WipedArray<32> seat_token;
  bool bound = false;  // the binding was accepted
  VANTREL_FIELDS(address, organizer, org_digest, invite_secret, seat_token, bound)
  friend bool operator==(const Member&, const Member&) = default;
};

using FamilyRecord = std::variant<Organizer, Member>;
// None is the account without a family.
using FamilyState = std::optional<FamilyRecord>;

// The versioned state (buffer of exact size, wiped on failure).
std::expected<Bytes, ProtoError> encode_family_state(const FamilyState& state);
// The versioned state with its bounds, nothing more.
std::expected<FamilyState, ProtoError> decode_family_state(ByteView bytes);
// The rules of a stored record: the organiser's domain normalised, a 64-byte seed, its own and
// every member address canonical at the family domain, every member user a canonical user
// address; the member's address and organiser canonical.
bool family_record_valid(const FamilyRecord& record);
// The stored row: over 16,384 bytes refused unread, then decoded, then held to the rules (a
// record that breaks one is refused with Custom, like any unreadable row).
std::expected<FamilyState, ProtoError> decode_family_row(ByteView row);

}  // namespace vantrel::proto
