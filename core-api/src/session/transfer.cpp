/*
 * Moves mail in and out of the mailbox: exports as .eml, mbox, a ZIP of folders or a PDF, imports
 * of message and mbox files, and quick replies that carry a message into a draft. Exports and
 * replies start at `transfer_load_messages`, which finds a message by its origin and returns one
 * of three loaded forms that the later helpers tell apart. Exports first pass `export_refusal`.
 * Imports run from `ImportFileReader` to `import_mail`, which commits in batches. Store reads and
 * writes are job bodies run on the engine, and buffers holding message text are mostly wiped
 * before release.
 */
#include "vantrel/api/session/transfer.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <utility>

#include "vantrel/api/actions/export.hpp"
#include "vantrel/api/actions/quote.hpp"
#include "vantrel/api/actions/shared_text.hpp"
#include "vantrel/api/compose/compose_ops.hpp"
#include "vantrel/api/compose/session_compose.hpp"
#include "vantrel/api/mail/imported_content.hpp"
#include "vantrel/api/mail/mail_views.hpp"
#include "vantrel/api/records/draft_rows.hpp"
#include "vantrel/api/records/folder_jobs.hpp"
#include "vantrel/api/session/errors.hpp"
#include "vantrel/api/session/mail_jobs.hpp"
#include "vantrel/api/session/mailbox_reads.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/crypto/org/policy_readers.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/fetch_entry.hpp"
#include "vantrel/mail/delivery/index_jobs.hpp"
#include "vantrel/mail/export/mbox.hpp"
#include "vantrel/mail/export/rfc822.hpp"
#include "vantrel/mail/mailbox/item_actions.hpp"
#include "vantrel/mail/store/mail_transaction.hpp"
#include "vantrel/mail/store/mailbox.hpp"
#include "vantrel/mail/store/mailbox_commit.hpp"
#include "vantrel/runtime/channel.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/scan/attachments/archive.hpp"
#include "vantrel/store/transaction.hpp"

namespace vantrel::api {

namespace {

using proto::ErrorKind;
template <class T>
using Kinded = std::expected<T, ErrorKind>;

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// The origin of the item, or none when the mailbox does not hold it.
auto item_origin_body(proto::Id16 id) {
  // Two levels of result: an error means the job failed, an empty optional means it ran and found
  // no such item.
  return [id](mail::MailState& state, store::Store&, const mail::StoreJobEnv&)
             -> std::expected<std::optional<proto::MailOrigin>, mail::DeliveryError> {
    const proto::MailItem* item = mail::mailbox_find(state.mailbox, id);
    if (item == nullptr) return std::optional<proto::MailOrigin>{};
    return std::optional<proto::MailOrigin>{item->origin};
  };
}

// Reads the kept copy of a sent message. No copy is an empty optional rather than an error, which
// lets `transfer_load_messages` fall back to a fetch.
auto sent_copy_body(proto::Id16 id) {
  return [id](mail::MailState&, store::Store& store, const mail::StoreJobEnv&)
             -> std::expected<std::optional<proto::MessageRecord>, mail::DeliveryError> {
    auto copy = records::load_sent_copy(store, id);
    if (!copy) return std::unexpected(mail::DeliveryError::storage(std::move(copy.error())));
    return std::move(*copy);
  };
}

// Reads the original bytes kept for an imported message; an empty optional when none are kept,
// which the loader reports as `NotFound`.
auto import_copy_body(proto::Id16 id) {
  return [id](mail::MailState&, store::Store& store, const mail::StoreJobEnv&)
             -> std::expected<std::optional<crypto::SecretBytes>, mail::DeliveryError> {
    auto bytes = records::load_import_kept(store, id);
    if (!bytes) return std::unexpected(mail::DeliveryError::storage(std::move(bytes.error())));
    return std::move(*bytes);
  };
}

// Fetches a message through the engine. Just the `Stored` result carries a record; another
// successful result gives `NotFound`.
rt::awaitable<Kinded<LoadedMessage>> fetch_delivered(mail::EngineHandle engine, proto::Id16 id) {
  auto fetched_call = mail::fetch_from_peer(std::move(engine), id);
  auto fetched = co_await std::move(fetched_call);
  if (!fetched) co_return std::unexpected(session_error_kind(fetched.error()));
  if (auto* stored = std::get_if<mail::fetch_result::Stored>(&*fetched)) {
    co_return LoadedMessage{loaded::Delivered{std::move(stored->record)}};
  }
  co_return std::unexpected(ErrorKind::NotFound);
}

// The origins of many items in one job, in order; none for an item the mailbox does not hold.
auto item_origins_body(std::vector<proto::Id16> ids) {
  return [ids = std::move(ids)](mail::MailState& state, store::Store&, const mail::StoreJobEnv&)
             -> std::expected<std::vector<std::optional<proto::MailOrigin>>, mail::DeliveryError> {
    std::vector<std::optional<proto::MailOrigin>> out;
    out.reserve(ids.size());
    for (const auto& id : ids) {
      const proto::MailItem* item = mail::mailbox_find(state.mailbox, id);
      // A missing item still takes a slot, so the answer at index k belongs to the id at index k.
      out.push_back(item == nullptr ? std::nullopt : std::optional(item->origin));
    }
    return out;
  };
}

mail::ExportParticipant export_party(const proto::MailParty& p) {
  mail::ExportParticipant out;
  out.handle = std::string(p.user_id.view());
  out.name = std::string(p.display_name.view());
  // The address is filled in only for a party that has one in its organisation; otherwise `email`
  // keeps its default.
  if (p.org_address) out.email = std::string(p.org_address->view());
  return out;
}

std::vector<TransferParty> record_parties(const proto::MailPartyList& list) {
  std::vector<TransferParty> out;
  out.reserve(list.size());
  for (const auto& p : list) {
    out.push_back({std::string(p.user_id.view()), std::string(p.display_name.view())});
  }
  return out;
}

std::vector<TransferParty> imported_parties(const std::vector<mail::ImportedAddress>& list) {
  std::vector<TransferParty> out;
  out.reserve(list.size());
  for (const auto& a : list) out.push_back({imported_address_text(a), a.name.value_or("")});
  return out;
}

// Covers the capacity, not just the size, since text that was there before a string shrank lies
// beyond its end. The size is unchanged, so the caller must drop or replace the string afterwards.
void wipe_text(std::string& s) noexcept { crypto::wipe(s.data(), s.capacity()); }

// Room for one more mbox entry of `message` without a reallocation inside the writer: the
// separator, every line with a quoting '>' and its line feed, the closing empty line. A larger
// buffer is a new one, the old one wiped before it is released.
void reserve_mbox_entry(std::string& mbox, std::string_view message) {
  // One more than the line feeds, for a last line that has none.
  const auto lines = static_cast<std::size_t>(std::count(message.begin(), message.end(), '\n')) + 1;
  // For an empty `mbox` and a 100-byte message with 3 line feeds: 0 + 64 + 100 + 2 * 4 + 1 = 173.
  const std::size_t needed = mbox.size() + 64 + message.size() + 2 * lines + 1;
  if (needed <= mbox.capacity()) return;
  std::string grown;
  // At least doubles, so that adding many messages does not copy the whole text each time.
  grown.reserve(std::max(needed, 2 * mbox.capacity()));
  // Copied, not moved: the old buffer must still be in `mbox` for the wipe on the next line.
  grown = mbox;
  wipe_text(mbox);
  mbox = std::move(grown);
}

// The message's mbox entry, dated `date` (Unix seconds), appended to `mbox`.
void append_mbox_entry(std::string& mbox, const crypto::SecretBytes& message, std::uint64_t date) {
  const std::string_view text(reinterpret_cast<const char*>(message.data()), message.size());
  reserve_mbox_entry(mbox, text);
  // The writer takes a signed time, so a date above `INT64_MAX` is held at that value instead of
  // turning negative.
  mail::append_mbox_message(mbox, text,
                            static_cast<std::int64_t>(std::min<std::uint64_t>(date, INT64_MAX)));
}

constexpr std::string_view kTransferLogTarget = "vantrel::api::session::transfer";

std::uint32_t saturated(std::uint64_t n) noexcept {
  return n > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(n);
}
// Both terms are at most `UINT32_MAX` when added, so the 64-bit sum cannot wrap before it is cut:
// 4294967290 plus 10 gives 4294967295.
std::uint32_t add_saturating(std::uint32_t a, std::uint64_t b) noexcept {
  return saturated(static_cast<std::uint64_t>(a) + std::min<std::uint64_t>(b, UINT32_MAX));
}

// One batch of the import as its store job sees it.
struct ImportBatch {
  std::vector<proto::MailItem> items;
  std::vector<const crypto::SecretBytes*> bytes;  // the kept bytes of each item
};
struct ImportBatchDone {
  std::vector<proto::Id16> inserted;   // in batch order
  std::vector<std::size_t> positions;  // of the inserted items in the batch
  std::vector<proto::Id16> removed;    // what the commit removed, for the engine
};

// The batch's new items put into the state's mailbox itself, since a copy of it would copy
// every shard the batch touches (most of them, each with its share of the mailbox's items) and
// the derived indexes. Until `keep`, it takes them out again when it goes: the items, the count
// and the pending changes as they were, the derived indexes left unbuilt (rebuilt when next
// read).
class BatchInserts {
 public:
  // Keeps a reference to `ids`, which is still empty here and fills as the batch goes in; the
  // destructor then undoes what the list holds at that time. The list must therefore outlive this
  // object.
  BatchInserts(mail::Mailbox& mailbox, const std::vector<proto::Id16>& ids)
      : mailbox_(mailbox), ids_(ids), count_(mailbox.count), pending_(mailbox.pending) {}
  BatchInserts(const BatchInserts&) = delete;
  BatchInserts& operator=(const BatchInserts&) = delete;
  ~BatchInserts() {
    if (kept_ || ids_.empty()) return;
    // Items are spread over shards by the first byte of their id.
    for (const proto::Id16& id : ids_) mail::shard_for_write(mailbox_, id[0]).erase(id);
    mailbox_.count = count_;
    mailbox_.pending = std::move(pending_);
    mailbox_.threads.reset();
    mailbox_.views.reset();
  }
  // Called once the transaction is committed; from then on the destructor leaves the mailbox
  // alone.
  void keep() noexcept { kept_ = true; }

 private:
  mail::Mailbox& mailbox_;
  const std::vector<proto::Id16>& ids_;
  std::uint64_t count_;
  mail::PendingChanges pending_;
  bool kept_ = false;
};

// The mailbox items and their import copies in one transaction: the mailbox commit and every
// copy are steps of one joined transaction, committed together or not at all. The mailbox keeps
// the new items only once the commit is done.
auto import_batch_body(std::shared_ptr<const ImportBatch> batch) {
  return [batch](
             mail::MailState& state, store::Store& store,
             const mail::StoreJobEnv& env) -> std::expected<ImportBatchDone, mail::DeliveryError> {
    ImportBatchDone done;
    mail::Mailbox& work = state.mailbox;
    // Declared after `done`, and so destroyed before it: on an error return the list of inserted
    // ids is still there for the undo.
    BatchInserts inserts(work, done.inserted);
    // The bytes of this batch's new items, by id, until their copies are stored.
    std::map<proto::Id16, const crypto::SecretBytes*> batch_bytes;
    // Whether the message held under `id` is this one: the same bytes, or bytes no longer known.
    auto holds_these = [&](const proto::Id16& id, const crypto::SecretBytes& bytes) {
      // A message added earlier in this batch has no stored copy yet, so its bytes are compared
      // from memory.
      if (const auto in_batch = batch_bytes.find(id); in_batch != batch_bytes.end())
        return *in_batch->second == bytes;
      auto kept = records::load_import_kept(store, id);
      // A copy that is absent or cannot be read counts as the same message, so the item is skipped
      // as a duplicate.
      return !kept || !*kept || **kept == bytes;
    };
    for (std::size_t i = 0; i < batch->items.size(); ++i) {
      // A copy, since the batch is const and the id may be rewritten below.
      proto::MailItem item = batch->items[i];
      const crypto::SecretBytes& bytes = *batch->bytes[i];
      // With sync state present the id is mapped before the lookup, so that a message imported
      // earlier is found under the id it was stored with.
      if (state.sync) item.id = mail::imported_item_id(*state.sync, item.id);
      if (mail::mailbox_find(work, item.id) != nullptr) {
        // Another message under the same identifier is kept under an id of its own content.
        if (holds_these(item.id, bytes)) continue;
        item.id = mail::imported_content_id(item.id, proto::ByteView(bytes.data(), bytes.size()));
        if (state.sync) item.id = mail::imported_item_id(*state.sync, item.id);
        // The id now depends on the content, so finding it means this very message was imported
        // before under its content id.
        if (mail::mailbox_find(work, item.id) != nullptr) continue;
      }
      batch_bytes.emplace(item.id, &bytes);
      done.inserted.push_back(item.id);
      done.positions.push_back(i);
      // Goes into the live mailbox at once, so the lookups for later items of the same batch see
      // it.
      mail::put_item(work, std::move(item));
    }
    // A batch of duplicates ends here, before a transaction is opened.
    if (done.inserted.empty()) return done;
    auto plan = mail::plan_mailbox_commit(work, store, env.now, {}, std::nullopt);
    if (!plan) return std::unexpected(mail::DeliveryError::mail(std::move(plan.error())));
    // Also destroyed before `inserts`: on a failure the transaction is given up first and the
    // mailbox's memory is put back after it.
    store::JoinedTransaction joined(store);
    if (auto b = joined.begin(); !b) {
      return std::unexpected(mail::DeliveryError::storage(std::move(b.error())));
    }
    auto written = mail::mail_store_transaction(
        store, [&](store::StoreTxn& txn) { return mail::mailbox_commit_txn(txn, *plan); });
    if (!written) return std::unexpected(mail::DeliveryError::mail(std::move(written.error())));
    // Each copy is kept under its message's new item, which the commit just made.
    std::map<proto::Id16, store::ItemId> items;
    for (const auto& [id, ref] : written->new_refs) items.emplace(id, ref.item);
    for (std::size_t k = 0; k < done.inserted.size(); ++k) {
      // `positions` leads from the inserted items back to the batch. If the second of three items
      // was a duplicate, `positions` is {0, 2}, and k = 1 reads the bytes at index 2.
      const crypto::SecretBytes& bytes = *batch->bytes[done.positions[k]];
      const auto found = items.find(done.inserted[k]);
      // An id the commit reports no new reference for has its copy recorded by id alone.
      auto kept = found != items.end()
                      ? records::record_import_under(store, found->second, done.inserted[k], bytes)
                      : records::record_import(store, done.inserted[k], bytes);
      if (!kept) return std::unexpected(mail::DeliveryError::storage(std::move(kept.error())));
    }
    if (auto c = joined.commit(); !c) {
      return std::unexpected(mail::DeliveryError::storage(std::move(c.error())));
    }
    // Must come right after the commit and before anything else can return: the store holds the
    // items now, and taking them out of memory would make the two disagree.
    inserts.keep();
    auto applied = mail::apply_mailbox_commit(work, store, *plan, std::move(*written));
    // The commit already stands, so a failure to apply it does not fail the batch; `removed` just
    // stays empty.
    if (applied) done.removed = std::move(applied->removed);
    return done;
  };
}

void wipe_attachments(std::vector<mail::ExportAttachment>& attachments) noexcept {
  for (auto& a : attachments) crypto::wipe(a.data);
}

}  // namespace

// The domain handed to the message writer as a fallback. The ending `.invalid` is reserved and
// never names a real host.
std::string export_fallback_domain() { return "vantrel-export.invalid"; }

// Loads a message in the form its origin calls for: a fetch for received mail, the kept copy for
// sent mail, the kept bytes for imported mail. Drafts and unknown ids give `NotFound`. The session
// is held by value, which keeps it alive across the awaits.
rt::awaitable<Kinded<LoadedMessage>> transfer_load_messages(std::shared_ptr<Session> session,
                                                            proto::Id16 id) {
  const mail::EngineHandle engine = session_engine(*session);
  auto origin_call = mail::engine_job(engine, item_origin_body(id));
  auto origin = co_await std::move(origin_call);
  if (!origin) co_return std::unexpected(session_job_error_kind(origin.error()));
  if (!*origin) co_return std::unexpected(ErrorKind::NotFound);
  switch (**origin) {
    case proto::MailOrigin::Received: {
      auto delivered = fetch_delivered(engine, id);
      co_return co_await std::move(delivered);
    }
    case proto::MailOrigin::Sent: {
      auto copy_call = mail::engine_job(engine, sent_copy_body(id));
      auto copy = co_await std::move(copy_call);
      if (!copy) co_return std::unexpected(session_job_error_kind(copy.error()));
      if (*copy) co_return LoadedMessage{loaded::SentCopy{std::move(**copy)}};
      // No kept copy of this sent message, so it is fetched as a received one would be and comes
      // back as `Delivered`.
      auto delivered = fetch_delivered(engine, id);
      co_return co_await std::move(delivered);
    }
    case proto::MailOrigin::Imported: {
      auto bytes_call = mail::engine_job(engine, import_copy_body(id));
      auto bytes = co_await std::move(bytes_call);
      if (!bytes) co_return std::unexpected(session_job_error_kind(bytes.error()));
      if (!*bytes) co_return std::unexpected(ErrorKind::NotFound);
      auto parsed = mail::parse_imported_message(**bytes);
      // The bytes were parsed once before they were stored, so bytes that no longer parse are
      // reported as a storage failure, not as a bad message.
      if (!parsed) co_return std::unexpected(ErrorKind::StorageFailed);
      co_return LoadedMessage{loaded::Imported{std::move(**bytes), std::move(*parsed)}};
    }
    case proto::MailOrigin::Draft:
      break;
  }
  co_return std::unexpected(ErrorKind::NotFound);
}

// Returns one entry per attachment, in message order. A failed fetch leaves `content` empty
// instead of failing the call, so callers can list, skip or count the file. `message` is read
// between awaits and must outlive the call.
rt::awaitable<std::vector<AttachmentContent>> message_attachments_fetch(
    std::shared_ptr<Session> session, proto::Id16 id, const LoadedMessage& message) {
  std::vector<AttachmentContent> out;
  if (const auto* imported = std::get_if<loaded::Imported>(&message)) {
    for (const auto& a : imported->parsed.content.attachments) {
      out.push_back({a.file_name.value_or(""), a.content_type,
                     crypto::SecretBytes(a.data.begin(), a.data.end())});
    }
    co_return out;
  }
  // Not null here, because the imported form, the one without a record, has returned above.
  const proto::MessageRecord* record = stored_message_parts(message);
  const mail::EngineHandle engine = session_engine(*session);
  const auto& refs = record->content.attachments;
  for (std::size_t i = 0; i < refs.size(); ++i) {
    AttachmentContent entry{std::string(refs[i].name.view()), std::string(refs[i].mime.view()),
                            std::nullopt};
    // Attachments are addressed by message id and position, so `i` must follow the order of the
    // record's list.
    auto fetched_call = mail::fetch_attachment(engine, id, i);
    auto fetched = co_await std::move(fetched_call);
    if (fetched) {
      if (auto* c = std::get_if<mail::fetch_result::Content>(&*fetched)) {
        entry.content = std::move(c->bytes);
      }
    }
    out.push_back(std::move(entry));
  }
  co_return out;
}

// The message as complete RFC 822 bytes. An imported one is returned exactly as it was kept; for
// the others a new message is written from the record and its attachments.
rt::awaitable<Kinded<crypto::SecretBytes>> message_full_load(std::shared_ptr<Session> session,
                                                             proto::Id16 id,
                                                             const LoadedMessage& message) {
  if (const auto* imported = std::get_if<loaded::Imported>(&message)) {
    co_return imported->bytes;
  }
  const proto::MessageRecord& record = *stored_message_parts(message);
  auto fetched_call = message_attachments_fetch(session, id, message);
  auto fetched = co_await std::move(fetched_call);
  std::vector<mail::ExportAttachment> attachments;
  for (auto& entry : fetched) {
    // An attachment whose content could not be fetched is left out of the written message, and the
    // export goes on without it.
    if (!entry.content) continue;
    attachments.push_back(
        {entry.name, entry.media_type, proto::Bytes(entry.content->begin(), entry.content->end())});
  }
  // The contents have been copied into `attachments`, so the fetched ones are let go before the
  // message is built and both are not held at once.
  fetched.clear();
  const proto::MessageContent& c = record.content;
  mail::ExportMessage m;
  m.from = export_party(c.from);
  for (const auto& p : c.to) m.to.push_back(export_party(p));
  for (const auto& p : c.cc) m.cc.push_back(export_party(p));
  m.subject = std::string(c.subject.view());
  m.references.assign(c.references.begin(), c.references.end());
  // The export date is signed; a larger time would turn negative in the cast below.
  if (c.time > static_cast<std::uint64_t>(INT64_MAX)) {
    wipe_attachments(attachments);
    co_return std::unexpected(ErrorKind::Internal);
  }
  m.date = static_cast<std::int64_t>(c.time);
  m.in_reply_to = c.in_reply_to;
  const mail::ExportBodies bodies{std::string(c.text_body.view()), std::string(c.html_body.view())};
  auto written = mail::write_export_rfc822(id, m, bodies, attachments, export_fallback_domain());
  // Before the result is checked, so that the copies are wiped on success and on failure.
  wipe_attachments(attachments);
  if (!written) co_return std::unexpected(ErrorKind::Internal);
  crypto::SecretBytes bytes(written->begin(), written->end());
  // The writer's plain buffer is wiped once its text is in `SecretBytes`.
  crypto::wipe(written->data(), written->size());
  co_return bytes;
}

// The record behind a delivered or sent message, pointing into `message` and valid as long as it
// is. Null for an imported one, so callers rule that form out first or check the pointer.
const proto::MessageRecord* stored_message_parts(const LoadedMessage& message) noexcept {
  if (const auto* d = std::get_if<loaded::Delivered>(&message)) return &d->record;
  if (const auto* s = std::get_if<loaded::SentCopy>(&message)) return &s->record;
  return nullptr;
}

std::uint64_t loaded_message_date(const LoadedMessage& message) noexcept {
  if (const auto* imported = std::get_if<loaded::Imported>(&message)) {
    return imported->parsed.item.date;
  }
  return stored_message_parts(message)->content.time;
}

// Brings the three loaded forms into one shape for quoting, file names and printing. An imported
// message has no record options, so `outgoing` and `hide_if_forwarded` keep their defaults for it.
QuotedMessage quoted_message_of(const LoadedMessage& message, const proto::Id16& id) {
  QuotedMessage q;
  q.id = id;
  if (const auto* imported = std::get_if<loaded::Imported>(&message)) {
    const mail::ImportedContent& c = imported->parsed.content;
    if (c.from) {
      q.from_address = imported_address_text(*c.from);
      q.from_name = c.from->name.value_or("");
    }
    q.to = imported_parties(c.to);
    q.cc = imported_parties(c.cc);
    q.subject = c.subject;
    q.html = c.html.value_or("");
    q.text = c.text;
    return q;
  }
  const proto::MessageContent& c = stored_message_parts(message)->content;
  q.from_address = std::string(c.from.user_id.view());
  q.from_name = std::string(c.from.display_name.view());
  q.to = record_parties(c.to);
  q.cc = record_parties(c.cc);
  q.subject = std::string(c.subject.view());
  q.html = std::string(c.html_body.view());
  q.text = std::string(c.text_body.view());
  q.outgoing = std::holds_alternative<loaded::SentCopy>(message);
  q.hide_if_forwarded = c.options.hide_if_forwarded;
  return q;
}

// Who first sent a forwarded message, and when. None for imported mail and for a sender who set
// `hide_if_forwarded`, so the caller cannot name that sender by mistake.
std::optional<ForwardReference> forward_reference_of(const LoadedMessage& message,
                                                     const proto::Id16& id) {
  const proto::MessageRecord* record = stored_message_parts(message);
  if (record == nullptr || record->content.options.hide_if_forwarded) return std::nullopt;
  const proto::MailParty& from = record->content.from;
  ForwardReference f;
  f.sender_address = std::string(from.user_id.view());
  f.sender_name = std::string(from.display_name.view());
  if (from.org_address) f.sender_email = std::string(from.org_address->view());
  f.date = record->content.time;
  f.id = id;
  return f;
}

// ---- exports ---------------------------------------------------------------------------------

ExportedFile& ExportedFile::operator=(ExportedFile&& other) noexcept {
  // Without this check, assigning a file to itself would wipe its own bytes.
  if (this != &other) {
    // The move below may release the old buffer, so it is wiped while it is still owned.
    wipe_text(bytes);
    name = std::move(other.name);
    bytes = std::move(other.bytes);
    media_type = std::move(other.media_type);
  }
  return *this;
}

ExportedFile::~ExportedFile() { wipe_text(bytes); }

// Decides on a fresh policy snapshot; none means the export may go ahead. Printing needs both
// permissions: with export allowed and print denied, an .eml export passes and the PDF is refused.
std::optional<ErrorKind> export_refusal(Session& session, bool printable) {
  const proto::PolicyDocument policy = session_policy_snapshot(session);
  if (!crypto::allow_export(policy) || (printable && !crypto::allow_print(policy)))
    return ErrorKind::PolicyRestricted;
  return std::nullopt;
}

rt::awaitable<Kinded<ExportedFile>> export_message_eml(std::shared_ptr<Session> session,
                                                       std::string id_text) {
  if (auto refused = export_refusal(*session, false)) co_return std::unexpected(*refused);
  const auto id = parse_id_text(id_text);
  if (!id) co_return std::unexpected(ErrorKind::NotFound);
  auto message_call = transfer_load_messages(session, *id);
  auto message = co_await std::move(message_call);
  if (!message) co_return std::unexpected(message.error());
  auto bytes_call = message_full_load(session, *id, *message);
  auto bytes = co_await std::move(bytes_call);
  if (!bytes) co_return std::unexpected(bytes.error());
  // The file name comes from the subject, with "message" handed over as the alternative name.
  ExportedFile file(
      export_subject_file_name(quoted_message_of(*message, *id).subject, "message", "eml"),
      std::string(bytes->begin(), bytes->end()), "message/rfc822");
  co_return file;
}

// Builds the whole mbox in memory. A message that cannot be loaded is left out, but one that loads
// and then cannot be written as RFC 822 ends the export with that error.
rt::awaitable<Kinded<ExportedFile>> export_folder_mbox(std::shared_ptr<Session> session,
                                                       std::string folder, std::size_t max_bytes) {
  if (auto refused = export_refusal(*session, false)) co_return std::unexpected(*refused);
  const mail::EngineHandle engine = session_engine(*session);
  auto listed_call = records::folder_export_items_job(mail::engine_job_context(engine), folder);
  auto listed = co_await std::move(listed_call);
  if (!listed.outcome) co_return std::unexpected(session_job_error_kind(listed.outcome.error()));
  if (!*listed.outcome) co_return std::unexpected(ErrorKind::NotFound);
  ExportedFile file(export_subject_file_name(folder, "mail", "mbox"), {}, "application/mbox");
  for (const auto& [id, date] : **listed.outcome) {
    auto message_call = transfer_load_messages(session, id);
    auto message = co_await std::move(message_call);
    if (!message) continue;
    auto bytes_call = message_full_load(session, id, *message);
    auto bytes = co_await std::move(bytes_call);
    if (!bytes) co_return std::unexpected(bytes.error());
    // The first test keeps the subtraction from wrapping. With a limit of 100, 70 bytes written
    // and a message of 40, the second compares 70 with 60 and refuses.
    if (bytes->size() > max_bytes || file.bytes.size() > max_bytes - bytes->size()) {
      co_return std::unexpected(ErrorKind::ContentTooLarge);
    }
    append_mbox_entry(file.bytes, *bytes, date);
  }
  co_return file;
}

// Resolves the chosen folders into the plan that `export_all_write` carries out. An empty choice,
// or one above `kExportAllFoldersMax`, is refused before the store is asked.
rt::awaitable<Kinded<std::vector<records::FolderExport>>> export_all_plan(
    std::shared_ptr<Session> session, std::vector<std::pair<std::string, std::string>> folders) {
  if (auto refused = export_refusal(*session, false)) co_return std::unexpected(*refused);
  if (folders.empty() || folders.size() > kExportAllFoldersMax)
    co_return std::unexpected(ErrorKind::InvalidSetting);
  const mail::EngineHandle engine = session_engine(*session);
  auto planned_call =
      records::export_all_folders_job(mail::engine_job_context(engine), std::move(folders));
  auto planned = co_await std::move(planned_call);
  if (!planned.outcome) co_return std::unexpected(session_job_error_kind(planned.outcome.error()));
  if (!*planned.outcome) co_return std::unexpected(ErrorKind::NotFound);
  co_return std::move(**planned.outcome);
}

namespace {

// The archive being written: the temporary file beside the target and the ZIP writer over it.
// Released unfinished, the temporary file is closed and removed.
struct ExportAllFile {
  std::string target;
  std::string temporary;
  int fd = -1;
  std::optional<scan::attachments::ZipWriter> zip;
  bool done = false;

  ExportAllFile() = default;
  ExportAllFile(const ExportAllFile&) = delete;
  ExportAllFile& operator=(const ExportAllFile&) = delete;
  ~ExportAllFile() {
    // The ZIP writer works on `fd`, so it goes before the descriptor is closed.
    zip.reset();
    if (fd >= 0) ::close(fd);
    // After a successful `finish` the temporary name no longer exists, and `done` keeps this from
    // trying to remove it.
    if (!done && !temporary.empty()) ::unlink(temporary.c_str());
  }

  bool open(std::string path) {
    target = std::move(path);
    // Placed beside the target, hence on the same file system, which lets `finish` move it into
    // place with a single rename.
    std::string pattern = target + ".partial-XXXXXX";
    fd = ::mkstemp(pattern.data());
    if (fd < 0) return false;
    // `mkstemp` has replaced the X's in `pattern`, so this is the real name. It is set only once
    // the file exists; until then the destructor has nothing to remove.
    temporary = std::move(pattern);
    zip.emplace(fd);
    return true;
  }
  bool finish() {
    if (!zip || !zip->finish()) return false;
    zip.reset();
    // Flushed to disk before the rename, so that the target name does not come to stand for data
    // that was never written out.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
      fd = -1;
      return false;
    }
    // Closed, so the destructor must not close the number again: it may belong to another file by
    // then.
    fd = -1;
    // Replaces an existing target in one step; until this moment the old file is untouched. If it
    // fails, `done` stays false and the temporary file is removed.
    if (::rename(temporary.c_str(), target.c_str()) != 0) return false;
    done = true;
    return true;
  }
};

// `job` on the blocking pool; false when it failed to run.
template <class Job>
rt::awaitable<bool> blocking(Job job) {
  try {
    co_return co_await rt::spawn_blocking(std::move(job));
  } catch (const rt::TaskAborted&) {
    // An abort must reach the awaiting task as an abort; the handler below would turn it into an
    // ordinary failure.
    throw;
  } catch (...) {
  }
  co_return false;
}

// Message text wiped when it goes, moved without a copy.
struct WipedText {
  std::string text;
  WipedText() = default;
  WipedText(WipedText&&) noexcept = default;
  WipedText& operator=(WipedText&& o) noexcept {
    if (this != &o) {
      // The string about to be replaced is wiped first, since the move may free its buffer.
      wipe_text(text);
      text = std::move(o.text);
    }
    return *this;
  }
  ~WipedText() { wipe_text(text); }
};
// What the command hands the archive's writer: a folder's entry to start (its file name), the
// mbox entries of consecutive messages, or the word that the archive is complete. A queue closed
// without that word leaves the archive unfinished: its temporary file is removed.
struct ExportPiece {
  enum class Kind : std::uint8_t { StartEntry, Data, Complete } kind = Kind::Data;
  std::string name;
  WipedText data;
};
// A full queue makes the sender wait. With pieces of about 1 MiB, some 8 MiB of text can be queued
// ahead of the disk.
inline constexpr std::size_t kExportPieceQueue = 8;
// The mbox entries of consecutive messages go to the writer together, in pieces of about this
// much, so that the two sides meet once per piece rather than once per message.
inline constexpr std::size_t kExportPieceBytes = std::size_t{1} << 20;

// The writer, on the blocking pool: every piece in order until the queue closes; false on the
// first failure (which ends it, so that the command's next piece is refused).
bool write_export_pieces(ExportAllFile& file, const rt::Receiver<ExportPiece>& pieces) {
  // Whether an entry is open. There is no piece for the end of an entry: the next `StartEntry` or
  // `Complete` closes it.
  bool in_entry = false;
  while (auto piece = pieces.recv_blocking()) {
    switch (piece->kind) {
      case ExportPiece::Kind::StartEntry:
        if (in_entry && !file.zip->end()) return false;
        if (!file.zip->begin(piece->name)) return false;
        in_entry = true;
        break;
      // Relies on the sender to have put a `StartEntry` first, as `export_all_write` does for each
      // folder.
      case ExportPiece::Kind::Data:
        if (!file.zip->write(std::span<const std::uint8_t>(
                reinterpret_cast<const std::uint8_t*>(piece->data.text.data()),
                piece->data.text.size())))
          return false;
        break;
      case ExportPiece::Kind::Complete:
        if (in_entry && !file.zip->end()) return false;
        // The only way to a true result, so the file takes its final name only after every piece
        // has been written.
        return file.finish();
    }
  }
  // The queue closed without `Complete`, for example because the command was dropped midway;
  // `finish` is not called.
  return false;
}

// The next messages of `ids` from `at` loaded for the archive, in order: a received message's
// stored record read with others in one store job (up to 64 items or 8 MiB of text), every
// other one, and one the store does not hold, loaded on its own as `transfer_load_messages`
// loads it. The answer covers a prefix of at least one item; none for a message that could not
// be loaded.
inline constexpr std::size_t kExportLoadBatch = 64;
inline constexpr std::size_t kExportLoadBytes = std::size_t{8} << 20;
// Takes received ids A and C with a sent B between them. If the job read both records, A and C use
// them and B is loaded alone. If it read just A, the loop stops at C, the answer has two entries
// and the next call starts at C.
rt::awaitable<std::vector<std::optional<LoadedMessage>>> load_export_batch(
    std::shared_ptr<Session> session,
    const std::vector<std::pair<proto::Id16, std::uint64_t>>& items, std::size_t at) {
  const mail::EngineHandle engine = session_engine(*session);
  std::vector<proto::Id16> ids;
  for (std::size_t i = at; i < items.size() && ids.size() < kExportLoadBatch; ++i) {
    ids.push_back(items[i].first);
  }
  auto origins_call = mail::engine_job(engine, item_origins_body(ids));
  auto origins = co_await std::move(origins_call);
  std::vector<proto::Id16> received;
  // If the origins could not be read, `received` stays empty and each message takes the single
  // path below.
  if (origins) {
    for (std::size_t k = 0; k < ids.size(); ++k) {
      if ((*origins)[k] == proto::MailOrigin::Received) received.push_back(ids[k]);
    }
  }
  std::vector<std::expected<mail::StoredContent, mail::DeliveryError>> records;
  if (!received.empty()) {
    auto records_call = mail::load_stored_records(engine, std::move(received), kExportLoadBytes);
    auto read = co_await std::move(records_call);
    if (read) records = std::move(*read);
  }
  std::vector<std::optional<LoadedMessage>> out;
  // Advances over `records` only for received messages, since the records follow the order of
  // `received`, not of `ids`.
  std::size_t next_record = 0;
  for (std::size_t k = 0; k < ids.size(); ++k) {
    const bool is_received = origins && (*origins)[k] == proto::MailOrigin::Received;
    if (is_received && next_record < records.size()) {
      auto& one = records[next_record++];
      if (one) {
        if (auto* r = std::get_if<mail::stored_content::Record>(&*one)) {
          out.emplace_back(LoadedMessage{loaded::Delivered{std::move(r->record)}});
          // A record that came back with an error, or in another form, does not reach this and
          // gets a second chance through the single load below.
          continue;
        }
      }
    } else if (is_received && !records.empty()) {
      break;  // past what the store job read: the next batch starts here
    }
    auto single_call = transfer_load_messages(session, ids[k]);
    auto single = co_await std::move(single_call);
    if (single) {
      out.emplace_back(std::move(*single));
    } else {
      out.emplace_back(std::nullopt);
    }
  }
  co_return out;
}

}  // namespace

// Writes the planned folders into one ZIP, an mbox entry each. This coroutine loads messages and
// makes the text, while a writer on the blocking pool compresses it and writes the file. Messages
// that cannot be loaded or built are counted as missing; a writer that fails ends the export. The
// target appears only when everything has succeeded.
rt::awaitable<Kinded<ExportAllCounts>> export_all_write(std::shared_ptr<Session> session,
                                                        std::vector<records::FolderExport> plan,
                                                        std::string path) {
  if (auto refused = export_refusal(*session, false)) co_return std::unexpected(*refused);
  // Shared with the writer's job, which may still be running when this coroutine is destroyed; the
  // last holder to go cleans up the temporary file.
  auto file = std::make_shared<ExportAllFile>();
  // Each step is a named job awaited on its own statement (g++ 12 frees a lambda temporary of a
  // co_await inside a condition twice).
  std::function<bool()> step = [file, path = std::move(path)]() mutable {
    return file->open(std::move(path));
  };
  bool ok = co_await blocking(std::move(step));
  if (!ok) co_return std::unexpected(ErrorKind::Internal);
  // One writer takes the pieces through a queue of at most 8, so that each message is loaded and
  // its entry made while the ones before it are deflated and written.
  auto [to_writer, pieces] = rt::channel<ExportPiece>(kExportPieceQueue);
  // Optional, so that the queue can be closed at a chosen moment by resetting it.
  std::optional<rt::Sender<ExportPiece>> sender(std::move(to_writer));
  std::function<bool()> writer = [file, pieces = std::move(pieces)] {
    return write_export_pieces(*file, pieces);
  };
  // A writer that throws, or cannot run, ends the task without a value.
  auto writing = rt::spawn("export_all_writer", rt::spawn_blocking(std::move(writer)));
  // False once the writer has ended: it refuses the piece.
  const auto put = [&sender](ExportPiece piece) { return sender->send(std::move(piece)); };
  ExportAllCounts counts;
  bool refused = false;
  ExportPiece data;
  const auto put_data = [&]() {
    ExportPiece full = std::move(data);
    // Starts the next piece from a fresh object, so no name or text of the one just sent carries
    // over.
    data = ExportPiece{};
    return put(std::move(full));
  };
  for (const records::FolderExport& folder : plan) {
    // A folder without messages still gets its entry, so it shows up in the archive as an empty
    // file.
    auto started_call = put(ExportPiece{ExportPiece::Kind::StartEntry, folder.file_name, {}});
    refused = !(co_await std::move(started_call));
    if (refused) break;
    // The messages are loaded in batches; their entries are made into a piece, queued while the
    // writer deflates the ones before it.
    for (std::size_t at = 0; at < folder.items.size() && !refused;) {
      auto batch_call = load_export_batch(session, folder.items, at);
      auto batch = co_await std::move(batch_call);
      for (std::size_t k = 0; k < batch.size() && !refused; ++k) {
        if (!batch[k]) {
          ++counts.missing;
          continue;
        }
        // The batch covers the items from `at` on without gaps, so entry k belongs to item at + k.
        // Its date dates the mbox entry.
        const auto& [id, date] = folder.items[at + k];
        auto bytes_call = message_full_load(session, id, *batch[k]);
        auto bytes = co_await std::move(bytes_call);
        // The loaded message is freed as soon as its bytes exist, rather than with the whole
        // batch.
        batch[k].reset();
        if (!bytes) {
          // Unlike `export_folder_mbox`, a message that cannot be written as RFC 822 does not end
          // this export.
          ++counts.missing;
          continue;
        }
        // 64 KiB above the piece size, 1,114,112 bytes in all, so that the message that passes the
        // 1 MiB mark often fits without a new buffer. A larger one grows it in
        // `append_mbox_entry`.
        if (data.data.text.empty()) data.data.text.reserve(kExportPieceBytes + (64 << 10));
        append_mbox_entry(data.data.text, *bytes, date);
        ++counts.messages;
        // Messages are not split: the piece goes out after the one that reaches the mark, so a 5
        // MiB message travels in one piece.
        if (data.data.text.size() >= kExportPieceBytes) {
          auto queued_call = put_data();
          refused = !(co_await std::move(queued_call));
        }
      }
      // The batch may have stopped early; the next one starts at the first item it did not cover.
      at += batch.size();
    }
    // The rest must be sent before the next `StartEntry`, or this folder's last messages would
    // land in the next folder's entry.
    if (!refused && !data.data.text.empty()) {
      auto queued_call = put_data();
      refused = !(co_await std::move(queued_call));
    }
    if (!refused) ++counts.folders;
  }
  if (!refused) {
    auto done_call = put(ExportPiece{ExportPiece::Kind::Complete, {}, {}});
    refused = !(co_await std::move(done_call));
  }
  // Closes the queue before the join, so that the writer cannot be left waiting for a further
  // piece while this side waits for the writer.
  sender.reset();
  auto written = co_await writing.join();
  // A writer that delivered no result is a fault of ours; one that ended with an error (the
  // archive's entries, the file's writes, its flush or its move into place) is the disk's.
  if (!written) co_return std::unexpected(ErrorKind::Internal);
  if (refused || !*written) co_return std::unexpected(ErrorKind::StorageFailed);
  co_return counts;
}

// Prints a conversation into one PDF. Needs the print permission on top of export. Members that
// cannot be loaded are left out, and the first subject that is not empty gives the file its name.
rt::awaitable<Kinded<ExportedFile>> export_conversation_pdf(std::shared_ptr<Session> session,
                                                            ipc::PrintLabels labels,
                                                            std::string id_text) {
  if (auto refused = export_refusal(*session, true)) co_return std::unexpected(*refused);
  if (!pdf_options_within_bounds(labels)) co_return std::unexpected(ErrorKind::InvalidSettings);
  const auto id = parse_id_text(id_text);
  if (!id) co_return std::unexpected(ErrorKind::NotFound);
  auto members_call = mail::engine_job(session_engine(*session), conversation_members_job(*id));
  auto members = co_await std::move(members_call);
  if (!members) co_return std::unexpected(session_job_error_kind(members.error()));
  if (members->empty()) co_return std::unexpected(ErrorKind::NotFound);
  std::vector<PrintMessage> printed;
  std::string title;
  auto people = [](const std::vector<TransferParty>& list) {
    std::vector<PersonEntry> entries;
    for (const auto& p : list) entries.emplace_back(p.address, p.name);
    return person_list_text(entries);
  };
  for (const proto::Id16& member : *members) {
    auto message_call = transfer_load_messages(session, member);
    auto message = co_await std::move(message_call);
    if (!message) continue;
    const QuotedMessage q = quoted_message_of(*message, member);
    if (title.empty()) title = q.subject;
    auto fetched_call = message_attachments_fetch(session, member, *message);
    auto fetched = co_await std::move(fetched_call);
    PrintMessage p;
    p.from = person_label(q.from_address, q.from_name);
    p.to = people(q.to);
    p.cc = people(q.cc);
    p.subject = q.subject;
    // Names alone go on the page, so an attachment whose content could not be fetched is listed as
    // well.
    for (const auto& a : fetched) p.attachments.push_back(a.name);
    p.body = q.text;
    p.date = loaded_message_date(*message);
    printed.push_back(std::move(p));
  }
  auto file = pdf_write_conversation(printed, labels);
  if (!file) co_return std::unexpected(file.error());
  ExportedFile out(export_subject_file_name(title, "conversation", "pdf"), std::move(*file),
                   "application/pdf");
  co_return out;
}

// ---- import ----------------------------------------------------------------------------------

std::optional<ImportItem> import_item_of(proto::ByteView bytes) {
  auto parsed = mail::parse_imported_message(bytes);
  if (!parsed) return std::nullopt;
  return ImportItem{crypto::SecretBytes(bytes.begin(), bytes.end()), std::move(*parsed)};
}

// The order of the fields matters: the stream uses `buffer` and the mbox reader uses the stream,
// and destruction runs the other way round.
struct ImportFileReader::Open {
  char buffer[8192];
  std::ifstream in;
  std::optional<mail::MboxReader> mbox;
};

ImportFileReader::ImportFileReader(std::vector<std::string> paths) : paths_(std::move(paths)) {}
// Defined here, where `Open` is complete, because the owning pointer has to be able to delete it.
ImportFileReader::~ImportFileReader() = default;

namespace {

enum class ImportFileKind : std::uint8_t { Message, Mailbox };

// The extension decides first, without regard to case: "Mail.MBOX" gives "mbox", a mailbox. For
// other names the first five bytes decide, since an mbox starts with "From ".
ImportFileKind import_file_kind(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (ext == "eml") return ImportFileKind::Message;
  if (ext == "mbox" || ext == "mbx") return ImportFileKind::Mailbox;
  std::ifstream peek(path, std::ios::binary);
  char head[5] = {};
  // Too short or unreadable counts as a message; `next` then opens the file itself and reports a
  // read failure there.
  if (!peek.read(head, 5)) return ImportFileKind::Message;
  return std::string_view(head, 5) == "From " ? ImportFileKind::Mailbox : ImportFileKind::Message;
}

}  // namespace

// One step through the files. A message file gives a batch of one. An mbox gives a `FolderStart`,
// then batches on the following calls until its end. Unreadable files give `FileFailed` and the
// walk goes on with the next path; none means the paths are used up.
std::optional<ImportFeedItem> ImportFileReader::next() {
  if (open_ != nullptr) {
    import_feed::Batch batch;
    std::string entry;
    while (batch.messages.size() < kImportFeedBatch) {
      const auto step = open_->mbox->next(entry);
      if (step == mail::MboxReader::Step::End) {
        // Closes the file, so the next call moves on to the next path. The batch is still
        // returned, and is empty when the previous one took the last message.
        open_.reset();
        break;
      }
      if (step == mail::MboxReader::Step::Skipped) {
        // Counted but not part of the batch size, so a batch reads on past skipped entries until
        // it has enough messages.
        ++batch.skipped;
        continue;
      }
      const auto* data = reinterpret_cast<const std::uint8_t*>(entry.data());
      batch.messages.emplace_back(data, data + entry.size());
      // The text now lives in the batch, and `entry` is about to be reused by the reader.
      crypto::wipe(entry.data(), entry.size());
    }
    return batch;
  }
  if (at_ == paths_.size()) return std::nullopt;
  // Advances before the file is touched, so a file that fails is not tried again.
  const std::filesystem::path path(paths_[at_++]);
  if (import_file_kind(path) == ImportFileKind::Message) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    // The size limit is checked before a buffer of that size is allocated.
    if (ec || size > kImportFileMaxBytes) return import_feed::FileFailed{};
    std::ifstream in(path, std::ios::binary);
    crypto::SecretBytes bytes(size);
    // Asks for exactly the measured size, so a file that shrank since then fails here instead of
    // giving a message padded with zeros.
    if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size)))
      return import_feed::FileFailed{};
    import_feed::Batch one;
    one.messages.push_back(std::move(bytes));
    return one;
  }
  auto open = std::make_unique<Open>();
  // The buffer must be set before the file is opened; afterwards the standard library may ignore
  // it.
  open->in.rdbuf()->pubsetbuf(open->buffer, sizeof open->buffer);
  open->in.open(path, std::ios::binary);
  if (!open->in) return import_feed::FileFailed{};
  open->mbox.emplace(open->in);
  // Stored only once the file is open, since a set `open_` tells the next call to read messages
  // from it.
  open_ = std::move(open);
  const std::string stem = path.stem().string();
  // The file's name is kept as the folder's name only if `take_chars` returns it whole; an empty
  // or altered one becomes "Imported".
  const bool utf8 = !stem.empty() && proto::take_chars(stem, stem.size()) == stem;
  return import_feed::FolderStart{utf8 ? stem : std::string("Imported")};
}

// `next` with the batch's messages parsed; folder starts and failed files pass through unchanged.
// Messages that do not parse are added to those the mbox reader skipped, so the count covers both.
std::optional<ParsedFeedItem> ImportFileReader::next_parsed() {
  auto item = next();
  if (!item) return std::nullopt;
  if (auto* failed = std::get_if<import_feed::FileFailed>(&*item)) return *failed;
  if (auto* start = std::get_if<import_feed::FolderStart>(&*item)) return std::move(*start);
  auto& batch = std::get<import_feed::Batch>(*item);
  ParsedBatch parsed;
  parsed.skipped = batch.skipped;
  parsed.items.reserve(batch.messages.size());
  for (auto& message : batch.messages) {
    auto read = mail::parse_imported_message(proto::ByteView(message.data(), message.size()));
    if (read) {
      parsed.items.push_back(ImportItem{std::move(message), std::move(*read)});
    } else {
      // A parsed message keeps its bytes in the item; these are dropped, so they are wiped.
      crypto::wipe(message.data(), message.size());
      ++parsed.skipped;
    }
  }
  return parsed;
}

namespace {
rt::awaitable<ImportRead> read_on_pool(std::shared_ptr<ImportFileReader> reader) {
  // The job holds the reader itself, so the reader lives as long as the read even if the waiting
  // coroutine goes away.
  auto read = [reader]() -> ImportRead { return reader->next_parsed(); };
  try {
    co_return co_await rt::spawn_blocking(std::move(read));
  } catch (const rt::TaskAborted&) {
    throw;
  } catch (...) {
  }
  co_return std::unexpected(ErrorKind::Internal);
}
}  // namespace

// Starts reading the next item in the background, so the caller can import the last one meanwhile.
// The reader moves its position without a lock, so one read must have ended before another is
// started on it.
rt::TaskHandle<ImportRead> start_import_read(std::shared_ptr<ImportFileReader> reader) {
  return rt::spawn("mail_import_read", read_on_pool(std::move(reader)));
}

rt::awaitable<ImportRead> import_read_done(rt::TaskHandle<ImportRead>& read) {
  auto done = co_await read.join();
  // A task that ended without a result becomes `Internal`; otherwise the read's own result, which
  // may itself be an error or the end of the files, is handed on.
  if (!done) co_return std::unexpected(ErrorKind::Internal);
  co_return std::move(*done);
}

// Resolves a folder key to the folder an import goes into. An unknown key gives `NotFound`; drafts
// and the outbox exist but are refused as `InvalidSetting`.
rt::awaitable<std::expected<proto::FolderRef, proto::ErrorKind>> import_destination(
    std::shared_ptr<Session> session, std::string key) {
  auto resolved_call =
      records::import_target_folder_job(mail::engine_job_context(session_engine(*session)), key);
  auto resolved = co_await std::move(resolved_call);
  if (!resolved.outcome)
    co_return std::unexpected(session_job_error_kind(resolved.outcome.error()));
  if (!*resolved.outcome) co_return std::unexpected(ErrorKind::NotFound);
  const proto::FolderRef folder = **resolved.outcome;
  if (folder.number == proto::FolderRef::kDrafts || folder.number == proto::FolderRef::kOutbox)
    co_return std::unexpected(ErrorKind::InvalidSetting);
  co_return folder;
}

rt::awaitable<std::expected<std::string, proto::ErrorKind>> import_folder(
    std::shared_ptr<Session> session, std::string name) {
  auto made_call = run_tree_command<std::string>(*session, &import_folder_job, std::move(name));
  co_return co_await std::move(made_call);
}

// Turns uploaded bytes into import items. None only when an mbox cannot be split; a single message
// that does not parse is an upload without items and with one skipped.
std::optional<ImportUpload> import_upload_of(bool mbox, proto::ByteView bytes) {
  ImportUpload out;
  if (!mbox) {
    if (auto item = import_item_of(bytes)) {
      out.items.push_back(std::move(*item));
    } else {
      out.skipped = 1;
    }
    return out;
  }
  auto split = mail::split_mbox(bytes);
  if (!split) return std::nullopt;
  // If the split skips 1 entry and returns 3 messages of which 1 does not parse, the upload has 2
  // items and `skipped` is 2.
  out.skipped = split->skipped;
  out.items.reserve(split->messages.size());
  for (auto& message : split->messages) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(message.data());
    if (auto item = import_item_of(proto::ByteView(data, message.size()))) {
      out.items.push_back(std::move(*item));
    } else {
      ++out.skipped;
    }
    // `import_item_of` made its own copy, so the split text is wiped whether or not it parsed.
    crypto::wipe(message.data(), message.size());
  }
  return out;
}

// Imports in batches of `kImportBatch`, each committed by its own job. If a later batch fails, the
// earlier ones stay in the mailbox and the call returns the error without counts; importing the
// same messages again then treats those as duplicates. `skipped` is what the reading side already
// left out.
rt::awaitable<Kinded<ImportCounts>> import_mail(std::shared_ptr<Session> session,
                                                std::vector<ImportItem> items,
                                                std::optional<proto::FolderRef> target,
                                                std::uint64_t skipped) {
  const mail::EngineHandle engine = session_engine(*session);
  ImportCounts counts;
  counts.skipped = saturated(skipped);
  for (std::size_t first = 0; first < items.size(); first += kImportBatch) {
    const std::size_t end = std::min(items.size(), first + kImportBatch);
    auto batch = std::make_shared<ImportBatch>();
    for (std::size_t i = first; i < end; ++i) {
      proto::MailItem item = items[i].parsed.item;
      if (target) item.folder = *target;
      batch->items.push_back(std::move(item));
      // Points into `items`, which is not resized during the loop, and whose bytes are wiped only
      // after the batch's job has ended.
      batch->bytes.push_back(&items[i].bytes);
    }
    auto done_call = mail::engine_job(engine, import_batch_body(batch));
    auto done = co_await std::move(done_call);
    if (!done) co_return std::unexpected(session_job_error_kind(done.error()));
    // What the job did not insert it had already: a batch of 10 with 7 inserted adds 3.
    counts.duplicates =
        add_saturating(counts.duplicates, batch->items.size() - done->inserted.size());
    // The commit can remove items as well, and the engine has to be told of them.
    if (!done->removed.empty()) {
      auto applied_call = mail::engine_apply(engine, std::move(done->removed), 0);
      auto applied = co_await std::move(applied_call);
      if (!applied) co_return std::unexpected(session_job_error_kind(applied.error()));
    }
    // The index's own writer takes the new ids, as for every message the mailbox gains.
    auto indexed_call = mail::index_stored_messages(engine, done->inserted);
    auto indexed = co_await std::move(indexed_call);
    // The messages are stored by now, so a failure of the index is logged and the import goes on.
    if (!indexed) VANTREL_EVENT(rt::log::Level::Warn, kTransferLogTarget, "import_index_failed");
    counts.imported = add_saturating(counts.imported, done->inserted.size());
    for (std::size_t i = first; i < end; ++i) crypto::wipe(items[i].bytes);
  }
  VANTREL_EVENT(rt::log::Level::Info, kTransferLogTarget, "mail_imported",
                rt::log::Field("count", counts.imported));
  co_return counts;
}

// ---- quick reply -----------------------------------------------------------------------------

namespace {

struct SavedReply {
  ipc::DraftSaved saved;
  std::uint64_t left_out = 0;
};

// Draft id and record are captured by value, because the job runs after this function has
// returned.
auto forward_record_body(proto::Id16 draft, proto::ForwardRecord record) {
  return [draft, record](mail::MailState&, store::Store& store,
                         const mail::StoreJobEnv&) -> std::expected<void, mail::DeliveryError> {
    auto written = records::record_forward(store, draft, record);
    if (!written) return std::unexpected(mail::DeliveryError::storage(std::move(written.error())));
    return {};
  };
}

// A file a forward carries into its draft, in the form the draft takes.
struct CarriedFile {
  std::string name;
  std::string media_type;
  std::optional<std::vector<std::uint8_t>> content;
  CarriedFile(std::string n, std::string m, std::optional<std::vector<std::uint8_t>> c)
      : name(std::move(n)), media_type(std::move(m)), content(std::move(c)) {}
  CarriedFile(CarriedFile&&) = default;
  CarriedFile& operator=(CarriedFile&&) = default;
  // Wipes content that was never handed to a draft, such as the files left over when the compose
  // step stops early.
  ~CarriedFile() {
    if (content) crypto::wipe(*content);
  }
};

CarriedFile carried_file(AttachmentContent a) {
  std::optional<std::vector<std::uint8_t>> bytes;
  // Missing content stays missing, which is how the compose step tells a file that could not be
  // fetched from an empty one.
  if (a.content) bytes.emplace(a.content->begin(), a.content->end());
  return CarriedFile{std::move(a.name), std::move(a.media_type), std::move(bytes)};
}

template <class T>
rt::awaitable<KindResult<T>> compose_step(
    const std::shared_ptr<Session>& session,
    std::function<compose::ComposeResult<T>(compose::ComposeStore&, std::uint64_t)> op) {
  auto call = compose::session_compose<T>(session, std::move(op));
  co_return co_await std::move(call);
}

}  // namespace

// Makes a reply or forward draft from a stored message and returns its id. The source and the
// carried files are loaded first, so a failure there leaves no draft. Then one compose step saves
// the draft with its attachments, and a forward also gets its forward record.
rt::awaitable<Kinded<QuickReplyResult>> quick_reply(std::shared_ptr<Session> session,
                                                    std::string id_text, ReplyKind kind,
                                                    QuoteText texts) {
  if (!quote_texts_fit(texts)) co_return std::unexpected(ErrorKind::InvalidSettings);
  const auto id = parse_id_text(id_text);
  if (!id) co_return std::unexpected(ErrorKind::NotFound);
  auto message_call = transfer_load_messages(session, *id);
  auto message = co_await std::move(message_call);
  if (!message) co_return std::unexpected(message.error());
  // Taken before the attachments are moved out of `message` below; the draft is built from this
  // alone.
  const QuotedMessage quoted = quoted_message_of(*message, *id);
  // The attached .eml would show the sender in full, so this kind is refused; an ordinary forward
  // may go on.
  if (kind == ReplyKind::ForwardAttachment && quoted.hide_if_forwarded) {
    co_return std::unexpected(ErrorKind::ForwardHidden);
  }
  const std::string own = proto::fmt_user_address(session->own_address);
  // The attached file already holds the body, so it is not quoted a second time.
  const bool include_body = kind != ReplyKind::ForwardAttachment;

  // What a forward carries, gathered before the draft is made: the source's attachments (one
  // whose content is not here is counted), or the whole message as an .eml file. An imported
  // message's attachments move from its parse into the draft without a copy.
  std::vector<CarriedFile> carried;
  std::uint64_t missing = 0;
  if (auto* imported = std::get_if<loaded::Imported>(&*message);
      imported && kind == ReplyKind::Forward) {
    for (auto& a : imported->parsed.content.attachments) {
      // Moving empties the source's parse. Nothing reads it again: the quote is already made, and
      // an imported message has no forward reference.
      carried.push_back(
          CarriedFile{a.file_name.value_or(""), std::move(a.content_type), std::move(a.data)});
    }
  } else if (kind == ReplyKind::Forward) {
    auto fetched_call = message_attachments_fetch(session, *id, *message);
    // Files without content are carried along too, so that the compose step can count them.
    for (auto& a : co_await std::move(fetched_call)) carried.push_back(carried_file(std::move(a)));
  } else if (kind == ReplyKind::ForwardAttachment) {
    auto whole_call = message_full_load(session, *id, *message);
    auto whole = co_await std::move(whole_call);
    if (!whole) co_return std::unexpected(whole.error());
    carried.push_back(
        carried_file(AttachmentContent{export_subject_file_name(quoted.subject, "message", "eml"),
                                       "message/rfc822", std::move(*whole)}));
  }

  // The draft in one compose step: quoted with the body, or with the header alone when the body
  // is over the limit, then its attachments, so the drafts are stored once. A forward's
  // attachment the draft refuses is counted; the attached message of a forward as an attachment
  // must go in, or no draft is made. The contact list is the one the draft store checks the
  // recipients against.
  std::function<compose::ComposeResult<SavedReply>(compose::ComposeStore&, std::uint64_t)> save =
      [&quoted, &own, &texts, &carried, &missing, kind, include_body](
          compose::ComposeStore& store, std::uint64_t now) -> compose::ComposeResult<SavedReply> {
    records::NameList contacts;
    for (auto& c : store.list_contacts()) contacts.emplace_back(c.user_id, c.display_name);
    const QuotedDraft full = quote_message(quoted, kind, own, contacts, texts, include_body);
    auto saved = compose::save_draft(store, full.draft, now);
    // Tried again only if there was a body to leave out; without one, a shorter draft is not
    // possible and the error stands.
    if (!saved && saved.error() == ErrorKind::ContentTooLarge && include_body) {
      const QuotedDraft short_draft = quote_message(quoted, kind, own, contacts, texts, false);
      saved = compose::save_draft(store, short_draft.draft, now);
    }
    if (!saved) return std::unexpected(saved.error());
    missing = 0;
    for (CarriedFile& a : carried) {
      if (!a.content) {
        ++missing;
        continue;
      }
      auto attached = compose::attachment_from_bytes(store, saved->id, a.name, a.media_type,
                                                     std::move(*a.content), false);
      // The content was given to the draft store; clearing it marks the file as used.
      a.content.reset();
      if (attached) continue;
      if (kind == ReplyKind::ForwardAttachment) return std::unexpected(attached.error());
      ++missing;
    }
    return SavedReply{std::move(*saved), full.left_out};
  };
  auto saved_call = compose_step<SavedReply>(session, std::move(save));
  auto saved = co_await std::move(saved_call);
  if (!saved) co_return std::unexpected(saved.error());
  QuickReplyResult result{saved->saved.id, saturated(saved->left_out), 0};
  // A plain reply carries no files and needs no forward record, so it is finished here.
  if (!is_forward(kind)) co_return result;
  const std::string draft_id = saved->saved.id;

  // The forward record, written last; it records "none" for a sender who asked not to be named
  // and for imported mail.
  proto::ForwardRecord record;
  // Without a reference `record` keeps its default, and it is written all the same.
  if (auto f = forward_reference_of(*message, *id)) {
    record.forward =
        proto::ForwardRef{f->sender_address, f->sender_name, f->sender_email, f->date, f->id};
  }
  const auto draft = parse_id_text(draft_id);
  if (!draft) co_return std::unexpected(ErrorKind::Internal);
  auto forward_call =
      mail::engine_job(session_engine(*session), forward_record_body(*draft, record));
  auto forward = co_await std::move(forward_call);
  // The draft is already saved at this point; an error here reports only that its forward record
  // was not written.
  if (!forward) co_return std::unexpected(session_job_error_kind(forward.error()));
  // Files without content plus those the draft refused. With 5 carried, 1 not fetched and 1
  // refused, the result says 2.
  result.attachments_missing = saturated(missing);
  co_return result;
}

}  // namespace vantrel::api
