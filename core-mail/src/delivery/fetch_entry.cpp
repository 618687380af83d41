/*
 * Answers requests for one mail item's content from the local store first, and from the user's
 * other devices when the store lacks it. Store reads are built as job bodies that run through
 * engine_job with the mail state and store in hand, while the coroutines around them decide what
 * to do next. Both fetch loops follow the same path: read locally, collect candidate devices, run
 * an exchange with one device at a time, then read the store again. The exchange result is used
 * just to decide whether that second read is worthwhile, so the content handed back comes from the
 * store. The blocking variants and the arrival summary are thin layers over these loops.
 */
#include "vantrel/mail/delivery/fetch_entry.hpp"

#include <algorithm>
#include <utility>

#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/fetch_pass.hpp"
#include "vantrel/mail/delivery/mail_store_jobs.hpp"
#include "vantrel/mail/store/chunks.hpp"
#include "vantrel/mail/store/content_records.hpp"
#include "vantrel/proto/text/id_text.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/sync/merge.hpp"

namespace vantrel::mail {
namespace {

DeliveryError unknown_item() { return DeliveryError::mail(MailStoreError::not_available()); }

// Accepts a null pointer, so the result of mailbox_find can be passed in unchecked. An item with
// any origin other than Received or Sent is treated like an unknown one.
bool fetchable(const proto::MailItem* item) {
  return item != nullptr &&
         (item->origin == proto::MailOrigin::Received || item->origin == proto::MailOrigin::Sent);
}

// What the store holds of one item, under the caller's job.
std::expected<StoredContent, DeliveryError> stored_content_of(MailState& state, store::Store& store,
                                                              proto::Id16 item,
                                                              std::optional<std::uint64_t> part) {
  const proto::MailItem* found = mailbox_find(state.mailbox, item);
  if (!fetchable(found)) return std::unexpected(unknown_item());
  // Decided from the mailbox entry alone, before the record is loaded, so a part request on a
  // message without attachments is answered even when its record is not stored.
  if (part && !found->has_attachments) return StoredContent{stored_content::NoAttachments{}};
  auto loaded = load_message_with_attachments(state.mailbox, store, item);
  if (!loaded) return std::unexpected(DeliveryError::storage(std::move(loaded.error())));
  // A known item without a stored record is a normal answer, not an error: it is what sends the
  // fetch functions on to other devices.
  if (!*loaded) return StoredContent{stored_content::Missing{}};
  proto::MessageRecord& record = **loaded;
  if (!part) return StoredContent{stored_content::Record{std::move(record)}};
  const auto& refs = record.content.attachments;
  const auto& items = record.attachment_items;
  // The two lists are read with the same index, so it has to lie inside both. With three
  // attachments, part 2 is the last one and part 3 gives the unknown-item error. The check
  // compares the 64-bit value before it is narrowed to size_t.
  if (*part >= refs.size() || *part >= items.size()) return std::unexpected(unknown_item());
  const auto i = static_cast<std::size_t>(*part);
  const store::ItemId attachment{items[i]};
  auto tracker = mailbox_item_load(store, attachment, refs[i]);
  if (!tracker) {
    return std::unexpected(DeliveryError{delivery_error::AttachmentStore{tracker.error()}});
  }
  // With chunks still outstanding the record is returned in place of bytes. This tells
  // fetch_attachment that the message is here but the part is not, so it asks the devices without
  // first checking for an unsealed message.
  if (!all_chunks_done(*tracker)) return StoredContent{stored_content::Record{std::move(record)}};
  stored_content::Bytes bytes;
  if (auto read = read_attachment_content(*tracker, store, bytes.bytes); !read) {
    return std::unexpected(DeliveryError{delivery_error::AttachmentStore{read.error()}});
  }
  return StoredContent{std::move(bytes)};
}

StoreJobBody<StoredContent> load_stored_content_job(proto::Id16 item,
                                                    std::optional<std::uint64_t> part) {
  // The item and part are captured by value because the job body is handed on to the engine and
  // must not refer to this function's parameters.
  return [item, part](MailState& state, store::Store& store,
                      const StoreJobEnv&) -> std::expected<StoredContent, DeliveryError> {
    return stored_content_of(state, store, item, part);
  };
}

// The subject's and bodies' bytes a record holds in memory.
std::size_t record_bytes(const proto::MessageRecord& record) {
  // Attachment content is not counted. A 200-byte text body, no HTML body and a 20-byte subject
  // give 220.
  const proto::MessageContent& c = record.content;
  return c.text_body.view().size() + c.html_body.view().size() + c.subject.view().size();
}

// Loads a leading run of the items, so result i belongs to items[i] and a shorter result means the
// caller has to ask again for the rest. An item that fails keeps its place as an error entry and
// does not end the run.
StoreJobBody<std::vector<std::expected<StoredContent, DeliveryError>>> load_stored_records_job(
    std::vector<proto::Id16> items, std::size_t max_bytes) {
  return [items = std::move(items), max_bytes](MailState& state, store::Store& store,
                                               const StoreJobEnv&)
             -> std::expected<std::vector<std::expected<StoredContent, DeliveryError>>,
                              DeliveryError> {
    std::vector<std::expected<StoredContent, DeliveryError>> out;
    out.reserve(items.size());
    std::size_t bytes = 0;
    for (const proto::Id16& item : items) {
      // The limit is tested before a load, so the total can pass it by one record, and the first
      // item is loaded whatever its size. With a limit of 1000 and records of 600 bytes, the
      // second is loaded at 600, the third is not at 1200, and two entries come back. A limit of 0
      // yields one entry.
      if (!out.empty() && bytes >= max_bytes) break;
      auto content = stored_content_of(state, store, item, std::nullopt);
      if (content) {
        if (const auto* r = std::get_if<stored_content::Record>(&*content)) {
          bytes += record_bytes(r->record);
        }
      }
      out.push_back(std::move(content));
    }
    return out;
  };
}

// True for a sent message this device still holds in its outbox without its content key and
// without a stored record: it has not been sealed, so no other device holds it.
StoreJobBody<bool> not_yet_sealed_job(proto::Id16 item) {
  return [item](MailState& state, store::Store& store,
                const StoreJobEnv&) -> std::expected<bool, DeliveryError> {
    const proto::MailItem* found = mailbox_find(state.mailbox, item);
    // The mailbox and outbox checks come first, so the store is read just for a sent message whose
    // outbox entry has no content key yet.
    if (found == nullptr || found->origin != proto::MailOrigin::Sent) return false;
    const auto entry = state.outbox.find(item);
    if (entry == state.outbox.end() || entry->second.record.content_key.has_value()) return false;
    auto record = load_message_record(state.mailbox, store, item);
    if (!record) return std::unexpected(DeliveryError::storage(std::move(record.error())));
    return !record->has_value();
  };
}

// The device whose op wrote the item's entry in the sync log; none without a sync state.
StoreJobBody<std::optional<proto::DeviceId>> item_origin_job(proto::Id16 item) {
  return
      [item](MailState& state, store::Store&,
             const StoreJobEnv&) -> std::expected<std::optional<proto::DeviceId>, DeliveryError> {
        // A missing sync state or log entry gives an empty optional, not an error, so
        // fetch_candidates can still go on with the hub and the other own devices.
        if (!state.sync) return std::optional<proto::DeviceId>{};
        const auto& entries = sync::sync_entries(*state.sync);
        const auto it = entries.find(sync::SyncKey{sync::key::ItemMeta{item}});
        if (it == entries.end()) return std::optional<proto::DeviceId>{};
        return std::optional<proto::DeviceId>(it->second.replica);
      };
}

template <class T>
bool holds(const StoredContent& c) {
  return std::holds_alternative<T>(c);
}

}  // namespace

// Works directly on the state and store it is given, without an engine job, for a caller that
// already holds both. A known item with no stored record gives an empty optional; an unknown one
// gives an error.
std::expected<std::optional<proto::MessageRecord>, DeliveryError> stored_record_in(
    MailState& state, store::Store& store, proto::Id16 item) {
  if (!fetchable(mailbox_find(state.mailbox, item))) return std::unexpected(unknown_item());
  auto loaded = load_message_with_attachments(state.mailbox, store, item);
  if (!loaded) return std::unexpected(DeliveryError::storage(std::move(loaded.error())));
  return std::move(*loaded);
}

rt::awaitable<std::expected<StoredContent, DeliveryError>> load_stored_content(
    EngineHandle engine, proto::Id16 item, std::optional<std::uint64_t> part) {
  auto body = load_stored_content_job(item, part);
  co_return co_await engine_job(std::move(engine), std::move(body));
}

// There are two levels of failure. The job body reports each item's error inside the vector and
// returns no error of its own, so an outer error comes from running the job.
rt::awaitable<
    std::expected<std::vector<std::expected<StoredContent, DeliveryError>>, DeliveryError>>
load_stored_records(EngineHandle engine, std::vector<proto::Id16> items, std::size_t max_bytes) {
  auto body = load_stored_records_job(std::move(items), max_bytes);
  co_return co_await engine_job(std::move(engine), std::move(body));
}

// The order of the result is the order in which devices are asked: the hub, then the device that
// wrote the item's sync entry, then the remaining own devices. With hub H, origin H and own
// devices self, H and P, the result is H, P. It can be empty, and then the fetch loops end as
// unavailable without asking anyone.
rt::awaitable<std::expected<std::vector<proto::DeviceId>, DeliveryError>> fetch_candidates(
    EngineHandle engine, proto::Id16 item) {
  auto body = item_origin_job(item);
  auto origin = co_await engine_job(engine, std::move(body));
  if (!origin) co_return std::unexpected(std::move(origin.error()));
  std::vector<proto::DeviceId> out;
  // Drops this device and keeps the first position of a duplicate, so no device is asked twice in
  // one fetch.
  const auto add = [&](const proto::DeviceId& d) {
    if (d == engine->own_device) return;
    if (std::find(out.begin(), out.end(), d) == out.end()) out.push_back(d);
  };
  if (auto hub = other_hub_device(*engine)) add(*hub);
  if (*origin) add(**origin);
  if (engine->peer_tables) {
    for (const proto::DeviceId& d : own_device_ids(*engine->peer_tables)) add(d);
  }
  co_return out;
}

// A store error ends the whole fetch, while a failed exchange moves on to the next device.
// Unavailable lists just the devices whose exchange returned an error: if A errors and B answers
// without completing, `failed` holds A alone.
rt::awaitable<std::expected<FetchOutcome, DeliveryError>> fetch_from_peer(EngineHandle engine,
                                                                          proto::Id16 item) {
  auto local = co_await load_stored_content(engine, item, std::nullopt);
  if (!local) co_return std::unexpected(std::move(local.error()));
  if (auto* r = std::get_if<stored_content::Record>(&*local)) {
    co_return FetchOutcome{fetch_result::Stored{std::move(r->record)}};
  }
  auto candidates = co_await fetch_candidates(engine, item);
  if (!candidates) co_return std::unexpected(std::move(candidates.error()));
  fetch_result::Unavailable unavailable;
  for (const proto::DeviceId& device : *candidates) {
    auto asked = fetch_and_sync(engine, device, item, FetchScope::message());
    auto exchanged = co_await std::move(asked);
    if (!exchanged) {
      unavailable.failed.push_back(device);
      continue;
    }
    if (!exchanged->completed) continue;
    // A completed exchange does not by itself prove that the record is there, so the store is read
    // again and the loop goes on if it still has none.
    auto again = co_await load_stored_content(engine, item, std::nullopt);
    if (!again) co_return std::unexpected(std::move(again.error()));
    if (auto* r = std::get_if<stored_content::Record>(&*again)) {
      co_return FetchOutcome{fetch_result::Stored{std::move(r->record)}};
    }
  }
  co_return FetchOutcome{std::move(unavailable)};
}

namespace {

// What a stored part answers by itself: its bytes, or that the message has no attachments.
std::optional<AttachmentOutcome> stored_part_outcome(StoredContent& content) {
  if (auto* b = std::get_if<stored_content::Bytes>(&content)) {
    return AttachmentOutcome{fetch_result::Content{std::move(b->bytes)}};
  }
  if (holds<stored_content::NoAttachments>(content)) {
    return AttachmentOutcome{fetch_result::NoAttachments{}};
  }
  return std::nullopt;
}

}  // namespace

rt::awaitable<std::expected<AttachmentOutcome, DeliveryError>> fetch_attachment(
    EngineHandle engine, proto::Id16 item, std::uint64_t index) {
  auto local = co_await load_stored_content(engine, item, index);
  if (!local) co_return std::unexpected(std::move(local.error()));
  if (auto answered = stored_part_outcome(*local)) co_return std::move(*answered);
  // The check is limited to a missing record because not_yet_sealed_job answers false as soon as
  // one is stored. A message that is still unsealed ends the call here, before any device is
  // asked.
  if (holds<stored_content::Missing>(*local)) {
    auto body = not_yet_sealed_job(item);
    auto unsealed = co_await engine_job(engine, std::move(body));
    if (!unsealed) co_return std::unexpected(std::move(unsealed.error()));
    if (*unsealed) co_return AttachmentOutcome{fetch_result::NotYetSealed{}};
  }
  auto candidates = co_await fetch_candidates(engine, item);
  if (!candidates) co_return std::unexpected(std::move(candidates.error()));
  fetch_result::Unavailable unavailable;
  for (const proto::DeviceId& device : *candidates) {
    auto asked = fetch_and_sync(engine, device, item, FetchScope::attachment(index));
    auto exchanged = co_await std::move(asked);
    if (!exchanged) {
      unavailable.failed.push_back(device);
      continue;
    }
    // A device that answers but lacks the part is passed over without being added to `failed`,
    // since the exchange itself worked.
    if (!exchanged->completed || exchanged->part_missing) continue;
    auto again = co_await load_stored_content(engine, item, index);
    if (!again) co_return std::unexpected(std::move(again.error()));
    if (auto answered = stored_part_outcome(*again)) co_return std::move(*answered);
  }
  co_return AttachmentOutcome{std::move(unavailable)};
}

// Drives the coroutine to its end on `runtime` and hands back its result, for callers that are not
// coroutines themselves.
std::expected<FetchOutcome, DeliveryError> fetch_blocking(const rt::Handle& runtime,
                                                          EngineHandle engine, proto::Id16 item) {
  return rt::block_on(runtime, fetch_from_peer(std::move(engine), item));
}

std::expected<AttachmentOutcome, DeliveryError> fetch_attachment_blocking(const rt::Handle& runtime,
                                                                          EngineHandle engine,
                                                                          proto::Id16 item,
                                                                          std::uint64_t index) {
  return rt::block_on(runtime, fetch_attachment(std::move(engine), item, index));
}

// An item that no device could deliver gives an empty optional, and the list of failed devices is
// dropped. Errors are passed on unchanged.
rt::awaitable<std::expected<std::optional<ArrivalSummary>, DeliveryError>> fetch_arrival(
    EngineHandle engine, proto::Id16 item, SettledLookup settled) {
  using Result = std::expected<std::optional<ArrivalSummary>, DeliveryError>;
  auto fetched = co_await fetch_from_peer(std::move(engine), item);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  auto* stored = std::get_if<fetch_result::Stored>(&*fetched);
  if (stored == nullptr) co_return Result{std::nullopt};
  // This refers into `fetched`, which ends with the coroutine, so the summary below takes its own
  // string copies of the record's views.
  const proto::MessageRecord& record = stored->record;
  ArrivalSummary summary;
  summary.id_text = proto::id16_to_hex(record.message_id);
  summary.sender = std::string(record.sender.view());
  summary.subject = std::string(record.content.subject.view());
  summary.text_body = std::string(record.content.text_body.view());
  for (const proto::AttachmentRef& a : record.content.attachments.items()) {
    summary.attachment_names.emplace_back(a.name.view());
  }
  summary.in_reply = record.content.in_reply_to.has_value();
  // An empty lookup function counts as not settled. The lookup takes the hex id, so id_text has to
  // be filled in first.
  summary.settled = settled && settled(summary.id_text);
  co_return Result{std::move(summary)};
}

}  // namespace vantrel::mail
