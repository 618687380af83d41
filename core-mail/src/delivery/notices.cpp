#include "vantrel/mail/delivery/notices.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "vantrel/crypto/delivery/receipt.hpp"
#include "vantrel/crypto/org/archive.hpp"
#include "vantrel/mail/delivery/mail_store_jobs.hpp"
#include "vantrel/mail/store/archive_notices.hpp"
#include "vantrel/mail/store/pending_frames.hpp"

namespace vantrel::mail {
namespace {

NoticeEnd end_stream(DeliveryStream& stream, NoticeEnd end) {
  if (end == NoticeEnd::Failed) {
    stream.stream.send.stream.reset(kNoticeNotStoredCode);
  } else {
    // A stream the peer already reset cannot be finished; the outcome stands.
    (void)net::stream_finish(stream.stream);
  }
  return end;
}

// Whether the message still has a recipient at `peer` waiting for or being sent its copy. A
// device's read receipt can arrive before its delivery receipt is filed: the peer stores the
// message, answers with the delivery receipt and lets its user open the message, while this side
// files that answer in a job of its own. Such a read receipt changes nothing yet, and is taken
// once the delivery is filed.
bool delivery_unfiled(OutboxMap& outbox, const Id16& message_id, std::string_view peer) {
  const OutboxEntry* entry = find_outbox_entry(outbox, message_id);
  if (entry == nullptr) return false;
  return std::any_of(entry->recipients.begin(), entry->recipients.end(),
                     [&](const proto::OutboxRecipient& r) {
                       return r.address.view() == peer && unfinished_and_open(r.status);
                     });
}

}  // namespace

rt::awaitable<NoticeEnd> receive_read_receipt(EngineHandle engine, DeliveryStream& stream,
                                              NoticeSender sender, proto::Receipt receipt) {
  if (receipt.kind != proto::ReceiptKind::Read ||
      !crypto::verify_receipt(receipt, sender.device, sender.identity)) {
    co_return end_stream(stream, NoticeEnd::Dropped);
  }
  using Marked = std::optional<std::pair<std::string, proto::RecipientStatus>>;
  auto job = [message = receipt.message_id, device = receipt.device_id, at = receipt.issued_at,
              peer = std::string(sender.address)](
                 MailState& state, store::Store& st,
                 const StoreJobEnv&) -> JobResult<std::optional<Marked>> {
    auto marked = outbox_mark_read_job(state, st, message, device, at);
    if (!marked) return std::unexpected(std::move(marked.error()));
    if (marked->has_value() || !state.mailbox.privacy.read_receipts ||
        !delivery_unfiled(state.outbox, message, peer)) {
      return std::optional<Marked>(std::move(*marked));
    }
    return std::optional<Marked>();
  };
  auto marked = co_await engine_job(engine, std::move(job));
  // Not taken yet: the sender keeps the receipt and sends it again.
  if (!marked || !marked->has_value()) co_return end_stream(stream, NoticeEnd::Failed);
  if (Marked& changed = **marked; changed) {
    auto& [address, status] = *changed;
    send_event(*engine,
               {engine_event::Status{std::move(address), std::move(status), receipt.message_id}});
  }
  co_return end_stream(stream, NoticeEnd::Applied);
}

rt::awaitable<NoticeEnd> receive_delete_request(EngineHandle engine, DeliveryStream& stream,
                                                NoticeSender sender, proto::DeleteRequest request) {
  if (request.device_id != sender.device ||
      !crypto::verify_delete_request(request, sender.device, sender.identity)) {
    co_return end_stream(stream, NoticeEnd::Dropped);
  }
  auto job = [address = std::string(sender.address), device = sender.device,
              identity = sender.identity, request = std::move(request)](
                 MailState& state, store::Store& st,
                 const StoreJobEnv& env) -> JobResult<std::optional<MailboxCommitResult>> {
    auto r =
        apply_peer_delete_request(state.mailbox, st, address, device, identity, request, env.now);
    if (!r) {
      // A removal whose commit failed has already taken the message out of the mailbox in
      // memory; the next job rebuilds the state from the store, which still holds it.
      state.stale = true;
      return std::unexpected(DeliveryError::mail(std::move(r.error())));
    }
    return std::move(*r);
  };
  auto deleted = co_await engine_job(engine, std::move(job));
  if (!deleted) co_return end_stream(stream, NoticeEnd::Failed);
  if (!deleted->has_value()) co_return end_stream(stream, NoticeEnd::Dropped);
  // The deletion is committed: the stream is finished whatever the index says.
  std::vector<ItemId> removed = std::move((*deleted)->removed);
  auto applied = co_await apply_deleted_items(engine, std::move(removed), kRemovedByChange);
  if (applied) {
    engine->heard.succeeded(HeardKind::SearchIndex);
  } else {
    engine->heard.failed(HeardKind::SearchIndex, applied.error(), engine_now(*engine));
  }
  co_return end_stream(stream, NoticeEnd::Applied);
}

rt::awaitable<NoticeEnd> receive_archive_notice(EngineHandle engine, DeliveryStream& stream,
                                                NoticeSender sender, proto::ArchiveNotice notice) {
  const std::uint64_t now = engine_now(*engine);
  auto address = proto::AddressText::from(std::string(sender.address));
  if (!address || !crypto::verify_archive_notice(notice, sender.device, sender.identity, now)) {
    co_return end_stream(stream, NoticeEnd::Dropped);
  }
  proto::ArchiveNoticeIn in;
  in.from = std::move(*address);
  in.org_id = notice.org_id;
  in.org_name = notice.org_name;
  in.archived = notice.archived;
  in.keep_days = notice.keep_days;
  in.issued_at = notice.issued_at;
  in.received_at = now;
  auto ctx = engine_job_context(engine);
  auto taken = co_await archive_notice_in_job(std::move(ctx), std::move(in));
  if (!taken.outcome) co_return end_stream(stream, NoticeEnd::Failed);
  if (*taken.outcome)
    send_event(*engine, {engine_event::ArchiveNotice{std::string(sender.address)}});
  co_return end_stream(stream, NoticeEnd::Applied);
}

}  // namespace vantrel::mail
