/*
 * Loads the plan, family, business and sponsor states one after another, checks whether an
 * organisation policy is present, and turns these facts into the settings sections. A null session
 * or the first load that fails ends the coroutine with an error, so no partly filled view is
 * returned.
 */
#include "vantrel/api/settings/sections.hpp"

#include <mutex>

#include "vantrel/api/records/state_accessors.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/api/session/session_access.hpp"

namespace vantrel::api {

rt::awaitable<KindResult<records::Sections>> settings_sections_view(SessionHandle session) {
  if (session == nullptr) co_return std::unexpected(proto::ErrorKind::NotInitialized);
  const mail::EngineHandle engine = session_engine(*session);
  auto plan = co_await records::load_plan_state(engine);
  if (!plan) co_return std::unexpected(plan.error());
  auto family = co_await records::load_family_state(engine);
  if (!family) co_return std::unexpected(family.error());
  auto business = co_await records::load_business_state(engine);
  if (!business) co_return std::unexpected(business.error());
  auto sponsor = co_await records::load_sponsor_state(engine);
  if (!sponsor) co_return std::unexpected(sponsor.error());
  bool organisation = false;
  {
    // The lock covers just the presence test, and no co_await runs while it is held.
    std::lock_guard lock(session->org_state->policy_mutex);
    organisation = session->org_state->policy_state.has_value();
  }
  // True only for an own entry whose upgraded is 0; a missing entry or another value gives false.
  const bool sponsored = sponsor->own.has_value() && sponsor->own->upgraded == 0;
  co_return records::sections_from_facts(records::sections_facts(
      family->has_value(), business->has_value(), sponsored, organisation, *plan));
}

}  // namespace vantrel::api
