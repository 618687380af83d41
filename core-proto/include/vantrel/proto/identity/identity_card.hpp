#pragma once
// The account's own identity cards, handed over when it introduces itself: the user address, the
// identity key, the display name, an optional picture, the organisation address bindings that the
// directory publishes for it and that verify, the time, and the identity key's signature. Each
// card's versioned encoding is one entry of a contact card's list of identities.

#include <cstdint>
#include <optional>
#include <vector>

#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/encoding/key_types.hpp"
#include "vantrel/proto/identity/org_binding.hpp"
#include "vantrel/proto/identity/user_address.hpp"

namespace vantrel::proto {

struct IdentityCard {
  BoundedString<kUserAddressMaxLen> address;
  HybridPublicKey identity_key;
  BoundedString<64> display_name;
  std::optional<BoundedBytes<65536>> picture;
  BoundedList<OrgBinding, 8> bindings;
  std::uint64_t issued_at = 0;
  HybridSignature signature;
  VANTREL_FIELDS(address, identity_key, display_name, picture, bindings, issued_at, signature)
  friend bool operator==(const IdentityCard&, const IdentityCard&) = default;
};

// The longest encoding a contact card takes as one of its identities.
inline constexpr std::size_t kMaxIdentityEntry = 12288;

// The format version 0, then the card.
std::expected<Bytes, ProtoError> encode_identity_card(const IdentityCard& card);

// The entries of a contact card's identities list: each card encoded, in order; a card whose
// encoding fails or is longer than 12,288 bytes is left out.
std::vector<Bytes> identity_card_entries(const std::vector<IdentityCard>& cards);

}  // namespace vantrel::proto
