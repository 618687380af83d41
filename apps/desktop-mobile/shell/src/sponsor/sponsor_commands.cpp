/*
 * Runs the window's commands for sponsored seats, both for the administrator who gives them out
 * and for the account that uses one. A registered command reaches a *_body coroutine through
 * on_session_slot; the body logs the outcome and awaits the coroutine that does the work. That one
 * loads the session's stored states with open_sponsor, or with open_admin when it also needs the
 * organisation's keys and a billing client. Commands that change the sponsor state hold the
 * SponsorLock from before the load until after the save, and most of them answer with the screen
 * built by seats_view.
 */
#include "vantrel/shell/sponsor/sponsor_commands.hpp"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "../billing/billing_common.hpp"
#include "vantrel/api/account/key_store.hpp"
#include "vantrel/api/app/app_session.hpp"
#include "vantrel/api/business/sponsor_billing.hpp"
#include "vantrel/api/business/sponsor_commands.hpp"
#include "vantrel/api/business/sponsor_redeem.hpp"
#include "vantrel/api/business/sponsorship.hpp"
#include "vantrel/api/own_state/membership.hpp"
#include "vantrel/api/records/state_accessors.hpp"
#include "vantrel/api/session/errors.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/api/session/session_access.hpp"
#include "vantrel/ipc/billing/family_status.hpp"
#include "vantrel/ipc/billing/plans.hpp"
#include "vantrel/proto/encoding/wipe.hpp"
#include "vantrel/proto/text/id_text.hpp"
#include "vantrel/shell/ipc/glue.hpp"
#include "vantrel/shell/session/on_slot.hpp"
#include "vantrel/shell/shell/endpoints.hpp"
#include "vantrel/shell/startup/program.hpp"

namespace vantrel::shell {
namespace {

using billing::ui_fail;
using billing::UiResult;
using proto::ErrorKind;

constexpr std::string_view kSponsorTarget = "vantrel::shell::sponsor";

// One outcome event per command, named after it (billing::logged).
template <class T>
UiResult<T> logged(std::string_view command, api::KindResult<T> result) {
  // The change of error type happens here: the coroutines that do the work speak in ErrorKind, the
  // bodies that call this answer the window's error.
  return billing::logged(kSponsorTarget, command,
                         result ? UiResult<T>(std::move(*result)) : ui_fail<T>(result.error()));
}

// What a sponsor command reads of the running session: its parts and the stored business and
// sponsor states.
struct Opened {
  // Kept beside the engine because later steps read app->session again after further awaits.
  api::AppSessionHandle app;
  mail::EngineHandle engine;
  // Empty when no business state is stored, which is not a failure: an account that only uses a
  // sponsored seat can still open its screen.
  std::optional<proto::BusinessState> business;
  proto::SponsorState sponsor;
};
rt::awaitable<api::KindResult<Opened>> open_sponsor(api::SessionSlot& slot) {
  using R = api::KindResult<Opened>;
  api::AppSessionHandle app = api::slot_current(slot);
  // A session that is not running and one without an engine give the same answer, so callers need
  // not tell them apart.
  if (!app || !app->session) co_return R(std::unexpect, ErrorKind::NotInitialized);
  mail::EngineHandle engine = api::session_engine(*app->session);
  if (!engine) co_return R(std::unexpect, ErrorKind::NotInitialized);
  // Both loads have to succeed. Were a failed one treated as an empty state, a later save could
  // write that emptiness over what is stored.
  auto business = co_await api::records::load_business_state(engine);
  if (!business) co_return R(std::unexpect, business.error());
  auto sponsor = co_await api::records::load_sponsor_state(engine);
  if (!sponsor) co_return R(std::unexpect, sponsor.error());
  co_return Opened{std::move(app), std::move(engine), std::move(*business), std::move(*sponsor)};
}

// True only when a business state exists, holds an organisation, and holds it as AdminState; an
// organisation held in another form does not count. A true answer therefore also proves that
// `business` has a value, and the code that dereferences *opened.business relies on this, having
// passed through admin_call or open_admin first.
bool may_sponsor(const std::optional<proto::BusinessState>& business) {
  return business && business->org && std::holds_alternative<proto::AdminState>(*business->org);
}

// What an administrator's sponsorship calls present: the account key store that opens the
// organisation's key set, and the billing client.
struct AdminCall {
  std::unique_ptr<platform::SecureChip> key_store;
  // Spent by use: the commands move it into their last service call, so an AdminCall serves one
  // command and is not used for the service again.
  net::BillingClient client;
};
api::KindResult<AdminCall> admin_call(const Opened& opened) {
  using R = api::KindResult<AdminCall>;
  // The role comes first, so an account that is not an administrator gets NotAdmin before a key
  // store is opened or a client built.
  if (!may_sponsor(opened.business)) return R(std::unexpect, ErrorKind::NotAdmin);
  auto store =
      api::session_account_key_store(opened.app->session.get(), api::software_org_keys_allowed());
  if (!store) return R(std::unexpect, store.error());
  auto client = billing_client();
  // This is the one kind seats_view does not pass on as an error: it shows the screen as offline
  // instead.
  if (!client) return R(std::unexpect, ErrorKind::ServerUnreachable);
  return AdminCall{std::move(*store), std::move(*client)};
}

// The session opened for a command the organisation's administrator makes at the service, with
// that call made ready; the first refusal of either otherwise.
struct AdminOpened {
  Opened opened;
  AdminCall call;
};
rt::awaitable<api::KindResult<AdminOpened>> open_admin(api::SessionSlot& slot) {
  using R = api::KindResult<AdminOpened>;
  auto opened = co_await open_sponsor(slot);
  if (!opened) co_return R(std::unexpect, opened.error());
  // admin_call only reads `opened`, so the session parts can still be moved into the answer below
  // once the call is ready.
  auto call = admin_call(*opened);
  if (!call) co_return R(std::unexpect, call.error());
  co_return AdminOpened{std::move(*opened), std::move(*call)};
}

// The screen's content, put together from the state in memory, the service and the account's other
// devices. `opened` is held by reference across the awaits, so the caller has to keep it alive
// until the answer is there; the callers do so by awaiting this with `opened` in their own frame.
rt::awaitable<api::KindResult<ipc::SponsorSeatsView>> seats_view(const Opened& opened) {
  using R = api::KindResult<ipc::SponsorSeatsView>;
  ipc::SponsorSeatsView view;
  view.may_sponsor = may_sponsor(opened.business);
  if (opened.sponsor.own) view.own = ipc::sponsor_view(*opened.sponsor.own, unix_now_secs());
  // An account that is not an administrator skips the service altogether: its seats stay empty and
  // `offline` is not set, since nothing was asked.
  if (view.may_sponsor) {
    auto call = admin_call(opened);
    // A missing client is let through. `prices` then stays empty, the branch below sets `offline`,
    // and the account's own sponsorship is still shown. Other refusals, such as one from the key
    // store, end the command.
    if (!call && call.error() != ErrorKind::ServerUnreachable)
      co_return R(std::unexpect, call.error());
    std::optional<std::array<std::uint32_t, 2>> prices;
    // The client is lent here and moved only into the listing that follows, so the prices have to
    // be fetched first.
    if (call) prices = co_await api::business::sponsor_monthly_prices(call->client);
    if (prices) {
      // Reached only with prices, and prices only with a call, so both dereferences of `call`
      // hold. The two prices are handed on in the order they arrived.
      auto seats = co_await api::business::sponsorships_list(
          *opened.business, *call->key_store, std::move(call->client), opened.sponsor, (*prices)[0],
          (*prices)[1]);
      if (seats) {
        view.seats = std::move(*seats);
      } else if (seats.error() == ErrorKind::ServerUnreachable) {
        // Losing the service between the prices and the listing counts as offline too, while
        // another failure of the listing is answered as an error.
        view.offline = true;
      } else {
        co_return R(std::unexpect, seats.error());
      }
    } else {
      view.offline = true;
    }
  }
  // Extra information only: when the memberships cannot be read the field stays unset and the
  // screen is answered all the same.
  auto elsewhere = co_await api::own_state::read_device_memberships(opened.app->session);
  if (elsewhere && elsewhere->sponsorship) {
    ipc::MembershipView membership;
    // Only the sponsorship part is filled in, even if the other device reported more.
    membership.sponsorship = ipc::sponsorship_membership_view(elsewhere->sponsorship->part);
    view.own_elsewhere =
        ipc::OwnElsewhereView{elsewhere->sponsorship->source.label, std::move(membership)};
  }
  co_return view;
}

// The changed sponsor state saved and the account's membership published; a failed save
// publishes nothing.
rt::awaitable<api::KindResult<void>> save_and_publish(const Opened& opened) {
  auto saved = co_await api::records::save_sponsor_state(opened.engine, opened.sponsor);
  if (!saved) co_return api::KindResult<void>(std::unexpect, saved.error());
  // Nothing is taken from the publishing, so once the state is saved the command counts as done.
  co_await api::own_state::publish_membership(opened.app->session);
  co_return api::KindResult<void>{};
}

// The end of a command that changed the sponsor state: saved, published, then the screen.
rt::awaitable<api::KindResult<ipc::SponsorSeatsView>> save_publish_and_show(const Opened& opened) {
  auto saved = co_await save_and_publish(opened);
  if (!saved) co_return api::KindResult<ipc::SponsorSeatsView>(std::unexpect, saved.error());
  // Shows the state just saved from memory, without loading it again.
  co_return co_await seats_view(opened);
}

// Takes no sponsor lock, as it changes nothing; it shows the state as stored at the moment of
// loading.
rt::awaitable<api::KindResult<ipc::SponsorSeatsView>> screen(api::SessionSlot& slot) {
  auto opened = co_await open_sponsor(slot);
  if (!opened) co_return api::KindResult<ipc::SponsorSeatsView>(std::unexpect, opened.error());
  co_return co_await seats_view(*opened);
}

// The seat removed at the service (under the sponsor lock, so the screen that follows sees it),
// then the screen.
rt::awaitable<api::KindResult<ipc::SponsorSeatsView>> remove(api::SessionSlot& slot,
                                                             SponsorLock* lock, std::string id) {
  using R = api::KindResult<ipc::SponsorSeatsView>;
  // Parsed before the lock is awaited, so a malformed id is refused at once instead of waiting
  // behind another command.
  const auto seat = proto::id16_from_hex(id);
  if (!seat) co_return R(std::unexpect, ErrorKind::InvalidSetting);
  // The guard lives in the coroutine's frame until the answer is made, so the listing in
  // seats_view still runs under the lock.
  auto guard = co_await lock->lock.lock();
  auto admin = co_await open_admin(slot);
  if (!admin) co_return R(std::unexpect, admin.error());
  Opened& opened = admin->opened;
  AdminCall& call = admin->call;
  // The sponsor state is not handed over and stays as it was, which is why no save follows.
  auto removed = co_await api::business::sponsor_remove_seat(*opened.business, *call.key_store,
                                                             std::move(call.client), *seat);
  if (!removed) co_return R(std::unexpect, removed.error());
  co_return co_await seats_view(opened);
}

// A new invite of `scope` ("reply_only" or "two_way", else invalid_setting before anything runs)
// labelled `label`: made at the service and kept in the sponsor state under the sponsor lock,
// then the account's membership published. The invite text carries the seat's secret: it is
// answered to the window and wiped when it cannot be.
rt::awaitable<api::KindResult<ipc::SponsorInviteView>> invite(api::SessionSlot& slot,
                                                              SponsorLock* lock,
                                                              std::string scope_text,
                                                              std::string label) {
  using R = api::KindResult<ipc::SponsorInviteView>;
  const auto scope = proto::sponsor_scope_from_name(scope_text);
  if (!scope) co_return R(std::unexpect, ErrorKind::InvalidSetting);
  // The lock has to come before open_admin, which loads the state. If two invites loaded it at the
  // same time, the later save would be made from a state that lacks the first invite.
  auto guard = co_await lock->lock.lock();
  auto admin = co_await open_admin(slot);
  if (!admin) co_return R(std::unexpect, admin.error());
  Opened& opened = admin->opened;
  AdminCall& call = admin->call;
  // Changes opened.sponsor in memory; until save_and_publish has run, the new invite is not in the
  // stored state.
  auto made = co_await api::business::sponsor_invite(*opened.business, *call.key_store,
                                                     std::move(call.client), opened.sponsor, *scope,
                                                     label, unix_now_secs());
  if (!made) co_return std::move(made);
  auto saved = co_await save_and_publish(opened);
  if (!saved) {
    // Done while `made` still owns the text: destroying the string would free its buffer with the
    // secret left in it.
    proto::wipe_bytes(made->invite.data(), made->invite.size());
    co_return R(std::unexpect, saved.error());
  }
  co_return std::move(made);
}

// The grant of the seat `id` (32 hexadecimal digits, else invalid_setting before anything runs)
// for the account `user`, issued under the sponsor lock, saved with the membership published,
// then the screen.
rt::awaitable<api::KindResult<ipc::SponsorSeatsView>> issue(api::SessionSlot& slot,
                                                            SponsorLock* lock, std::string id,
                                                            std::string user) {
  using R = api::KindResult<ipc::SponsorSeatsView>;
  // Like the scope of an invite, the id is checked before the lock is awaited and before the
  // session is read.
  const auto seat = proto::id16_from_hex(id);
  if (!seat) co_return R(std::unexpect, ErrorKind::InvalidSetting);
  auto guard = co_await lock->lock.lock();
  auto admin = co_await open_admin(slot);
  if (!admin) co_return R(std::unexpect, admin.error());
  Opened& opened = admin->opened;
  AdminCall& call = admin->call;
  // Made from the session that open_admin loaded, so the grant goes out through the same session
  // whose state is saved afterwards.
  auto services = api::business::session_sponsor_services(*opened.app->session);
  auto issued = co_await api::business::sponsor_issue(*opened.business, *call.key_store,
                                                      std::move(call.client), opened.sponsor, *seat,
                                                      user, unix_now_secs(), std::move(services));
  // A refusal returns before the save, so whatever was changed in opened.sponsor up to then is
  // dropped with the frame.
  if (!issued) co_return R(std::unexpect, issued.error());
  co_return co_await save_publish_and_show(opened);
}

// The account's own sponsorship refreshed under the sponsor lock (its grant taken from the
// directory while pending, then renewed at the service), saved with the membership published,
// then the screen. An account without a sponsorship is not_found.
rt::awaitable<api::KindResult<ipc::SponsorSeatsView>> refresh(api::SessionSlot& slot,
                                                              SponsorLock* lock) {
  using R = api::KindResult<ipc::SponsorSeatsView>;
  // Taken before the load, since the loaded state is what gets refreshed, compared and written
  // back.
  auto guard = co_await lock->lock.lock();
  auto opened = co_await open_sponsor(slot);
  if (!opened) co_return R(std::unexpect, opened.error());
  // Tested before a client is built, so an account without a sponsorship gets this answer even
  // when the service cannot be reached.
  if (!opened->sponsor.own) co_return R(std::unexpect, ErrorKind::NotFound);
  auto client = billing_client();
  if (!client) co_return R(std::unexpect, ErrorKind::ServerUnreachable);
  const api::Session& session = *opened->app->session;
  proto::HybridPublicKey own_key;
  // The key is copied into an array of fixed size, so the lengths have to match exactly: a longer
  // source would write past its end and a shorter one would leave part of the key unset.
  if (session.identity_key.size() != own_key.bytes.size())
    co_return R(std::unexpect, ErrorKind::Internal);
  std::copy(session.identity_key.begin(), session.identity_key.end(), own_key.bytes.begin());
  // A copy, because the refresh works on opened->sponsor itself and there would be nothing left to
  // compare with.
  const proto::SponsorState before = opened->sponsor;
  auto refreshed = co_await api::business::refresh_own_sponsorship(
      opened->sponsor, api::business::session_sponsor_services(session), std::move(*client),
      session.own_address, own_key, unix_now_secs());
  if (!refreshed) co_return R(std::unexpect, refreshed.error());
  // Only a real change is worth a write and a publication; a refresh that found nothing new goes
  // straight to the screen.
  if (opened->sponsor != before) co_return co_await save_publish_and_show(*opened);
  co_return co_await seats_view(*opened);
}

// The checkout of the account's own plan that ends its sponsorship: `interval` ("monthly" or
// "yearly", else invalid_setting before anything runs) of the personal plan, paid with the
// sponsorship's plan secret, which is drawn and saved under the sponsor lock on first use (a
// failed save answers storage_failed and presents nothing, so the next checkout draws again
// only when nothing was kept). The payment window opens as kind "sponsor_upgrade".
rt::awaitable<api::KindResult<proto::CheckoutSession>> upgrade_checkout(
    api::SessionSlot& slot, SponsorLock* lock, std::string interval,
    std::optional<std::string> region) {
  using R = api::KindResult<proto::CheckoutSession>;
  // The interval and the client are settled before the lock, so neither refusal waits for another
  // command or draws a secret.
  const auto chosen = billing::interval_from_text(interval);
  if (!chosen) co_return R(std::unexpect, ErrorKind::InvalidSetting);
  auto client = billing_client();
  if (!client) co_return R(std::unexpect, ErrorKind::ServerUnreachable);
  // Carried out of the block below, which holds the lock just for loading, drawing and saving. The
  // checkout call to the service runs after the guard is gone, so a slow answer does not hold up
  // the other sponsor commands.
  std::optional<crypto::Key32> secret;
  {
    auto guard = co_await lock->lock.lock();
    auto opened = co_await open_sponsor(slot);
    if (!opened) co_return R(std::unexpect, opened.error());
    auto drawn = api::business::sponsor_upgrade_secret(opened->sponsor);
    if (!drawn) co_return R(std::unexpect, drawn.error());
    // A secret kept from an earlier checkout is used again without a write. A fresh one must be
    // stored before the service sees it, or a payment could be tied to a secret the account no
    // longer has.
    if (drawn->drawn) {
      // Saves directly rather than through save_and_publish, so a checkout that has only been
      // started publishes no membership.
      auto saved = co_await api::records::save_sponsor_state(opened->engine, opened->sponsor);
      if (!saved) co_return R(std::unexpect, saved.error());
    }
    secret.emplace(std::move(drawn->secret));
  }
  co_return co_await api::business::sponsor_upgrade_checkout(std::move(*client), *secret, *chosen,
                                                             std::move(region));
}

// The upgrade finished once the plan is paid: the service's statement checked and handed to
// the directory, the sponsorship marked upgraded and saved under the sponsor lock, the
// membership published, then the screen.
rt::awaitable<api::KindResult<ipc::SponsorSeatsView>> upgrade_finish(api::SessionSlot& slot,
                                                                     SponsorLock* lock) {
  using R = api::KindResult<ipc::SponsorSeatsView>;
  // Held through the service call as well, because finish_sponsor_upgrade works on the state
  // loaded under it.
  auto guard = co_await lock->lock.lock();
  auto opened = co_await open_sponsor(slot);
  if (!opened) co_return R(std::unexpect, opened.error());
  auto client = billing_client();
  if (!client) co_return R(std::unexpect, ErrorKind::ServerUnreachable);
  auto finished = co_await api::business::finish_sponsor_upgrade(
      opened->sponsor, api::business::session_sponsor_services(*opened->app->session),
      std::move(*client));
  // On failure the stored state is left as it was, so the command can be called again.
  if (!finished) co_return R(std::unexpect, finished.error());
  co_return co_await save_publish_and_show(*opened);
}

// The invite text redeemed under the sponsor lock: the seat claimed at the service, then the
// account's sponsorship saved and its membership published. The text is wiped on every path.
rt::awaitable<api::KindResult<ipc::SponsorRedeemed>> redeem(api::SessionSlot& slot,
                                                            SponsorLock* lock, std::string text) {
  using R = api::KindResult<ipc::SponsorRedeemed>;
  // For refusals made while `text` still holds the invite. Once the text has been moved into the
  // redeem call there is nothing of it here to wipe, so the returns after that point build their
  // answer without this.
  const auto refuse = [&text](ErrorKind kind) {
    proto::wipe_bytes(text.data(), text.size());
    return R(std::unexpect, kind);
  };
  auto guard = co_await lock->lock.lock();
  auto opened = co_await open_sponsor(slot);
  if (!opened) co_return refuse(opened.error());
  auto client = billing_client();
  if (!client) co_return refuse(ErrorKind::ServerUnreachable);
  auto redeemed = co_await api::business::redeem_sponsor_invite(opened->sponsor, std::move(*client),
                                                                std::move(text), unix_now_secs());
  // Passed on unchanged, as the result already has this coroutine's type.
  if (!redeemed) co_return std::move(redeemed);
  auto saved = co_await save_and_publish(*opened);
  // Reached after the service has accepted the claim: the answer is the save's error, and no
  // membership is published.
  if (!saved) co_return R(std::unexpect, saved.error());
  co_return std::move(redeemed);
}

// Sponsored seats bought: `reply_only` and `two_way` seats (together 1 to 1,024, else
// invalid_setting before anything runs) at the region's prices, as the organisation's
// sponsorship key; the payment window opens for the session. Nothing is stored.
rt::awaitable<api::KindResult<proto::CheckoutSession>> seat_checkout(
    api::SessionSlot& slot, std::uint32_t reply_only, std::uint32_t two_way,
    std::optional<std::string> region) {
  using R = api::KindResult<proto::CheckoutSession>;
  // Added in 64 bits, since the sum of two 32-bit counts can wrap. 4,294,967,295 and 2 would come
  // to 1 in 32 bits and pass; here they come to 4,294,967,297 and are refused.
  const std::uint64_t seats = std::uint64_t{reply_only} + two_way;
  if (seats == 0 || seats > proto::kMaxSponsorEntries)
    co_return R(std::unexpect, ErrorKind::InvalidSetting);
  // No sponsor lock is taken, because the state loaded here is only read and nothing is written
  // back.
  auto admin = co_await open_admin(slot);
  if (!admin) co_return R(std::unexpect, admin.error());
  Opened& opened = admin->opened;
  AdminCall& call = admin->call;
  co_return co_await api::business::sponsor_seat_checkout(*opened.business, *call.key_store,
                                                          std::move(call.client), reply_only,
                                                          two_way, std::move(region));
}

// The sponsorship billing view, after cancelling when `cancel`.
rt::awaitable<api::KindResult<ipc::SponsorBillingView>> billing_view(api::SessionSlot& slot,
                                                                     bool cancel) {
  using R = api::KindResult<ipc::SponsorBillingView>;
  auto admin = co_await open_admin(slot);
  if (!admin) co_return R(std::unexpect, admin.error());
  Opened& opened = admin->opened;
  AdminCall& call = admin->call;
  // Viewing and cancelling are the same call apart from the flag, so both commands answer with the
  // same view.
  co_return co_await api::business::sponsor_billing(*opened.business, *call.key_store,
                                                    std::move(call.client), cancel);
}

// The bodies tie each coroutine to the name its outcome is logged under, which is the name it is
// registered with; keep the two equal when renaming a command. Their arguments are taken by value,
// because a coroutine keeps such parameters in its frame, where they outlast the awaits.
rt::awaitable<UiResult<ipc::SponsorSeatsView>> screen_body(api::SessionSlot& slot) {
  co_return logged("business_sponsor_screen", co_await screen(slot));
}
rt::awaitable<UiResult<ipc::SponsorSeatsView>> remove_body(api::SessionSlot& slot,
                                                           SponsorLock* lock, std::string id) {
  co_return logged("business_sponsor_remove", co_await remove(slot, lock, std::move(id)));
}
rt::awaitable<UiResult<ipc::SponsorInviteView>> invite_body(api::SessionSlot& slot,
                                                            SponsorLock* lock, std::string scope,
                                                            std::string label) {
  co_return logged("business_sponsor_invite",
                   co_await invite(slot, lock, std::move(scope), std::move(label)));
}
rt::awaitable<UiResult<ipc::SponsorSeatsView>> issue_body(api::SessionSlot& slot, SponsorLock* lock,
                                                          std::string id, std::string user) {
  co_return logged("business_sponsor_issue",
                   co_await issue(slot, lock, std::move(id), std::move(user)));
}
rt::awaitable<UiResult<ipc::SponsorSeatsView>> refresh_body(api::SessionSlot& slot,
                                                            SponsorLock* lock) {
  co_return logged("business_sponsor_refresh", co_await refresh(slot, lock));
}
rt::awaitable<UiResult<ipc::CheckoutOpened>> upgrade_checkout_body(
    api::SessionSlot& slot, SponsorLock* lock, const PlanLock* plan, std::string interval,
    std::optional<std::string> region) {
  // The logged event tells whether the service gave a checkout session. Opening the payment window
  // comes after it and is not part of that event.
  auto session =
      logged("business_sponsor_upgrade_checkout",
             co_await upgrade_checkout(slot, lock, std::move(interval), std::move(region)));
  // The error is moved into a new result, as the session and the opened checkout are different
  // types.
  if (!session) co_return UiResult<ipc::CheckoutOpened>(std::unexpect, std::move(session.error()));
  co_return billing::open_checkout(*plan, "sponsor_upgrade", *session);
}
rt::awaitable<UiResult<ipc::SponsorSeatsView>> upgrade_finish_body(api::SessionSlot& slot,
                                                                   SponsorLock* lock) {
  co_return logged("business_sponsor_upgrade_finish", co_await upgrade_finish(slot, lock));
}
rt::awaitable<UiResult<ipc::SponsorRedeemed>> redeem_body(api::SessionSlot& slot, SponsorLock* lock,
                                                          std::string text) {
  co_return logged("business_sponsor_redeem", co_await redeem(slot, lock, std::move(text)));
}
rt::awaitable<UiResult<ipc::CheckoutOpened>> checkout_body(api::SessionSlot& slot,
                                                           const PlanLock* plan,
                                                           std::uint32_t reply_only,
                                                           std::uint32_t two_way,
                                                           std::optional<std::string> region) {
  // Logged before the window opens, as in upgrade_checkout_body, with "sponsored_seats" as the
  // kind that tells the two checkouts apart.
  auto session = logged("business_sponsor_checkout",
                        co_await seat_checkout(slot, reply_only, two_way, std::move(region)));
  if (!session) co_return UiResult<ipc::CheckoutOpened>(std::unexpect, std::move(session.error()));
  co_return billing::open_checkout(*plan, "sponsored_seats", *session);
}
rt::awaitable<UiResult<ipc::SponsorBillingView>> billing_body(api::SessionSlot& slot) {
  co_return logged("business_sponsor_billing", co_await billing_view(slot, false));
}
rt::awaitable<UiResult<ipc::SponsorBillingView>> cancel_body(api::SessionSlot& slot) {
  // The true is what cancels; billing_body passes false and only looks.
  co_return logged("business_sponsor_cancel", co_await billing_view(slot, true));
}

// A command over the running session and the sponsorship lock: `body(slot, lock, args...)`, the
// lock handed on as a pointer (the managed state outlives the task).
template <class... Args, class Body>
auto under_sponsor_lock(Body body) {
  // Args are the command's own arguments and have to be spelled out by the caller, since only Body
  // can be deduced; an empty list means the body takes just the slot and the lock. The lock is not
  // taken here: the coroutine awaits it itself, after the checks that need no lock.
  return [body](const Slot& s, SponsorLock& l, Args... args) {
    // The inner lambda copies this pointer. Capturing `l` by reference would tie the task to a
    // parameter of a call that has already returned.
    SponsorLock* lock = &l;
    return on_session_slot(
        s,
        [lock, body](api::SessionSlot& slot, Args... a) {
          return body(slot, lock, std::move(a)...);
        },
        std::move(args)...);
  };
}

}  // namespace

// Binds command names to the bodies. The state and argument entries are listed in the order of the
// handler's parameters, so a new argument has to be put in the same place in both, and in the Args
// of under_sponsor_lock where that is used.
void add_sponsor_commands(CommandRegistry& registry) {
  registry.add("business_sponsor_screen", async_command(state<Slot>("s"), [](const Slot& s) {
                 return on_session_slot(s, screen_body);
               }));
  registry.add("business_sponsor_remove",
               async_command(state<Slot>("s"), state<SponsorLock>("l"), arg<std::string>("id"),
                             under_sponsor_lock<std::string>(remove_body)));
  registry.add("business_sponsor_invite",
               async_command(state<Slot>("s"), state<SponsorLock>("l"), arg<std::string>("scope"),
                             arg<std::string>("label"),
                             under_sponsor_lock<std::string, std::string>(invite_body)));
  registry.add("business_sponsor_issue",
               async_command(state<Slot>("s"), state<SponsorLock>("l"), arg<std::string>("id"),
                             arg<std::string>("user"),
                             under_sponsor_lock<std::string, std::string>(issue_body)));
  registry.add("business_sponsor_refresh", async_command(state<Slot>("s"), state<SponsorLock>("l"),
                                                         under_sponsor_lock<>(refresh_body)));
  // Written out by hand because it needs two managed states: the sponsor lock for the secret and
  // the plan lock for opening the payment window. under_sponsor_lock hands on only the first.
  registry.add("business_sponsor_upgrade_checkout",
               async_command(state<Slot>("s"), state<SponsorLock>("l"), state<PlanLock>("p"),
                             arg<std::string>("interval"), opt_arg<std::string>("region"),
                             [](const Slot& s, SponsorLock& l, PlanLock& p, std::string interval,
                                std::optional<std::string> region) {
                               SponsorLock* lock = &l;  // the managed states outlive the task
                               const PlanLock* plan = &p;
                               return on_session_slot(
                                   s,
                                   [lock, plan](api::SessionSlot& slot, std::string i,
                                                std::optional<std::string> r) {
                                     return upgrade_checkout_body(slot, lock, plan, std::move(i),
                                                                  std::move(r));
                                   },
                                   std::move(interval), std::move(region));
                             }));
  registry.add("business_sponsor_upgrade_finish",
               async_command(state<Slot>("s"), state<SponsorLock>("l"),
                             under_sponsor_lock<>(upgrade_finish_body)));
  // The window calls the argument "invite"; it becomes the `text` that redeem consumes.
  registry.add("business_sponsor_redeem",
               async_command(state<Slot>("s"), state<SponsorLock>("l"), arg<std::string>("invite"),
                             under_sponsor_lock<std::string>(redeem_body)));
  // Takes the plan lock but no sponsor lock, since buying seats stores nothing in the sponsor
  // state. The region may be left out and is then passed on as an empty optional.
  registry.add(
      "business_sponsor_checkout",
      async_command(state<Slot>("s"), state<PlanLock>("p"), arg<std::uint32_t>("reply_only"),
                    arg<std::uint32_t>("two_way"), opt_arg<std::string>("region"),
                    [](const Slot& s, PlanLock& p, std::uint32_t reply_only, std::uint32_t two_way,
                       std::optional<std::string> region) {
                      const PlanLock* plan = &p;  // the managed state outlives the task
                      return on_session_slot(
                          s,
                          [plan](api::SessionSlot& slot, std::uint32_t r, std::uint32_t t,
                                 std::optional<std::string> g) {
                            return checkout_body(slot, plan, r, t, std::move(g));
                          },
                          reply_only, two_way, std::move(region));
                    }));
  // Neither billing command has arguments or saves the sponsor state, so the bodies go to
  // on_session_slot directly.
  registry.add("business_sponsor_billing", async_command(state<Slot>("s"), [](const Slot& s) {
                 return on_session_slot(s, billing_body);
               }));
  registry.add("business_sponsor_cancel", async_command(state<Slot>("s"), [](const Slot& s) {
                 return on_session_slot(s, cancel_body);
               }));
}

}  // namespace vantrel::shell
