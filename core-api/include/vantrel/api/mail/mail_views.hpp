#pragma once
// The mail screens' read side over one mailbox: the list keys ("inbox", "folder:12", "label:3",
// "unread", ...), a page of a folder, label or view, the folder pane with its counts, one
// conversation ready to show, and where a message lies. Each runs on the blocking thread that
// holds the mail state; the store, when given, is read for the messages' contents (the empty
// store has none).

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vantrel/ipc/mail/conversation.hpp"
#include "vantrel/ipc/mail/listing.hpp"
#include "vantrel/mail/store/mailbox.hpp"
#include "vantrel/proto/base/error_kind.hpp"
#include "vantrel/proto/mail/drafts.hpp"
#include "vantrel/proto/mail/message_content.hpp"
#include "vantrel/store/store.hpp"

namespace vantrel::scan::rules {
class RuleState;
}

namespace vantrel::api {

using MailKind = proto::ErrorKind;

// A place of the mailbox: a folder, a label or one of the four views.
enum class MailViewKind : std::uint8_t { Starred = 0, Unread = 1, Snoozed = 2, Scheduled = 3 };
struct ListSelector {
  enum class Kind : std::uint8_t { Folder, Label, View } kind = Kind::Folder;
  proto::FolderRef folder;
  std::uint32_t label = 0;
  MailViewKind view = MailViewKind::Starred;
};

// Exactly 32 hex digits of either case, else not_found.
std::expected<proto::Id16, MailKind> parse_id_text(std::string_view text) noexcept;
// 32 lower-case hex digits.
std::string id_text(const proto::Id16& id);

// The folder's key text.
std::string folder_key(const proto::FolderRef& folder);
// A folder key naming a system folder or an existing user folder, else not_found.
std::expected<proto::FolderRef, MailKind> resolve_folder_selector(const mail::Mailbox& mailbox,
                                                                  std::string_view text);
// A folder key, a view word or a label key of an existing label, in that order; else not_found.
std::expected<ListSelector, MailKind> resolve_list_selector(const mail::Mailbox& mailbox,
                                                            std::string_view text);
// Whether the message lies in the place (in that folder, with that label, of that view). The
// mailbox alone knows no scheduled send: here a message lies in "scheduled" never.
bool message_in_scope(const proto::MailItem& item, const ListSelector& scope) noexcept;
// The same, "scheduled" holding the drafts whose stored draft (in `store`) has a due time.
bool message_in_scope(const mail::Mailbox& mailbox, store::Store* store,
                      const proto::MailItem& item, const ListSelector& scope);
// The draft `draft` as `store` holds it; none for an id that is no draft and a row that is
// missing or does not read.
std::optional<proto::AppDraft> stored_draft(const mail::Mailbox& mailbox, store::Store& store,
                                            const proto::Id16& draft);
// When the draft `draft` stored in `store` is due to be sent; none for a draft that is not
// scheduled, an id that is no draft, and a row that is missing or does not read.
std::optional<std::uint64_t> stored_draft_due(const mail::Mailbox& mailbox, store::Store& store,
                                              const proto::Id16& draft);

// One page of the place `folder` names. The threaded newest listing of a folder or label pages
// the mailbox's own list views and echoes the offset; every other listing collects, sorts
// stably and limits the offset to the total. At most 200 items.
std::expected<ipc::FolderListing, MailKind> list_folder(mail::Mailbox& mailbox, store::Store* store,
                                                        std::string_view folder,
                                                        std::uint32_t offset, std::uint32_t limit,
                                                        const ipc::ListOptions& options);

// The folder pane: the system folders (support only when it holds mail), the user folders in
// tree order with their paths and tree counts, the labels the same, then the four views
// ("scheduled" counts the drafts `store` holds with a due time; none without a store).
ipc::FoldersView folders_view(mail::Mailbox& mailbox, store::Store* store = nullptr);

// The conversation (or the single message) `id` names, its messages in conversation order. Each
// attachment whose content is all in carries its scan record: the verdict kept in `rules`, else a
// scan made now (cached there), else, without a rule pack, the type check of its bytes; one whose
// content is not here stays pending, marked not kept when the message's attachments were removed
// from this device, else awaited from `awaited` (the account's other devices). A message whose
// content is not here is shown from its index entry, awaited from the same devices.
std::expected<ipc::ConversationView, MailKind> build_conversation_view(
    mail::Mailbox& mailbox, store::Store* store, std::string_view id,
    scan::rules::RuleState* rules = nullptr, std::span<const ipc::AwaitedDeviceView> awaited = {});

// The message's record as stored here: a received or sent message's, or one made from an imported
// message's kept bytes (its attachments not listed). None without a store, for an unknown id or
// content not here or not readable.
std::optional<proto::MessageRecord> stored_message_record(const mail::Mailbox& mailbox,
                                                          store::Store* store,
                                                          const proto::Id16& id);

// One message of a conversation view: from `record` (its stored or fetched record) with its
// attachments' scan records as the conversation view gives them, else from its index entry alone,
// awaited from `awaited`.
ipc::ConversationMessageView message_record_view(store::Store* store, scan::rules::RuleState* rules,
                                                 std::span<const ipc::AwaitedDeviceView> awaited,
                                                 const proto::MailItem& item,
                                                 const std::optional<proto::MessageRecord>& record);

// The conversation and the folder key of the message `id` names; not_found otherwise.
std::expected<ipc::MailLocation, MailKind> locate_message(mail::Mailbox& mailbox,
                                                          std::string_view id);

// The serialised target of link `index` of the message `id`, when the link may be opened
// (http or https with a host, or mailto; no white space, control character or quote). Every
// failure, the message's content absent included, is not_found.
std::expected<std::string, MailKind> link_lookup(mail::Mailbox& mailbox, store::Store* store,
                                                 std::string_view id, std::uint32_t index);

}  // namespace vantrel::api
