/*
 * Builds the bytes to sign for contact cards and introductions, each under its own label, and
 * assembles contact requests.
 */
#include "vantrel/proto/identity/contact_card.hpp"

namespace vantrel::proto {

std::expected<Bytes, ProtoError> contact_card_signing_bytes(const ContactCard& c) {
  // Signer and verifier must both get these fields in this order; reordering them changes the
  // bytes and old signatures no longer match.
  return labelled_encoding(kContactCardLabel, c.address, c.identity_key, c.display_name, c.avatar,
                           c.bindings, c.created_at);
}

std::expected<Bytes, ProtoError> introduction_signing_bytes(std::string_view introducer,
                                                            std::string_view target,
                                                            const Digest32& target_fp_digest,
                                                            std::string_view requester,
                                                            std::uint64_t expires_at) {
  return labelled_encoding(kIntroductionLabel, std::string(introducer), std::string(target),
                           target_fp_digest, std::string(requester), expires_at);
}

std::expected<ContactRequest, LengthError> make_contact_request(ContactCard card, std::string note,
                                                                ContactProof proof) {
  // The note is the one part that can be refused here; its LengthError goes back to the caller and
  // no request is built.
  auto bounded = BoundedString<kContactNoteMaxLen>::from(std::move(note));
  if (!bounded) return std::unexpected(bounded.error());
  return ContactRequest{std::move(card), std::move(*bounded), std::move(proof)};
}

}  // namespace vantrel::proto
