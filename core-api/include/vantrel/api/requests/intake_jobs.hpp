#pragma once
// The store jobs of the contact-request intake over the network contact-request record. Each
// runs in the store-job frame (mail-state lock, then store lock, sync recording, the changed
// flag) on the blocking pool, and inside it does one read-modify-write of the record: load
// (absent row: the empty record), the job's step, save the whole record (also when the step
// changed nothing), derive the views from the record as saved. A failed load or save is the
// job's Storage error, the stored record stays as it was and no views are answered. The step
// itself cannot fail: a missing user or device is none or false.
//
// The caller holds the exchange lock of the contacts state from before it spawns a job until it
// has installed the job's views, so record changes and view installations keep their order.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/api/requests/request_record.hpp"
#include "vantrel/mail/delivery/store_job.hpp"
#include "vantrel/proto/mail/pending_frames.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::api::requests {

using mail::StoreJobContext;
using mail::StoreJobResult;

template <class T>
struct WithViews {
  T value{};
  RequestViews views;
};
struct NoValue {
  friend bool operator==(const NoValue&, const NoValue&) = default;
};

// The request secret of the user's outgoing request for that device, or none.
rt::awaitable<StoreJobResult<WithViews<std::optional<proto::WipedArray<32>>>>> request_secret_job(
    StoreJobContext ctx, std::string user_id, Id16 device_id);
// A copy of the user's kept incoming request (it stays), or none.
rt::awaitable<StoreJobResult<WithViews<std::optional<IncomingContactRequest>>>> pending_entry_job(
    StoreJobContext ctx, std::string user_id);
// A copy of the user's outgoing request's devices (secrets included), or none.
rt::awaitable<StoreJobResult<WithViews<std::optional<std::vector<RequestDevice>>>>>
outgoing_devices_job(StoreJobContext ctx, std::string user_id);
// Removes the user from the outgoing, incoming and invite-value maps; dropped secrets are wiped.
rt::awaitable<StoreJobResult<WithViews<NoValue>>> forget_contact_job(StoreJobContext ctx,
                                                                     std::string user_id);
// Removes the user from the incoming and outgoing maps; the invite value stays.
rt::awaitable<StoreJobResult<WithViews<NoValue>>> finish_requests_job(StoreJobContext ctx,
                                                                      std::string user_id);
rt::awaitable<StoreJobResult<WithViews<bool>>> history_contains_job(StoreJobContext ctx,
                                                                    Id16 request_id);
rt::awaitable<StoreJobResult<WithViews<NoValue>>> history_add_job(StoreJobContext ctx,
                                                                  Id16 request_id,
                                                                  std::uint64_t time,
                                                                  std::uint64_t now);
// Keeps the request as the user's incoming entry (replacing an earlier one); answers whether
// our outgoing request to that user was sealed to the sending device (the two requests cross).
rt::awaitable<StoreJobResult<WithViews<bool>>> store_incoming_job(StoreJobContext ctx,
                                                                  std::string user_id,
                                                                  IncomingContactRequest request);
// The user's outgoing request becomes {devices, waiting, sent_at}, replacing any earlier one;
// the invite value is set when given, else removed.
rt::awaitable<StoreJobResult<WithViews<NoValue>>> record_sent_job(
    StoreJobContext ctx, std::string user_id, std::vector<RequestDevice> devices,
    std::uint64_t sent_at, std::optional<proto::WipedArray<32>> invite_value);
// The user's outgoing request becomes {no devices, failed, time}.
rt::awaitable<StoreJobResult<WithViews<NoValue>>> record_failed_job(StoreJobContext ctx,
                                                                    std::string user_id,
                                                                    std::uint64_t time);
// Moves the user's request to `status` when it has one, differs, and (when `allowed` is not
// empty) its current status is allowed; whether it moved.
rt::awaitable<StoreJobResult<WithViews<bool>>> set_status_job(StoreJobContext ctx,
                                                              std::string user_id,
                                                              std::vector<RequestStatus> allowed,
                                                              RequestStatus status,
                                                              std::uint64_t time);
rt::awaitable<StoreJobResult<WithViews<NoValue>>> refresh_views_job(StoreJobContext ctx);

// Queues the acceptance in the outgoing acceptance table (its row id derived from the user and
// the exchange id; a record that does not encode is Malformed "pending acceptance").
rt::awaitable<StoreJobResult<NoValue>> queue_acceptance_job(StoreJobContext ctx,
                                                            proto::PendingAcceptance acceptance);

// The steps themselves, on a record in memory.
std::optional<proto::WipedArray<32>> step_request_secret(const NetworkContactRequests& record,
                                                         const std::string& user_id,
                                                         const Id16& device_id);
void step_forget(NetworkContactRequests& record, const std::string& user_id);
bool step_store_incoming(NetworkContactRequests& record, const std::string& user_id,
                         IncomingContactRequest request);
bool step_set_status(NetworkContactRequests& record, const std::string& user_id,
                     const std::vector<RequestStatus>& allowed, RequestStatus status,
                     std::uint64_t time);

}  // namespace vantrel::api::requests
