/*
 * Encodes identity cards and turns a list of bindings into card entries.
 */
#include "vantrel/proto/identity/identity_card.hpp"

namespace vantrel::proto {

std::expected<Bytes, ProtoError> encode_identity_card(const IdentityCard& binding) {
  return encode_versioned(binding);
}

std::vector<CardBinding> identity_card_entries(const std::vector<OrgBinding>& bindings) {
  std::vector<CardBinding> out;
  for (const auto& binding : bindings) {
    auto bytes = encode_identity_card(binding);
    // A binding that fails to encode or fit is left out, so positions in the result may not match
    // the input.
    if (!bytes) continue;
    if (auto entry = CardBinding::from(std::move(*bytes))) out.push_back(std::move(*entry));
  }
  return out;
}

}  // namespace vantrel::proto
