/*
 * Turns imported mail and stored drafts into the bounded message content that views and searches
 * read. Imported bytes are loaded, parsed and then copied field by field; a draft is copied from
 * its stored row, with no parsing. StoredMailSource::load chooses the route by the item's origin
 * and passes other origins on to records_. Text from either source goes through cut, so an
 * overlong field is shortened and does not fail the message.
 */
#include "vantrel/api/mail/imported_content.hpp"

#include <string_view>

#include "vantrel/api/mail/mail_views.hpp"
#include "vantrel/api/records/draft_rows.hpp"
#include "vantrel/api/session/transfer.hpp"
#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/proto/identity/user_address.hpp"

namespace vantrel::api {

namespace {

// The longest prefix of `s` within N bytes that ends on a character boundary.
template <std::size_t N>
proto::BoundedString<N> cut(std::string_view s) {
  std::size_t n = s.size() <= N ? s.size() : N;
  // s[n] is the first byte left out. If it is a UTF-8 continuation byte (10xxxxxx), the cut would
  // split a character, so n steps back to that character's first byte. With N = 4 and "abc"
  // followed by a two-byte character, s[4] is the second half, n becomes 3 and "abc" remains.
  if (n < s.size()) {
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  }
  return proto::BoundedString<N>::copy(s.substr(0, n)).value();
}

// The user address of an address this program wrote for one that had no mail address of its
// own (the user address at the export domain), none for any other address.
std::optional<std::string> own_export_user(std::string_view address) {
  const std::string suffix = "@" + export_fallback_domain();
  // The size test asks for at least one byte before the suffix, so a bare "@domain" gives none.
  // The comparison is byte by byte and therefore case-sensitive.
  if (address.size() <= suffix.size() || !address.ends_with(suffix)) return std::nullopt;
  const std::string_view local = address.substr(0, address.size() - suffix.size());
  // An ordinary mailbox name at the export domain does not parse as a user address and stays a
  // plain mail address.
  if (!proto::parse_user_address(local)) return std::nullopt;
  return std::string(local);
}

proto::MailParty party_of(const mail::ImportedAddress& a) {
  proto::MailParty p;
  const std::string address = imported_address_text(a);
  p.user_id = cut<decltype(p.user_id)::max_len>(address);
  p.display_name = cut<decltype(p.display_name)::max_len>(a.name.value_or(""));
  // The mail address whole (the user id's bound is shorter than many addresses), which is what a
  // search's "from" compares; a user address written at the export domain is the user address.
  if (!address.empty() && !own_export_user(a.address.value_or(""))) {
    p.org_address = cut<decltype(p.org_address)::value_type::max_len>(address);
  }
  return p;
}

proto::AttachmentRefList attachment_refs_of(const std::vector<mail::ImportedAttachment>& list) {
  proto::AttachmentRefList out;
  for (const auto& a : list) {
    proto::AttachmentRef ref;
    ref.name = cut<proto::kAttachmentNameMaxLen>(a.file_name.value_or(""));
    ref.mime = cut<proto::kAttachmentMimeMaxLen>(a.content_type);
    ref.size = a.data.size();
    // A refused push ends the loop, so the refs are an unbroken start of the list and ref i still
    // describes attachment i, the numbering load_imported_attachment uses.
    if (!out.push(std::move(ref))) break;
  }
  return out;
}

proto::MailPartyList parties_of(const std::vector<mail::ImportedAddress>& list) {
  proto::MailPartyList out;
  for (const auto& a : list) {
    if (!out.push(party_of(a))) break;
  }
  return out;
}

// What a search reads of a draft: its subject, its text, its recipients and its attachments'
// names, each cut to the content's bounds (the draft's own are wider); the sender stays empty.
proto::MessageContent draft_content_of(const proto::MailItem& item, const proto::AppDraft& draft) {
  proto::MessageContent c;
  c.subject = cut<proto::kMailSubjectMaxLen>(draft.subject);
  c.time = item.date;
  c.message_id = item.message_id;
  c.text_body = cut<proto::kMailBodyMaxLen>(draft.text);
  for (const auto& [addresses, list] : {std::pair{&draft.to, &c.to}, std::pair{&draft.cc, &c.cc}}) {
    for (const auto& address : *addresses) {
      proto::MailParty p;
      p.user_id = cut<decltype(p.user_id)::max_len>(address);
      // The break leaves only the inner loop: a full To list does not stop the Cc list from being
      // filled.
      if (!list->push(std::move(p))) break;
    }
  }
  for (const auto& a : draft.attachments) {
    proto::AttachmentRef ref;
    ref.name = cut<proto::kAttachmentNameMaxLen>(a.name);
    ref.mime = cut<proto::kAttachmentMimeMaxLen>(a.mime);
    ref.size = a.size;
    if (!c.attachments.push(std::move(ref))) break;
  }
  return c;
}

}  // namespace

// A missing address gives the empty string, which party_of takes as "no mail address".
std::string imported_address_text(const mail::ImportedAddress& address) {
  const std::string text = address.address.value_or("");
  auto user = own_export_user(text);
  return user ? std::move(*user) : text;
}

proto::MessageContent imported_content_of(const proto::MailItem& item,
                                          const mail::ImportedContent& parsed) {
  proto::MessageContent c;
  if (parsed.from) c.from = party_of(*parsed.from);
  c.to = parties_of(parsed.to);
  c.cc = parties_of(parsed.cc);
  c.subject = cut<proto::kMailSubjectMaxLen>(parsed.subject);
  c.time = item.date;
  c.message_id = item.message_id;
  c.text_body = cut<proto::kMailBodyMaxLen>(parsed.text);
  // Without an HTML part html_body stays as constructed. cut knows characters and not markup, so a
  // long body can end in the middle of a tag.
  if (parsed.html) c.html_body = cut<proto::kMailBodyMaxLen>(*parsed.html);
  c.attachments = attachment_refs_of(parsed.attachments);
  return c;
}

std::optional<proto::MessageContent> load_imported_content(store::Store& store,
                                                           const proto::MailItem& item) {
  auto bytes = records::load_import(store, item.id);
  if (!bytes || !*bytes) return std::nullopt;
  auto parsed = mail::parse_imported_message(**bytes);
  // Wiping before the parse result is tested clears the raw message on the failure path too. It
  // relies on the parsed content owning its data, since that content is read afterwards.
  crypto::wipe(**bytes);
  if (!parsed) return std::nullopt;
  return imported_content_of(item, parsed->content);
}

bool StoredMailSource::scheduled(const proto::Id16& id) const {
  // records_ is asked first. Otherwise a message counts as scheduled when it lies in Drafts and
  // its stored draft has a due time, which needs a store.
  if (records_.scheduled(id)) return true;
  const auto* item = mail::mailbox_find(records_.mailbox(), id);
  return store_ != nullptr && item != nullptr && item->folder.number == proto::FolderRef::kDrafts &&
         stored_draft_due(records_.mailbox(), *store_, id).has_value();
}

bool load_imported_attachment(store::Store& store, const proto::Id16& id, std::size_t index,
                              crypto::SecretBytes& content) {
  auto bytes = records::load_import_kept(store, id);
  if (!bytes || !*bytes) return false;
  auto parsed = mail::parse_imported_message(**bytes);
  // Each false return comes before content is assigned, so the caller's buffer is unchanged on
  // failure.
  if (!parsed || index >= parsed->content.attachments.size()) return false;
  proto::Bytes& data = parsed->content.attachments[index].data;
  content = crypto::SecretBytes(data.begin(), data.end());
  // The chosen attachment has been copied into content by now, so the decoded bytes of the whole
  // message can be wiped, that one included.
  for (auto& a : parsed->content.attachments) crypto::wipe(a.data);
  return true;
}

std::shared_ptr<const proto::MessageContent> StoredMailSource::load(
    const proto::MailItem& item) const {
  if (item.origin != proto::MailOrigin::Imported && item.origin != proto::MailOrigin::Draft)
    return records_.load(item);
  if (store_ == nullptr) return nullptr;
  std::optional<proto::MessageContent> content;
  if (item.origin == proto::MailOrigin::Draft) {
    // A draft with no readable stored row leaves content empty, and the caller gets a null
    // pointer.
    if (auto draft = stored_draft(records_.mailbox(), *store_, item.id))
      content = draft_content_of(item, *draft);
  } else {
    content = load_imported_content(*store_, item);
  }
  if (!content) return nullptr;
  return std::make_shared<const proto::MessageContent>(std::move(*content));
}

}  // namespace vantrel::api
