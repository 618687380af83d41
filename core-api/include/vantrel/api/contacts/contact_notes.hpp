#pragma once
// The user's notes on contacts (a nickname and free notes per user id, each entry stamped) and
// the small text checks of identifiers. The contact texts themselves are `contact_link_text` and
// `parse_contact_link` of the identity records.

#include <cstdint>
#include <expected>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "vantrel/api/account/account.hpp"
#include "vantrel/proto/account/own_state.hpp"

namespace vantrel::api {

// The nickname trimmed at both ends, the notes at their end only; each within its limit (one
// line of 64 characters, 4,000 characters of lines and tabs) or invalid_settings with nothing
// changed. The stamp is `now`, or one past the entry's earlier stamp (or past the stamp of its
// removal in the removed map, which it then leaves) when that is not below it.
// Past 5,000 entries cleared entries leave as `evict_cleared_notes` says; with none cleared:
// invalid_settings (the map then holds the new entry; the caller saves nothing).
KindResult<void> set_contact_note(proto::ContactNotes& notes, std::string_view user_id,
                                  std::string_view nickname, std::string_view text,
                                  std::uint64_t now);

// A cleared entry (empty nickname and notes) is the note's removal: it stays in the record with
// its stamp, so a merge with another device's older note keeps the removal. Past 5,000 entries
// the cleared entry with the smallest stamp leaves (the first user id of a tie) for the record's
// removed map, until 5,000 remain; past 2,000 removed ids the one with the smallest stamp is
// forgotten. False when more than 5,000 entries remain and none of them is cleared.
bool evict_cleared_notes(proto::ContactNotes& notes);

// What applying a vCard file to the notes did: cards read (saturating), contacts whose note
// changed, and cards without an id or whose id is not one of the user's contacts.
struct VcardImportResult {
  std::uint32_t cards = 0;
  std::uint32_t updated = 0;
  std::uint32_t not_contacts = 0;
  friend bool operator==(const VcardImportResult&, const VcardImportResult&) = default;
};

// Each card of the vCard text whose id (the contact's service address, exact text) is one of
// `contacts`, in file order, sets that contact's note through `set_contact_note`: its nickname
// without control characters and cut to 64 characters, its note cut to 4,000 characters; a card
// without one keeps the current text. A note left as it was is not written. A text that does not
// read is invalid_import with nothing changed; a refused note stops the import with its kind,
// the notes changed before it kept.
KindResult<VcardImportResult> import_vcard_notes(std::string_view text,
                                                 const std::set<std::string, std::less<>>& contacts,
                                                 proto::ContactNotes& notes, std::uint64_t now);

// The refusal of a checked field, naming it.
struct InvalidField {
  std::string field;
  friend bool operator==(const InvalidField&, const InvalidField&) = default;
};
// 1 to `max` bytes of a-z, 0-9, "_" and "-".
std::expected<void, InvalidField> check_token_text(std::string_view text, std::size_t max,
                                                   std::string_view field);
// 1 to `max` bytes of a-z, 0-9 and "_".
std::expected<void, InvalidField> check_ident_text(std::string_view text, std::size_t max,
                                                   std::string_view field);

}  // namespace vantrel::api
