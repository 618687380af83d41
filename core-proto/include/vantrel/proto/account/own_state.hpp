#pragma once
// Small records of the account's own state that are stored whole and pushed whole to the
// account's other devices: follow-up reminders ("follow_ups"), answers to calendar invitations
// ("invite_answers"), nicknames and notes on contacts ("contact_notes") and contact groups
// ("groups"). Each is a versioned record; the three maps are written in ascending key order
// (keys compared byte by byte) and the canonical check refuses any other order or a repeat.
//
// The byte-level entry points report only error kinds of the catalogue: an encoding failure is
// `Internal`, an encoding past the 524,288-byte cap `ContentTooLarge`, and every decode or check
// failure `InvalidSettings`. No partial record is ever handed out.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/proto/base/error_kind.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/encoding/text_list.hpp"

namespace vantrel::proto {

// The largest encoding of an own-state record, and the largest input a decoder looks at.
inline constexpr std::size_t kOwnStateMaxBytes = 524288;

// The byte form of a keyed record that keeps removals beside its entries (`entries`, then
// `removed`, a map from key to the stamp of the removed entry): the entries, then the removed map
// only when it is not empty, so a record without removals keeps the older form, and that form
// reads as a record without removals. Such a record is only ever read whole (a stored row or a
// synced value), so the end of the input ends it.
template <class Record>
struct KeyedRemovalsCodec {
  template <class Sink>
  static WireResult encode(Sink& s, const Record& r) {
    if (auto x = encode_value(s, r.entries); !x) return x;
    if (r.removed.empty()) return {};
    return encode_value(s, r.removed);
  }
  static WireResult decode(Reader& in, Record& r) {
    if (auto x = decode_value(in, r.entries); !x) return x;
    r.removed.clear();
    if (in.at_end()) return {};
    return decode_value(in, r.removed);
  }
};

// Forgets the removals with the smallest stamps (the first key of a tie) until at most `max`
// remain.
void forget_oldest_removals(std::map<std::string, std::uint64_t>& removed, std::size_t max);

// The removals both records keep, past `max` the oldest forgotten, written into `merged` (a copy
// of one of the two), with the removed entries dropped: an entry whose stamp is not later than
// its key's removal goes, and a later entry (written again since) ends that removal.
template <class Record, class StampOf>
void join_removals(Record& merged, const Record& other, std::size_t max, StampOf stamp_of) {
  for (const auto& [key, stamp] : other.removed) {
    auto [it, fresh] = merged.removed.try_emplace(key, stamp);
    if (!fresh && it->second < stamp) it->second = stamp;
  }
  for (auto it = merged.removed.begin(); it != merged.removed.end();) {
    auto entry = merged.entries.find(it->first);
    if (entry != merged.entries.end() && stamp_of(entry->second) > it->second) {
      it = merged.removed.erase(it);
      continue;
    }
    if (entry != merged.entries.end()) merged.entries.erase(entry);
    ++it;
  }
  forget_oldest_removals(merged.removed, max);
}

// --- follow-ups -------------------------------------------------------------------------------

struct FollowUp {
  std::uint64_t due = 0;     // Unix seconds
  std::uint64_t set_at = 0;  // Unix seconds
  bool flag = false;         // written false when a follow-up is set
  VANTREL_FIELDS(due, set_at, flag)
  friend bool operator==(const FollowUp&, const FollowUp&) = default;
};

// Keyed by the message's 16-byte identifier as 32 hexadecimal characters. A cleared follow-up
// is the entry with the flag set; `removed` keeps, for the cleared entries that left the full
// record, the key with the cleared entry's time, so that another device's older copy of the
// reminder stays cleared.
struct FollowUps {
  std::map<std::string, FollowUp> entries;
  std::map<std::string, std::uint64_t> removed;
  friend bool operator==(const FollowUps&, const FollowUps&) = default;
};
template <>
struct Codec<FollowUps> : KeyedRemovalsCodec<FollowUps> {};

inline constexpr std::size_t kFollowUpsMaxEntries = 2000;
inline constexpr std::size_t kFollowUpsMaxRemoved = 2000;

// --- invitation answers -----------------------------------------------------------------------

enum class InviteAnswer : std::uint8_t { Accepted = 0, Tentative = 1, Declined = 2 };
VANTREL_WIRE_ENUM(InviteAnswer, Declined)

struct InviteAnswerEntry {
  InviteAnswer answer = InviteAnswer::Accepted;
  std::uint64_t answered_at = 0;  // Unix seconds from the session clock
  VANTREL_FIELDS(answer, answered_at)
  friend bool operator==(const InviteAnswerEntry&, const InviteAnswerEntry&) = default;
};

// Keyed by the invitation key that the invitation command builds.
struct InviteAnswers {
  std::map<std::string, InviteAnswerEntry> entries;
  VANTREL_FIELDS(entries)
  friend bool operator==(const InviteAnswers&, const InviteAnswers&) = default;
};

inline constexpr std::size_t kInviteAnswersMaxEntries = 2000;
inline constexpr std::size_t kInviteKeyMaxBytes = 256;

// Records `answer` under `uid` at `answered_at`, replacing an earlier answer to the same
// invitation. When that makes the map hold more than 2,000 entries, the entries answered longest
// ago leave first (equal times: the smallest UID); the answer just recorded never leaves, so a
// reply that was sent is always remembered.
void record_invite_answer(InviteAnswers& map, std::string_view uid, InviteAnswer answer,
                          std::uint64_t answered_at);

// --- contact notes ----------------------------------------------------------------------------

struct ContactNote {
  std::string nickname;       // single line
  std::string notes;          // may hold tabs and line feeds
  std::uint64_t updated = 0;  // strictly larger after every change of the entry
  VANTREL_FIELDS(nickname, notes, updated)
  friend bool operator==(const ContactNote&, const ContactNote&) = default;
};

// Keyed by the contact's user identifier. A cleared entry (empty nickname and notes) is a
// removed note; `removed` keeps, for the cleared entries that left the full record, the user id
// with the cleared entry's stamp, so that another device's older copy of the note stays removed.
struct ContactNotes {
  std::map<std::string, ContactNote> entries;
  std::map<std::string, std::uint64_t> removed;
  friend bool operator==(const ContactNotes&, const ContactNotes&) = default;
};

template <>
struct Codec<ContactNotes> : KeyedRemovalsCodec<ContactNotes> {};

inline constexpr std::size_t kContactNotesMaxEntries = 5000;
inline constexpr std::size_t kContactNotesMaxRemoved = 2000;
inline constexpr std::size_t kContactNoteKeyMaxBytes = 128;
inline constexpr std::size_t kNicknameMaxChars = 64;
inline constexpr std::size_t kNotesMaxChars = 4000;

// --- contact groups ---------------------------------------------------------------------------

struct ContactGroup {
  std::uint32_t id = 0;
  std::string name;
  TextList members;  // the members' user addresses, in one buffer
  VANTREL_FIELDS(id, name, members)
  friend bool operator==(const ContactGroup&, const ContactGroup&) = default;
};

struct ContactGroups {
  std::vector<ContactGroup> groups;  // in the order the group commands keep
  std::uint32_t number = 0;          // a 32-bit number kept with the list
  VANTREL_FIELDS(groups, number)
  friend bool operator==(const ContactGroups&, const ContactGroups&) = default;
};

// --- checks -----------------------------------------------------------------------------------

// At most 2,000 entries and 2,000 removed keys; every key exactly 32 characters of 0-9, a-f,
// A-F.
std::expected<void, ErrorKind> validate_follow_ups(const FollowUps& r) noexcept;
// At most 2,000 entries; every key at most 256 bytes.
std::expected<void, ErrorKind> validate_invite_answers(const InviteAnswers& r) noexcept;
// At most 5,000 entries; keys at most 128 bytes; nicknames one line of at most 64 characters;
// notes at most 4,000 characters over several lines; at most 2,000 removed user ids, each at
// most 128 bytes.
std::expected<void, ErrorKind> validate_contact_notes(const ContactNotes& r) noexcept;

// --- byte-level entry points ------------------------------------------------------------------

std::expected<Bytes, ErrorKind> encode_follow_ups(const FollowUps& r);
std::expected<Bytes, ErrorKind> encode_invite_answers(const InviteAnswers& r);
std::expected<Bytes, ErrorKind> encode_contact_notes(const ContactNotes& r);

std::expected<FollowUps, ErrorKind> decode_follow_ups(ByteView in);
std::expected<InviteAnswers, ErrorKind> decode_invite_answers(ByteView in);
std::expected<ContactNotes, ErrorKind> decode_contact_notes(ByteView in);

// Appends 0x00 and the record to `out`; applies no limit of its own. A group text that is not
// UTF-8 cannot be written: `out` is left unchanged and the result is ProtoError Encode. The
// record is read back with decode_versioned<ContactGroups>.
std::expected<void, ProtoError> encode_contact_groups(const ContactGroups& r, Bytes& out);

// Reads the stored groups record: the same answer as decode_versioned<ContactGroups> for every
// input (the version, the fields, nothing after them, and only the form the encoder writes), in
// one pass over the input.
std::expected<ContactGroups, ProtoError> decode_groups(ByteView in);

}  // namespace vantrel::proto
