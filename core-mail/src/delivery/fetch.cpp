/*
 * Fetches one mail item, with the attachments asked for, from another of the user's own devices
 * over a single stream. fetch_and_sync resolves the device, its keys and the receive account,
 * connects, and hands the stream to exchange_on. There the sealed request is answered either by a
 * sync message, which ends the exchange, or by a message header and its content chunks. The
 * serving device need not be the author, so find_author_job and author_key find the key to check
 * the content under. Content is stored before attachments are pulled, because the stored result
 * supplies their references and item ids.
 */
#include "vantrel/mail/delivery/fetch.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "vantrel/mail/delivery/chunk_pull.hpp"
#include "vantrel/mail/delivery/connections.hpp"
#include "vantrel/mail/delivery/device_sync.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/frame_io.hpp"
#include "vantrel/mail/delivery/index_jobs.hpp"
#include "vantrel/mail/delivery/mail_store_jobs.hpp"
#include "vantrel/mail/delivery/peer_admission.hpp"
#include "vantrel/mail/delivery/receive.hpp"
#include "vantrel/mail/delivery/receive_jobs.hpp"
#include "vantrel/mail/delivery/send_entry.hpp"
#include "vantrel/mail/delivery/send_pass.hpp"
#include "vantrel/mail/store/content_records.hpp"
#include "vantrel/net/frame_stream.hpp"
#include "vantrel/sync/sync_msg.hpp"

namespace vantrel::mail {
namespace {

using proto::DeliveryFrame;
using FetchExchangeResult = std::expected<ExchangeOutcome, DeliveryError>;

// Exactly `frames` content chunks adding up to `size`.
rt::awaitable<std::expected<proto::Bytes, DeliveryError>> read_content(DeliveryStream& stream,
                                                                       std::uint32_t size,
                                                                       std::uint32_t frames) {
  proto::Bytes content;
  // The reservation is capped at one chunk, so a large announced size takes no matching memory
  // before the bytes arrive.
  content.reserve(std::min<std::size_t>(size, proto::kChunkMaxLen));
  for (std::uint32_t i = 0; i < frames; ++i) {
    auto frame = co_await read_delivery_frame(stream);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    auto* chunk = std::get_if<DeliveryFrame::Chunk>(&frame->kind);
    // content never grows past size, so the subtraction cannot wrap. With size 100 and 60 bytes
    // read, a chunk of 41 is refused.
    if (chunk == nullptr || chunk->data.size() > size - content.size()) {
      co_return std::unexpected(DeliveryError::unexpected_frame());
    }
    content.insert(content.end(), chunk->data.bytes().begin(), chunk->data.bytes().end());
  }
  // The loop reads a fixed number of frames, so a total that falls short shows only here: chunks
  // of 60 and 30 for size 100 are refused.
  if (content.size() != size) co_return std::unexpected(DeliveryError::unexpected_frame());
  co_return std::move(content);
}

// The identity key of the author's device: this device, an own device, or one of the contact's.
rt::awaitable<std::optional<proto::HybridPublicKey>> author_key(EngineHandle engine,
                                                                const FetchAuthor& author,
                                                                const proto::DeviceId& device) {
  // This device's key comes from the engine's key set; the user's other devices are looked up in
  // the peer tables.
  if (author.own) {
    if (device == engine->own_device) {
      auto keys = co_await engine_read_lock(*engine);
      co_return (*keys)->identity.public_key();
    }
    if (!engine->peer_tables) co_return std::nullopt;
    if (auto own = own_device_by_id(*engine->peer_tables, device)) co_return own->identity;
    co_return std::nullopt;
  }
  if (!engine->peer_tables) co_return std::nullopt;
  auto contact = label_keyed_lookup(*engine->peer_tables, author.address);
  if (!contact) co_return std::nullopt;
  for (const SharedPeerDevice& d : contact->devices) {
    if (d->device_id == device) co_return d->identity;
  }
  co_return std::nullopt;
}

// For three attachments, Message yields nothing, MessageWithAttachments yields 0, 1 and 2, and
// Attachment yields its one index. An index of 3 would yield an empty list, not an error, and the
// message itself is still fetched.
std::vector<std::size_t> indexes_in_scope(const FetchScope& scope, std::size_t count) {
  std::vector<std::size_t> out;
  switch (scope.kind) {
    case FetchScope::Kind::Message:
      break;
    case FetchScope::Kind::MessageWithAttachments:
      for (std::size_t i = 0; i < count; ++i) out.push_back(i);
      break;
    case FetchScope::Kind::Attachment:
      if (scope.index < count) out.push_back(static_cast<std::size_t>(scope.index));
      break;
  }
  return out;
}

// The account must not be null, which fetch_and_sync checks beforehand. The stream is held by
// reference, so the caller has to keep it alive until this coroutine finishes. The first failing
// step ends the exchange with its error; what earlier steps committed to the store is not undone
// here.
rt::awaitable<FetchExchangeResult> exchange_on(EngineHandle engine, SharedPeerDevice device,
                                               PeerDeviceKeys peer,
                                               std::shared_ptr<const ReceiveAccount> account,
                                               DeliveryStream& stream, proto::Id16 item,
                                               FetchScope scope) {
  // The sealed request.
  sync::SyncMsg request = sync::msg::FetchItem{item};
  auto sending = send_sync_message(engine, stream, device, std::move(request));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(std::move(sent.error()));

  // The first answer.
  auto first = co_await read_delivery_frame(stream);
  if (!first) co_return std::unexpected(std::move(first.error()));
  // A sync reply means no content follows. It is opened as coming from the serving device and must
  // answer this very item; the outcome then goes back untouched, with nothing counted as stored.
  if (auto* reply = std::get_if<DeliveryFrame::Sync>(&first->kind)) {
    (void)net::stream_finish(stream.stream);
    proto::SyncEnvelope envelope = std::move(*reply->envelope);
    auto opening = receive_sync_message(engine, device, std::move(envelope));
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    if (!sync::sync_msg_answers(*opened, item))
      co_return std::unexpected(DeliveryError::unexpected_frame());
    co_return ExchangeOutcome{};
  }
  auto* message = std::get_if<DeliveryFrame::Message>(&first->kind);
  if (message == nullptr) co_return std::unexpected(DeliveryError::unexpected_frame());
  const proto::MessageEnvelope header = std::move(*message->envelope);
  // The header must name the requested item before any content is read, so a different message
  // cannot be stored in answer to this request.
  if (header.message_id != item) co_return std::unexpected(DeliveryError::unexpected_frame());
  auto size = proto::content_size(header);
  auto frames = proto::content_chunks(header);
  if (!size || !frames) {
    // When both lengths fail, the size error is the one reported.
    const proto::LengthError length = !size ? size.error() : frames.error();
    co_return std::unexpected(DeliveryError{delivery_error::Codec{length}});
  }

  // The content.
  auto content = co_await read_content(stream, *size, *frames);
  if (!content) co_return std::unexpected(std::move(content.error()));
  auto sealed = decltype(proto::OutboxEnvelope::sealed_content)::from(std::move(*content));
  if (!sealed) co_return std::unexpected(DeliveryError{delivery_error::Codec{sealed.error()}});

  // The author, looked up only to check the signature.
  auto author_body = find_author_job(item, account->own_address);
  auto author = co_await engine_job(engine, std::move(author_body));
  if (!author) co_return std::unexpected(std::move(author.error()));
  // An empty result is not a storage failure: the item is absent from the mailbox or has no usable
  // author, and is reported as not available.
  if (!*author) co_return std::unexpected(DeliveryError::mail(MailStoreError::not_available()));
  const FetchAuthor found = std::move(**author);
  // The header's sender_device is the author's device, not the one serving this stream. Without a
  // known key for it nothing is stored, as the signature could not be checked.
  auto key = co_await author_key(engine, found, header.sender_device);
  if (!key) co_return std::unexpected(DeliveryError{delivery_error::NotAContact{}});

  // The record and content, opened as the serving device's and checked under the author's key.
  FetchedContent fetched;
  fetched.delivered.envelope.message_id = header.message_id;
  // The serving device sealed this copy, so it stands as the sender here, while the author's
  // device is kept apart in author_device. Swapping the two would open the content under the wrong
  // device.
  fetched.delivered.envelope.sender_device = device->device_id;
  fetched.delivered.envelope.content_nonce = header.content_nonce;
  fetched.delivered.envelope.sealed_content = std::move(*sealed);
  fetched.delivered.key_message = proto::ratchet_message_from_wire(header.sealed);
  fetched.delivered.author_key = std::move(*key);
  fetched.author_device = header.sender_device;
  fetched.peer = peer;
  fetched.own = account->own;
  fetched.own_address = account->own_address;
  fetched.expected_sender = found.address;
  fetched.accepted = {found.address};
  fetched.expected_digest = header.ids_digest;
  auto store_body = store_fetched_content_job(std::move(fetched));
  auto stored = co_await engine_job(engine, std::move(store_body));
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  ExchangeOutcome outcome;
  outcome.completed = true;
  // found.stored was read before the store job ran, so message_stored is true only when the
  // content had not been there already. A repeated fetch of a stored message still completes, with
  // message_stored false.
  outcome.message_stored = !found.stored;

  // The attachments in scope, one after the other on this stream.
  const auto& refs = stored->content.attachments.items();
  // References and item ids are matched by position. Both lists belong to the job result, which
  // must stay alive until the loop ends.
  const auto& items = stored->attachment_items.items();
  for (const std::size_t i : indexes_in_scope(scope, refs.size())) {
    if (i >= items.size()) continue;
    // Each pull gets a single attachment, so its completeness can be counted separately. If the
    // second of three is incomplete, the third is still tried, and the outcome has parts_stored 2
    // and part_missing true.
    std::vector<PullAttachment> one;
    one.emplace_back(refs[i], store::ItemId{items[i]});
    auto pulled = co_await pull_attachment_chunks(engine, stream, PullMode::Fetch, std::move(one));
    if (!pulled) co_return std::unexpected(std::move(pulled.error()));
    if (pulled->complete) {
      // The counter stops at its maximum instead of wrapping to 0.
      if (outcome.parts_stored < std::numeric_limits<std::uint64_t>::max()) ++outcome.parts_stored;
    } else {
      outcome.part_missing = true;
    }
  }

  // The end frame goes out after the last pull, since the pulls use this same stream, and before
  // the stream is finished, after which nothing more can be written.
  const DeliveryFrame end = proto::delivery_end();
  auto ended = co_await write_delivery_frame(stream, end);
  if (!ended) co_return std::unexpected(std::move(ended.error()));
  (void)net::stream_finish(stream.stream);

  // This job is queued after the pulls, so it runs on the state they leave behind.
  auto refresh = [item](MailState& state, store::Store& st, const StoreJobEnv&) {
    return refresh_content_complete_job(state, st, item);
  };
  auto refreshed = co_await engine_job(engine, std::move(refresh));
  if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));
  // The message's text is here now: its document is written (a failure leaves it waiting).
  {
    // This one-id list hides the job result of the same name, which is no longer needed here.
    std::vector<proto::Id16> stored{item};
    (void)co_await index_stored_messages(engine, std::move(stored));
  }
  co_return outcome;
}

}  // namespace

// The job runs later against the mail state, so it owns its copies of the item id and address. It
// gives an empty optional for an unknown item, a received item without a sender, or any origin
// other than Received and Sent; only a failed store read is an error.
StoreJobBody<std::optional<FetchAuthor>> find_author_job(proto::Id16 item,
                                                         std::string own_address) {
  return [item, own_address = std::move(own_address)](
             MailState& state, store::Store& store,
             const StoreJobEnv&) -> std::expected<std::optional<FetchAuthor>, DeliveryError> {
    const proto::MailItem* found = mailbox_find(state.mailbox, item);
    if (found == nullptr) return std::optional<FetchAuthor>{};
    FetchAuthor author;
    const auto ref = state.mailbox.refs.find(item);
    if (found->origin == proto::MailOrigin::Received) {
      if (!found->sender) return std::optional<FetchAuthor>{};
      author.address = *found->sender;
      // For received mail, stored means that the mailbox reference already has a content id.
      author.stored = ref != state.mailbox.refs.end() && ref->second.content_id.has_value();
    } else if (found->origin == proto::MailOrigin::Sent) {
      author.address = own_address;
      author.own = true;
      // For sent mail, stored means that a sent record exists. The outer result carries a read
      // failure, the inner optional a record that is simply absent.
      auto record = load_sent_record(store, item);
      if (!record) return std::unexpected(DeliveryError::storage(std::move(record.error())));
      author.stored = record->has_value();
    } else {
      return std::optional<FetchAuthor>{};
    }
    return std::optional<FetchAuthor>(std::move(author));
  };
}

rt::awaitable<std::expected<ExchangeOutcome, DeliveryError>> fetch_and_sync(EngineHandle engine,
                                                                            proto::DeviceId device,
                                                                            proto::Id16 item,
                                                                            FetchScope scope) {
  // Own devices only: a contact's device is never asked.
  SharedPeerDevice own_device =
      engine->peer_tables ? own_device_by_id(*engine->peer_tables, device) : nullptr;
  if (!own_device) co_return std::unexpected(DeliveryError{delivery_error::NotAContact{}});
  std::optional<PeerDeviceKeys> peer = peer_device_keys_of(*own_device);
  if (!peer) co_return std::unexpected(DeliveryError{delivery_error::NotAContact{}});
  // The whole exchange uses this one account snapshot, even if engine_set_device_keys replaces the
  // engine's account meanwhile. It is checked before connecting, so a missing account costs no
  // connection.
  auto account = co_await engine->receive_account.get();
  if (!account) {
    co_return std::unexpected(DeliveryError{delivery_error::SessionStart{SessionStartError{}}});
  }

  std::optional<PeerReach> reach = own_device_reach(*engine, own_device->device_id);
  auto connection = co_await connect_own_device(engine, own_device, std::move(reach));
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  auto stream = co_await open_delivery_stream(*engine, std::move(*connection));
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  // The stream lives in this coroutine's frame, which stays alive while the exchange is awaited,
  // so passing it by reference is sound.
  auto outcome = co_await exchange_on(engine, std::move(own_device), std::move(*peer),
                                      std::move(account), *stream, item, scope);
  co_return outcome;
}

}  // namespace vantrel::mail
