/*
 * Finds the support messages in a mailbox and reads the support settings from the store. The
 * extraction walks the mailbox, parses the armour in each candidate's text and yields two results
 * from one pass: the items that tickets are built from, and the ids of messages that belong in the
 * Support folder but are not there yet. It moves nothing itself.
 */
#include "vantrel/api/support/support_store.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <variant>

#include "vantrel/api/mail/mail_views.hpp"
#include "vantrel/proto/support/ticket_part.hpp"

namespace vantrel::api::support {

SupportExtraction extract_support_items(const mail::Mailbox& mailbox, store::Store& store,
                                        std::string_view own_address,
                                        std::string_view support_account) {
  SupportExtraction out;
  const bool own_is_support = own_address == support_account;
  for (const auto& shard : mailbox.shards) {
    if (!shard) continue;
    for (const auto& [id, item] : *shard) {
      const bool outgoing = item.origin == proto::MailOrigin::Sent;
      // Leaves out what was neither sent nor received, drafts among them.
      if (!outgoing && item.origin != proto::MailOrigin::Received) continue;
      auto record = stored_message_record(mailbox, &store, id);
      if (!record) continue;
      const auto& content = record->content;
      const auto outcome = proto::parse_support_armour(content.text_body.view());
      const auto* found = std::get_if<proto::ArmourFound>(&outcome);
      // Armour can be found without a part; the test also guards the dereference below.
      if (found == nullptr || !found->part) continue;
      SupportItem s;
      s.from = outgoing ? std::string(own_address) : content.from.user_id.str();
      s.from_name = content.from.display_name.str();
      s.message_id = id;
      s.at = item.date;
      s.part = *found->part;
      s.text = std::string(found->text);
      for (const auto& a : content.attachments.items()) s.attachments.push_back(a.name.str());
      s.outgoing = outgoing;
      s.read = outgoing || item.read;
      // Decides on filing only. On a user's account, armoured mail from a third person still
      // becomes an item but stays in its folder.
      const bool with_support =
          own_is_support ||
          (outgoing
               ? std::any_of(content.to.items().begin(), content.to.items().end(),
                             [&](const auto& p) { return p.user_id.view() == support_account; })
               : s.from == support_account);
      // A message already in Support, or in some other folder, is not listed, so repeated runs do
      // not move it again.
      const auto folder = item.folder.number;
      if (with_support && (folder == proto::FolderRef::kInbox || folder == proto::FolderRef::kSent))
        out.to_file.push_back(id);
      out.items.push_back(std::move(s));
    }
  }
  return out;
}

std::expected<proto::SupportSettings, proto::ErrorKind> load_support_settings(store::Store& store) {
  store::RowId row_id;
  row_id.fill(proto::kSupportSettingsRowByte);
  auto row = store::store_get_row(store, proto::kSupportSettingsTable, row_id);
  if (!row) return std::unexpected(proto::ErrorKind::StorageFailed);
  // No row is not an error: the reader is given nullopt and decides what absent settings mean.
  if (!*row) return proto::read_support_settings(std::nullopt);
  return proto::read_support_settings(
      proto::ByteView((*row)->payload.data(), (*row)->payload.size()));
}

}  // namespace vantrel::api::support
