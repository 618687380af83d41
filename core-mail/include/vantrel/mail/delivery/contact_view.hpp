#pragma once
// The engine's read view of the session's contacts: each contact's address text and watch key
// (its pair secret, when the contact exchange agreed one) and the blocked, deleted and disabled
// lists. The view is derived from the stored contacts state; the key book and that state are held
// together in `SharedContacts`, each behind its own lock, and saved with `save_contact_book`.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "vantrel/mail/store/contact_book.hpp"

namespace vantrel::mail {

using WatchKey = std::array<std::uint8_t, 32>;

struct ContactListEntry {
  std::string address;
  std::optional<WatchKey> watch_key;
  friend bool operator==(const ContactListEntry&, const ContactListEntry&) = default;
};

struct ContactLists {
  std::map<std::string, ContactListEntry> contacts;  // by address text
  std::set<std::string> blocked;
  std::set<std::string> deleted;
  std::set<std::string> disabled;
  friend bool operator==(const ContactLists&, const ContactLists&) = default;
};

// The lists of a contacts state: every contact with its pair secret as the watch key; the
// deleted list's addresses without their times.
ContactLists contact_lists_of(const ContactsState& state);

// Reads the key book and the contacts state (`load_contact_book`) into a fresh shared holder,
// with the rows it read as the committed ones, so the first save writes only what changed.
MailResult<std::shared_ptr<SharedContacts>> load_contact_view(store::Store& store);

}  // namespace vantrel::mail
