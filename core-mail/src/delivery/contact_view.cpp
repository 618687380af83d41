/*
 * Builds the shared in-memory contact state from stored rows, and a plain summary of it.
 * load_contact_view reads the rows and contact_view_of_rows decodes them, wrapping keys and state
 * in separate locks; a read or decode error is passed on and no view is made.
 */
#include "vantrel/mail/delivery/contact_view.hpp"

#include "vantrel/mail/store/contact_book_rows.hpp"

namespace vantrel::mail {

namespace {
// Without a pair_secret the contact is still listed, just with no watch key.
std::optional<WatchKey> watch_key_of(const proto::ContactRecord& record) {
  if (!record.pair_secret) return std::nullopt;
  return record.pair_secret->bytes;
}
}  // namespace

ContactLists contact_lists_of(const ContactsState& state) {
  ContactLists out;
  for (const auto& [address, record] : state.contacts) {
    // The end hint saves a search when addresses arrive in ascending order; another order gives
    // the same map, only more slowly.
    out.contacts.emplace_hint(out.contacts.end(), address,
                              ContactListEntry{address, watch_key_of(record)});
  }
  out.blocked = state.book.blocked;
  for (const auto& [address, time] : state.book.deleted) {
    out.deleted.emplace_hint(out.deleted.end(), address);
  }
  out.disabled = state.book.disabled;
  return out;
}

MailResult<std::shared_ptr<SharedContacts>> contact_view_of_rows(ContactBookRows rows) {
  CommittedContactRows committed;
  // Fills committed through the pointer, so it is moved into the view only after the decode has
  // succeeded.
  auto loaded = decode_contact_book_rows(std::move(rows), &committed);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return std::shared_ptr<SharedContacts>(new SharedContacts{
      rt::RwLock<ContactKeyBook>(std::move(loaded->keys)),
      rt::RwLock<ContactsState>(std::move(loaded->state)), std::move(committed)});
}

MailResult<std::shared_ptr<SharedContacts>> load_contact_view(store::Store& store) {
  auto rows = read_contact_book_rows(store);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return contact_view_of_rows(std::move(*rows));
}

}  // namespace vantrel::mail
