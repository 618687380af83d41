/*
 * Wraps the store operations on contact requests as jobs for mail::run_store_job, so that they
 * touch the store only from inside a job. Every builder except queue_acceptance_job moves its
 * arguments into a small step and hands that to record_job, which passes the step's value through
 * and turns its error into a storage DeliveryError. queue_acceptance_job builds its own body,
 * because its failures are mail errors. The caller awaits the returned job and finds the answer or
 * the error in it.
 */
#include "vantrel/api/requests/intake_jobs.hpp"

#include <type_traits>
#include <utility>

#include "vantrel/mail/store/pending_frames.hpp"

namespace vantrel::api::requests {

namespace {

using mail::DeliveryError;
using mail::MailState;
using mail::StoreJobEnv;

// The step `step(store)` in the store-job frame. The jobs answer this awaitable directly: no
// coroutine frame of their own holds the step's captures.
template <class Step>
auto record_job(StoreJobContext ctx, Step step) {
  using Answer = typename std::invoke_result_t<Step&, store::Store&>::value_type;
  // Answer comes from the value_type of what the step returns, so a step must return an expected,
  // and a step yielding a bool makes a job that answers bool without naming the type. The body is
  // mutable because the step is invoked as a non-const object.
  auto body = [step = std::move(step)](
                  MailState&, store::Store& store,
                  const StoreJobEnv&) mutable -> std::expected<Answer, DeliveryError> {
    auto r = step(store);
    if (!r) return std::unexpected(DeliveryError::storage(std::move(r.error())));
    return std::move(*r);
  };
  return mail::run_store_job(std::move(ctx), std::move(body));
}

}  // namespace

IntakeJob<std::optional<proto::WipedArray<32>>> request_secret_job(StoreJobContext ctx,
                                                                   std::string user_id,
                                                                   proto::DeviceId device_id) {
  // The step owns user_id: the job can run after this function has returned, when a reference to
  // the parameter would dangle. The other builders capture by value for the same reason.
  return record_job(std::move(ctx), [user_id = std::move(user_id), device_id](store::Store& s) {
    return find_request_secret(s, user_id, device_id);
  });
}

IntakeJob<std::optional<proto::IncomingContactRequest>> pending_entry_job(StoreJobContext ctx,
                                                                          std::string user_id) {
  // send_contact_request runs this before making a request: a value in the answer means the
  // addressee may have asked first, which it then confirms against the book.
  return record_job(std::move(ctx), [user_id = std::move(user_id)](store::Store& s) {
    return pending_incoming_request(s, user_id);
  });
}

IntakeJob<std::optional<std::vector<proto::RequestDevice>>> outgoing_devices_job(
    StoreJobContext ctx, std::string user_id) {
  return record_job(std::move(ctx), [user_id = std::move(user_id)](store::Store& s) {
    return outgoing_request_devices(s, user_id);
  });
}

IntakeJob<NoResult> forget_contact_job(StoreJobContext ctx, std::string user_id) {
  return record_job(std::move(ctx), [user_id = std::move(user_id)](store::Store& s) {
    return forget_contact_requests(s, user_id);
  });
}

IntakeJob<std::optional<proto::WipedArray<32>>> finish_requests_job(StoreJobContext ctx,
                                                                    std::string user_id) {
  return record_job(std::move(ctx), [user_id = std::move(user_id)](store::Store& s) {
    return finish_contact_requests(s, user_id);
  });
}

IntakeJob<bool> history_contains_job(StoreJobContext ctx, proto::Id16 request_id) {
  return record_job(std::move(ctx),
                    [request_id](store::Store& s) { return request_id_seen(s, request_id); });
}

IntakeJob<NoResult> history_add_job(StoreJobContext ctx, proto::Id16 request_id, std::uint64_t time,
                                    std::uint64_t now) {
  return record_job(std::move(ctx), [request_id, time, now](store::Store& s) {
    return note_request_seen(s, request_id, time, now);
  });
}

IntakeJob<std::optional<proto::WipedArray<32>>> store_incoming_job(
    StoreJobContext ctx, std::string user_id, proto::IncomingContactRequest request) {
  return record_job(std::move(ctx),
                    [user_id = std::move(user_id), request = std::move(request)](store::Store& s) {
                      // The lambda is not mutable, so its captures are const here: the request
                      // stays owned by the job and is passed on as a const lvalue.
                      return store_incoming_request(s, user_id, request);
                    });
}

IntakeJob<bool> record_sent_job(StoreJobContext ctx, std::string user_id,
                                std::vector<proto::RequestDevice> devices, std::uint64_t sent_at,
                                std::optional<proto::WipedArray<32>> invite_value) {
  return record_job(std::move(ctx),
                    [user_id = std::move(user_id), devices = std::move(devices), sent_at,
                     invite_value = std::move(invite_value)](store::Store& s) {
                      // send_contact_request takes this answer as its second asked_first: true
                      // means the addressee's request was recorded while ours was being prepared.
                      return record_sent_request(s, user_id, devices, sent_at, invite_value);
                    });
}

IntakeJob<NoResult> record_failed_job(StoreJobContext ctx, std::string user_id,
                                      std::uint64_t time) {
  return record_job(std::move(ctx), [user_id = std::move(user_id), time](store::Store& s) {
    return record_failed_request(s, user_id, time);
  });
}

IntakeJob<bool> set_status_job(StoreJobContext ctx, std::string user_id,
                               std::vector<proto::RequestStatus> allowed,
                               proto::RequestStatus status, std::uint64_t time) {
  return record_job(std::move(ctx), [user_id = std::move(user_id), allowed = std::move(allowed),
                                     status, time](store::Store& s) {
    return set_outgoing_request_status(s, user_id, allowed, status, time);
  });
}

IntakeJob<NoResult> refresh_views_job(StoreJobContext ctx) {
  // The step takes no input and answers NoResult; an IntakeJob's outcome also carries views beside
  // the result, which callers such as send_contact_request install in the contacts state.
  return record_job(std::move(ctx),
                    [](store::Store& s) { return refresh_contact_request_views(s); });
}

rt::awaitable<StoreJobResult<NoResult>> queue_acceptance_job(StoreJobContext ctx,
                                                             proto::PendingAcceptance acceptance) {
  auto body = [acceptance = std::move(acceptance)](
                  MailState&, store::Store& store,
                  const StoreJobEnv&) -> std::expected<NoResult, DeliveryError> {
    // A failure here is wrapped with DeliveryError::mail; going through record_job would file it
    // under storage, and the caller could not tell the two apart.
    if (auto r = mail::contact_accept_record(store, acceptance); !r) {
      return std::unexpected(DeliveryError::mail(std::move(r.error())));
    }
    return NoResult{};
  };
  return mail::run_store_job(std::move(ctx), std::move(body));
}

}  // namespace vantrel::api::requests
