/*
 * Builds and signs contact cards and introductions, and verifies the signatures on both. Each
 * signing function checks its inputs, has proto build the message bytes and signs them; the
 * matching verify function rebuilds those bytes and checks the signature against a parsed key. A
 * card carries its own key, while an introduction needs the key and several signed values from the
 * caller.
 */
#include "vantrel/crypto/identity/contact_card.hpp"

namespace vantrel::crypto {
namespace {

using Kind = CardBuildError::Kind;

std::unexpected<CardBuildError> bound_error(Kind k, proto::LengthError e) {
  return std::unexpected(CardBuildError{k, e});
}

}  // namespace

// Moves each input into a length-bounded type, and the first one that does not fit decides the
// error. The signature is set last because the signed bytes are built from the finished card.
std::expected<proto::ContactCard, CardBuildError> sign_contact_card(
    const IdentityKey& identity, std::string address, std::string display_name,
    std::optional<proto::Bytes> avatar, std::vector<proto::Bytes> bindings,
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
  // Counting first refuses an overlong list before any binding is converted, and it is what the
  // unchecked dereference of the bounded list below relies on.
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

  auto message = proto::contact_card_signing_bytes(card);
  if (!message) return std::unexpected(CardBuildError{Kind::Encoding});
  auto sig = sign_hybrid(identity, *message);
  if (!sig) return std::unexpected(CardBuildError{Kind::Signing, {}, sig.error()});
  card.signature = *sig;
  return card;
}

// Shows only that the key inside the card signed it. The address is not compared with that key
// here, so a caller relying on the address must tie the two together itself.
CryptoResult<void> verify_contact_card_signature(const proto::ContactCard& card) {
  auto key = hybrid_public_key_from_bytes(card.identity_key.view());
  if (!key) return std::unexpected(CryptoError::InvalidPublicKey);
  auto message = proto::contact_card_signing_bytes(card);
  if (!message) return std::unexpected(CryptoError::BadSignature);
  return verify_hybrid_signature(*key, *message, card.signature);
}

std::expected<proto::Introduction, IntroductionError> sign_introduction(
    const IdentityKey& introducer_key, const proto::UserAddress& introducer,
    const proto::UserAddress& target, const Digest32& target_fp_digest,
    const proto::UserAddress& requester, std::uint64_t expires_at, std::uint64_t now) {
  using K = IntroductionError::Kind;
  if (introducer == target || introducer == requester || target == requester) {
    return std::unexpected(IntroductionError{K::SameAddress});
  }
  // This must precede the subtraction, which is unsigned: with now = 100 and expires_at = 90 the
  // difference would wrap to a huge number and be reported as ExpiryTooFar. An expiry equal to now
  // is refused as well.
  if (expires_at <= now) return std::unexpected(IntroductionError{K::ExpiryNotAhead});
  if (expires_at - now > proto::kIntroductionMaxLifetime)
    return std::unexpected(IntroductionError{K::ExpiryTooFar});
  auto introducer_text = proto::AddressText::from(proto::fmt_user_address(introducer));
  if (!introducer_text) return std::unexpected(IntroductionError{K::InvalidAddress});

  // Target, its digest and the requester are signed but not stored in the returned introduction,
  // so the verifier has to know them already.
  auto message = proto::introduction_signing_bytes(
      introducer_text->view(), proto::fmt_user_address(target), target_fp_digest,
      proto::fmt_user_address(requester), expires_at);
  // Only an address whose handle is not UTF-8 (never one that was read or checked) fails here.
  if (!message) return std::unexpected(IntroductionError{K::InvalidAddress});
  auto sig = sign_hybrid(introducer_key, *message);
  if (!sig) return std::unexpected(IntroductionError{K::Signing, sig.error()});
  return proto::Introduction{std::move(*introducer_text), expires_at, *sig};
}

// The target and requester texts must match byte for byte what proto::fmt_user_address wrote when
// signing, or the rebuilt message differs. Expiry is part of the message but is not compared with
// a clock here.
CryptoResult<void> verify_introduction(const proto::Introduction& introduction,
                                       const proto::HybridPublicKey& introducer_key,
                                       std::string_view target, const Digest32& target_fp_digest,
                                       std::string_view requester) {
  auto key = hybrid_public_key_from_bytes(introducer_key.view());
  if (!key) return std::unexpected(CryptoError::InvalidPublicKey);
  auto message = proto::introduction_signing_bytes(
      introduction.introducer.view(), target, target_fp_digest, requester, introduction.expires_at);
  if (!message) return std::unexpected(CryptoError::BadSignature);
  return verify_hybrid_signature(*key, *message, introduction.signature);
}

}  // namespace vantrel::crypto
