#include "vantrel/shell/vantrel/mail_summary.hpp"

#include <algorithm>
#include <limits>

#include "vantrel/mail/mailbox/item_actions.hpp"
#include "vantrel/mail/mailbox/list_views.hpp"
#include "vantrel/mail/store/content_records.hpp"
#include "vantrel/mail/store/mailbox.hpp"
#include "vantrel/shell/mail/mail_source.hpp"

namespace vantrel::shell {

std::optional<MessageSummary> mail_message_summary(const Mail& mail, const MessageIdBytes& id) {
  std::optional<MessageSummary> out;
  auto source = mail.current();
  if (!source) return out;
  auto read = source->read([&](MailRead& r) {
    const proto::MailItem* item = mail::mailbox_find(r.state.mailbox, id);
    if (item == nullptr) return;
    MessageSummary s;
    s.id = id;
    s.folder_kind = static_cast<std::uint8_t>(item->folder.number);
    s.folder_number = item->folder.node;
    s.received = item->origin == proto::MailOrigin::Received;
    s.read = item->read;
    s.sender_key = item->sender.value_or("");
    if (r.store != nullptr) {
      auto record = mail::load_message_record(r.state.mailbox, *r.store, id);
      if (record && record->has_value()) {
        const proto::MessageContent& c = (*record)->content;
        if (s.sender_key.empty()) s.sender_key = c.from.user_id.str();
        s.sender_name = c.from.display_name.str();
        s.subject = c.subject.str();
      }
    }
    out = std::move(s);
  });
  if (!read) return std::nullopt;
  return out;
}

namespace {
std::uint32_t capped_count(std::uint64_t n) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
}
}  // namespace

std::optional<std::pair<std::uint32_t, std::uint32_t>> mail_tray_counts(const Mail& mail) {
  auto source = mail.current();
  if (!source) return std::nullopt;
  std::pair<std::uint32_t, std::uint32_t> out{0, 0};
  auto read = source->read([&](MailRead& r) {
    using proto::FolderRef;
    const mail::ListCounts inbox = mail::mailbox_list_counts(
        r.state.mailbox, mail::folder_list_key(FolderRef::of(FolderRef::kInbox)));
    const mail::ListCounts outbox = mail::mailbox_list_counts(
        r.state.mailbox, mail::folder_list_key(FolderRef::of(FolderRef::kOutbox)));
    out = {capped_count(inbox.unread), capped_count(outbox.total)};
  });
  if (!read) return std::nullopt;
  return out;
}

}  // namespace vantrel::shell
