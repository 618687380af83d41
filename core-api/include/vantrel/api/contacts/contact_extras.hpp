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
// In the contact book's (address) order.
rt::awaitable<std::vector<ContactSnapshotEntry>> contacts_snapshot(const ContactsService& service);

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

}  // namespace vantrel::api
