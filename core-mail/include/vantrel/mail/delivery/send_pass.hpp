#pragma once
// The pieces of a peer's send pass that do not depend on which item is sent: how one item's
// stream is ended and its answer read, and the queued archive notices of one peer device.
//
// A queued row leaves its table only once the peer took the item: the sender finishes its half
// and the peer ends the stream cleanly. A Status answer, a reset, a closed connection or the
// exchange deadline keep the row for the next pass, so a write buffered in a dying connection
// is never taken for a delivery.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/mail/delivery/frame_io.hpp"
#include "vantrel/mail/delivery/mail_store_jobs.hpp"
#include "vantrel/mail/store/pending_frames.hpp"
#include "vantrel/net/connection.hpp"
#include "vantrel/proto/mail/pending_frames.hpp"
#include "vantrel/store/store.hpp"

namespace vantrel::mail {

// Finishes the sending half and reads one answer: success only when the peer then ends the
// stream without a frame. A Status is Refused(code, value), any other frame UnexpectedFrame; a
// failure to finish, a reset or a closed connection Transport, silence Timeout.
rt::awaitable<std::expected<void, DeliveryError>> finish_and_await_end(DeliveryStream& stream);

// A new stream on the connection with the engine's exchange time-out, which bounds the open as
// well: Timeout when the peer grants no stream in time, Transport when it cannot be opened.
rt::awaitable<std::expected<DeliveryStream, DeliveryError>> open_delivery_stream(
    const DeliveryEngine& engine, net::Connection connection);

// Sends each queued notice addressed to `device`, in the given order, one stream each, and
// deletes its row once the peer ended that stream cleanly. Stops at the first failure: notices
// taken stay deleted, the failed one and those after it stay queued.
using QueuedArchiveNotice = std::pair<store::RowId, proto::ArchiveNoticeOut>;
rt::awaitable<std::expected<void, DeliveryError>> archive_notice_send(
    EngineHandle engine, net::Connection connection, proto::DeviceId device,
    std::vector<QueuedArchiveNotice> notices);

// Opens a stream, writes the one frame and waits for the peer's clean end
// (`finish_and_await_end`).
rt::awaitable<std::expected<void, DeliveryError>> send_acknowledged(EngineHandle engine,
                                                                    net::Connection connection,
                                                                    proto::DeliveryFrame frame);

// ---- the pass
// ------------------------------------------------------------------------------------

using SendOutcome = std::expected<void, DeliveryError>;

// Everything queued for one peer: receipts, delete requests and archive notices to the devices
// they name, introductions, the own card, then the queued messages over one connection to an
// active device and afterwards to each other active device. Reads its queues once at the start,
// removes each row once the peer took its item. A device that cannot be reached leaves its items
// queued (the first such failure of a receipt, a delete or the introductions, and a card
// answered Busy, becomes the result when nothing else ends the pass); a failure on an
// established exchange ends the pass at once.
rt::awaitable<SendOutcome> send_queued(EngineHandle engine, std::string peer);
// Makes `send_queued` the engine's send pass.
void install_send_pass(DeliveryEngine& engine);

// A connection to the contact's device `device` (looked up by id whatever its flag): none at
// once for a device the contact does not list; none when it cannot be reached, the error kept in
// `failure` when that is still empty.
rt::awaitable<std::optional<net::Connection>> send_wait_step(EngineHandle engine, std::string peer,
                                                             ContactEntry contact,
                                                             proto::DeviceId device,
                                                             std::optional<DeliveryError>* failure);
// The connection for a reach of the contact's device `device`, joined as `send_wait_step` does.
// When that fails the device gets a retry, unless it dialled in meanwhile: the accept loop
// registers an incoming connection before it drops the device's retry and wakes the sender, so a
// retry scheduled after that drop would keep the device waiting for its back-off or the dial
// hold. Its own connection is taken then and the retry dropped. None leaves the retry scheduled.
rt::awaitable<std::optional<net::Connection>> reach_wait_step(EngineHandle engine, std::string peer,
                                                              ContactEntry contact,
                                                              SharedPeerDevice device);

// ---- one message
// ---------------------------------------------------------------------------------

// The chunk index of a queued message: each digest to its attachment item and chunk index, the
// first occurrence of a digest kept.
ServedChunkMap chunk_index_of(const OutboxAttachmentList& attachments);

// The bounds of one exchange's answer phase (the rounds of chunk requests before the answer),
// so that a peer cannot hold the sender or pull the same chunks again and again: each chunk is
// served at most kChunkServesMax times (the receiver re-asks a chunk at most 3 times), a
// repeated End ends the phase, and the whole phase stays under one exchange time-out counted
// from its start. Past a bound the caller resets the stream (kAnswerBoundResetCode) and the
// exchange fails, so the peer's sender backs off as after any failed exchange.
inline constexpr std::uint32_t kChunkServesMax = 4;
inline constexpr std::uint64_t kAnswerBoundResetCode = 2;

class AnswerBounds {
 public:
  explicit AnswerBounds(Duration exchange_timeout);
  // Before a read or a write of the phase: narrows the stream's time-out to what is left of
  // the phase. False when nothing is left.
  bool narrow(DeliveryStream& stream) const;
  // Counts one serve of `digest`; false past the cap.
  bool serve(const proto::Digest32& digest);
  // Counts one End; false from the second on.
  bool end() noexcept { return ++ends_ <= 1; }

 private:
  Duration timeout_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;  // none: no deadline
  std::map<proto::Digest32, std::uint32_t> served_;
  std::uint32_t ends_ = 0;
};

// Ends the stream of an exchange that went past its answer bounds: reset, so the peer never
// reads it as taken. Answers the exchange's error.
DeliveryError answer_bound_exceeded(DeliveryStream& stream, DeliveryError error);

// Answers one `Want`: each digest in order with the chunk (`Blob`) when the index names it and
// the stored chunk still hashes to it, else `Missing`; `on_written` runs after each answer.
// Errors: the frame writes', Codec for a chunk over the block bound, AttachmentStore, TaskFailed;
// with `bounds`, UnexpectedFrame for a chunk past its serve cap and Timeout past the phase's
// deadline (the stream then reset).
using AfterServed = std::function<rt::awaitable<void>()>;
rt::awaitable<std::expected<void, DeliveryError>> serve_want(
    EngineHandle engine, DeliveryStream& stream, const ServedChunkMap& index,
    const proto::FetchWant& want, AfterServed on_written, AnswerBounds* bounds = nullptr);

// Delivers one queued message to one device of `peer` over `connection` on a stream of its own:
// the device's key packet (a stored copy reused, else made and stored, the copies of devices not
// in `current_devices` dropped), the header, the content in 1 MiB chunks, the chunks the device
// asks for, then its answer. Success only once a valid delivered receipt was recorded (see `next`).
// A receipt that does not name this message and device, is not a delivered one or does not verify
// is BadReceipt and records nothing; a Status is acted on (codes 1-3 forget the device's session
// and copy, 7 holds the peer, 6 cancels the recipient) and answered as Refused. `envelope`, when
// given, is the envelope read (or the error of reading it) by the caller's own store job, used in
// place of a job of its own; its error is answered where the read would be. `next`, when given,
// is the pass's, and the valid receipt's filing then runs on while the pass goes on: the filing of
// the message before (`NextEnvelope::filing`) is joined and this one's is started in its place;
// when `next` names the pass's next message (`follows`), that message's pending check and
// envelope are read on the blocking pool while the receipt's signature is checked. The answer is
// success once the receipt verified and its filing is under way, or the earlier filing's failure.
struct NextEnvelope;
rt::awaitable<SendOutcome> send_one_message(
    EngineHandle engine, net::Connection connection, std::string peer, SharedPeerDevice device,
    OutboxWork entry, std::vector<proto::DeviceId> current_devices,
    std::optional<JobResult<OutboxEnvelopeValue>> envelope = std::nullopt,
    NextEnvelope* next = nullptr);

// The pass's next message (`message_id`, `index`, when `follows`) and, once the receipt of the
// message before it verified, what the pass's own envelope job would answer (`read`): none when
// the recipient is no longer pending, else the envelope or the error of reading it, given only
// once the commit that queued the message is durable (a failed sync is the outcome's error).
// `filing` is the task that records the last receipt taken (its delivery record, settling and
// filing, the status event): the next receipt joins it before starting its own, and the pass
// joins the last one before it answers, with its failure as the pass's when nothing failed first.
struct NextEnvelope {
  Id16 message_id{};
  std::uint32_t index = 0;
  bool follows = false;
  std::optional<std::expected<std::optional<JobResult<OutboxEnvelopeValue>>, DeliveryError>> read;
  rt::TaskHandle<SendOutcome> filing;
};

// The task in `filing`, joined: its outcome (TaskFailed when it could not run to its end), or
// success when there is none. `filing` is left empty.
rt::awaitable<SendOutcome> join_filing(rt::TaskHandle<SendOutcome>& filing);

// ---- cards, introductions, the other devices
// -----------------------------------------------------

// The own card to every active device of the contact not yet listed in its target row, one
// device at a time; only a clean end counts as served (a Busy answer goes to `failure`); the row
// is deleted once every active device has the card, else written with the devices served.
rt::awaitable<SendOutcome> send_contact_card(EngineHandle engine, std::string peer,
                                             ContactEntry contact,
                                             std::optional<DeliveryError>* failure);

// The contact's pending introductions over one connection to any of its devices, each removed
// once the device ended its stream cleanly; the first refusal ends the step with its error.
rt::awaitable<SendOutcome> send_introductions(EngineHandle engine, std::string peer,
                                              ContactEntry contact,
                                              PendingRows<proto::PendingIntroduction> introductions,
                                              std::optional<DeliveryError>* failure);

// Each active device of the contact gets the messages its recipients' reach does not list yet;
// a device that cannot be reached, or whose send failed, gets a retry, one that took all has its
// retry cleared; then the recipients whose reach holds every confirmed device are settled.
rt::awaitable<SendOutcome> reach_devices(EngineHandle engine, std::string peer,
                                         ContactEntry contact, std::vector<FanoutItem> entries);

}  // namespace vantrel::mail
