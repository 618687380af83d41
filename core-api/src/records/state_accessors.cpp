/*
 * Loads and saves whole state records for holders of an engine handle. Most functions wrap a row
 * function with row_body and pass it to run_accessor_job, with the last argument false for loads
 * and true for saves. Two saves differ: the sponsor state also refreshes what the engine holds in
 * memory, and the plan state goes through save_plan_job and builds its answer itself.
 */
#include "vantrel/api/records/state_accessors.hpp"

#include <memory>
#include <utility>

#include "vantrel/api/records/app_state_rows.hpp"
#include "vantrel/api/records/record_jobs.hpp"
#include "vantrel/api/records/sponsor_grants.hpp"

namespace vantrel::api::records {

namespace {

using mail::DeliveryError;

// A body over the store that answers `f(store)` with its StoreError as the Storage variant.
template <class F>
auto row_body(F f) {
  return [f = std::move(f)](mail::MailState&, store::Store& s, const mail::StoreJobEnv&) mutable {
    auto r = f(s);
    using T = typename decltype(r)::value_type;
    if (!r)
      return std::expected<T, DeliveryError>(std::unexpect,
                                             DeliveryError::storage(std::move(r.error())));
    // A void result carries no value, so there is nothing to move out of r in that case.
    if constexpr (std::is_void_v<T>) {
      return std::expected<T, DeliveryError>{};
    } else {
      return std::expected<T, DeliveryError>(std::move(*r));
    }
  };
}

}  // namespace

rt::awaitable<Answer<proto::FamilyState>> load_family_state(mail::EngineHandle engine) {
  return run_accessor_job(std::move(engine), row_body(load_family_row), false);
}

rt::awaitable<Answer<void>> save_family_state(mail::EngineHandle engine, proto::FamilyState state) {
  return run_accessor_job(std::move(engine), row_body([state = std::move(state)](store::Store& s) {
                            return save_family_row(s, state);
                          }),
                          true);
}

rt::awaitable<Answer<std::optional<proto::BusinessState>>> load_business_state(
    mail::EngineHandle engine) {
  return run_accessor_job(std::move(engine), row_body(load_business_row), false);
}

rt::awaitable<Answer<void>> save_business_state(mail::EngineHandle engine,
                                                proto::BusinessState state) {
  return run_accessor_job(std::move(engine), row_body([state = std::move(state)](store::Store& s) {
                            return save_business_row(s, state);
                          }),
                          true);
}

rt::awaitable<Answer<std::optional<proto::SsoGateState>>> load_sso_state(
    mail::EngineHandle engine) {
  return run_accessor_job(std::move(engine), row_body(read_sso_row), false);
}

rt::awaitable<Answer<void>> save_sso_state(mail::EngineHandle engine, proto::SsoGateState state) {
  return run_accessor_job(std::move(engine), row_body([state = std::move(state)](store::Store& s) {
                            return write_sso_row(s, state);
                          }),
                          true);
}

rt::awaitable<Answer<proto::SponsorState>> load_sponsor_state(mail::EngineHandle engine) {
  return run_accessor_job(std::move(engine), row_body(load_sponsor_row), false);
}

rt::awaitable<Answer<void>> save_sponsor_state(mail::EngineHandle engine,
                                               proto::SponsorState state) {
  // The grant set is computed first because state is moved into the body below.
  auto derived = sponsor_grant_set(state, mail::engine_now(*engine));
  // The body is a local of its own: no temporary lives across the await.
  auto body =
      row_body([state = std::move(state)](store::Store& s) { return save_sponsor_row(s, state); });
  // engine is passed as a copy, not moved, because it is needed again after the await.
  auto job = run_accessor_job(engine, std::move(body), true);
  auto saved = co_await std::move(job);
  // A failed save leaves the engine's book and own grants as they were, so memory does not run
  // ahead of the store.
  if (!saved) co_return saved;
  std::shared_ptr<const mail::SponsorBook> book;
  // When the state yields no book, the null pointer is set as well and replaces the earlier book;
  // the same holds for the own grants.
  if (derived.book) book = std::make_shared<const mail::SponsorBook>(std::move(*derived.book));
  std::shared_ptr<const mail::OwnGrants> own;
  if (derived.own) own = std::make_shared<const mail::OwnGrants>(std::move(*derived.own));
  co_await engine->sponsor_book.set(std::move(book));
  co_await engine->own_grants.set(std::move(own));
  co_return saved;
}

rt::awaitable<Answer<proto::PlanState>> load_plan_state(mail::EngineHandle engine) {
  return run_accessor_job(std::move(engine), row_body(load_plan_or_default), false);
}

rt::awaitable<Answer<void>> save_plan_state(mail::EngineHandle engine, proto::PlanState plan) {
  auto ctx = mail::engine_job_context(engine);
  ctx.on_change = {};  // signalled by the answer, after the TaskFailed check
  // The awaitable is a named local, as in save_sponsor_state, so that no temporary lives across
  // the await.
  auto job = save_plan_job(std::move(ctx), std::move(plan));
  auto saved = co_await std::move(job);
  // Converts the store job's result to an Answer here, since this save does not go through
  // run_accessor_job. It has to follow the await, as it consumes saved.
  co_return detail::answer_of(*engine, std::move(saved), true);
}

rt::awaitable<Answer<void>> save_org_pins(mail::EngineHandle engine, mail::OrgPins pins) {
  return run_accessor_job(std::move(engine), row_body([pins = std::move(pins)](store::Store& s) {
                            return save_org_pins_row(s, pins);
                          }),
                          true);
}

}  // namespace vantrel::api::records
