/*
 * Checks signed contact cards and replaces a stored contact's card with a newer one.
 * verify_signed_card ties address, identity key and signature together and yields the parsed
 * address with a digest; take_card_update compares both with the stored contact before it writes.
 * A card that fails a check leaves ContactsState as it was.
 */
#include "vantrel/mail/delivery/contact_cards.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/crypto/identity/contact_card.hpp"
#include "vantrel/crypto/identity/user_digest.hpp"

namespace vantrel::mail {
namespace {

// Largest lead a card's created_at may have over the receiver's now: with now = 1000, a card dated
// 1300 passes and one dated 1301 is refused.
constexpr std::uint64_t kCardMaxAhead = 300;

// Each pushed binding must already be stored, so an update can drop bindings but not add one: with
// {a, b} stored, {a} or an empty set passes and {a, c} fails.
bool bindings_kept(const proto::CardBindings& pushed, const proto::CardBindings& stored) {
  const auto& had = stored.items();
  return std::all_of(pushed.items().begin(), pushed.items().end(), [&](const auto& b) {
    return std::find(had.begin(), had.end(), b) != had.end();
  });
}

}  // namespace

std::expected<VerifiedCard, ContactError> verify_signed_card(const proto::ContactCard& card) {
  auto address = proto::parse_user_address(card.address.view());
  if (!address) return std::unexpected(ContactError::InvalidCard);
  if (!crypto::verify_user_fingerprint(*address, card.identity_key.view())) {
    return std::unexpected(ContactError::InvalidCard);
  }
  // Tested before the signature so that a card that cannot be encoded reports Encoding rather than
  // InvalidCard.
  if (!proto::contact_card_signing_bytes(card)) return std::unexpected(ContactError::Encoding);
  if (!crypto::verify_contact_card_signature(card)) {
    return std::unexpected(ContactError::InvalidCard);
  }
  VerifiedCard v;
  // Reads address->handle, so it has to run before the address is moved out on the next line.
  v.fp_digest = crypto::user_fp_digest(card.identity_key, address->handle);
  v.address = std::move(*address);
  return v;
}

std::optional<std::string> verified_card_address(const proto::ContactCard& card) {
  auto verified = verify_signed_card(card);
  if (!verified) return std::nullopt;
  return proto::fmt_user_address(verified->address);
}

std::expected<CardUpdate, ContactError> take_card_update(ContactsState& state,
                                                         std::string_view sender,
                                                         const proto::ContactCard& card,
                                                         std::uint64_t now) {
  auto found = state.contacts.find(std::string(sender));
  if (found == state.contacts.end()) return std::unexpected(ContactError::NotFound);
  proto::ContactRecord& contact = found->second;
  // An equal or older timestamp ends here, before any verification, so a repeated card is
  // NotUpdated and not an error.
  if (contact.card.created_at >= card.created_at) return CardUpdate::NotUpdated;

  auto verified = verify_signed_card(card);
  if (!verified) return std::unexpected(verified.error());
  auto from = proto::parse_user_address(sender);
  // Saturates at the largest value, because a wrapped sum would give a tiny limit and refuse valid
  // cards.
  const std::uint64_t latest = now > std::numeric_limits<std::uint64_t>::max() - kCardMaxAhead
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : now + kCardMaxAhead;
  // The identity key and digest must equal the stored ones, so a card update cannot bring in a new
  // key; that also keeps contact.fp_digest right although only the card is replaced below.
  if (!from || !(verified->address == *from) ||
      !crypto::constant_time_eq(card.identity_key.view(), contact.card.identity_key.view()) ||
      !crypto::constant_time_eq(verified->fp_digest, contact.fp_digest) ||
      card.created_at > latest || !bindings_kept(card.bindings, contact.card.bindings)) {
    return std::unexpected(ContactError::InvalidCard);
  }
  contact.card = card;
  return CardUpdate::Updated;
}

}  // namespace vantrel::mail
