#pragma once
// The session's accessors of its singleton state over the delivery engine: one store job each.
// A job that did not run to its end answers internal and signals nothing; a job that changed
// the stored state (its frame's flag, or a save that wrote) signals the engine's change and
// broadcasts event 8 before its result is looked at; every other failure answers the kind of
// `delivery_error_kind` (a StoreError, Malformed included, is storage_failed).

#include <cstdint>
#include <expected>
#include <optional>

#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/mailbox/org_pins.hpp"
#include "vantrel/proto/base/error_kind.hpp"
#include "vantrel/proto/billing/plan_state.hpp"
#include "vantrel/proto/billing/sponsor_state.hpp"
#include "vantrel/proto/org/business_state.hpp"
#include "vantrel/proto/org/family_state.hpp"
#include "vantrel/proto/org/sso_gate.hpp"

namespace vantrel::api::records {

template <class T>
using Answer = std::expected<T, proto::ErrorKind>;

namespace detail {
// Answers the job's outcome as described above; `writes` says that a success changed the row.
template <class T>
Answer<T> answer_of(mail::DeliveryEngine& engine, mail::StoreJobResult<T> r, bool writes) {
  if (!r.outcome && r.outcome.error().template is<mail::delivery_error::TaskFailed>()) {
    return std::unexpected(proto::ErrorKind::Internal);
  }
  if (r.changed || (writes && r.outcome.has_value())) {
    mail::signal_change(engine);
    mail::send_event(engine, mail::EngineEvent{mail::engine_event::Changed{}});
  }
  if (!r.outcome) return std::unexpected(mail::delivery_error_kind(r.outcome.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r.outcome);
  }
}
}  // namespace detail

// Runs `body` as one store job of the engine and answers it as the accessors do.
template <class F>
rt::awaitable<Answer<mail::StoreJobValue<F>>> run_accessor_job(mail::EngineHandle engine, F body,
                                                               bool writes) {
  auto ctx = mail::engine_job_context(engine);
  ctx.on_change = {};  // signalled here, after the TaskFailed check
  auto r = co_await mail::run_store_job(std::move(ctx), std::move(body));
  co_return detail::answer_of(*engine, std::move(r), writes);
}

rt::awaitable<Answer<proto::FamilyState>> load_family_state(mail::EngineHandle engine);
rt::awaitable<Answer<void>> save_family_state(mail::EngineHandle engine, proto::FamilyState state);
rt::awaitable<Answer<std::optional<proto::BusinessState>>> load_business_state(
    mail::EngineHandle engine);
rt::awaitable<Answer<void>> save_business_state(mail::EngineHandle engine,
                                                proto::BusinessState state);
// None when nothing is stored.
rt::awaitable<Answer<std::optional<proto::SsoGateState>>> load_sso_state(mail::EngineHandle engine);
rt::awaitable<Answer<void>> save_sso_state(mail::EngineHandle engine, proto::SsoGateState state);
rt::awaitable<Answer<proto::SponsorState>> load_sponsor_state(mail::EngineHandle engine);
// Derives the sponsor book and own grants first; puts them in the engine's two slots only after
// the write succeeded.
rt::awaitable<Answer<void>> save_sponsor_state(mail::EngineHandle engine,
                                               proto::SponsorState state);
rt::awaitable<Answer<proto::PlanState>> load_plan_state(mail::EngineHandle engine);
rt::awaitable<Answer<void>> save_plan_state(mail::EngineHandle engine, proto::PlanState plan);
// The caller copies the session's pins under its read lock; the copy is written to row 0xA3 and
// the pins in memory are not changed.
rt::awaitable<Answer<void>> save_org_pins(mail::EngineHandle engine, mail::OrgPins pins);

}  // namespace vantrel::api::records
