#include "vantrel/api/mail/imported_content.hpp"

#include <string_view>

#include "vantrel/api/mail/mail_views.hpp"
#include "vantrel/api/records/draft_rows.hpp"
#include "vantrel/crypto/base/secret.hpp"

namespace vantrel::api {

namespace {

// The longest prefix of `s` within N bytes that ends on a character boundary.
template <std::size_t N>
proto::BoundedString<N> cut(std::string_view s) {
  std::size_t n = s.size() <= N ? s.size() : N;
  if (n < s.size()) {
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  }
  return proto::BoundedString<N>::copy(s.substr(0, n)).value();
}

proto::MailParty party_of(const mail::ImportedAddress& a) {
  proto::MailParty p;
  p.user_id = cut<decltype(p.user_id)::max_len>(a.address.value_or(""));
  p.display_name = cut<decltype(p.display_name)::max_len>(a.name.value_or(""));
  // The mail address whole (the user id's bound is shorter than many addresses), which is what a
  // search's "from" compares.
  if (a.address && !a.address->empty()) {
    p.org_address = cut<decltype(p.org_address)::value_type::max_len>(*a.address);
  }
  return p;
}

proto::MailPartyList parties_of(const std::vector<mail::ImportedAddress>& list) {
  proto::MailPartyList out;
  for (const auto& a : list) {
    if (!out.push(party_of(a))) break;
  }
  return out;
}

}  // namespace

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
  if (parsed.html) c.html_body = cut<proto::kMailBodyMaxLen>(*parsed.html);
  return c;
}

std::optional<proto::MessageContent> load_imported_content(store::Store& store,
                                                           const proto::MailItem& item) {
  auto bytes = records::load_import(store, item.id);
  if (!bytes || !*bytes) return std::nullopt;
  auto parsed = mail::parse_imported_message(**bytes);
  crypto::wipe(**bytes);
  if (!parsed) return std::nullopt;
  return imported_content_of(item, parsed->content);
}

bool StoredMailSource::scheduled(const proto::Id16& id) const {
  if (records_.scheduled(id)) return true;
  const auto* item = mail::mailbox_find(records_.mailbox(), id);
  return store_ != nullptr && item != nullptr && item->folder.number == proto::FolderRef::kDrafts &&
         stored_draft_due(records_.mailbox(), *store_, id).has_value();
}

std::shared_ptr<const proto::MessageContent> StoredMailSource::load(
    const proto::MailItem& item) const {
  if (item.origin != proto::MailOrigin::Imported) return records_.load(item);
  if (store_ == nullptr) return nullptr;
  auto content = load_imported_content(*store_, item);
  if (!content) return nullptr;
  return std::make_shared<const proto::MessageContent>(std::move(*content));
}

}  // namespace vantrel::api
