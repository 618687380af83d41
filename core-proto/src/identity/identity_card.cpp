#include "vantrel/proto/identity/identity_card.hpp"

namespace vantrel::proto {

std::expected<Bytes, ProtoError> encode_identity_card(const IdentityCard& card) {
  return encode_versioned(card);
}

std::vector<Bytes> identity_card_entries(const std::vector<IdentityCard>& cards) {
  std::vector<Bytes> out;
  for (const auto& card : cards) {
    auto bytes = encode_identity_card(card);
    if (bytes && bytes->size() <= kMaxIdentityEntry) out.push_back(std::move(*bytes));
  }
  return out;
}

}  // namespace vantrel::proto
