/*
 * Stores and loads drafts, imported mail and forward records, and builds the outgoing message from
 * a draft. Large content is cut into blobs whose ids are kept in the row, so a write stores the
 * blobs first and then the row, and a read follows the ids in order. Rows written here belong to
 * the item of their mail, which mail_item_exists looks up first. Loading drafts tolerates single
 * damaged ones, whereas imports and forwards report damage as an error. Encoded records are wiped
 * after use.
 */
#include "vantrel/api/records/draft_rows.hpp"

#include "records/draft_writes.hpp"

#include <algorithm>
#include <mutex>

#include "vantrel/api/account/account_rows.hpp"
#include "vantrel/api/records/app_state_rows.hpp"
#include "vantrel/mail/store/content_records.hpp"
#include "vantrel/mail/store/tables.hpp"
#include "vantrel/proto/encoding/wipe.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/store/transaction.hpp"

namespace vantrel::api::records {

namespace {

using store::StoreError;

constexpr std::string_view kMailItemTable = mail::tables::kMailItem.name;

// Why a stored draft was left out of the load.
enum class DraftSkip : std::uint8_t { Decode, Blob };

// Logs the draft's id and the reason, but none of its content. Each byte becomes two hex digits,
// high half first: 0xA7 is written as "a7", so 16 bytes fill the 32 characters reserved.
void warn_unreadable(const Id16& id, DraftSkip why) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(32);
  for (const auto b : id) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 0x0F]);
  }
  VANTREL_EVENT(rt::log::Level::Warn, kRecordsLogTarget, "draft_unreadable", {"draft", hex},
                {"reason", why == DraftSkip::Decode ? "decode" : "blob"});
}

// Compares the label as well as the kind, so that load_drafts can tell a broken blob chain, which
// costs one draft, from other failures, which end the load.
bool is_malformed(const StoreError& e, std::string_view label) {
  return e.kind == StoreError::Kind::Malformed && e.text == label;
}

}  // namespace

// Joins the blobs in the order of the ids, which must be the order in which they were stored. A
// missing blob fails the whole chain and never yields shortened content; an empty list gives an
// empty buffer.
StoreResult<crypto::SecretBytes> read_blob_chain(Store& store, std::span<const BlobId> blob_ids) {
  // A zeroing buffer: a growth or a failure wipes what it releases.
  crypto::SecretBytes out;
  for (const auto& id : blob_ids) {
    auto blob = store::store_get_blob(store, id);
    if (!blob) return std::unexpected(std::move(blob.error()));
    if (!*blob) return std::unexpected(StoreError::malformed(kDraftBlobLabel));
    // Also true when the blobs so far were all empty, in which case replacing the buffer loses
    // nothing.
    if (out.empty()) {
      out = std::move(**blob);  // the first blob's buffer is the output, no copy
    } else {
      out.insert(out.end(), (*blob)->begin(), (*blob)->end());
    }
  }
  return out;
}

// Cuts the content into pieces of at most kContentPiece bytes and returns their ids in content
// order, as read_blob_chain needs them. Two full pieces and 10 bytes more give three blobs, the
// last of 10 bytes.
StoreResult<std::vector<BlobId>> store_content_blobs(Store& store, const ItemId& item,
                                                     proto::ByteView content) {
  std::vector<BlobId> ids;
  std::size_t at = 0;
  // The body runs at least once, so empty content still gets one empty blob and its id list is
  // never empty.
  do {
    const std::size_t n = std::min(content.size() - at, kContentPiece);
    auto put = store::store_put_blob(store, item, content.subspan(at, n));
    if (!put) return std::unexpected(std::move(put.error()));
    ids.push_back(*put);
    at += n;
  } while (at < content.size());
  return ids;
}

StoreResult<LoadedDrafts> load_drafts(Store& store) {
  auto ids = store::store_list_row_ids(store, proto::kAppDraftTable);
  if (!ids) return std::unexpected(std::move(ids.error()));
  LoadedDrafts out;
  for (const auto& id : *ids) {
    auto row = store::store_get_row(store, proto::kAppDraftTable, id);
    if (!row) return std::unexpected(std::move(row.error()));
    // The id was listed, but its row is no longer there when fetched; that is no damage, so it is
    // passed over without a warning.
    if (!*row) continue;
    auto decoded = proto::decode_app_draft((*row)->payload);
    // The payload is no longer needed once decoded, so it is dropped before the attachments are
    // read into memory.
    row->reset();  // the payload buffer wipes itself
    if (!decoded) {
      warn_unreadable(id, DraftSkip::Decode);
      continue;
    }
    LoadedDraft loaded;
    bool skipped = false;
    for (const auto& attachment : decoded->attachments) {
      auto content = read_blob_chain(store, attachment.blob_ids);
      if (!content) {
        // Only the chain's own Malformed error drops this draft. Any other store error ends the
        // load, because going on would make stored drafts look as if they did not exist.
        if (!is_malformed(content.error(), kDraftBlobLabel)) {
          return std::unexpected(std::move(content.error()));
        }
        skipped = true;
        break;
      }
      loaded.attachment_index[attachment.id] = attachment.blob_ids;
      loaded.attachments.push_back({attachment, std::move(*content)});
    }
    // The break above leaves only the attachment loop, so the flag carries the decision out here.
    // A draft is loaded with all its attachments or not at all.
    if (skipped) {
      warn_unreadable(id, DraftSkip::Blob);
      continue;
    }
    // Moved last, since the loop above still reads the attachments from `decoded`.
    loaded.draft = std::move(*decoded);
    out.emplace(id, std::move(loaded));
  }
  return out;
}

// Gives more than a yes or no: the item returned is the owner under which blobs and rows for this
// mail are stored.
StoreResult<std::optional<ItemId>> mail_item_exists(Store& store, const Id16& mail_id) {
  auto row = store::store_get_row(store, kMailItemTable, mail_id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<ItemId>{};
  return std::optional<ItemId>((*row)->item);
}

// An absent row gives an empty optional, but a row that can't be decoded or lacks a blob is an
// error, unlike in load_drafts. A missing blob is reported under the draft blob label here too,
// because the chain reader is shared.
StoreResult<std::optional<crypto::SecretBytes>> load_import_kept(Store& store,
                                                                 const Id16& mail_id) {
  auto row = store::store_get_row(store, proto::kAppImportTable, mail_id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<crypto::SecretBytes>{};
  auto record = proto::decode_import_state((*row)->payload);
  row->reset();
  if (!record) return std::unexpected(StoreError::malformed(proto::kAppImportLabel));
  auto bytes = read_blob_chain(store, record->blob_ids);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::optional<crypto::SecretBytes>(std::move(*bytes));
}

// Copies the content into plain Bytes. The buffer it came from wipes itself on return; callers who
// want to keep that kind of buffer use load_import_kept.
StoreResult<std::optional<Bytes>> load_import(Store& store, const Id16& mail_id) {
  auto kept = load_import_kept(store, mail_id);
  if (!kept) return std::unexpected(std::move(kept.error()));
  if (!*kept) return std::optional<Bytes>{};
  return std::optional<Bytes>(Bytes((*kept)->begin(), (*kept)->end()));
}

StoreResult<void> record_import(Store& store, const Id16& mail_id, proto::ByteView bytes) {
  auto item = mail_item_exists(store, mail_id);
  if (!item) return std::unexpected(std::move(item.error()));
  // An import can't stand alone: without a mail item there is no owner for its blobs and row.
  if (!*item) return std::unexpected(StoreError::malformed(kImportWithoutMessage));
  return record_import_under(store, **item, mail_id, bytes);
}

// For callers who already know the owning item. The blobs come first because the row records their
// ids. The row is inserted only, with no update path as in record_forward.
StoreResult<void> record_import_under(Store& store, const ItemId& item, const Id16& mail_id,
                                      proto::ByteView bytes) {
  auto blobs = store_content_blobs(store, item, bytes);
  if (!blobs) return std::unexpected(std::move(blobs.error()));
  auto encoded = proto::encode_import_state(proto::ImportRecord{std::move(*blobs)});
  if (!encoded) return std::unexpected(StoreError::malformed(proto::kAppImportLabel));
  auto put = store::store_transaction(store, [&](store::StoreTxn& txn) -> StoreResult<void> {
    return store::txn_insert_row(txn, proto::kAppImportTable, mail_id, item, *encoded);
  });
  // Has to wait until the transaction is over, as the lambda refers to `encoded`; it then runs
  // whether or not the write succeeded.
  wipe_capacity(*encoded);
  return put;
}

StoreResult<std::optional<proto::ForwardRecord>> load_forward(Store& store, const Id16& mail_id) {
  auto row = store::store_get_row(store, proto::kAppForwardTable, mail_id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<proto::ForwardRecord>{};
  auto record = proto::decode_forward((*row)->payload);
  if (!record) return std::unexpected(StoreError::malformed(proto::kAppForwardLabel));
  return std::optional<proto::ForwardRecord>(std::move(*record));
}

StoreResult<void> record_forward(Store& store, const Id16& mail_id,
                                 const proto::ForwardRecord& record) {
  auto item = mail_item_exists(store, mail_id);
  if (!item) return std::unexpected(std::move(item.error()));
  if (!*item) return std::unexpected(StoreError::malformed(kForwardWithoutDraft));
  auto encoded = proto::encode_forward(record);
  if (!encoded) return std::unexpected(StoreError::malformed(proto::kAppForwardLabel));
  // The lookup and the write share one transaction, so the choice between update and insert rests
  // on the row as that transaction sees it.
  auto put = store::store_transaction(store, [&](store::StoreTxn& txn) -> StoreResult<void> {
    auto existing = store::txn_get_row(txn, proto::kAppForwardTable, mail_id);
    if (!existing) return std::unexpected(std::move(existing.error()));
    if (*existing) return store::txn_update_row(txn, proto::kAppForwardTable, mail_id, *encoded);
    // Only the insert names the owning item; an update changes the payload of a row that already
    // has one.
    return store::txn_insert_row(txn, proto::kAppForwardTable, mail_id, **item, *encoded);
  });
  wipe_capacity(*encoded);
  return put;
}

namespace {

// Stops at the first failure, with the ids before it already deleted.
StoreResult<void> delete_blobs(Store& store, const std::vector<BlobId>& ids) {
  for (const auto& id : ids) {
    if (auto d = store::store_delete_blob(store, id); !d) return std::unexpected(d.error());
  }
  return {};
}

}  // namespace

StoreResult<std::vector<DraftResult>> apply_draft_changes(
    Store& store, std::vector<DraftChange> changes,
    const std::optional<proto::ContactGroups>& groups) {
  return write_draft_changes(store, changes, groups);
}

// Works through the changes in order and gives one result for each, in the same order. A result
// carries the new attachment index when the draft was stored, and nothing when it was deleted or
// its mail item is gone. The first error ends the work and returns no results. `changes` is only
// read, so the caller still has the previous blob ids afterwards.
StoreResult<std::vector<DraftResult>> write_draft_changes(
    Store& store, const std::vector<DraftChange>& changes,
    const std::optional<proto::ContactGroups>& groups) {
  std::vector<DraftResult> results;
  results.reserve(changes.size());
  for (const auto& change : changes) {
    auto item = mail_item_exists(store, change.draft_id);
    if (!item) return std::unexpected(std::move(item.error()));
    // No saved content means delete. If the mail item is already gone, there is nothing left to
    // remove here and the change still counts as done.
    if (!change.save) {
      if (*item) {
        for (const auto& [index, ids] : change.previous) {
          if (auto d = delete_blobs(store, ids); !d) return std::unexpected(d.error());
        }
        auto row = store::store_delete_row(store, proto::kAppDraftTable, change.draft_id);
        if (!row) return std::unexpected(std::move(row.error()));
      }
      results.push_back({change.draft_id, std::nullopt});
      continue;
    }
    // The message was removed in the meantime, so the save is dropped without an error and the
    // draft is not created again.
    if (!*item) {
      results.push_back({change.draft_id, std::nullopt});
      continue;
    }
    AttachmentIndex next;
    for (const auto& a : change.save->attachments) {
      // An attachment whose id is already known keeps its blobs, and its content is not compared
      // or written again. Changed content therefore needs a new attachment id.
      const auto old = change.previous.find(a.attachment.id);
      if (old != change.previous.end()) {
        next[a.attachment.id] = old->second;
        continue;
      }
      auto ids = store_content_blobs(store, **item, a.content);
      if (!ids) return std::unexpected(std::move(ids.error()));
      next[a.attachment.id] = std::move(*ids);
    }
    for (const auto& [index, ids] : change.previous) {
      // Blobs of attachments no longer in the draft are deleted. With previous ids 1 and 2 and a
      // save holding 2 and 3, the blobs of 2 are reused, 3 is stored and those of 1 are removed.
      if (next.contains(index)) continue;
      if (auto d = delete_blobs(store, ids); !d) return std::unexpected(d.error());
    }
    proto::AppDraft record = change.save->draft;
    // The list is rebuilt so that the blob ids come from `next` and not from whatever the caller's
    // draft carried.
    record.attachments.clear();
    for (const auto& a : change.save->attachments) {
      proto::DraftAttachment stored = a.attachment;
      // `at` can't miss: the first loop gave `next` an entry for every attachment of this save.
      stored.blob_ids = next.at(a.attachment.id);
      record.attachments.push_back(std::move(stored));
    }
    auto encoded = proto::encode_app_draft(record);
    if (!encoded) return std::unexpected(StoreError::malformed(proto::kAppDraftLabel));
    auto written = write_draft_row(store, change.draft_id, **item, *encoded);
    // Comes before the check on the write, so that the encoded draft is wiped on failure too.
    wipe_capacity(*encoded);
    if (!written) return std::unexpected(std::move(written.error()));
    results.push_back({change.draft_id, std::move(next)});
  }
  // The groups are saved once, after all drafts have gone through.
  if (groups) {
    if (auto g = save_groups_row(store, *groups); !g) return std::unexpected(std::move(g.error()));
  }
  return results;
}

StoreResult<std::optional<proto::MessageRecord>> load_sent_copy(Store& store,
                                                                const Id16& message_id) {
  return mail::load_sent_record(store, message_id);
}

// --- the outgoing message -------------------------------------------------------------------

NameList read_shared_list(const SharedNames& shared) {
  // The names are copied under the lock, so the caller can search the list without holding it.
  std::shared_lock lock(shared.mutex);
  return NameList(shared.names.begin(), shared.names.end());
}

// Finds the display name by exact address; the first match wins. An address that is not in the
// list gets an empty name and is no error. An address over its limit gives InvalidUserId, and a
// name over its limit gives InvalidDraft.
std::expected<NamedRecipient, proto::ErrorKind> named_recipient(const std::string& address,
                                                                const NameList& names) {
  const auto it = std::find_if(names.begin(), names.end(),
                               [&](const NamePair& p) { return p.first == address; });
  std::string name = it == names.end() ? std::string() : it->second;
  if (address.size() > kMaxAddressBytes) return std::unexpected(proto::ErrorKind::InvalidUserId);
  if (name.size() > kMaxNameBytes) return std::unexpected(proto::ErrorKind::InvalidDraft);
  return NamedRecipient{address, std::move(name)};
}

std::expected<OutgoingDraft, proto::ErrorKind> draft_to_outgoing(
    const proto::AppDraft& draft, const NamedRecipient& sender, const NameList& names,
    const std::optional<std::vector<Id16>>& references, std::uint64_t stamp) {
  OutgoingDraft out;
  // Pairs each source list with its target, so that to, cc and bcc go through the same lookup and
  // limits.
  const std::pair<const std::vector<std::string>*, std::vector<NamedRecipient>*> lists[] = {
      {&draft.to, &out.to}, {&draft.cc, &out.cc}, {&draft.bcc, &out.bcc}};
  for (const auto& [from, into] : lists) {
    into->reserve(from->size());
    for (const auto& address : *from) {
      auto named = named_recipient(address, names);
      if (!named) return std::unexpected(named.error());
      into->push_back(std::move(*named));
    }
  }
  if (references) out.references = *references;
  // The message being answered goes last, so the trimming below drops older references before it.
  if (draft.in_reply_to) out.references.push_back(*draft.in_reply_to);
  // Cuts from the front and keeps the newest entries. If the limit were 3, the references a, b, c
  // with a reply to d would become b, c, d.
  if (out.references.size() > kMaxReferences) {
    out.references.erase(out.references.begin(),
                         out.references.end() - static_cast<std::ptrdiff_t>(kMaxReferences));
  }
  // The sender did not pass through named_recipient, so the same two limits are applied here.
  if (sender.address.size() > kMaxAddressBytes) {
    return std::unexpected(proto::ErrorKind::InvalidUserId);
  }
  if (sender.name.size() > kMaxNameBytes) return std::unexpected(proto::ErrorKind::InvalidDraft);
  // Each list is measured on its own, not the sum of both.
  if (out.to.size() > kMaxListRecipients || out.cc.size() > kMaxListRecipients) {
    return std::unexpected(proto::ErrorKind::TooManyRecipients);
  }
  if (draft.subject.size() > kMaxSubjectBytes) {
    return std::unexpected(proto::ErrorKind::InvalidDraft);
  }
  // The HTML and the plain text may each reach the full limit.
  if (draft.html.size() > kMaxBodyBytes || draft.text.size() > kMaxBodyBytes) {
    return std::unexpected(proto::ErrorKind::ContentTooLarge);
  }
  out.sender = sender;
  out.subject = draft.subject;
  out.html = draft.html;
  out.text = draft.text;
  out.stamp = stamp;
  out.attachments = draft.attachments;
  out.thread = draft.thread;
  out.in_reply_to = draft.in_reply_to;
  out.hide_if_forwarded = draft.hide_if_forwarded;
  out.read_receipt = draft.read_receipt;
  out.disappear_after = draft.disappear_after;
  return out;
}

}  // namespace vantrel::api::records
