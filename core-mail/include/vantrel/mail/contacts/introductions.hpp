#pragma once
// Introductions: an account (the introducer) hands one contact (the requester) the signed card
// of another (the target) with a signed statement naming all three and an expiry of at most 30
// days. The requester checks it before it uses the introducer, expiry and signature as the proof
// of a contact request to the target, whose admission checks the signature again. The record
// travels as an introduction frame (queued in the introductions table) or as a pasted text.

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/mail/delivery/contact_cards.hpp"
#include "vantrel/proto/delivery/delivery_frame.hpp"
#include "vantrel/proto/identity/user_address.hpp"
#include "vantrel/proto/mail/contact_book.hpp"

namespace vantrel::mail {

using IntroductionRecord = proto::IntroducedCardBody;

// The target's card checked (its error as it is); the three addresses pairwise different and the
// expiry after `now` and at most 30 days ahead (InvalidIntroduction); the statement signed
// (Crypto); the requester's and own texts at most 47 bytes (Encoding).
std::expected<IntroductionRecord, ContactError> make_introduction(
    const crypto::IdentityKey& identity_key, const proto::UserAddress& own_address,
    const proto::ContactCard& target_card, const proto::UserAddress& requester,
    std::uint64_t expires, std::uint64_t now);

struct VerifiedIntroduction {
  proto::ContactCard card;  // the target's
  VerifiedCard target;
  proto::UserAddress introducer;
  std::uint64_t expires = 0;
};

// The requester's checks, in order (InvalidIntroduction unless said): addressed to the own
// address byte for byte, received before its expiry, an introducer that parses and is a contact,
// the card verifies (its error), the target is neither the own address nor the introducer, and
// the introducer's signature holds.
std::expected<VerifiedIntroduction, ContactError> accept_introduction(
    const IntroductionRecord& record, const proto::UserAddress& own_address,
    const std::map<std::string, proto::ContactRecord>& contacts, std::uint64_t now);

// The signature of an introduction proof under the introducer's key, over the introducer text as
// it arrived and the given target and requester: InvalidIntroduction for an introducer text that
// is not an address, a key or signature that does not parse, or a signature that does not hold.
std::expected<void, ContactError> verify_introduction_for(
    const proto::Introduction& proof, const proto::HybridPublicKey& introducer_key,
    const proto::UserAddress& target, const proto::Digest32& target_fp_digest,
    const proto::UserAddress& requester);

// The text form ("vantrel-intro:" and the record in unpadded base64); Encoding both ways.
std::expected<std::string, ContactError> format_introduction_text(const IntroductionRecord& record);
std::expected<IntroductionRecord, ContactError> parse_introduction_text(std::string_view text);

}  // namespace vantrel::mail
