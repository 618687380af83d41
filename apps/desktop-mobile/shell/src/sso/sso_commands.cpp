/*
 * Registers the shell's single sign-on commands and holds the coroutines that run them. The
 * commands bound to a session slot begin with screen_context, which gathers the engine, business
 * state, key store and billing client into one context that is then moved into an api call. The
 * join command collects its own pieces instead, because it waits for a browser before it needs the
 * business state. Sync and join change that state under the same BusinessLock. Apart from the
 * plain screen load, each command logs one outcome, success or error, before it answers the UI.
 */
#include "vantrel/shell/sso/sso_commands.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "../business/business_frame.hpp"
#include "vantrel/api/account/key_store.hpp"
#include "vantrel/api/app/app_session.hpp"
#include "vantrel/api/records/state_accessors.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/api/session/session_access.hpp"
#include "vantrel/api/sso/sso_errors.hpp"
#include "vantrel/api/sso/sso_join.hpp"
#include "vantrel/api/sso/sso_screen.hpp"
#include "vantrel/api/sso/sso_sync.hpp"
#include "vantrel/ipc/sso/sso.hpp"
#include "vantrel/proto/encoding/wipe.hpp"
#include "vantrel/shell/account/sign_in_page.hpp"
#include "vantrel/shell/contacts/qr_view.hpp"
#include "vantrel/shell/ipc/glue.hpp"
#include "vantrel/shell/mail/mail_source.hpp"
#include "vantrel/shell/session/on_slot.hpp"
#include "vantrel/shell/shell/endpoints.hpp"
#include "vantrel/shell/startup/program.hpp"

namespace vantrel::shell {
namespace {

using proto::ErrorKind;
using Screen = std::expected<ipc::SsoScreenView, ipc::UiError>;

// Serves the two bodies that answer a screen view; the others build the same UiError inside their
// own result type.
Screen fail(ErrorKind kind) { return Screen(std::unexpect, ipc::UiError::from_kind(kind)); }

// The commands' start: the running session, its business state, the account key store (unless
// `keys` is false: the administrator sign-in presents no organisation key) and the billing
// client, in that order; the first failure answers.
rt::awaitable<api::KindResult<api::SsoScreenContext>> screen_context(api::SessionSlot& slot,
                                                                     bool keys = true) {
  using R = api::KindResult<api::SsoScreenContext>;
  // The handle stays in the coroutine's frame because the session is used again further down,
  // after the business load may have suspended.
  api::AppSessionHandle app = api::slot_current(slot);
  if (!app || !app->session) co_return R(std::unexpect, ErrorKind::NotInitialized);
  mail::EngineHandle engine = api::session_engine(*app->session);
  if (!engine) co_return R(std::unexpect, ErrorKind::NotInitialized);
  auto business = co_await api::records::load_business_state(engine);
  // A failed load and an absent record are different cases: the error ends the command here, while
  // a load that finds nothing passes and becomes a default BusinessState below.
  if (!business) co_return R(std::unexpect, business.error());
  // Stays null when `keys` is false, so whatever receives that context must not count on a key
  // store.
  std::unique_ptr<platform::SecureChip> key_store;
  if (keys) {
    auto opened =
        api::session_account_key_store(app->session.get(), api::software_org_keys_allowed());
    if (!opened) co_return R(std::unexpect, opened.error());
    key_store = std::move(*opened);
  }
  auto client = billing_client();
  if (!client) co_return R(std::unexpect, ErrorKind::ServerUnreachable);
  // The clock is read here, after the load has been awaited, so the context carries the time at
  // which it was completed rather than the time the command began.
  co_return api::SsoScreenContext{std::move(engine),    business->value_or(proto::BusinessState{}),
                                  std::move(key_store), std::move(*client),
                                  billing_scim_url(),   unix_now_secs()};
}

// Loading the screen changes nothing and logs nothing; a failure goes straight to the UI as its
// error kind.
rt::awaitable<Screen> screen_body(api::SessionSlot& slot) {
  auto context = co_await screen_context(slot);
  if (!context) co_return fail(context.error());
  auto view = co_await api::sso_screen(std::move(*context));
  if (!view) co_return fail(view.error());
  add_sso_link_qr(*view);
  co_return std::move(*view);
}

// Split from configure_body so that a failed context and a failed configure come back as one
// result, which the caller can log in a single place.
rt::awaitable<api::KindResult<ipc::SsoScreenView>> configured(api::SessionSlot& slot,
                                                              ipc::IdpInput idp, std::uint16_t port,
                                                              bool admin_sign_in) {
  auto context = co_await screen_context(slot);
  if (!context) co_return api::KindResult<ipc::SsoScreenView>(std::unexpect, context.error());
  co_return co_await api::sso_configure(std::move(*context), std::move(idp), port, admin_sign_in);
}

rt::awaitable<Screen> configure_body(api::SessionSlot& slot, ipc::IdpInput idp, std::uint16_t port,
                                     bool admin_sign_in) {
  auto view = co_await configured(slot, std::move(idp), port, admin_sign_in);
  // Runs before the error return so that failures are logged too. The view is reduced to success
  // or an error kind, so none of the identity provider's settings reach the log call.
  api::sso_outcome_log(api::kSsoConfiguredEvent,
                       view ? std::expected<void, ErrorKind>{}
                            : std::expected<void, ErrorKind>(std::unexpect, view.error()));
  if (!view) co_return fail(view.error());
  add_sso_link_qr(*view);
  co_return std::move(*view);
}

// The sync holds the business lock from before the business state is loaded until it is saved.
rt::awaitable<std::expected<ipc::SsoSyncResult, ipc::UiError>> sync_body(api::SessionSlot& slot,
                                                                         BusinessLock* lock) {
  using R = std::expected<ipc::SsoSyncResult, ipc::UiError>;
  // Declared outside the locked block so that the result outlives the lock. The Internal error is
  // only a starting value: both branches below overwrite it.
  api::KindResult<ipc::SsoSyncResult> synced(std::unexpect, ErrorKind::Internal);
  {
    // The guard ends with this block, so logging and answering happen after the lock is released.
    // Taking the lock after screen_context would let a join save in between, and the sync would
    // then work from an old state.
    auto held = co_await lock->lock.lock();
    auto context = co_await screen_context(slot);
    if (context) {
      auto call = api::sso_sync(std::move(*context));
      synced = co_await std::move(call);
    } else {
      synced = std::unexpected(context.error());
    }
  }
  api::sso_outcome_log(api::kSsoSyncedEvent,
                       synced ? std::expected<void, ErrorKind>{}
                              : std::expected<void, ErrorKind>(std::unexpect, synced.error()));
  if (!synced) co_return R(std::unexpect, ipc::UiError::from_kind(synced.error()));
  co_return std::move(*synced);
}

// The token's JSON text, wiped once written; nothing of it is logged.
rt::awaitable<std::expected<crypto::SecretBytes, ipc::UiError>> scim_token_body(
    api::SessionSlot& slot) {
  using R = std::expected<crypto::SecretBytes, ipc::UiError>;
  // The starting error is replaced on both paths, so a missing context and a failed token request
  // reach the same log call and the same error return.
  api::KindResult<crypto::SecretBytes> token(std::unexpect, ErrorKind::Internal);
  auto context = co_await screen_context(slot);
  if (context) {
    auto call = api::sso_scim_token(std::move(*context));
    token = co_await std::move(call);
  } else {
    token = std::unexpected(context.error());
  }
  api::sso_outcome_log(api::kScimTokenMadeEvent,
                       token ? std::expected<void, ErrorKind>{}
                             : std::expected<void, ErrorKind>(std::unexpect, token.error()));
  if (!token) co_return R(std::unexpect, ipc::UiError::from_kind(token.error()));
  co_return std::move(*token);
}

// How long the administrator sign-in waits for the browser to come back.
constexpr std::chrono::seconds kSignInWait{300};

// The administrator's sign-in through the desktop's browser; the page shows `done` at the end.
rt::awaitable<std::expected<ipc::SsoGateView, ipc::UiError>> admin_sign_in_body(
    api::SessionSlot& slot, std::shared_ptr<host::Opener> opener, std::string done) {
  using R = std::expected<ipc::SsoGateView, ipc::UiError>;
  api::KindResult<ipc::SsoGateView> gate(std::unexpect, ErrorKind::Internal);
  // With false, no key store is opened, so a device whose key store fails to open can still get
  // through this sign-in.
  auto context = co_await screen_context(slot, false);
  if (context) {
    // The lambda holds its own shared_ptr copy, so the opener lives as long as the callback does.
    // A null opener answers false, as does a page that fails to open.
    api::SsoBrowserOpen open = [opener](std::string_view address) {
      return opener != nullptr && open_sign_in_page(*opener, address).has_value();
    };
    auto call =
        api::sso_admin_sign_in(std::move(*context), std::move(open), std::move(done), kSignInWait);
    gate = co_await std::move(call);
  } else {
    gate = std::unexpected(context.error());
  }
  api::sso_outcome_log(api::kSsoAdminSignedInEvent,
                       gate ? std::expected<void, ErrorKind>{}
                            : std::expected<void, ErrorKind>(std::unexpect, gate.error()));
  if (!gate) co_return R(std::unexpect, ipc::UiError::from_kind(gate.error()));
  co_return std::move(*gate);
}

// Joining from the organisation's join link: the sign-in and the service's enrolment run without
// the business lock; the invitation it answers is joined under it, from the load to the save.
rt::awaitable<std::expected<ipc::BusinessStatusView, ipc::UiError>> join_body(
    const Slot& s, BusinessLock* lock, std::shared_ptr<host::Opener> opener, std::string link,
    std::string done) {
  using R = std::expected<ipc::BusinessStatusView, ipc::UiError>;
  // The steps run in a coroutine lambda called on the spot, so each early co_return lands in
  // `joined` and is logged once below. Capturing by reference works because the lambda object
  // lasts until the end of this full expression, which includes the co_await, and join_body's
  // frame holds the parameters.
  auto joined = co_await [&]() -> rt::awaitable<R> {
    // Checked first, so a malformed link fails before a browser opens or the billing client is
    // made. The parsed id serves only as this check; the full link text is what goes to the
    // invitation call.
    auto id = api::parse_sso_join_text(link);
    if (!id) co_return R(std::unexpect, ipc::UiError::from_kind(id.error()));
    const mail::EngineHandle engine = business::running_engine(s);
    if (!engine) co_return R(std::unexpect, ipc::UiError::from_kind(ErrorKind::NotInitialized));
    auto client = billing_client();
    if (!client) co_return R(std::unexpect, ipc::UiError::from_kind(ErrorKind::ServerUnreachable));
    api::SsoBrowserOpen open = [opener](std::string_view address) {
      return opener != nullptr && open_sign_in_page(*opener, address).has_value();
    };
    // The wait can last 300 seconds, that is five minutes. Holding the business lock across it
    // would stall a sync for as long.
    auto invitation = co_await api::sso_join_invitation(
        *client, link, unix_now_secs(), std::move(open), std::move(done), kSignInWait);
    if (!invitation) co_return R(std::unexpect, ipc::UiError::from_kind(invitation.error()));
    // Declared after the invitation and therefore destroyed before it, on each return from here
    // on, including a failed state load.
    const proto::WipeOnExit wipe{*invitation};
    // Held until the lambda finishes. The state is loaded only now, so changes saved by a sync
    // during the browser wait are included.
    auto guard = co_await lock->lock.lock();
    auto loaded = co_await api::records::load_business_state(engine);
    if (!loaded) co_return R(std::unexpect, ipc::UiError::from_kind(loaded.error()));
    proto::BusinessState state = loaded->value_or(proto::BusinessState{});
    // Awaited here rather than handed back unfinished, so the lock, the state and the invitation
    // all stay alive until the join step is done.
    co_return co_await business::business_join_step(s, engine, state, *invitation);
  }();
  // The error is already a UiError by now, so its code is logged instead of an error kind; nullopt
  // stands for success.
  api::sso_outcome_log_code(api::kSsoJoinedEvent,
                            joined ? std::nullopt : std::optional(joined.error().code));
  co_return joined;
}

}  // namespace

// Fills in the QR picture of the join link in place. A view without sso settings or without a link
// is left alone, and if the QR cannot be made the view still goes out with its plain link.
void add_sso_link_qr(ipc::SsoScreenView& view) {
  if (!view.sso || !view.sso->link) return;
  auto qr = make_qr_view(*view.sso->link);
  if (qr) view.sso->link_qr = std::move(*qr);
}

// The command and argument names are the contract with the UI's calls, so renaming one here means
// changing its callers as well. Arguments after the slot are passed on to the body in the order
// given.
void add_sso_commands(CommandRegistry& registry) {
  registry.add("business_sso_screen", async_command(state<Slot>("s"), [](const Slot& s) {
                 return on_session_slot(s, screen_body);
               }));
  registry.add("business_sso_configure",
               async_command(state<Slot>("s"), arg<ipc::IdpInput>("idp"),
                             arg<std::uint16_t>("loopbackPort"), arg<bool>("adminSignIn"),
                             [](const Slot& s, ipc::IdpInput idp, std::uint16_t port, bool admin) {
                               return on_session_slot(s, configure_body, std::move(idp), port,
                                                      admin);
                             }));
  registry.add("business_sso_sync", async_command(state<Slot>("s"), state<BusinessLock>("l"),
                                                  [](const Slot& s, BusinessLock& l) {
                                                    // The managed state outlives every task.
                                                    BusinessLock* lock = &l;
                                                    // Passes a pointer to the managed lock itself, the
                                                    // same one the join command receives; that sharing
                                                    // is what keeps the two from overlapping.
                                                    return on_session_slot(s, sync_body, lock);
                                                  }));
  registry.add("business_sso_admin_sign_in",
               async_command(state<Slot>("s"), state<Mail>("m"), arg<std::string>("done"),
                             [](const Slot& s, Mail& m, std::string done) {
                               return on_session_slot(s, admin_sign_in_body, m.opener,
                                                      std::move(done));
                             }));
  // Calls join_body directly instead of through on_session_slot, since the engine lookup and the
  // join step both take the Slot itself.
  registry.add("business_sso_join",
               async_command(
                   state<Slot>("s"), state<BusinessLock>("l"), state<Mail>("m"),
                   arg<std::string>("link"), arg<std::string>("done"),
                   [](const Slot& s, BusinessLock& l, Mail& m, std::string link, std::string done) {
                     // The managed states outlive every task.
                     return join_body(s, &l, m.opener, std::move(link), std::move(done));
                   }));
  registry.add("business_scim_token", async_command(state<Slot>("s"), [](const Slot& s) {
                 return on_session_slot(s, scim_token_body);
               }));
}

}  // namespace vantrel::shell
