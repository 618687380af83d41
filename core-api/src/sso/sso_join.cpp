/*
 * Runs the two complete sign-ins, joining by invitation link and signing in as an administrator.
 * Both go through `browser_answer`, which prepares the sign-in, opens the browser and waits for
 * the answer, and then exchange the outcome with the service. Joining returns the invitation text,
 * while the administrator path also checks who signed in, stores that in the gate state and
 * returns the refreshed gate view.
 */
#include "vantrel/api/sso/sso_join.hpp"

#include <utility>

#include "vantrel/api/records/state_accessors.hpp"
#include "vantrel/api/sso/sign_in.hpp"
#include "vantrel/api/sso/sso_errors.hpp"

namespace vantrel::api {

using proto::ErrorKind;

namespace {

// The sign-in with `id`: its settings from the service, the browser opened at the provider, the
// answer caught on the loopback listener within `timeout`.
rt::awaitable<KindResult<SsoOutcome>> browser_answer(const net::BillingClient& client,
                                                     proto::Id16 id, std::uint64_t now,
                                                     const SsoBrowserOpen& open, std::string done,
                                                     std::chrono::steady_clock::duration timeout) {
  using R = KindResult<SsoOutcome>;
  // The client is copied here, since the callers still need theirs for the exchange after the
  // browser step.
  auto prepared = co_await sso_sign_in(client, id, now);
  if (!prepared) co_return R(std::unexpect, prepared.error());
  // The listener is bound before the browser opens, so even a quick answer finds it there. An
  // empty `open`, or one that returns false, ends the sign-in without a wait.
  if (!open || !open(prepared->browser_url)) co_return R(std::unexpect, ErrorKind::SsoFailed);
  co_return co_await sso_await_answer(std::move(*prepared), timeout, std::move(done));
}

}  // namespace

// Records the sign-in only if the service's answer names this member. The checks come before the
// one assignment, so `state` is unchanged on failure.
KindResult<void> record_admin_sign_in(proto::SsoGateState& state,
                                      const proto::AdminSignInToken& answer,
                                      std::optional<std::string_view> own_user) {
  if (!own_user) return std::unexpected(ErrorKind::SsoRequired);
  // An exact comparison, with no trimming or change of case; `sso_admin_sign_in` passes the
  // trimmed and lower-cased name from `sso_own_user`.
  if (answer.token.view() != *own_user) return std::unexpected(ErrorKind::SsoFailed);
  auto user = proto::BoundedString<proto::kSsoUserMaxLen>::copy(answer.token.view());
  if (!user) return std::unexpected(ErrorKind::SsoFailed);
  state.admin_sign_in = proto::AdminSignIn{std::move(*user), answer.stamp};
  return {};
}

// `link` is a view that is read when the coroutine first runs, so the caller's text has to live
// until then.
rt::awaitable<KindResult<std::string>> sso_join_invitation(
    net::BillingClient client, std::string_view link, std::uint64_t now, SsoBrowserOpen open,
    std::string done, std::chrono::steady_clock::duration timeout) {
  using R = KindResult<std::string>;
  auto id = parse_sso_join_text(link);
  if (!id) co_return R(std::unexpect, id.error());
  auto outcome = co_await browser_answer(client, *id, now, open, std::move(done), timeout);
  if (!outcome) co_return R(std::unexpect, outcome.error());
  // Last use of the client, so it can be moved; `browser_answer` above worked on its own copy.
  auto answer = co_await sso_enroll_exchange(std::move(client), *id, std::move(*outcome));
  if (!answer) co_return R(std::unexpect, answer.error());
  co_return std::string(answer->invitation.view());
}

rt::awaitable<KindResult<ipc::SsoGateView>> sso_admin_sign_in(
    SsoScreenContext context, SsoBrowserOpen open, std::string done,
    std::chrono::steady_clock::duration timeout) {
  using R = KindResult<ipc::SsoGateView>;
  auto loaded = co_await records::load_sso_state(context.engine);
  if (!loaded) co_return R(std::unexpect, loaded.error());
  // No stored record counts as an empty state, which has no `sso_id`, so the call ends on the next
  // line before a browser opens.
  proto::SsoGateState state = loaded->value_or(proto::SsoGateState{});
  if (!state.sso_id) co_return R(std::unexpect, ErrorKind::SsoRequired);
  const proto::Id16 id = *state.sso_id;

  auto outcome =
      co_await browser_answer(context.client, id, context.now, open, std::move(done), timeout);
  if (!outcome) co_return R(std::unexpect, outcome.error());
  auto answer = co_await sso_admin_exchange(context.client, id, std::move(*outcome));
  if (!answer) co_return R(std::unexpect, answer.error());

  const auto user = sso_own_user(context.business);
  auto recorded = record_admin_sign_in(
      state, *answer, user ? std::optional<std::string_view>(*user) : std::nullopt);
  if (!recorded) co_return R(std::unexpect, recorded.error());
  // Reached only when the sign-in was recorded. If saving fails the caller gets the error and no
  // view, so the gate is not shown as updated when it was not stored.
  auto saved = co_await records::save_sso_state(context.engine, state);
  if (!saved) co_return R(std::unexpect, saved.error());
  // The gate as it stands now: the wait for the browser may have taken minutes.
  co_return sso_status_view(state, user ? std::optional<std::string_view>(*user) : std::nullopt);
}

}  // namespace vantrel::api
