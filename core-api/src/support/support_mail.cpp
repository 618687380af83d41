/*
 * Turns a support request into mail that carries a ticket part, and moves such mail into the
 * Support folder. Opening a ticket decodes the files, fills a request and hands it to the sending
 * coroutine, which checks the recipient, builds the message inside a compose operation and then
 * starts a send. Building saves a draft, adds the files, writes the part into the draft's text and
 * marks the item, in that order, because the later steps work on the stored draft. Filing is a
 * separate path: an engine job moves the given ids, and what it removed is then applied to the
 * engine.
 */
#include "vantrel/api/support/support_mail.hpp"

#include <utility>

#include "vantrel/api/compose/session_compose.hpp"
#include "vantrel/api/family/family_record.hpp"
#include "vantrel/api/session/errors.hpp"
#include "vantrel/api/session/recipient_check.hpp"
#include "vantrel/api/session/session_access.hpp"
#include "vantrel/api/session/session_send.hpp"
#include "vantrel/api/support/diagnostics.hpp"
#include "vantrel/api/support/support_contact.hpp"
#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/mailbox/item_actions.hpp"
#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/wire.hpp"
#include "vantrel/proto/text/base64.hpp"
#include "vantrel/runtime/log.hpp"

namespace vantrel::api::support {

namespace {

using proto::ErrorKind;

bool blank(std::string_view text) { return proto::trim_white_space(text).empty(); }

}  // namespace

// All or nothing: one file that does not decode refuses the whole list. The count is checked
// before the first decode, and the byte limit applies to the decoded sizes added up, not to a
// single file.
KindResult<std::vector<SupportFile>> decode_ticket_files(std::span<const ipc::FileInput> files) {
  if (files.size() > kSupportFilesMax) return std::unexpected(ErrorKind::InvalidDraft);
  std::vector<SupportFile> out;
  out.reserve(files.size());
  std::uint64_t total = 0;
  for (const ipc::FileInput& f : files) {
    auto bytes = proto::base64_decode(f.data);
    if (!bytes) return std::unexpected(ErrorKind::InvalidDraft);
    total += bytes->size();
    // Tested before the file is kept, so decoding stops at the first file that takes the sum over
    // the limit. A sum equal to the limit still passes.
    if (total > kSupportFilesBytesMax) return std::unexpected(ErrorKind::AttachmentTooLarge);
    out.push_back(SupportFile{f.name, f.mime, std::move(*bytes)});
  }
  return out;
}

// Makes one paragraph per line: a, an empty line and b give three paragraphs, the middle one
// empty. A closing line break adds no extra paragraph, and empty text gives an empty string.
std::string support_html_body(std::string_view text) {
  std::string html;
  html.reserve(text.size() + 16);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    html += "<p>";
    std::string_view line = text.substr(start, end - start);
    std::size_t i = 0;
    while (i < line.size()) {
      const auto ch = proto::utf8_char_at(line.substr(i));
      // A length of zero would leave i in place and the loop would never end, so such a byte is
      // taken as one byte long.
      const std::size_t len = ch.len == 0 ? 1 : ch.len;
      // Control characters are dropped, not escaped.
      if (ch.len != 0 && proto::is_control_char(ch.code)) {
        i += len;
        continue;
      }
      // Comparing the first byte is enough: in UTF-8 the bytes of a longer character lie outside
      // ASCII, so it matches no case and is appended whole, with all its len bytes.
      switch (line[i]) {
        case '"':
          html += "&quot;";
          break;
        case '&':
          html += "&amp;";
          break;
        case '<':
          html += "&lt;";
          break;
        case '>':
          html += "&gt;";
          break;
        default:
          html.append(line.substr(i, len));
      }
      i += len;
    }
    html += "</p>";
    // Steps over the line break. On the last line end is text.size(), so start lands one past it
    // and the loop stops.
    start = end + 1;
  }
  return html;
}

// Runs inside the compose operation. The checks come before save_draft, so a request they refuse
// puts nothing in the store. The id returned is the message's, not the ticket's.
compose::ComposeResult<proto::Id16> build_support_message(compose::ComposeStore& store,
                                                          const SupportMessageRequest& request,
                                                          std::uint64_t now) {
  // Validity is tested first, so characters are counted in well-formed text only. The limit is in
  // characters, not bytes.
  if (!proto::is_valid_utf8(request.text) ||
      proto::utf8_char_count(request.text) > kSupportTextMax) {
    return std::unexpected(ErrorKind::InvalidDraft);
  }
  if (request.attachments.size() > kSupportFilesMax) {
    return std::unexpected(ErrorKind::InvalidDraft);
  }
  if (!proto::support_ticket_fields(request.part)) return std::unexpected(ErrorKind::InvalidDraft);
  // An opening must say something. Other kinds may come with blank text, such as a status change
  // without a remark or a reply that consists of files.
  if (request.part.kind() == proto::EntryKind::Open && blank(request.text)) {
    return std::unexpected(ErrorKind::InvalidDraft);
  }

  ipc::DraftInput input;
  input.to = {request.recipient};
  input.subject = request.subject;
  input.html = support_html_body(request.text);
  input.in_reply_to = request.reply_reference;
  auto saved = compose::save_draft(store, input, now);
  if (!saved) return std::unexpected(saved.error());
  for (const SupportFile& f : request.attachments) {
    // The request is const here, so its bytes are copied and the copy is handed over.
    std::vector<std::uint8_t> copy = f.data;
    auto added =
        compose::attachment_from_bytes(store, saved->id, f.name, f.mime, std::move(copy), false);
    if (!added) return std::unexpected(added.error());
  }
  const auto id = compose::read_draft_id(saved->id);
  if (!id) return std::unexpected(ErrorKind::NotFound);
  auto draft = store.get_draft(*id);
  if (!draft) return std::unexpected(ErrorKind::Internal);
  // The part goes into the plain text, which is where extract_support_items looks for it. This
  // step leaves the HTML alone.
  auto armoured = proto::render_support_armour(draft->text, request.part);
  if (!armoured) return std::unexpected(ErrorKind::InvalidDraft);
  draft->text = std::move(*armoured);
  // Due at once, so the send that follows in send_support_message has no later time to wait for.
  draft->due = now;
  store.put_draft(*id, std::move(*draft));

  // A draft stays in the drafts until it is queued; marked, its message is filed in Support.
  mail::Mailbox& box = store.mailbox_mut();
  const proto::MailItem* item = mail::mailbox_find(box, *id);
  if (item == nullptr || item->origin != proto::MailOrigin::Draft) {
    return std::unexpected(ErrorKind::Internal);
  }
  if (!mail::mark_support_message(box, *id)) return std::unexpected(ErrorKind::Internal);
  return *id;
}

// Success means the message is built and stored, not that it was delivered. A refused recipient
// ends the call before a draft is made.
rt::awaitable<KindResult<proto::Id16>> send_support_message(SessionHandle session,
                                                            SupportMessageRequest request) {
  using Result = KindResult<proto::Id16>;
  if (!session->contact_records) co_return Result(std::unexpected(ErrorKind::NotInitialized));
  const std::vector<std::string> recipients{request.recipient};
  if (auto refused = co_await check_recipients(*session->contact_records, recipients)) {
    co_return Result(std::unexpected(*refused));
  }
  // The operation and the call are named before the wait: as temporaries of the awaited
  // expression, the captured request's handle was released twice in this coroutine's frame.
  auto shared = std::make_shared<SupportMessageRequest>(std::move(request));
  std::function<compose::ComposeResult<proto::Id16>(compose::ComposeStore&, std::uint64_t)> op =
      [shared](compose::ComposeStore& store, std::uint64_t now) {
        return build_support_message(store, *shared, now);
      };
  auto call = compose::session_compose<proto::Id16>(session, std::move(op));
  auto built = co_await std::move(call);
  if (!built) co_return Result(std::unexpected(built.error()));
  // The send path reports its own failures; the message is stored and goes with the next pass.
  (void)co_await session_send(session);
  VANTREL_EVENT(rt::log::Level::Info, kSupportLogTarget, "support_message_queued");
  co_return Result(*built);
}

// Returns the ticket's id; the message id from the send is dropped. An empty `ids` means a random
// id, otherwise the given source is called once.
rt::awaitable<KindResult<proto::TicketId>> open_support_ticket(SessionHandle session,
                                                               ipc::NewTicket ticket,
                                                               TicketIdSource ids) {
  using Result = KindResult<proto::TicketId>;
  const auto account = support_contact_account();
  if (!account) co_return Result(std::unexpected(ErrorKind::SupportUnavailable));
  auto id = ids ? ids() : family::random16();
  if (!id) co_return Result(std::unexpected(ErrorKind::CryptoFailed));
  // Trimmed once and used twice: as the mail's subject and in the opening step, from which
  // opened_ticket takes the ticket's subject.
  const std::string subject(proto::trim_white_space(ticket.subject));
  auto files = decode_ticket_files(ticket.files);
  if (!files) co_return Result(std::unexpected(files.error()));

  SupportMessageRequest request;
  request.recipient = proto::fmt_user_address(*account);
  request.subject = subject;
  request.text = std::move(ticket.description);
  request.attachments = std::move(*files);
  proto::OpenStep open;
  open.subject = subject;
  open.severity = ticket.severity;
  open.category = ticket.category;
  if (ticket.diagnostics) open.diagnostics = part_diagnostics(*ticket.diagnostics);
  request.part = proto::TicketPart{*id, std::move(open)};
  auto sent = co_await send_support_message(std::move(session), std::move(request));
  if (!sent) co_return Result(std::unexpected(sent.error()));
  co_return Result(*id);
}

// Returns the count together with the committed changes. The caller still has to apply the removed
// part of those changes, as file_support_messages does.
MailStateBodyResult<std::uint64_t> SupportFileJob::operator()(mail::MailState& state,
                                                              store::Store& store,
                                                              const mail::StoreJobEnv& env) const {
  // A move to Support has no target to miss: the action answers how many items it moved.
  std::uint64_t moved = 0;
  const auto support = mail::ItemAction::move(proto::FolderRef::of(proto::FolderRef::kSupport));
  // The lambda reports through `moved`, captured by reference; an action that fails counts as zero
  // items.
  auto committed = mail::commit_retention_change(
      state.mailbox, store, env.now,
      [&](mail::Mailbox& m) { moved = mail::apply_item_action(m, ids, support).value_or(0); });
  if (!committed) return std::unexpected(mail::DeliveryError::mail(std::move(committed.error())));
  return MailStateValue<std::uint64_t>{moved, std::move(*committed)};
}

SupportFileJob support_file_job(std::vector<proto::Id16> ids) {
  return SupportFileJob{std::move(ids)};
}

// Failures are logged and not returned, so the caller can go on to show its tickets. Messages
// still in Inbox or Sent are collected again by the next extraction.
rt::awaitable<void> file_support_messages(Session& session, std::vector<proto::Id16> ids) {
  const mail::EngineHandle& engine = session_engine(session);
  auto filed = co_await mail::engine_job(engine, support_file_job(std::move(ids)));
  // Gathers the failure of either step, so that both end in the one warning below.
  std::optional<ErrorKind> failed;
  if (!filed) {
    failed = session_error_kind(filed.error());
  } else {
    auto applied = co_await mail::engine_apply(engine, std::move(filed->changes.removed), 0);
    if (!applied) failed = session_error_kind(applied.error());
  }
  if (failed) {
    VANTREL_EVENT(rt::log::Level::Warn, kSupportLogTarget, "support_filing_failed",
                  rt::log::code(*failed));
    co_return;
  }
  // Reached only when the job and the apply both succeeded, so listeners are not told of a change
  // that failed.
  mail::signal_change(*engine);
  mail::send_event(*engine, mail::EngineEvent{mail::engine_event::Changed{}});
}

}  // namespace vantrel::api::support
