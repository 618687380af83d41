#pragma once
// Signing and checking contact cards. The record and its signing bytes are in
// vantrel/proto/identity/contact_card.hpp.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/crypto/base/crypto_error.hpp"
#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/proto/identity/contact_card.hpp"

namespace vantrel::crypto {

// Why a card could not be built: a field over its bound (with the bound error), a text that is
// not UTF-8, or the signature.
struct CardBuildError {
  enum class Kind : std::uint8_t {
    AddressTooLong,
    DisplayNameTooLong,
    AvatarTooLarge,
    TooManyBindings,
    BindingTooLarge,
    Encoding,
    Signing,
  };
  Kind kind = Kind::Encoding;
  proto::LengthError length{};                      // the bound kinds
  CryptoError crypto = CryptoError::SigningFailed;  // Signing
  friend bool operator==(const CardBuildError&, const CardBuildError&) = default;
};

// Builds and signs the account's card with its identity key; the card carries that key's public
// half. The bounds are checked before anything is signed.
std::expected<proto::ContactCard, CardBuildError> sign_contact_card(
    const IdentityKey& identity, std::string address, std::string display_name,
    std::optional<proto::Bytes> avatar, std::vector<proto::Bytes> bindings,
    std::uint64_t created_at);

// The card's signature over its signing bytes with the key the card carries: InvalidPublicKey
// when that key does not parse, BadSignature when the signature does not verify.
CryptoResult<void> verify_contact_card_signature(const proto::ContactCard& card);

// Why an introduction could not be made: two of the three people are one, the expiry is not
// ahead of the clock or more than 30 days ahead, an address whose text is over 47 bytes or not
// UTF-8, or the signing failed.
struct IntroductionError {
  enum class Kind : std::uint8_t {
    SameAddress,
    ExpiryNotAhead,
    ExpiryTooFar,
    InvalidAddress,
    Signing
  };
  Kind kind = Kind::Signing;
  CryptoError crypto = CryptoError::SigningFailed;  // Signing
  friend bool operator==(const IntroductionError&, const IntroductionError&) = default;
};

// The introducer's voucher that `target` (whose user digest is `target_fp_digest`, taken from
// the target's verified card) may be contacted by `requester`, worthless from `expires_at` on.
std::expected<proto::Introduction, IntroductionError> sign_introduction(
    const IdentityKey& introducer_key, const proto::UserAddress& introducer,
    const proto::UserAddress& target, const Digest32& target_fp_digest,
    const proto::UserAddress& requester, std::uint64_t expires_at, std::uint64_t now);

// The introduction's signature with the introducer's key over its signing bytes, built from the
// introducer text as it arrived and the given target and requester texts: InvalidPublicKey when
// the key does not parse, BadSignature otherwise. Expiry is the caller's to compare.
CryptoResult<void> verify_introduction(const proto::Introduction& introduction,
                                       const proto::HybridPublicKey& introducer_key,
                                       std::string_view target, const Digest32& target_fp_digest,
                                       std::string_view requester);

}  // namespace vantrel::crypto
