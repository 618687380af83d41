#pragma once
// Checking a contact's signed card and taking a newer card a contact pushed: the card must be
// the contact's own (same address, identity key and user digest), dated at most 300 s ahead,
// and may keep or drop address bindings but never add one. The contact's digest, verified flag
// and pair secret stay.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vantrel/mail/store/contact_book.hpp"
#include "vantrel/proto/identity/contact_card.hpp"
#include "vantrel/proto/identity/user_address.hpp"

namespace vantrel::mail {

// The error of contact cards and the contact book, by number.
enum class ContactError : std::uint8_t {
  InvalidCard = 0,
  InvalidProof = 1,
  Blocked = 2,
  RateLimited = 3,
  MissingSecret = 4,
  InvalidIntroduction = 5,
  NotFound = 6,
  InvalidInvite = 7,
  Encoding = 8,
  Crypto = 9,
};

// A card whose address carries the fingerprint of its key and whose signature verifies.
struct VerifiedCard {
  proto::UserAddress address;
  proto::Digest32 fp_digest{};  // of the key and the address's handle
};

// InvalidCard for an address that does not parse or whose fingerprint is not the key's, a key
// that does not parse and a signature that does not verify; Encoding when the signed bytes
// cannot be built.
std::expected<VerifiedCard, ContactError> verify_signed_card(const proto::ContactCard& card);
// The card's address in its text form when the card passes `verify_signed_card`; none otherwise.
std::optional<std::string> verified_card_address(const proto::ContactCard& card);

enum class CardUpdate : std::uint8_t { NotUpdated = 0, Updated = 1 };

// The card `sender` pushed, under the caller's write access to the contacts state. NotFound when
// the sender is not a contact; NotUpdated when the stored card is not older; the check's error
// for a card that does not verify; InvalidCard for one that is not the contact's (address, key,
// digest), is dated more than 300 s after `now` or adds a binding.
std::expected<CardUpdate, ContactError> take_card_update(ContactsState& state,
                                                         std::string_view sender,
                                                         const proto::ContactCard& card,
                                                         std::uint64_t now);

}  // namespace vantrel::mail
