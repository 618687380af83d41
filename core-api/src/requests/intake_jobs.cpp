#include "vantrel/api/requests/intake_jobs.hpp"

#include <algorithm>
#include <utility>

#include "vantrel/mail/store/pending_frames.hpp"

namespace vantrel::api::requests {

namespace {

using mail::DeliveryError;
using mail::MailState;
using mail::StoreJobEnv;

// One read-modify-write of the record around `step(record)`, which answers the job's value. The
// jobs answer its awaitable directly: no coroutine frame of their own holds the step's captures.
template <class Step>
auto record_job(StoreJobContext ctx, Step step) {
  using T = std::invoke_result_t<Step&, NetworkContactRequests&>;
  auto body = [step = std::move(step)](
                  MailState&, store::Store& store,
                  const StoreJobEnv&) mutable -> std::expected<WithViews<T>, DeliveryError> {
    auto record = load_network_contact_requests(store);
    if (!record) return std::unexpected(DeliveryError::storage(std::move(record.error())));
    WithViews<T> out{step(*record), {}};
    if (auto saved = save_network_contact_requests(store, *record); !saved) {
      // A secret copied out by the step goes with `out` and wipes itself.
      return std::unexpected(DeliveryError::storage(std::move(saved.error())));
    }
    out.views = request_views(*record);
    return out;
  };
  return mail::run_store_job(std::move(ctx), std::move(body));
}

}  // namespace

std::optional<proto::WipedArray<32>> step_request_secret(const NetworkContactRequests& record,
                                                         const std::string& user_id,
                                                         const Id16& device_id) {
  auto it = record.outgoing.find(user_id);
  if (it == record.outgoing.end()) return std::nullopt;
  for (const auto& device : it->second.devices) {
    if (device.device_id == device_id) return device.request_secret;
  }
  return std::nullopt;
}

void step_forget(NetworkContactRequests& record, const std::string& user_id) {
  record.incoming.erase(user_id);
  record.outgoing.erase(user_id);  // each device's secret wipes itself as it goes
  record.invite_values.erase(user_id);
}

bool step_store_incoming(NetworkContactRequests& record, const std::string& user_id,
                         IncomingContactRequest request) {
  bool crossing = false;
  if (auto it = record.outgoing.find(user_id); it != record.outgoing.end()) {
    crossing = std::any_of(
        it->second.devices.begin(), it->second.devices.end(),
        [&](const RequestDevice& d) { return d.device_id == request.sender_device_id; });
  }
  record.incoming.insert_or_assign(user_id, std::move(request));
  return crossing;
}

bool step_set_status(NetworkContactRequests& record, const std::string& user_id,
                     const std::vector<RequestStatus>& allowed, RequestStatus status,
                     std::uint64_t time) {
  auto it = record.outgoing.find(user_id);
  if (it == record.outgoing.end()) return false;
  auto& request = it->second;
  if (request.status == status) return false;
  if (!allowed.empty() &&
      std::find(allowed.begin(), allowed.end(), request.status) == allowed.end()) {
    return false;
  }
  request.status = status;
  request.status_at = time;
  return true;
}

rt::awaitable<StoreJobResult<WithViews<std::optional<proto::WipedArray<32>>>>> request_secret_job(
    StoreJobContext ctx, std::string user_id, Id16 device_id) {
  return record_job(std::move(ctx),
                    [user_id = std::move(user_id), device_id](NetworkContactRequests& r) {
                      return step_request_secret(r, user_id, device_id);
                    });
}

rt::awaitable<StoreJobResult<WithViews<std::optional<IncomingContactRequest>>>> pending_entry_job(
    StoreJobContext ctx, std::string user_id) {
  return record_job(std::move(ctx),
                    [user_id = std::move(user_id)](
                        NetworkContactRequests& r) -> std::optional<IncomingContactRequest> {
                      auto it = r.incoming.find(user_id);
                      if (it == r.incoming.end()) return std::nullopt;
                      return it->second;
                    });
}

rt::awaitable<StoreJobResult<WithViews<std::optional<std::vector<RequestDevice>>>>>
outgoing_devices_job(StoreJobContext ctx, std::string user_id) {
  return record_job(std::move(ctx),
                    [user_id = std::move(user_id)](
                        NetworkContactRequests& r) -> std::optional<std::vector<RequestDevice>> {
                      auto it = r.outgoing.find(user_id);
                      if (it == r.outgoing.end()) return std::nullopt;
                      return it->second.devices;
                    });
}

rt::awaitable<StoreJobResult<WithViews<NoValue>>> forget_contact_job(StoreJobContext ctx,
                                                                     std::string user_id) {
  return record_job(std::move(ctx), [user_id = std::move(user_id)](NetworkContactRequests& r) {
    step_forget(r, user_id);
    return NoValue{};
  });
}

rt::awaitable<StoreJobResult<WithViews<NoValue>>> finish_requests_job(StoreJobContext ctx,
                                                                      std::string user_id) {
  return record_job(std::move(ctx), [user_id = std::move(user_id)](NetworkContactRequests& r) {
    r.incoming.erase(user_id);
    r.outgoing.erase(user_id);
    return NoValue{};
  });
}

rt::awaitable<StoreJobResult<WithViews<bool>>> history_contains_job(StoreJobContext ctx,
                                                                    Id16 request_id) {
  return record_job(std::move(ctx), [request_id](NetworkContactRequests& r) {
    return request_history_contains(r.seen, request_id);
  });
}

rt::awaitable<StoreJobResult<WithViews<NoValue>>> history_add_job(StoreJobContext ctx,
                                                                  Id16 request_id,
                                                                  std::uint64_t time,
                                                                  std::uint64_t now) {
  return record_job(std::move(ctx), [request_id, time, now](NetworkContactRequests& r) {
    request_history_note(r.seen, request_id, time, now);
    return NoValue{};
  });
}

rt::awaitable<StoreJobResult<WithViews<bool>>> store_incoming_job(StoreJobContext ctx,
                                                                  std::string user_id,
                                                                  IncomingContactRequest request) {
  return record_job(std::move(ctx), [user_id = std::move(user_id),
                                     request = std::move(request)](NetworkContactRequests& r) {
    return step_store_incoming(r, user_id, request);
  });
}

rt::awaitable<StoreJobResult<WithViews<NoValue>>> record_sent_job(
    StoreJobContext ctx, std::string user_id, std::vector<RequestDevice> devices,
    std::uint64_t sent_at, std::optional<proto::WipedArray<32>> invite_value) {
  return record_job(
      std::move(ctx), [user_id = std::move(user_id), devices = std::move(devices), sent_at,
                       invite_value = std::move(invite_value)](NetworkContactRequests& r) {
        if (invite_value) {
          r.invite_values.insert_or_assign(user_id, *invite_value);
        } else {
          r.invite_values.erase(user_id);
        }
        r.outgoing.insert_or_assign(
            user_id, OutgoingContactRequest{devices, RequestStatus::Waiting, sent_at});
        return NoValue{};
      });
}

rt::awaitable<StoreJobResult<WithViews<NoValue>>> record_failed_job(StoreJobContext ctx,
                                                                    std::string user_id,
                                                                    std::uint64_t time) {
  return record_job(std::move(ctx), [user_id = std::move(user_id),
                                     time](NetworkContactRequests& r) {
    r.outgoing.insert_or_assign(user_id, OutgoingContactRequest{{}, RequestStatus::Failed, time});
    return NoValue{};
  });
}

rt::awaitable<StoreJobResult<WithViews<bool>>> set_status_job(StoreJobContext ctx,
                                                              std::string user_id,
                                                              std::vector<RequestStatus> allowed,
                                                              RequestStatus status,
                                                              std::uint64_t time) {
  return record_job(std::move(ctx), [user_id = std::move(user_id), allowed = std::move(allowed),
                                     status, time](NetworkContactRequests& r) {
    return step_set_status(r, user_id, allowed, status, time);
  });
}

rt::awaitable<StoreJobResult<WithViews<NoValue>>> refresh_views_job(StoreJobContext ctx) {
  return record_job(std::move(ctx), [](NetworkContactRequests&) { return NoValue{}; });
}

rt::awaitable<StoreJobResult<NoValue>> queue_acceptance_job(StoreJobContext ctx,
                                                            proto::PendingAcceptance acceptance) {
  auto body = [acceptance = std::move(acceptance)](
                  MailState&, store::Store& store,
                  const StoreJobEnv&) -> std::expected<NoValue, DeliveryError> {
    if (auto r = mail::contact_accept_record(store, acceptance); !r) {
      return std::unexpected(DeliveryError::mail(std::move(r.error())));
    }
    return NoValue{};
  };
  return mail::run_store_job(std::move(ctx), std::move(body));
}

}  // namespace vantrel::api::requests
