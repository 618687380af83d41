#pragma once
// The contact book's operations on the session's contacts state, each run under the caller's
// write access to it (the contacts lock): plain in-memory work that never waits. Addresses are
// keyed by their canonical text. Secrets (pair secrets, invite and personal-code keys) live in
// wiping arrays, so every copy dropped or replaced here is overwritten.
//
// The synced parts of the book arrive as sync keys under "contacts/": "blocked/<address>",
// "deleted/<address>" (8-byte big-endian time), "disabled/<address>" and "strangers/<device id
// in 32 hex digits>" (another device's senders of the day).

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantrel/mail/delivery/contact_cards.hpp"
#include "vantrel/mail/store/contact_book.hpp"
#include "vantrel/proto/identity/invite_link.hpp"
#include "vantrel/proto/identity/user_address.hpp"

namespace vantrel::mail {

inline constexpr std::string_view kPairSecretLabel = "vantrel/v1/pair-secret";
inline constexpr std::uint64_t kInviteMinValidity = 3'600;
inline constexpr std::uint64_t kInviteMaxValidity = 2'592'000;

bool contact_is_blocked(const ContactsState& state, std::string_view address_text);
bool contact_is_disabled(const ContactsState& state, std::string_view address_text);
std::optional<std::uint64_t> contact_deleted_at(const ContactsState& state,
                                                std::string_view address_text);

// Drops the address's pending request and blocks it.
void block_contact(ContactsState& state, const proto::UserAddress& address);
void unblock_contact(ContactsState& state, const proto::UserAddress& address);
void enable_contact(ContactsState& state, const proto::UserAddress& address);
// Out of `disabled` and the contacts; true when a contact went.
bool remove_contact(ContactsState& state, const proto::UserAddress& address);
// Only when not yet marked: the first time stays. True when marked now.
bool mark_contact_deleted(ContactsState& state, const proto::UserAddress& address,
                          std::uint64_t time);
// NotFound without such a contact.
std::expected<void, ContactError> mark_contact_verified(ContactsState& state,
                                                        const proto::UserAddress& address);
std::expected<void, ContactError> clear_contact_verified(ContactsState& state,
                                                         const proto::UserAddress& address);

// Takes the address's pending request (NotFound without one; it is gone either way), checks its
// card and makes it a contact, unverified and without a pair secret, replacing an earlier one.
std::expected<proto::ContactRecord, ContactError> accept_pending_request(
    ContactsState& state, const proto::UserAddress& address);
// Checks the card, drops a pending request of its address and makes it a contact as above.
std::expected<proto::ContactRecord, ContactError> add_contact_from_card(
    ContactsState& state, const proto::ContactCard& card);

// The contact's pair secret from the 32-byte key both sides agreed: HKDF-SHA256 (empty salt)
// with the info "vantrel/v1/pair-secret", the smaller and then the larger of the two digests.
// Both sides of a pair derive the same secret. NotFound without the contact; Crypto.
std::expected<void, ContactError> pair_secret_for(ContactsState& state,
                                                  const proto::UserAddress& address,
                                                  const proto::Digest32& own_digest,
                                                  std::span<const std::uint8_t, 32> input_key);

// The expiry of an invite asked to last `validity` seconds: kept within an hour and 30 days,
// saturating.
std::uint64_t invite_expiry(std::uint64_t now, std::uint64_t validity) noexcept;
// A fresh random key kept with its expiry; the link handed out for it. Crypto when the random
// source fails (nothing kept).
std::expected<proto::InviteLink, ContactError> create_invite(ContactsState& state,
                                                             std::uint64_t expires_at,
                                                             const proto::UserAddress& own_address,
                                                             const proto::Digest32& own_digest);
// An invite's id: the lower-case hex of the BLAKE3 hash of its key.
std::string invite_id(const proto::BookInvite& invite);
// Removes every invite with that id; NotFound when none was.
std::expected<void, ContactError> revoke_invite(ContactsState& state, std::string_view id);
struct InviteListing {
  std::string id;
  std::uint64_t expires_at = 0;
  friend bool operator==(const InviteListing&, const InviteListing&) = default;
};
// The invites that have not expired at `now`, the earliest expiry first (stable).
std::vector<InviteListing> list_invites(const ContactsState& state, std::uint64_t now);
// The pending requests, the earliest received first (stable).
std::vector<std::pair<std::string, proto::BookRequest>> list_pending(const ContactsState& state);

// The modes of the personal code: requests under it taken at once, asked first (bit 0), or no
// code at all.
inline constexpr std::uint8_t kPersonalCodeAtOnce = 0;
inline constexpr std::uint8_t kPersonalCodeAskFirst = 1;
inline constexpr std::uint8_t kPersonalCodeNone = 2;
// `kPersonalCodeNone` (or none) clears the code; the old key is wiped either way.
void set_personal_code(ContactsState& state, std::span<const std::uint8_t, 16> key,
                       std::uint8_t mode);
// The daily limit of new senders, raised to 20.
void set_daily_limit(ContactsState& state, bool custom, std::uint32_t limit);
// The difficulty demanded of strangers now: 20 while none was set.
std::uint8_t pow_current(const ContactsState& state) noexcept;

// This device's senders of the day as they are synced: the first 64 keys and the day.
proto::StrangerValue own_stranger_value(const ContactsState& state);
// Another device's synced senders, unless the stored value is of a later day.
void put_stranger_value(ContactsState& state, const proto::Id16& device,
                        const proto::StrangerValue& value);

// One synced key under "contacts/" (with its value, or none when it was removed). Keys that are
// not the book's, addresses that do not parse, a deleted time that is not 8 bytes, a stranger
// value that does not decode and the own device's stranger key are ignored. True when applied.
bool apply_synced_contact_key(ContactsState& state, std::string_view key,
                              std::optional<proto::ByteView> value, const proto::Id16& own_device);

}  // namespace vantrel::mail
