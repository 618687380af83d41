#pragma once
// The contact book's rows read apart from their decoding. Reading needs the store; decoding
// needs only the bytes read, so a caller that must go on with other reads on the store's thread
// hands the rows to another thread and decodes them there. `load_contact_book` is both steps in
// one.

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "vantrel/mail/store/contact_book.hpp"

namespace vantrel::mail {

// Every row of both tables with its id, in id order, and the book row; payloads wiped when
// dropped.
struct ContactBookRows {
  std::vector<std::pair<store::RowId, proto::WipedBytes>> keys;
  std::vector<std::pair<store::RowId, proto::WipedBytes>> contacts;
  std::optional<proto::WipedBytes> book;
};

// Reads both tables and the book row outside a transaction. Failures: the store's.
MailResult<ContactBookRows> read_contact_book_rows(store::Store& store);

// Decodes what `read_contact_book_rows` read, with the checks and failures of
// `load_contact_book`. `committed`, when given, takes the rows' bytes as the committed ones.
MailResult<LoadedContactBook> decode_contact_book_rows(ContactBookRows rows,
                                                       CommittedContactRows* committed = nullptr);

// `load_contact_view` from rows already read: a fresh shared holder with the rows as the
// committed ones.
MailResult<std::shared_ptr<SharedContacts>> contact_view_of_rows(ContactBookRows rows);

}  // namespace vantrel::mail
