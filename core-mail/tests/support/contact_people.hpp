#pragma once
// People with real identity keys and signed contact cards for the contact-request tests and the
// benchmark: a handle's key, address, digest and card. Failures of the calls made here throw
// (std::bad_expected_access): they cannot happen with real keys.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/crypto/identity/contact_card.hpp"
#include "vantrel/crypto/identity/user_digest.hpp"
#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/mail/store/contact_book.hpp"

namespace vantrel::mail::testing {

struct Person {
  std::optional<crypto::IdentityKey> key;
  proto::UserAddress address;
  std::string text;
  proto::Digest32 digest{};
  proto::ContactCard card;

  static Person make(const std::string& handle, std::uint64_t created_at = 1'700'000'000) {
    Person p;
    p.key.emplace(crypto::generate_identity_key().value());
    p.address = crypto::user_fingerprint(p.key->public_key().view(), handle);
    p.text = proto::fmt_user_address(p.address);
    p.digest = crypto::user_fp_digest(p.key->public_key(), handle);
    p.card = p.card_with(created_at, {});
    return p;
  }

  proto::ContactCard card_with(std::uint64_t created_at, std::vector<proto::Bytes> bindings) const {
    return crypto::sign_contact_card(*key, text, handle_name(), std::nullopt, std::move(bindings),
                                     created_at)
        .value();
  }

  std::string handle_name() const { return address.handle; }

  // The contact record the book keeps of this person.
  proto::ContactRecord record() const {
    proto::ContactRecord r;
    r.card = card;
    r.fp_digest = digest;
    return r;
  }
};

}  // namespace vantrel::mail::testing
