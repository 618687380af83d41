/*
 * Builds the labelled bytes of a contact card for signing and assembles contact requests with a
 * bounded note.
 */
#include "vantrel/proto/contact_card.hpp"

namespace vantrel::proto {

// The field order is part of the signed form: moving a field changes the bytes, and existing
// signatures stop matching.
std::expected<Bytes, ProtoError> contact_card_signing_bytes(const ContactCard& c) {
  return labelled_encoding(kContactCardLabel, c.address, c.identity_key, c.display_name, c.avatar,
                           c.bindings, c.created_at);
}

std::expected<ContactRequest, LengthError> make_contact_request(ContactCard card, std::string note,
                                                                ContactProof proof) {
  auto bounded = BoundedString<kContactNoteMaxLen>::from(std::move(note));
  if (!bounded) return std::unexpected(bounded.error());
  return ContactRequest{std::move(card), std::move(*bounded), std::move(proof)};
}

}  // namespace vantrel::proto
