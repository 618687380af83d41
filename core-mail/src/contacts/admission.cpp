/*
 * Decides whether an incoming contact request gets into the contact book, and checks sponsor
 * grants. A request passes through fixed stages: housekeeping on the book, verification of the
 * sender's card, the blocked and existing-contact checks, one check chosen by the kind of proof,
 * then the daily limit for counted proofs. What passes is stored in the pending requests, even
 * when the answer is AutoAccept. The stages share the ContactsState passed in and change it as
 * they go, so a refused request can still leave the difficulty schedule updated and old invites
 * gone.
 */
#include "vantrel/mail/contacts/admission.hpp"

#include <algorithm>
#include <set>

#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/crypto/billing/sponsor_statement.hpp"
#include "vantrel/crypto/delivery/contact_request.hpp"
#include "vantrel/crypto/directory/proof_of_work.hpp"
#include "vantrel/crypto/identity/contact_card.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/mail/contacts/contact_book_ops.hpp"

namespace vantrel::mail {

namespace {

// Sticks at UINT64_MAX instead of wrapping. An expiry close to the maximum would otherwise turn
// into a small time and look long past.
std::uint64_t admission_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Converts by number, so both enums must give the same meaning to the same value; renumbering one
// of them silently changes the error reported here.
ContactError admission_error(crypto::RequestProofError e) noexcept {
  return static_cast<ContactError>(static_cast<std::uint8_t>(e));
}

// A current value of 0 means no difficulty was set yet; current and previous then start equal, so
// the first grace period changes nothing. An unchanged difficulty leaves changed_at alone,
// otherwise each request would restart the grace period.
void apply_difficulty_schedule(proto::BookPow& pow, std::uint8_t difficulty, std::uint64_t now) {
  const std::uint8_t wanted =
      std::clamp(difficulty, crypto::kRequestPowMinBits, crypto::kRequestPowMaxBits);
  if (pow.current == 0) {
    pow = proto::BookPow{wanted, wanted, now};
  } else if (pow.current != wanted) {
    pow = proto::BookPow{wanted, pow.current, now};
  }
}

void discard_old_invites(std::vector<proto::BookInvite>& invites, std::uint64_t now) {
  // Partitioning keeps the discarded invites whole at the tail, so their keys can be wiped before
  // the erase. An invite outlives its expiry by kInviteDiscardAfter because check_invite_accept
  // may still honour it by the earlier stamp.
  const auto gone = std::stable_partition(invites.begin(), invites.end(), [&](const auto& i) {
    return now < admission_add(i.expires_at, kInviteDiscardAfter);
  });
  for (auto it = gone; it != invites.end(); ++it) proto::wipe_bytes(it->key.bytes);
  invites.erase(gone, invites.end());
}

// During the grace period the easier of the two difficulties holds. After a raise from 22 to 24
// bits, a proof of 22 still passes until changed_at + kPowGraceSecs; after a drop from 24 to 22,
// 22 is enough at once. The final max also covers a schedule still at 0.
unsigned required_pow_bits(const proto::BookPow& pow, std::uint64_t now) noexcept {
  unsigned bits = pow.current == 0 ? crypto::kRequestPowMinBits : pow.current;
  if (now < admission_add(pow.changed_at, kPowGraceSecs)) {
    bits = std::min<unsigned>(pow.previous, pow.current);
  }
  return std::max<unsigned>(bits, crypto::kRequestPowMinBits);
}

// What a proof admitted: where it goes next and what is stored.
struct ProofOutcome {
  // The check functions fill this struct by position, so reordering the fields changes their
  // results.
  bool counted = false;  // through the daily limit (proof of work, personal code)
  bool personal_code = false;
  Admission admission = Admission::Pending;
  bool invited = false;
  std::optional<std::string> introduced_by;
};

// Holds references only, so the locals of admit_contact_request behind it must outlive the proof
// check. An empty own_fp makes introductions and invite accepts fail with MissingSecret.
struct RequestParties {
  const proto::ContactRequest& request;
  const VerifiedCard& sender;
  const std::string& sender_text;
  const std::string& own_text;
  const std::optional<proto::Digest32>& own_fp;
};

// The invite stays in the book after a match, and the request is marked as invited but still waits
// as Pending.
std::expected<ProofOutcome, ContactError> check_invite(ContactsState& book, const RequestParties& p,
                                                       const proto::ProofInvite& proof,
                                                       std::uint64_t now) {
  bool matched = false;
  for (const auto& entry : book.book.invites) {
    if (entry.expires_at <= now) continue;
    const auto tag = crypto::invite_tag(entry.key.view(), p.sender_text);
    // Compares in constant time and goes on after a match, so the duration does not tell which
    // invite fitted.
    matched |= crypto::constant_time_eq(tag, proof.code);
  }
  if (!matched) return std::unexpected(ContactError::InvalidProof);
  return ProofOutcome{false, false, Admission::Pending, true, std::nullopt};
}

// The introducer must be a contact who is not blocked and not the sender. The signature is checked
// with the identity key stored for that contact, with this account as the target and the sender as
// the requester.
std::expected<ProofOutcome, ContactError> check_introduction(ContactsState& book,
                                                             const RequestParties& p,
                                                             const proto::Introduction& proof,
                                                             std::uint64_t now) {
  if (!p.own_fp) return std::unexpected(ContactError::MissingSecret);
  if (now >= proof.expires_at) return std::unexpected(ContactError::InvalidProof);
  auto introducer = proto::parse_user_address(proof.introducer.view());
  if (!introducer) return std::unexpected(ContactError::InvalidProof);
  if (*introducer == p.sender.address) return std::unexpected(ContactError::InvalidProof);
  std::string introducer_text = proto::fmt_user_address(*introducer);
  if (book.book.blocked.contains(introducer_text)) {
    return std::unexpected(ContactError::InvalidProof);
  }
  const auto contact = book.contacts.find(introducer_text);
  if (contact == book.contacts.end()) return std::unexpected(ContactError::InvalidProof);
  if (!crypto::verify_introduction(proof, contact->second.card.identity_key, p.own_text, *p.own_fp,
                                   p.sender_text)) {
    return std::unexpected(ContactError::InvalidProof);
  }
  return ProofOutcome{false, false, Admission::Pending, false, std::move(introducer_text)};
}

std::expected<ProofOutcome, ContactError> check_pow(ContactsState& book, const RequestParties& p,
                                                    const proto::ProofOfWorkCounter& proof,
                                                    std::uint64_t now) {
  const unsigned bits = required_pow_bits(book.book.pow, now);
  auto digest = crypto::request_digest(p.request.card, p.request.note.view());
  if (!digest) return std::unexpected(admission_error(digest.error()));
  // The hash takes in the card, the note and the own address, so a counter found for one recipient
  // or note does not serve for another.
  const auto hash = crypto::request_pow_hash(*digest, p.own_text, proof.counter);
  if (crypto::pow_leading_zero_bits(hash) < bits) {
    return std::unexpected(ContactError::InvalidProof);
  }
  return ProofOutcome{true, false, Admission::Pending, false, std::nullopt};
}

// Tries the open invites first and the personal code second. An invite match is accepted at once
// and skips the daily limit; a personal code match is counted and starts as Pending.
std::expected<ProofOutcome, ContactError> check_invite_accept(ContactsState& book,
                                                              const RequestParties& p,
                                                              const proto::ProofInviteAccept& proof,
                                                              std::uint64_t now,
                                                              std::uint64_t stamp) {
  if (!p.own_fp) return std::unexpected(ContactError::MissingSecret);
  // The earlier time decides, so a request that was under way when the invite ran out still
  // counts: with expiry 100, now 150 and stamp 90, the cutoff is 90 and the invite holds.
  const std::uint64_t cutoff = std::min(now, stamp);
  auto& invites = book.book.invites;
  std::optional<std::size_t> counted;
  for (std::size_t i = 0; i < invites.size(); ++i) {
    auto tag = crypto::invite_accept_tag(invites[i].key.view(), p.own_text, *p.own_fp,
                                         p.sender_text, p.sender.fp_digest);
    if (!tag) return std::unexpected(admission_error(tag.error()));
    const bool match = crypto::constant_time_eq(*tag, proof.code);
    if (match && invites[i].expires_at > cutoff) counted = i;
  }
  // An accepted invite is used up here, so its key cannot admit a second request.
  if (counted) {
    proto::wipe_bytes(invites[*counted].key.bytes);
    invites.erase(invites.begin() + static_cast<std::ptrdiff_t>(*counted));
    return ProofOutcome{false, false, Admission::AutoAccept, true, std::nullopt};
  }
  if (!book.personal_code || book.personal_code->mode == kPersonalCodeNone) {
    return std::unexpected(ContactError::InvalidProof);
  }
  auto tag = crypto::invite_accept_tag(book.personal_code->key.view(), p.own_text, *p.own_fp,
                                       p.sender_text, p.sender.fp_digest);
  if (!tag) return std::unexpected(admission_error(tag.error()));
  if (!crypto::constant_time_eq(*tag, proof.code)) {
    return std::unexpected(ContactError::InvalidProof);
  }
  return ProofOutcome{true, true, Admission::Pending, true, std::nullopt};
}

}  // namespace

// Takes the leading bytes of the address text's BLAKE3 hash. The text must be in canonical form,
// or one sender would count under two keys.
proto::Id16 stranger_key(std::string_view address_text) {
  const auto digest = crypto::blake3_hash(proto::ByteView(
      reinterpret_cast<const std::uint8_t*>(address_text.data()), address_text.size()));
  proto::Id16 key{};
  std::copy_n(digest.begin(), key.size(), key.begin());
  return key;
}

// Counts distinct senders per day over all known devices. A sender already counted today passes
// even at the limit. With limit 3, own {a, b} and another device's {b, c}, the union is 3: a new d
// is refused, while a still passes.
bool daily_sender_check(proto::BookStrangers& strangers, const proto::Id16& key,
                        std::uint64_t today, std::uint32_t limit) {
  if (strangers.day != today) {
    strangers.day = today;
    strangers.carried = 0;
    strangers.own.clear();
  }
  std::erase_if(strangers.others, [&](const auto& e) { return e.second.time < today; });
  std::set<proto::Id16> senders = strangers.own;
  for (const auto& [device, value] : strangers.others) {
    if (value.time == today) senders.insert(value.ids.begin(), value.ids.end());
  }
  if (!senders.contains(key)) {
    if (senders.size() > UINT32_MAX) return false;
    // The carried count has no ids to merge, so it is added on top of the union.
    const std::uint64_t count = std::min<std::uint64_t>(
        static_cast<std::uint64_t>(senders.size()) + strangers.carried, UINT32_MAX);
    if (count >= limit) return false;
  }
  strangers.own.insert(key);
  return true;
}

// Sliding window: times older than kAutoAcceptWindow, or ahead of now, are dropped first, and a
// slot is taken only when true is returned. No personal code, or one with the ask-first bit, gives
// false and takes none.
bool auto_accept_budget(ContactsState& book, std::uint64_t now) {
  std::erase_if(book.auto_accepts, [&](std::uint64_t t) {
    return !(t <= now && now < admission_add(t, kAutoAcceptWindow));
  });
  if (!book.personal_code || book.personal_code->mode == kPersonalCodeNone ||
      (book.personal_code->mode & kPersonalCodeAskFirst) != 0) {
    return false;
  }
  if (book.auto_accepts.size() >= kAutoAcceptMax) return false;
  book.auto_accepts.push_back(now);
  return true;
}

// The address comes from the card, so the card is verified before any lookup. The blocked check
// comes before the contact check: a blocked contact gets Blocked, not AlreadyContact.
std::expected<Admission, ContactError> admit_contact_request(
    ContactsState& book, const proto::ContactRequest& request,
    const proto::UserAddress& own_address, const std::optional<proto::Digest32>& own_fp_digest,
    std::uint8_t difficulty, std::uint64_t now, std::uint64_t stamp) {
  apply_difficulty_schedule(book.book.pow, difficulty, now);
  discard_old_invites(book.book.invites, now);
  auto sender = verify_signed_card(request.card);
  if (!sender) return std::unexpected(sender.error());
  const std::string sender_text = proto::fmt_user_address(sender->address);
  if (book.book.blocked.contains(sender_text)) return std::unexpected(ContactError::Blocked);
  if (book.contacts.contains(sender_text)) return Admission::AlreadyContact;

  const std::string own_text = proto::fmt_user_address(own_address);
  const RequestParties parties{request, *sender, sender_text, own_text, own_fp_digest};
  auto outcome = std::visit(
      [&](const auto& proof) -> std::expected<ProofOutcome, ContactError> {
        using P = std::decay_t<decltype(proof)>;
        if constexpr (std::is_same_v<P, proto::ProofInvite>) {
          return check_invite(book, parties, proof, now);
        } else if constexpr (std::is_same_v<P, proto::Introduction>) {
          return check_introduction(book, parties, proof, now);
        } else if constexpr (std::is_same_v<P, proto::ProofOfWorkCounter>) {
          return check_pow(book, parties, proof, now);
        } else {
          return check_invite_accept(book, parties, proof, now, stamp);
        }
      },
      request.proof.value);
  if (!outcome) return std::unexpected(outcome.error());

  if (outcome->counted) {
    const std::uint32_t limit = book.custom_limit ? book.daily_limit : kDefaultDailyLimit;
    // The division gives whole days, so 172,800 to 259,199 seconds are all day 2. This runs before
    // auto_accept_budget, so a rate-limited sender uses no auto-accept slot.
    if (!daily_sender_check(book.book.strangers, stranger_key(sender_text), now / 86'400, limit)) {
      return std::unexpected(ContactError::RateLimited);
    }
    if (outcome->personal_code && auto_accept_budget(book, now)) {
      outcome->admission = Admission::AutoAccept;
    }
  }
  // One request is kept per sender; a newer one replaces the older. AutoAccept requests are stored
  // too, which is where accept_pending_request looks for them.
  book.book.pending.insert_or_assign(
      sender_text, proto::BookRequest{request.card, request.note.str(), now, outcome->invited,
                                      std::move(outcome->introduced_by)});
  return outcome->admission;
}

// With the stamp equal to now, an invite gets no allowance for time spent on the way.
std::expected<Admission, ContactError> admit_contact_request_now(
    ContactsState& book, const proto::ContactRequest& request,
    const proto::UserAddress& own_address, const std::optional<proto::Digest32>& own_fp_digest,
    std::uint8_t difficulty, std::uint64_t now) {
  return admit_contact_request(book, request, own_address, own_fp_digest, difficulty, now, now);
}

// A missing grant gives the default result, while a missing expected id makes a present grant
// Invalid. States other than Ended pass the expiry test.
SponsorGrantCheck check_sponsor_grant(const std::optional<proto::SponsorGrant>& grant,
                                      const std::optional<proto::Digest32>& expected_id,
                                      const proto::HybridPublicKey& sponsor_key,
                                      const proto::HybridPublicKey* co_key, std::uint64_t now) {
  using Kind = SponsorGrantCheck::Kind;
  if (!grant) return {};
  const auto invalid = SponsorGrantCheck{Kind::Invalid, std::nullopt};
  if (grant->user_address.view().empty()) return invalid;
  if (!expected_id || !crypto::constant_time_eq(*expected_id, grant->sponsor_id)) return invalid;
  if (proto::grant_state(grant->expires_at, now) == proto::GrantState::Ended) return invalid;
  // Without a co-signer key only the sponsor's signature is checked and no time is passed on, so
  // the Ended test above is what covers expiry on that path.
  const auto verified = co_key != nullptr
                            ? crypto::verify_sponsor_grant(*grant, sponsor_key, *co_key, now)
                            : crypto::verify_sponsor_grant_sig(*grant, sponsor_key);
  if (!verified) return invalid;
  return SponsorGrantCheck{Kind::Valid, *grant};
}

}  // namespace vantrel::mail
