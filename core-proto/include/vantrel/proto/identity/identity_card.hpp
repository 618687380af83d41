#pragma once
// The entries of the account's own identity card. The card is the contact card; its entries are
// the organisation address bindings that the directory publishes for the account and that verify,
// each as its versioned encoding.

#include <vector>

#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/identity/contact_card.hpp"
#include "vantrel/proto/identity/org_binding.hpp"

namespace vantrel::proto {

// One entry of an identity card.
using IdentityCard = OrgBinding;

// The longest encoding a contact card takes as one of its entries.
inline constexpr std::size_t kMaxIdentityEntry = kCardBindingMaxLen;

// The format version 0, then the binding.
std::expected<Bytes, ProtoError> encode_identity_card(const IdentityCard& binding);

// The card's entries: each binding encoded, in order; a binding whose encoding fails or is longer
// than 12,288 bytes is left out.
std::vector<CardBinding> identity_card_entries(const std::vector<OrgBinding>& bindings);

}  // namespace vantrel::proto
