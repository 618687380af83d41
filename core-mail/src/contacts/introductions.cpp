/*
 * Makes, checks and converts introductions, in which one contact vouches for another to a third
 * person. make_introduction runs at the introducer and signs over the target's address and digest
 * and the requester; accept_introduction runs at the requester and trusts only introducers among
 * the contacts. The functions keep no state, and time comes in as a parameter. The text functions
 * only convert, so a parsed record still has to go through accept_introduction.
 */
#include "vantrel/mail/contacts/introductions.hpp"

#include "vantrel/crypto/identity/contact_card.hpp"
#include "vantrel/proto/identity/invite_link.hpp"

namespace vantrel::mail {

namespace {

// Signing leaves the switch for the Crypto return at the end, which also answers for a kind
// without a case.
ContactError introduction_error(crypto::IntroductionError e) noexcept {
  using Kind = crypto::IntroductionError::Kind;
  switch (e.kind) {
    case Kind::SameAddress:
    case Kind::ExpiryNotAhead:
    case Kind::ExpiryTooFar:
      return ContactError::InvalidIntroduction;
    case Kind::InvalidAddress:
      return ContactError::Encoding;
    case Kind::Signing:
      break;
  }
  return ContactError::Crypto;
}

}  // namespace

std::expected<IntroductionRecord, ContactError> make_introduction(
    const crypto::IdentityKey& identity_key, const proto::UserAddress& own_address,
    const proto::ContactCard& target_card, const proto::UserAddress& requester,
    std::uint64_t expires, std::uint64_t now) {
  // Address and digest are taken from the verified card, so what gets signed matches the card that
  // travels in the record.
  auto target = verify_signed_card(target_card);
  if (!target) return std::unexpected(target.error());
  // Introducer, target and requester must be three different addresses.
  if (target->address == requester || target->address == own_address || requester == own_address) {
    return std::unexpected(ContactError::InvalidIntroduction);
  }
  // The first test keeps the unsigned subtraction from wrapping when expires lies in the past. An
  // expiry equal to now is refused; one exactly kIntroductionMaxLifetime ahead is accepted.
  if (expires <= now || expires - now > proto::kIntroductionMaxLifetime) {
    return std::unexpected(ContactError::InvalidIntroduction);
  }
  auto signed_intro = crypto::sign_introduction(identity_key, own_address, target->address,
                                                target->fp_digest, requester, expires, now);
  if (!signed_intro) return std::unexpected(introduction_error(signed_intro.error()));
  auto to = proto::AddressText::from(proto::fmt_user_address(requester));
  auto introducer = proto::AddressText::from(proto::fmt_user_address(own_address));
  if (!to || !introducer) return std::unexpected(ContactError::Encoding);
  // The receiving side uses this text to find the contact whose key checks the signature.
  signed_intro->introducer = std::move(*introducer);
  return IntroductionRecord{target_card, std::move(*to), std::move(*signed_intro)};
}

std::expected<VerifiedIntroduction, ContactError> accept_introduction(
    const IntroductionRecord& record, const proto::UserAddress& own_address,
    const std::map<std::string, proto::ContactRecord>& contacts, std::uint64_t now) {
  const auto refuse = std::unexpected(ContactError::InvalidIntroduction);
  const std::string own_text = proto::fmt_user_address(own_address);
  // Compared as text, so the record must carry the requester's address in canonical form, as
  // make_introduction writes it.
  if (record.address.view() != own_text) return refuse;
  if (now >= record.introduction.expires_at) return refuse;
  auto introducer = proto::parse_user_address(record.introduction.introducer.view());
  if (!introducer) return refuse;
  const auto contact = contacts.find(proto::fmt_user_address(*introducer));
  if (contact == contacts.end()) return refuse;
  auto target = verify_signed_card(record.card);
  // A bad card reports its own error; the other failures share InvalidIntroduction.
  if (!target) return std::unexpected(target.error());
  if (target->address == own_address || target->address == *introducer) return refuse;
  // The own address stands as the requester here. In check_introduction, which the target runs, it
  // stands as the target.
  if (!crypto::verify_introduction(record.introduction, contact->second.card.identity_key,
                                   proto::fmt_user_address(target->address), target->fp_digest,
                                   own_text)) {
    return refuse;
  }
  return VerifiedIntroduction{record.card, std::move(*target), std::move(*introducer),
                              record.introduction.expires_at};
}

// For callers that already hold the introducer's key. It takes no time, so the expiry is not
// compared with the clock here.
std::expected<void, ContactError> verify_introduction_for(
    const proto::Introduction& proof, const proto::HybridPublicKey& introducer_key,
    const proto::UserAddress& target, const proto::Digest32& target_fp_digest,
    const proto::UserAddress& requester) {
  if (!proto::parse_user_address(proof.introducer.view())) {
    return std::unexpected(ContactError::InvalidIntroduction);
  }
  if (!crypto::verify_introduction(proof, introducer_key, proto::fmt_user_address(target),
                                   target_fp_digest, proto::fmt_user_address(requester))) {
    return std::unexpected(ContactError::InvalidIntroduction);
  }
  return {};
}

std::expected<std::string, ContactError> format_introduction_text(
    const IntroductionRecord& record) {
  auto text = proto::introduction_text(record);
  if (!text) return std::unexpected(ContactError::Encoding);
  return std::move(*text);
}

// Success means only that the text could be read; signature, expiry and addressee are still
// unchecked.
std::expected<IntroductionRecord, ContactError> parse_introduction_text(std::string_view text) {
  auto record = proto::read_introduction_text(text);
  if (!record) return std::unexpected(ContactError::Encoding);
  return std::move(*record);
}

}  // namespace vantrel::mail
