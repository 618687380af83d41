#pragma once
// Whether a contact request from someone who is not a contact is let in, decided against the
// contact book before the user sees anything. The caller holds the contacts lock for the call
// and for saving the book after it. Every refusal leaves the book with the difficulty schedule
// and the invite clean-up applied and nothing of the request stored.
//
// The proofs: an invite tag (any unexpired invite, tried in constant time against every entry),
// an introduction by a contact, a proof of work of the difficulty in force (after a change the
// lower of the two for 7 days), or an invite-accept tag (an issued invite, consumed; or the
// personal code). Proof of work and the personal code count against the day's limit of new
// senders; the personal code accepts at most 5 requests by itself within 600 seconds.

#include <cstdint>
#include <expected>
#include <optional>

#include "vantrel/mail/delivery/contact_cards.hpp"
#include "vantrel/mail/store/contact_book.hpp"
#include "vantrel/proto/billing/sponsor_state.hpp"
#include "vantrel/proto/identity/contact_card.hpp"
#include "vantrel/proto/identity/user_address.hpp"

namespace vantrel::mail {

enum class Admission : std::uint8_t {
  Pending = 0,         // stored; the user decides
  AlreadyContact = 1,  // nothing stored
  AutoAccept = 2,      // stored; the intake accepts it on the user's behalf
};

inline constexpr std::uint64_t kInviteDiscardAfter = 2'678'400;  // 31 days past the expiry
inline constexpr std::uint64_t kPowGraceSecs = 604'800;          // 7 days
inline constexpr std::uint64_t kAutoAcceptWindow = 600;
inline constexpr std::size_t kAutoAcceptMax = 5;

// `own_fp_digest` absent refuses introductions and invite-accept proofs (MissingSecret);
// `stamp` is the time the receiving path attached to the request.
std::expected<Admission, ContactError> admit_contact_request(
    ContactsState& book, const proto::ContactRequest& request,
    const proto::UserAddress& own_address, const std::optional<proto::Digest32>& own_fp_digest,
    std::uint8_t difficulty, std::uint64_t now, std::uint64_t stamp);
// The same, stamped `now` (pasted contact texts).
std::expected<Admission, ContactError> admit_contact_request_now(
    ContactsState& book, const proto::ContactRequest& request,
    const proto::UserAddress& own_address, const std::optional<proto::Digest32>& own_fp_digest,
    std::uint8_t difficulty, std::uint64_t now);

// The sender's key among the day's strangers: the first 16 bytes of BLAKE3 of its address text.
proto::Id16 stranger_key(std::string_view address_text);
// Rolls the count over on a new day, then admits a sender already counted today or one more
// while the day's senders (own and synced, once each) plus the carried count stay below `limit`.
bool daily_sender_check(proto::BookStrangers& strangers, const proto::Id16& key,
                        std::uint64_t today, std::uint32_t limit);
// Keeps the automatic acceptances of the last 600 seconds; grants one more (and records it) when
// a personal code in mode 0 is set and fewer than 5 remain.
bool auto_accept_budget(ContactsState& book, std::uint64_t now);

// A sponsor grant a request carried: none, invalid (no address, not the expected sponsor, ended,
// or its signature check fails: the full check with the co-signer's key, the sponsor's alone
// without it), or a copy of the valid grant.
struct SponsorGrantCheck {
  enum class Kind : std::uint8_t { None, Invalid, Valid };
  Kind kind = Kind::None;
  std::optional<proto::SponsorGrant> grant;
};
SponsorGrantCheck check_sponsor_grant(const std::optional<proto::SponsorGrant>& grant,
                                      const std::optional<proto::Digest32>& expected_id,
                                      const proto::HybridPublicKey& sponsor_key,
                                      const proto::HybridPublicKey* co_key, std::uint64_t now);

}  // namespace vantrel::mail
