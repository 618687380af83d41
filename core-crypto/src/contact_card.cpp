/*
 * Builds a contact card signed by the identity key and checks such a signature. Building holds the
 * variable-size parts to their limits and stops at the first that is too large, with an error
 * naming the part, then signs the encoding of the filled card. Checking rebuilds that encoding
 * from the card.
 */
#include "vantrel/crypto/contact_card.hpp"

namespace vantrel::crypto {
namespace {

using Kind = CardBuildError::Kind;

std::unexpected<CardBuildError> bound_error(Kind k, proto::LengthError e) {
  return std::unexpected(CardBuildError{k, e});
}

}  // namespace

std::expected<proto::ContactCard, CardBuildError> sign_contact_card(const IdentityKey& identity,
                                                                    std::string address,
                                                                    std::string display_name,
                                                                    std::optional<proto::Bytes> avatar,
                                                                    std::vector<proto::Bytes> bindings,
                                                                    std::uint64_t created_at) {
  proto::ContactCard card;
  auto addr = proto::AddressText::from(std::move(address));
  if (!addr) return bound_error(Kind::AddressTooLong, addr.error());
  card.address = std::move(*addr);
  card.identity_key = identity.public_key();
  auto name = proto::BoundedString<proto::kDisplayNameMaxLen>::from(std::move(display_name));
  if (!name) return bound_error(Kind::DisplayNameTooLong, name.error());
  card.display_name = std::move(*name);
  if (avatar) {
    auto a = proto::BoundedBytes<proto::kAvatarMaxLen>::from(std::move(*avatar));
    if (!a) return bound_error(Kind::AvatarTooLarge, a.error());
    card.avatar = std::move(*a);
  }
  // The count is checked before the loop so that a list with too many entries costs no work, and
  // so that the result of CardBindings::from below can be dereferenced without a test.
  if (auto n = proto::check_max_len(bindings.size(), proto::kCardBindingsMax); !n) {
    return bound_error(Kind::TooManyBindings, n.error());
  }
  std::vector<proto::CardBinding> bounded;
  bounded.reserve(bindings.size());
  for (auto& b : bindings) {
    auto one = proto::CardBinding::from(std::move(b));
    if (!one) return bound_error(Kind::BindingTooLarge, one.error());
    bounded.push_back(std::move(*one));
  }
  card.bindings = *proto::CardBindings::from(std::move(bounded));
  card.created_at = created_at;

  // Every signed field must be set by now. The signature is still unset here but present when the
  // card is verified, so these bytes must not depend on it.
  auto message = proto::contact_card_signing_bytes(card);
  if (!message) return std::unexpected(CardBuildError{Kind::Encoding});
  auto sig = sign_hybrid(identity, *message);
  if (!sig) return std::unexpected(CardBuildError{Kind::Signing, {}, sig.error()});
  card.signature = *sig;
  return card;
}

// The key comes from the card itself, so success shows that the holder of that key signed the
// card, not whose key it is. A card that cannot be encoded counts as BadSignature.
CryptoResult<void> verify_contact_card_signature(const proto::ContactCard& card) {
  auto key = hybrid_public_key_from_bytes(card.identity_key.view());
  if (!key) return std::unexpected(CryptoError::InvalidPublicKey);
  auto message = proto::contact_card_signing_bytes(card);
  if (!message) return std::unexpected(CryptoError::BadSignature);
  return verify_hybrid_signature(*key, *message, card.signature);
}

}  // namespace vantrel::crypto
