#pragma once
// The stored records of the contact book: one contact's record, the book row (the contact lists
// and requests, format 5) and the own-seen list. The meanings of the fields the contacts feature
// sets are its own; these records only give them their bytes.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/encoding/wipe.hpp"
#include "vantrel/proto/identity/contact_card.hpp"
#include "vantrel/proto/mail/message_content.hpp"

namespace vantrel::proto {

// One contact, after the address text of its row.
struct ContactRecord {
  ContactCard card;
  Digest32 fp_digest{};  // of the card's key and handle; ordered against the own one for pairs
  bool verified = false;
  std::optional<WipedArray<32>> pair_secret;  // secret: wiped when the record goes
  VANTREL_FIELDS(card, fp_digest, verified, pair_secret)
  friend bool operator==(const ContactRecord&, const ContactRecord&) = default;
};

// A contact request waiting for the user, keyed by the requester's address text.
struct BookRequest {
  ContactCard card;
  std::string note;
  std::uint64_t received_at = 0;
  bool invited = false;  // admitted by an invite or the personal code
  std::optional<std::string> introduced_by;
  VANTREL_FIELDS(card, note, received_at, invited, introduced_by)
  friend bool operator==(const BookRequest&, const BookRequest&) = default;
};

struct BookInvite {
  WipedArray<16> key;  // 16 random bytes, secret
  std::uint64_t expires_at = 0;
  VANTREL_FIELDS(key, expires_at)
  friend bool operator==(const BookInvite&, const BookInvite&) = default;
};

// Strangers who wrote to the account on `day`: the count carried over, this device's senders and
// the synced senders of the other devices (by device id).
struct BookStrangers {
  std::uint64_t day = 0;
  std::uint32_t carried = 0;
  std::set<Id16> own;
  std::map<Id16, StrangerValue> others;
  VANTREL_FIELDS(day, carried, own, others)
  friend bool operator==(const BookStrangers&, const BookStrangers&) = default;
};

// The proof-of-work difficulty demanded of strangers, the one before it and when it changed.
struct BookPow {
  std::uint8_t current = 0;
  std::uint8_t previous = 0;
  std::uint64_t changed_at = 0;
  VANTREL_FIELDS(current, previous, changed_at)
  friend bool operator==(const BookPow&, const BookPow&) = default;
};

// The book row's fields A to G, in order. Maps and sets are written in ascending key order.
struct ContactBookRecord {
  std::map<std::string, BookRequest> pending;
  std::set<std::string> blocked;
  std::vector<BookInvite> invites;
  BookStrangers strangers;
  BookPow pow;
  std::map<std::string, std::uint64_t> deleted;  // address text -> time
  std::set<std::string> disabled;
  VANTREL_FIELDS(pending, blocked, invites, strangers, pow, deleted, disabled)
  friend bool operator==(const ContactBookRecord&, const ContactBookRecord&) = default;
};

inline constexpr std::uint8_t kContactBookFormat = 5;

// The format byte 5, then the fields; the book's buffers wipe what they held.
std::expected<WipedBytes, ProtoError> encode_contact_book(const ContactBookRecord& book);
// Format 5 only (no store ever held an earlier one); the body is read canonically to its end.
std::expected<ContactBookRecord, ProtoError> decode_contact_book(ByteView bytes);

inline constexpr std::size_t kOwnSeenMaxEntries = 64;
inline constexpr std::size_t kOwnSeenMaxStamps = 256;

struct OwnSeenStamp {
  Id16 device{};
  std::uint64_t time = 0;
  std::uint32_t counter = 0;
  VANTREL_FIELDS(device, time, counter)
  friend bool operator==(const OwnSeenStamp&, const OwnSeenStamp&) = default;
};

struct OwnSeenEntry {
  Id16 id{};
  BoundedList<OwnSeenStamp, kOwnSeenMaxStamps> stamps;
  std::uint64_t seen = 0;
  VANTREL_FIELDS(id, stamps, seen)
  friend bool operator==(const OwnSeenEntry&, const OwnSeenEntry&) = default;
};

// Versioned (0).
struct OwnSeenRecord {
  BoundedList<OwnSeenEntry, kOwnSeenMaxEntries> entries;
  VANTREL_FIELDS(entries)
  friend bool operator==(const OwnSeenRecord&, const OwnSeenRecord&) = default;
};

}  // namespace vantrel::proto
