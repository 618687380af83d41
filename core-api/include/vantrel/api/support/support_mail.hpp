#pragma once
// Support mail in the running session. A support message is an ordinary outgoing message to the
// support account (or, from it, to a ticket's requester): stored as a draft over the compose
// store with an HTML body made from its text, its files, and its ticket part armoured at the end
// of the plain text; filed in the Support folder and handed to the session's one send path,
// which files the queued message there too. Opening a ticket draws its id and sends the open
// part.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/api/compose/compose_ops.hpp"
#include "vantrel/api/session/mail_state_jobs.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/ipc/support/support.hpp"
#include "vantrel/proto/support/ticket_part.hpp"

namespace vantrel::api::support {

inline constexpr std::size_t kSupportFilesMax = 10;
inline constexpr std::uint64_t kSupportFilesBytesMax = 26'214'400;
inline constexpr std::size_t kSupportTextMax = 20'000;

struct SupportFile {
  std::string name;
  std::string mime;
  std::vector<std::uint8_t> data;
  friend bool operator==(const SupportFile&, const SupportFile&) = default;
};

// invalid_draft for more than 10 files (before any is decoded) and for data that is not standard
// base64; attachment_too_large once the decoded total passes 26,214,400 bytes.
KindResult<std::vector<SupportFile>> decode_ticket_files(std::span<const ipc::FileInput> files);

struct SupportMessageRequest {
  std::string recipient;  // display form
  std::string subject;
  std::string text;
  std::vector<SupportFile> attachments;
  std::optional<std::string> reply_reference;  // the answered message's id text
  proto::TicketPart part;
};

// One paragraph per line of the text (a final line feed ends the last one), with the quotation
// mark, ampersand and angle brackets escaped and control characters left out.
std::string support_html_body(std::string_view text);

// Inside a compose store job, in this order: invalid_draft for a text over 20,000 characters,
// more than 10 files, a part its checks refuse, or an open part with a blank text; then the
// draft stored (not_a_contact and the draft's kinds), the files added, the armour appended to
// its plain text (invalid_draft when refused), due at `now`, marked as a support message (its
// sent message is filed in Support). Answers the draft's id.
compose::ComposeResult<proto::Id16> build_support_message(compose::ComposeStore& store,
                                                          const SupportMessageRequest& request,
                                                          std::uint64_t now);

// The recipient checked (key_change_pending, not_found, account_deleted, contact_disabled), the
// message built in one compose job, then the send path run; a failure of the send path is its
// own event only. Logs "support_message_queued". Answers the draft's id.
rt::awaitable<KindResult<proto::Id16>> send_support_message(SessionHandle session,
                                                            SupportMessageRequest request);

// 16 random bytes; crypto_failed when the source fails.
using TicketIdSource = std::function<KindResult<proto::TicketId>()>;

// support_unavailable without a support account (no id drawn); crypto_failed; the files'
// kinds; then the sender's. Answers the new ticket's id.
rt::awaitable<KindResult<proto::TicketId>> open_support_ticket(SessionHandle session,
                                                               ipc::NewTicket ticket,
                                                               TicketIdSource ids = {});

// The store job that files messages in Support: one mailbox action and one commit; answers the
// number of items moved.
struct SupportFileJob {
  std::vector<proto::Id16> ids;
  MailStateBodyResult<std::uint64_t> operator()(mail::MailState& state, store::Store& store,
                                                const mail::StoreJobEnv& env) const;
};
SupportFileJob support_file_job(std::vector<proto::Id16> ids);
// Runs the job and applies its change; a failure is logged as "support_filing_failed" only.
rt::awaitable<void> file_support_messages(Session& session, std::vector<proto::Id16> ids);

}  // namespace vantrel::api::support
