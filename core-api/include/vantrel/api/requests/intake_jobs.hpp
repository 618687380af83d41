#pragma once
// The store jobs of the contact-request intake: the steps on the network contact-request record
// (contacts/request_record.hpp) run on the blocking pool in the store-job frame (mail-state lock,
// then store lock, sync recording, the changed flag). A failed read or write of the record is the
// job's Storage error; the stored record stays as it was and no views are answered.
//
// The caller holds the exchange lock of the contacts state from before it spawns a job until it
// has installed the job's views, so record changes and view installations keep their order.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/api/contacts/request_record.hpp"
#include "vantrel/mail/delivery/store_job.hpp"
#include "vantrel/proto/identity/network_contact_requests.hpp"
#include "vantrel/proto/mail/pending_frames.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::api::requests {

using mail::StoreJobContext;
using mail::StoreJobResult;

// The request history's one update, for the intake's history job and every other caller: an id
// not yet present is appended with its time (a present one keeps its first time), entries older
// than now - 31 days go, the rest is sorted by time (equal times keep their order), and past
// 4,096 the oldest go.
inline constexpr auto& request_history_note = proto::remember_request_id;

template <class T>
using IntakeJob = rt::awaitable<StoreJobResult<RequestJobAnswer<T>>>;

// The request secret of the user's outgoing request for that device, or none.
IntakeJob<std::optional<proto::WipedArray<32>>> request_secret_job(StoreJobContext ctx,
                                                                   std::string user_id,
                                                                   proto::DeviceId device_id);
// A copy of the user's kept incoming request (it stays), or none.
IntakeJob<std::optional<proto::IncomingContactRequest>> pending_entry_job(StoreJobContext ctx,
                                                                          std::string user_id);
// A copy of the user's outgoing request's devices (secrets included), or none.
IntakeJob<std::optional<std::vector<proto::RequestDevice>>> outgoing_devices_job(
    StoreJobContext ctx, std::string user_id);
// Removes the user from the outgoing, incoming and invite-value maps.
IntakeJob<NoResult> forget_contact_job(StoreJobContext ctx, std::string user_id);
// Removes the user from the incoming and outgoing maps; the invite value stays and is answered.
IntakeJob<std::optional<proto::WipedArray<32>>> finish_requests_job(StoreJobContext ctx,
                                                                    std::string user_id);
IntakeJob<bool> history_contains_job(StoreJobContext ctx, proto::Id16 request_id);
IntakeJob<NoResult> history_add_job(StoreJobContext ctx, proto::Id16 request_id, std::uint64_t time,
                                    std::uint64_t now);
// Keeps the request as the user's incoming entry; when our open outgoing request to that user was
// sealed to the sending device (the two requests cross), that copy's request secret.
IntakeJob<std::optional<proto::WipedArray<32>>> store_incoming_job(
    StoreJobContext ctx, std::string user_id, proto::IncomingContactRequest request);
// Whether the user's own request waits in the incoming map (see record_sent_request).
IntakeJob<bool> record_sent_job(StoreJobContext ctx, std::string user_id,
                                std::vector<proto::RequestDevice> devices, std::uint64_t sent_at,
                                std::optional<proto::WipedArray<32>> invite_value);
IntakeJob<NoResult> record_failed_job(StoreJobContext ctx, std::string user_id, std::uint64_t time);
// Whether the user's request moved to `status` (see set_outgoing_request_status).
IntakeJob<bool> set_status_job(StoreJobContext ctx, std::string user_id,
                               std::vector<proto::RequestStatus> allowed,
                               proto::RequestStatus status, std::uint64_t time);
IntakeJob<NoResult> refresh_views_job(StoreJobContext ctx);

// Queues the acceptance in the outgoing acceptance table for the requests task (its row id
// derived from the user and the exchange id).
rt::awaitable<StoreJobResult<NoResult>> queue_acceptance_job(StoreJobContext ctx,
                                                             proto::PendingAcceptance acceptance);

}  // namespace vantrel::api::requests
