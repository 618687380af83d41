#include "vantrel/shell/vantrel/mail_summary.hpp"

#include "vantrel/mail/store/content_records.hpp"
#include "vantrel/mail/store/mailbox.hpp"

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

}  // namespace vantrel::shell
