/*
 * Takes one message from a peer's stream to its answer. Cheap refusals come first (sender, rate
 * limit, archive state, size), then memory is reserved, the content is read and an engine job
 * stores it. A complete message gets its receipt right away; one with attachments still to come
 * has them pulled and filed first. A receipt is written only after the storing job has answered,
 * and a message is announced only after its receipt was written.
 */
#include "vantrel/mail/delivery/receive.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "vantrel/crypto/delivery/receipt.hpp"
#include "vantrel/mail/delivery/archive_gate.hpp"
#include "vantrel/mail/delivery/chunk_pull.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/index_jobs.hpp"
#include "vantrel/mail/delivery/receive_jobs.hpp"
#include "vantrel/mail/store/tables.hpp"

namespace vantrel::mail {
namespace {

using Answer = std::expected<ReceiveAnswer, DeliveryError>;

// A refusal is a normal result carrying the code sent; the error side means that the status itself
// could not be written.
rt::awaitable<Answer> answer_status(DeliveryStream& stream, proto::StatusCode code) {
  const proto::DeliveryFrame frame = proto::delivery_status(code);
  auto written = co_await write_delivery_frame(stream, frame);
  if (!written) co_return std::unexpected(std::move(written.error()));
  (void)net::stream_finish(stream.stream);
  co_return ReceiveAnswer{ReceiveEnd::Refused, code, false};
}

using SignedReceipt = crypto::CryptoResult<proto::Receipt>;

// The delivered receipt for (message, time), signed on a task of its own: the receive job's
// transaction and its sync run meanwhile on the blocking pool.
rt::awaitable<SignedReceipt> sign_delivered(std::shared_ptr<const crypto::DeviceKeySet> keys,
                                            proto::Id16 message_id, proto::Id16 own_device,
                                            std::uint64_t time) {
  co_return crypto::sign_receipt(keys->identity, message_id, own_device,
                                 proto::ReceiptKind::Delivered, time);
}

// A receipt signed ahead of the answer, and what it was signed for.
struct EarlyReceipt {
  // Left invalid when the key set could not be had; `answer_receipt` then signs by itself.
  rt::TaskHandle<SignedReceipt> task;
  proto::Id16 message_id{};
  std::uint64_t time = 0;
};

// Sends the receipt for (message_id, time), taking the early one if it was signed for exactly that
// pair. `received` is only passed through to the returned answer.
rt::awaitable<Answer> answer_receipt(EngineHandle engine, DeliveryStream& stream,
                                     proto::Id16 message_id, std::uint64_t time, bool received,
                                     EarlyReceipt* early = nullptr) {
  std::optional<SignedReceipt> receipt;
  if (early != nullptr && early->task.valid()) {
    auto joined = co_await early->task.join();
    // The handle is spent once joined, whether or not its receipt fits, so it is cleared to keep
    // it from being joined twice.
    early->task = {};
    // A message already stored may carry the time of an earlier arrival. The early receipt names
    // this arrival's time and would then not match the record, so a new one is signed.
    if (joined && early->message_id == message_id && early->time == time) {
      receipt.emplace(std::move(*joined));
    }
  }
  if (!receipt) {
    receipt.emplace(co_await sign_delivered(co_await engine->key_set.get(), message_id,
                                            engine->own_device, time));
  }
  // A signing error from the early task ends up here too; it counts as an obtained result and is
  // not tried again.
  if (!*receipt)
    co_return std::unexpected(DeliveryError{delivery_error::CryptoFailed{receipt->error()}});
  const proto::DeliveryFrame frame{proto::DeliveryFrame::Receipt{std::move(**receipt)}};
  auto written = co_await write_delivery_frame(stream, frame);
  if (!written) co_return std::unexpected(std::move(written.error()));
  (void)net::stream_finish(stream.stream);
  co_return ReceiveAnswer{ReceiveEnd::Receipted, {}, received};
}

// The content in `Chunk` frames: exactly ceil(size / 1 MiB) of them, adding up to the size.
// None (answered 0) when they do not.
rt::awaitable<std::expected<std::optional<proto::Bytes>, DeliveryError>> collect_content(
    DeliveryStream& stream, std::uint32_t size, std::uint32_t frames) {
  using Collected = std::expected<std::optional<proto::Bytes>, DeliveryError>;
  proto::Bytes content;
  // The size is only the peer's claim, so at most one chunk is reserved up front and the buffer
  // grows with the bytes that really arrive.
  content.reserve(std::min<std::size_t>(size, proto::kChunkMaxLen));
  for (std::uint32_t i = 0; i < frames; ++i) {
    auto frame = co_await read_delivery_frame(stream);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    auto* chunk = std::get_if<proto::DeliveryFrame::Chunk>(&frame->kind);
    // content.size() never exceeds `size`, so the subtraction can't wrap. For 1,500,000 bytes in
    // two frames, a first chunk of 1,048,576 leaves room for 451,424 in the second; one byte more
    // is refused.
    if (chunk == nullptr || chunk->data.size() > size - content.size()) {
      co_return Collected{std::nullopt};
    }
    content.insert(content.end(), chunk->data.bytes().begin(), chunk->data.bytes().end());
  }
  // The loop only rules out too many bytes; this catches chunks that add up to too few.
  if (content.size() != size) co_return Collected{std::nullopt};
  co_return Collected{std::move(content)};
}

// `Received` with the sender, the message id and the message's content id.
void announce_received(DeliveryEngine& engine, const std::string& sender,
                       const proto::MessageEnvelope& header, const proto::Id16& message_id) {
  engine_event::Received received{sender, message_id, {}};
  const auto digest = content_row_id(header.sender_device, message_id);
  // The event's field sets how many leading bytes of the digest are copied, so it must not be
  // longer than the digest.
  std::copy_n(digest.begin(), received.digest.size(), received.digest.begin());
  send_event(engine, {std::move(received)});
}

}  // namespace

rt::awaitable<std::expected<ReceiveAnswer, DeliveryError>> receive_message(
    EngineHandle engine, DeliveryStream& stream, const MessagePeer& peer,
    const ReceiveAccount& account, proto::MessageEnvelope header) {
  using proto::StatusCode;
  // The header's sender is checked against the device id of the peer's keys before any content is
  // read or memory reserved.
  if (!proto::envelope_sender_accepted(header, peer.keys.device_id,
                                       proto::EnvelopeArrival::Delivery)) {
    co_return co_await answer_status(stream, StatusCode::of(StatusCode::kUnexpected));
  }
  const bool own = peer.own_device;
  if (!own && peer.disabled)
    co_return co_await answer_status(stream, StatusCode::of(StatusCode::kBusy));
  // Own devices skip the disabled check and the rate limit. A blocked peer skips the limit as
  // well; its message goes on with `drop` set below.
  if (!own && !peer.blocked) {
    std::optional<std::uint32_t> wait;
    {
      // The inner scope frees the mutex before the co_await that answers, so it is not held while
      // the coroutine is suspended.
      const std::lock_guard lock(engine->rate_mutex);
      wait = inbound_limit_check(engine->rate.inbound, peer.address, engine_now(*engine));
    }
    if (wait) co_return co_await answer_status(stream, StatusCode::retry_after_secs(*wait));
  }
  // An archived account takes no mail while its archive is unbound or a copy is overdue.
  if (auto gate = co_await archive_state_snapshot(*engine); !gate) {
    co_return co_await answer_status(stream, StatusCode::of(StatusCode::kBusy));
  }
  auto size = proto::content_size(header);
  auto frames = proto::content_chunks(header);
  if (!size || !frames) {
    co_return co_await answer_status(stream, StatusCode::of(StatusCode::kTooLarge));
  }
  // The declared size is reserved under the peer's address before the first chunk is read, so
  // large or many parallel messages meet a busy status instead of filling memory.
  auto lease = engine->inbound_budget.reserve(peer.address, *size);
  if (!lease) co_return co_await answer_status(stream, StatusCode::of(StatusCode::kBusy));

  auto content = co_await collect_content(stream, *size, *frames);
  if (!content) co_return std::unexpected(std::move(content.error()));
  if (!content->has_value()) {
    co_return co_await answer_status(stream, StatusCode::of(StatusCode::kUnexpected));
  }
  auto sealed = decltype(proto::OutboxEnvelope::sealed_content)::from(std::move(**content));
  if (!sealed) co_return co_await answer_status(stream, StatusCode::of(StatusCode::kTooLarge));

  // Read once and used for the stored record, the early receipt and the rate history. A second
  // reading could differ and make the early receipt useless.
  const std::uint64_t now = engine_now(*engine);
  ArrivingMessage arriving;
  arriving.own = account.own;
  arriving.gate = account.gate;
  arriving.archive = account.archive;
  ReceiveInputs& in = arriving.inputs;
  in.own_address = account.own_address;
  in.peer = peer.keys;
  in.peer_address = peer.address;
  in.delivered.envelope.message_id = header.message_id;
  in.delivered.envelope.sender_device = header.sender_device;
  in.delivered.envelope.content_nonce = header.content_nonce;
  in.delivered.envelope.sealed_content = std::move(*sealed);
  in.delivered.key_message = proto::ratchet_message_from_wire(header.sealed);
  in.now = now;
  in.arrival_time = now;
  in.drop = peer.blocked;
  in.gate_keys = account.member_keys;
  in.expected_digest = header.ids_digest;
  in.archive_signer.device_id = account.own.device_id;
  in.archive_signer.address = account.own_address;
  // `in` refers into `arriving`, so every input has to be set before this move.
  auto job = store_arriving_message_job(std::move(arriving));
  // The receipt a stored message gets names its id and this arrival time: it is signed while
  // the job's transaction and sync run, and goes out only once the job answered.
  EarlyReceipt early{{}, header.message_id, now};
  // Without a key set nothing is spawned, and the message is stored all the same.
  if (auto keys = co_await engine->key_set.get()) {
    early.task = rt::spawn("sign_receipt", sign_delivered(std::move(keys), header.message_id,
                                                          engine->own_device, now));
  }
  auto arrived = co_await engine_job(engine, std::move(job));
  // The job has finished with the content by now, so its share of the budget is given back before
  // any attachments are pulled.
  lease->release();
  // Whatever made the job fail, the peer just sees busy; the cause is not passed on.
  if (!arrived) co_return co_await answer_status(stream, StatusCode::of(StatusCode::kBusy));
  // Queued before the outcome is looked at, because several outcomes return early below and would
  // leave the copy out of the queue.
  if (arrived->archive_copy) {
    archive_queue_put(*engine, arrived->archive_copy->seq, *arrived->archive_copy);
  }

  const ReceiveOutcome outcome = arrived->outcome;
  switch (outcome.kind) {
    // The detail is capped before it is narrowed to a byte. Cast directly, 300 would turn into 44
    // and be sent as an unrelated code.
    case ReceiveKind::Declined:
      co_return co_await answer_status(
          stream, StatusCode::of(static_cast<std::uint8_t>(
                      std::min<std::uint32_t>(outcome.detail, StatusCode::kLast))));
    // The peer still gets a delivered receipt, but with `received` false, and nothing is indexed
    // or announced.
    case ReceiveKind::NotStored:
      co_return co_await answer_receipt(engine, stream, header.message_id, now, false, &early);
    case ReceiveKind::Inserted:
    case ReceiveKind::AlreadyStored:
    case ReceiveKind::StoreForItem:
      break;
  }
  if (!arrived->record)
    co_return std::unexpected(DeliveryError::storage(store::StoreError::malformed("inbox record")));
  proto::MessageRecord record = std::move(*arrived->record);
  // Only new messages from others use up the limit. Repeats of a stored message and mail from own
  // devices leave the history as it was.
  if (outcome.kind == ReceiveKind::Inserted && !own) {
    const std::lock_guard lock(engine->rate_mutex);
    inbound_limit_record(engine->rate.inbound, peer.address, now);
  }
  // With the content complete there is nothing to pull. The receipt uses the record's own id and
  // time, which for a repeat need not be this arrival's.
  if (outcome.kind != ReceiveKind::StoreForItem && record.content_complete) {
    const bool inserted = outcome.kind == ReceiveKind::Inserted;
    auto answered =
        co_await answer_receipt(engine, stream, record.message_id, record.time, inserted, &early);
    // Indexed once the receipt is out and before the message is announced, so that whoever hears
    // of it finds it; a failed write leaves it waiting in the index.
    if (inserted) {
      std::vector<proto::Id16> stored{record.message_id};
      (void)co_await index_stored_messages(engine, std::move(stored));
    }
    if (answered && inserted) announce_received(*engine, peer.address, header, record.message_id);
    co_return answered;
  }

  std::vector<PullAttachment> attachments;
  const auto& refs = record.content.attachments.items();
  const auto& items = record.attachment_items.items();
  // Reference i belongs to item i; if the lists differ in length, the surplus of the longer one is
  // left out.
  for (std::size_t i = 0; i < std::min(refs.size(), items.size()); ++i) {
    attachments.emplace_back(refs[i], store::ItemId{items[i]});
  }
  auto pulled =
      co_await pull_attachment_chunks(engine, stream, PullMode::Inbound, std::move(attachments));
  // A failed pull ends without a receipt, and the record is not marked complete, as that is only
  // stored by the job below.
  if (!pulled) co_return std::unexpected(std::move(pulled.error()));
  record.content_complete = true;
  // Copied out because `record` is moved into the job, while the receipt and the announcement
  // still need both values.
  const proto::Id16 message_id = record.message_id;
  const std::uint64_t time = record.time;
  ArchiveSigner signer;
  // A plain pointer into the account's key set, so `account` must outlive the job awaited below.
  signer.identity = &account.own.key_set->identity;
  signer.device_id = account.own.device_id;
  signer.address = account.own_address;
  auto inbox =
      archive_received_message_job(account.archive, std::move(signer), std::move(record), now);
  auto filed = co_await engine_job(engine, std::move(inbox));
  if (!filed) co_return std::unexpected(std::move(filed.error()));
  // Two layers: the job may have failed, or have succeeded with no copy to queue because the
  // account has no archive settings.
  if (*filed) archive_queue_put(*engine, (*filed)->seq, **filed);

  // Content that was fetched for an existing item is receipted and indexed, but not announced as a
  // new message.
  const bool announce = outcome.kind != ReceiveKind::StoreForItem;
  auto answered = co_await answer_receipt(engine, stream, message_id, time, announce, &early);
  {
    std::vector<proto::Id16> stored{message_id};
    (void)co_await index_stored_messages(engine, std::move(stored));
  }
  if (answered && announce) announce_received(*engine, peer.address, header, message_id);
  co_return answered;
}

}  // namespace vantrel::mail
