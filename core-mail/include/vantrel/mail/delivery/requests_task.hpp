#pragma once
// The requests task: contact frames and acceptances owed to people who are not (yet) contacts
// wait as rows of the pending tables until this task delivers them, gives them up at their
// expiry, or backs off after a failed attempt. Each pass lists the rows, drops the expired ones
// (event 13), skips those backing off, delivers the rest as one joined set of tasks (event 12
// for each delivered row), then sleeps until the earliest retry or expiry, an hour at most, or
// until woken. A row is removed only while it still equals the item handled, so one queued again
// meanwhile stays. Retry entries live in memory: after a restart every row is tried at once.
//
// Delivery: on a live connection to the item's device key first; then, per dial target of the
// peer, a contact frame as a one-frame request on a bare connection (close code 4 is delivered),
// else on a registered full connection; an acceptance always on a full connection.
//
// Locks: the retry map's mutex is held for one entry's read or change, never across a wait.

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vantrel/mail/delivery/delivery_error.hpp"
#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/mail/delivery/store_job.hpp"
#include "vantrel/mail/store/pending_frames.hpp"
#include "vantrel/net/connection.hpp"
#include "vantrel/runtime/notify.hpp"
#include "vantrel/runtime/time.hpp"

namespace vantrel::mail {

inline constexpr std::uint64_t kRequestsIdleSecs = 3'600;
inline constexpr std::size_t kContactFrameMaxLen = 262'144;

struct RequestRetry {
  std::string peer;  // the item's peer address text
  Instant due{};     // no attempt before this monotonic time
  std::uint32_t attempts = 0;
};

// Held by the engine for the session. The requests channel itself is the connections'.
struct RequestsState {
  std::mutex retry_mutex;
  std::map<store::RowId, RequestRetry> retries;
  rt::Notify wake;
};

RequestsState& requests_state(DeliveryEngine& engine);
// Wakes the task (after a contact frame was queued).
void wake_requests_task(DeliveryEngine& engine);
// Forgets the retries of the peer's items (it came into reach) and wakes the task when there
// were any.
void clear_request_retries(DeliveryEngine& engine, std::string_view address);
std::optional<RequestRetry> request_retry(DeliveryEngine& engine, const store::RowId& row_id);

// A pending row and what it holds.
struct PendingContactItem {
  store::RowId row_id{};
  SentContactRecord record;
};
std::string_view item_peer(const PendingContactItem& item) noexcept;
const proto::Id16& item_exchange_id(const PendingContactItem& item) noexcept;
std::uint64_t item_expires_at(const PendingContactItem& item) noexcept;

// Every pending contact frame, then every pending acceptance, in row-id order.
MailResult<std::vector<PendingContactItem>> list_pending_contact_items(store::Store& store);
// Removes the item's row when it still holds the item; whether it did. Storage on failure.
rt::awaitable<std::expected<bool, DeliveryError>> complete_contact_item_job(
    EngineHandle engine, PendingContactItem item);

// The queued contact frames addressed to `address` (byte for byte), deleted; their exchange ids.
rt::awaitable<std::expected<std::vector<proto::Id16>, DeliveryError>> drop_queued_contact_frames(
    EngineHandle engine, std::string address);

// One stream exchange on the connection: the frame written, the stream finished, one answer
// read. The peer ending the stream without a frame is success; Status is Refused {code, value};
// another frame UnexpectedFrame; a read error as it is. A contact frame over 262,144 bytes is
// Codec before any stream is opened.
rt::awaitable<std::expected<void, DeliveryError>> exchange_contact_frame(EngineHandle engine,
                                                                         net::Connection connection,
                                                                         proto::ByteView payload);
rt::awaitable<std::expected<void, DeliveryError>> exchange_acceptance(EngineHandle engine,
                                                                      net::Connection connection,
                                                                      proto::ContactCard card);

// One attempt and its bookkeeping: delivered (retry entry gone, row removed, event 12), or a
// retry entry whose wait is the jittered back-off of the failures so far.
rt::awaitable<void> deliver_contact_item(EngineHandle engine, PendingContactItem item);

// The wait between passes: 0 when woken, 1 at the deadline.
rt::awaitable<std::size_t> requests_wait(rt::Notify& notifier, Instant deadline);

// One pass; answers the deadline of the next.
rt::awaitable<Instant> requests_pass(EngineHandle engine);
// Forever, until aborted.
rt::awaitable<void> requests_task(EngineHandle engine);

}  // namespace vantrel::mail
