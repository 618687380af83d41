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
  Digest32 pairing{};  // ordered against the own value to derive the pair secret
  bool verified = false;
  std::optional<Digest32> extra;
  VANTREL_FIELDS(card, pairing, verified, extra)
  friend bool operator==(const ContactRecord&, const ContactRecord&) = default;
};

// A contact request waiting for the user, keyed by the requester's address text.
struct BookRequest {
  ContactCard card;
  std::string text;
  std::uint64_t time = 0;
  bool flag = false;
  std::optional<std::string> extra;
  VANTREL_FIELDS(card, text, time, flag, extra)
  friend bool operator==(const BookRequest&, const BookRequest&) = default;
};

struct BookInvite {
  Id16 secret{};  // 16 random bytes
  std::uint64_t expires_at = 0;
  VANTREL_FIELDS(secret, expires_at)
  friend bool operator==(const BookInvite&, const BookInvite&) = default;
};

// Strangers who wrote to the account. The marker byte is always 1; a 0 is refused.
struct BookStrangers {
  std::uint64_t value = 0;
  bool marker = true;
  std::set<Id16> ids;
  std::map<Id16, StrangerValue> strangers;
  VANTREL_FIELDS(value, marker, ids, strangers)
  WireResult validate_wire() const {
    if (!marker) return wire_fail(WireErrorKind::Custom);
    return {};
  }
  friend bool operator==(const BookStrangers&, const BookStrangers&) = default;
};

struct BookTriple {
  std::uint8_t first = 0;
  std::uint8_t second = 0;
  std::uint64_t value = 0;
  VANTREL_FIELDS(first, second, value)
  friend bool operator==(const BookTriple&, const BookTriple&) = default;
};

// The book row's fields A to G, in order. Maps and sets are written in ascending key order.
struct ContactBookRecord {
  std::map<std::string, BookRequest> requests;
  std::set<std::string> blocked;
  std::vector<BookInvite> invites;
  BookStrangers strangers;
  BookTriple triple;
  std::map<std::string, std::uint64_t> deleted;  // address text -> time
  std::set<std::string> disabled;
  VANTREL_FIELDS(requests, blocked, invites, strangers, triple, deleted, disabled)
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
