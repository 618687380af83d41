#pragma once
// Signing and checking contact cards. The record and its signing bytes are in
// vantrel/proto/contact_card.hpp.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/crypto/crypto_error.hpp"
#include "vantrel/crypto/hybrid_keys.hpp"
#include "vantrel/proto/contact_card.hpp"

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
  proto::LengthError length{};   // the bound kinds
  CryptoError crypto = CryptoError::SigningFailed;  // Signing
  friend bool operator==(const CardBuildError&, const CardBuildError&) = default;
};

// Builds and signs the account's card with its identity key; the card carries that key's public
// half. The bounds are checked before anything is signed.
std::expected<proto::ContactCard, CardBuildError> sign_contact_card(const IdentityKey& identity,
                                                                    std::string address,
                                                                    std::string display_name,
                                                                    std::optional<proto::Bytes> avatar,
                                                                    std::vector<proto::Bytes> bindings,
                                                                    std::uint64_t created_at);

// The card's signature over its signing bytes with the key the card carries: InvalidPublicKey
// when that key does not parse, BadSignature when the signature does not verify.
CryptoResult<void> verify_contact_card_signature(const proto::ContactCard& card);

}  // namespace vantrel::crypto
