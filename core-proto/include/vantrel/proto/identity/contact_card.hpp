#pragma once
// The contact card by which an account presents itself, the introduction by which a third
// account vouches for a contact request, the proof that entitles a request to be taken in, and
// the contact request itself. Signing and verification of cards are in core-crypto
// (vantrel/crypto/identity/contact_card.hpp); the signing bytes are built here.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/encoding/key_types.hpp"
#include "vantrel/proto/identity/user_address.hpp"

namespace vantrel::proto {

inline constexpr std::size_t kDisplayNameMaxLen = 64;
inline constexpr std::size_t kAvatarMaxLen = 65536;
inline constexpr std::size_t kCardBindingsMax = 8;
inline constexpr std::size_t kCardBindingMaxLen = 12288;
inline constexpr std::size_t kContactNoteMaxLen = 280;

inline constexpr std::string_view kContactCardLabel = "vantrel/v1/contact-card";
inline constexpr std::string_view kIntroductionLabel = "vantrel/v1/introduction";
// An introduction may be worth something for at most 30 days from its making.
inline constexpr std::uint64_t kIntroductionMaxLifetime = 2'592'000;

using AddressText = BoundedString<kUserAddressMaxLen>;
// The versioned encoding of one organisation address binding of the account, kept opaque.
using CardBinding = BoundedBytes<kCardBindingMaxLen>;
using CardBindings = BoundedList<CardBinding, kCardBindingsMax>;

struct ContactCard {
  AddressText address;  // the account's canonical user address text
  HybridPublicKey identity_key;
  BoundedString<kDisplayNameMaxLen> display_name;
  std::optional<BoundedBytes<kAvatarMaxLen>> avatar;
  CardBindings bindings;
  std::uint64_t created_at = 0;  // set by the card's maker
  HybridSignature signature;
  VANTREL_FIELDS(address, identity_key, display_name, avatar, bindings, created_at, signature)
  friend bool operator==(const ContactCard&, const ContactCard&) = default;
};

// "vantrel/v1/contact-card" then every field of the card but the signature, as on the wire.
std::expected<Bytes, ProtoError> contact_card_signing_bytes(const ContactCard& card);

// A third account's voucher. Its signature is over bytes assembled by the contact-request code,
// not over this record.
struct Introduction {
  AddressText introducer;
  std::uint64_t expires_at = 0;  // Unix seconds; worthless from this time on
  HybridSignature signature;
  VANTREL_FIELDS(introducer, expires_at, signature)
  friend bool operator==(const Introduction&, const Introduction&) = default;
};

// The bytes an introducer signs: "vantrel/v1/introduction", then the introducer's, the
// introduced person's (the target's) address texts, the target's user digest, the address text
// of the one the introduction is handed to (the requester), and the expiry.
std::expected<Bytes, ProtoError> introduction_signing_bytes(std::string_view introducer,
                                                            std::string_view target,
                                                            const Digest32& target_fp_digest,
                                                            std::string_view requester,
                                                            std::uint64_t expires_at);

// The alternatives of ContactProof (declared outside it so that they are complete types there).
struct ProofInvite {  // the code derived from an invitation
  Digest32 code{};
  VANTREL_FIELDS(code)
  friend bool operator==(const ProofInvite&, const ProofInvite&) = default;
};
struct ProofOfWorkCounter {  // the counter that solves the request's proof of work
  std::uint64_t counter = 0;
  VANTREL_FIELDS(counter)
  friend bool operator==(const ProofOfWorkCounter&, const ProofOfWorkCounter&) = default;
};
struct ProofInviteAccept {  // the code derived from an accepted invitation
  Digest32 code{};
  VANTREL_FIELDS(code)
  friend bool operator==(const ProofInviteAccept&, const ProofInviteAccept&) = default;
};

// What entitles a contact request to be taken in; the variant index is the wire number.
struct ContactProof {
  using Invite = ProofInvite;
  using ProofOfWork = ProofOfWorkCounter;
  using InviteAccept = ProofInviteAccept;
  std::variant<Invite, Introduction, ProofOfWork, InviteAccept> value;
  VANTREL_FIELDS(value)
  friend bool operator==(const ContactProof&, const ContactProof&) = default;
};

// A card sent to someone who is not yet a contact.
struct ContactRequest {
  ContactCard card;
  BoundedString<kContactNoteMaxLen> note;
  ContactProof proof;
  VANTREL_FIELDS(card, note, proof)
  friend bool operator==(const ContactRequest&, const ContactRequest&) = default;
};

// Builds a request; a note over 280 bytes is refused (the card and proof are released).
std::expected<ContactRequest, LengthError> make_contact_request(ContactCard card, std::string note,
                                                                ContactProof proof);

}  // namespace vantrel::proto
