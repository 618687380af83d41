#pragma once
// What an imported message shows in the mail screens and the search: an imported item has no
// stored message record, only its kept source bytes, so its content is read from them again
// (`parse_imported_message`) and given the form of a stored message's content.

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/mail/export/mail_import.hpp"
#include "vantrel/mail/store/mailbox.hpp"
#include "vantrel/proto/mail/message_content.hpp"
#include "vantrel/search/scan_search.hpp"
#include "vantrel/store/store.hpp"

namespace vantrel::api {

// The address of an imported party as this program names it: a user address that an export
// wrote at the export domain (it had no mail address of its own) is that user address again;
// any other address stays as written.
std::string imported_address_text(const mail::ImportedAddress& address);

// The parsed message as message content: the sender, to and cc (addresses as
// `imported_address_text` gives them and names, cut to the content's bounds on a character
// boundary, a mail address also whole up to 254 bytes as the party's mail address; at most 100
// each), the subject, both bodies, the item's date and message id, and the attachments' names,
// media types and sizes (at most 100; their bytes stay in the kept source, with no chunks).
proto::MessageContent imported_content_of(const proto::MailItem& item,
                                          const mail::ImportedContent& parsed);

// The bytes of attachment `index` of the imported message `id`, from its kept source; false when
// the source is missing, no longer parses or has no such attachment.
bool load_imported_attachment(store::Store& store, const proto::Id16& id, std::size_t index,
                              crypto::SecretBytes& content);

// The content of the imported item from its kept bytes; none when they are missing or no longer
// parse. The bytes are wiped once read.
std::optional<proto::MessageContent> load_imported_content(store::Store& store,
                                                           const proto::MailItem& item);

// The search's view of a mailbox whose messages lie in `store`: every item loads as
// `search::MailboxSource` loads it, an imported one from its kept bytes, a draft from its stored
// draft (subject, text, recipients, attachment names); without a set of scheduled drafts, a
// draft is scheduled while its stored draft has a due time.
class StoredMailSource final : public search::MailSource {
 public:
  StoredMailSource(const mail::Mailbox& mailbox, store::Store* store,
                   const std::set<proto::Id16>* scheduled = nullptr) noexcept
      : records_(mailbox, store, scheduled), store_(store) {}
  const mail::Mailbox& mailbox() const override { return records_.mailbox(); }
  std::shared_ptr<const proto::MessageContent> load(const proto::MailItem& item) const override;
  // A given set's drafts, else each draft whose stored draft has a due time.
  bool scheduled(const proto::Id16& id) const override;

 private:
  search::MailboxSource records_;
  store::Store* store_;
};

}  // namespace vantrel::api
