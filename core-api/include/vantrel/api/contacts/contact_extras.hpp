#pragma once
// What the contact screens keep of their own about contacts: a nickname and notes per contact in
// the synced contact notes record, and the list of contacts with those texts and their picture.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/api/account/account.hpp"
#include "vantrel/ipc/contacts/contacts.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::api {

struct Session;
class ContactsService;

// One contact as the commands read it, copied out under the contacts state's read lock.
struct ContactSnapshotEntry {
  std::string user_id;
  std::string display_name;
  std::optional<std::vector<std::uint8_t>> picture;
};
// In the contact book's (address) order; without the pictures unless `pictures`.
rt::awaitable<std::vector<ContactSnapshotEntry>> contacts_snapshot(const ContactsService& service,
                                                                   bool pictures = true);

// The contact's nickname and notes set in a copy of the stored record (`set_contact_note`'s
// checks: invalid_settings), then the record saved and pushed to the other own devices. A user
// id that is no contact's (byte for byte) is not_found, even when the record has an entry for it.
// Empty texts empty the entry. Nothing is written when a step before the save fails.
rt::awaitable<KindResult<void>> save_contact_note(std::shared_ptr<Session> session,
                                                  std::string user_id, std::string nickname,
                                                  std::string notes);

// Every contact in the book's order with its nickname and notes ("" without an entry) and its
// picture as a data URL when it is an image that decodes (else null).
rt::awaitable<KindResult<std::vector<ipc::ContactExtrasView>>> contact_extras(
    std::shared_ptr<Session> session);

// The contact taken out of the book (invalid_user_id for a text that is no user address,
// not_found without such a contact), then its note emptied when it has one (the entry stays,
// empty, with a new time, so the other devices empty theirs). Logs "contact_removed". A failure
// after the removal leaves the contact removed.
rt::awaitable<KindResult<void>> remove_contact_and_note(std::shared_ptr<Session> session,
                                                        std::string user_id);

inline constexpr std::size_t kVcardFileMax = 524'288;

// Every contact as one vCard 3.0 card in the book's order: the display name (the user id when
// empty), the nickname and notes of its entry, the user id as X-VANTREL-ID and IMPP, and the
// picture re-encoded (left out when it does not decode). No e-mail addresses.
rt::awaitable<KindResult<std::string>> contacts_vcard_text(std::shared_ptr<Session> session);

// The cards of a vCard text applied to the contacts they name (by X-VANTREL-ID, else an IMPP
// "vantrel:" value; byte for byte): a card's nickname (its controls dropped, its first 64
// characters) and notes (their first 4,000) replace the entry's when not empty. Cards never make
// contacts: a card without a user id, or with one that is no contact's, counts in notContacts.
// The record is saved once, only when an entry changed; a refused entry saves nothing. A text
// over 524,288 bytes, or one that is no readable vCard text, is invalid_import.
rt::awaitable<KindResult<ipc::VcardImportResult>> import_vcard_text(
    std::shared_ptr<Session> session, std::string text);

}  // namespace vantrel::api
