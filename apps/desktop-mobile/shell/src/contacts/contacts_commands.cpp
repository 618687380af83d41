/*
 * Holds the state the contact commands share and registers those commands with the shell.
 * ContactsHandle stores replaceable callbacks for the contacts service, the running session and
 * the clock, plus an invite base; its getters look these up again on each call. Most commands pass
 * their arguments to a `_body` function, which gets the service, does the work and returns a
 * KindResult that as_reply turns into the reply. Exchange commands instead take the running app
 * from Slot and await network calls. Invite commands and the QR scan meet in PendingLink: a scan
 * stores an invite there, the invite screen and request read it, and closing clears it.
 */
#include "vantrel/shell/contacts/contacts_commands.hpp"

#include <algorithm>
#include <chrono>
#include <expected>
#include <type_traits>
#include <utility>
#include <vector>

#include "vantrel/api/account/small_ops.hpp"
#include "vantrel/api/contacts/safety_code.hpp"
#include "vantrel/api/requests/contact_frames.hpp"
#include "vantrel/api/requests/contact_texts.hpp"
#include "vantrel/api/requests/request_status.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/ipc/contacts/contacts.hpp"
#include "vantrel/ipc/errors.hpp"
#include "vantrel/proto/base/error_kind.hpp"
#include "vantrel/proto/deployment/endpoint_resolution.hpp"
#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/wipe.hpp"
#include "vantrel/proto/encoding/wire.hpp"
#include "vantrel/proto/identity/invite_link.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/shell/contacts/email_invite.hpp"
#include "vantrel/shell/contacts/qr_view.hpp"
#include "vantrel/shell/host/desktop_services.hpp"
#include "vantrel/shell/host/window_host.hpp"
#include "vantrel/shell/ipc/glue.hpp"
#include "vantrel/shell/legal/legal.hpp"
#include "vantrel/shell/mail/mail_source.hpp"
#include "vantrel/shell/startup/program.hpp"

namespace vantrel::shell {

namespace {

constexpr std::string_view kContactsTarget = "vantrel::shell::contacts";

using ServiceOp = api::KindResult<void> (api::ContactsService::*)(std::string_view);

template <class T>
using CommandResult = std::expected<T, ipc::CommandError>;

// The reply form of a service result: its value, or its kind's {code, message}.
template <class T>
CommandResult<T> as_reply(api::KindResult<T> r) {
  // The error is tested first because reading the value of a failed result is undefined.
  if (!r) return std::unexpected(ipc::CommandError::from_kind(r.error()));
  // An expected of void has no value to move out, so the branch is chosen at compile time and the
  // moving line is not instantiated for void.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// Runs one member operation on the current service. The local result shares ownership of the
// service, so a session that ends meanwhile cannot destroy it under the call. In `**service` the
// first star opens the result and the second the shared pointer.
api::KindResult<void> run_op(const ContactsHandle& h, const std::string& user_id, ServiceOp op) {
  auto service = h.service();
  if (!service) return std::unexpected(service.error());
  return ((**service).*op)(user_id);
}

// Writes the event name and, on failure, the error code. The user id is not passed in, so it stays
// out of these log lines.
void log_outcome(std::string_view event, const api::KindResult<void>& r) {
  if (r) {
    VANTREL_EVENT(rt::log::Level::Info, kContactsTarget, "contact_outcome",
                  rt::log::Field("event", event));
  } else {
    VANTREL_EVENT(rt::log::Level::Warn, kContactsTarget, "contact_outcome",
                  rt::log::Field("event", event),
                  rt::log::Field("code", proto::error_code(r.error())));
  }
}

// A row whose body is one service operation on a user id, answering null.
template <Route R>
Handler op_row(ServiceOp op) {
  // `op` is captured by value because the handler is kept in the registry and runs long after
  // op_row has returned.
  auto body = [op](const ContactsHandle& h, const std::string& user_id) {
    return as_reply(run_op(h, user_id, op));
  };
  // The route is a template argument, so the command wrapper is fixed at compile time and the
  // other one is not built for that row.
  if constexpr (R == Route::Inline) {
    return inline_command(state<ContactsHandle>("h"), arg<std::string>("userId"), std::move(body));
  } else {
    return glue_command(state<ContactsHandle>("h"), arg<std::string>("userId"), std::move(body));
  }
}

}  // namespace

// Takes effect from the next service() call; a caller that already holds a service keeps the one
// it got.
void ContactsHandle::set_provider(Provider provider) {
  std::lock_guard lk(mutex_);
  provider_ = std::move(provider);
}

// Gives the current service, or NotInitialized both when no provider is set and when the provider
// answers null. Callers may therefore dereference a successful result without a further null
// check.
api::KindResult<std::shared_ptr<api::ContactsService>> ContactsHandle::service() const {
  Provider provider;
  {
    std::lock_guard lk(mutex_);
    // The provider is copied under the lock and called after it is released. Calling it with the
    // lock held could deadlock if it came back into this handle, and would make other users of the
    // handle wait for it.
    provider = provider_;
  }
  std::shared_ptr<api::ContactsService> service = provider ? provider() : nullptr;
  if (!service) return std::unexpected(proto::ErrorKind::NotInitialized);
  return service;
}

void ContactsHandle::set_session_provider(SessionProvider provider) {
  std::lock_guard lk(mutex_);
  session_provider_ = std::move(provider);
}

// May return null, and may also return an app whose session is null, so callers have to test both.
// Uses the same copy-then-call pattern as service().
api::AppSessionHandle ContactsHandle::running() const {
  SessionProvider provider;
  {
    std::lock_guard lk(mutex_);
    provider = session_provider_;
  }
  return provider ? provider() : nullptr;
}

// The clock must count seconds since the Unix epoch, as the system fallback in now() does, because
// its value is compared with invite expiry times. An empty function brings the system clock back.
void ContactsHandle::set_clock(std::function<std::uint64_t()> clock) {
  std::lock_guard lk(mutex_);
  clock_ = std::move(clock);
}

std::uint64_t ContactsHandle::now() const {
  std::function<std::uint64_t()> clock;
  {
    std::lock_guard lk(mutex_);
    clock = clock_;
  }
  if (clock) return clock();
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives a negative count. Cast directly, -1 would become
  // 18446744073709551615 and make invites look long expired, so it is clamped to 0.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

void ContactsHandle::set_invite_base(std::optional<std::string> base) {
  std::lock_guard lk(mutex_);
  invite_base_ = std::move(base);
}

// A base set through set_invite_base wins; with nullopt the configured one is used. The
// configuration is read after the lock is released.
std::optional<std::string> ContactsHandle::invite_base() const {
  {
    std::lock_guard lk(mutex_);
    if (invite_base_) return *invite_base_;
  }
  return config::invite_link_base();
}

// Writes the digest as lowercase hex in groups of two bytes: the bytes ab cd 01 23 become "abcd
// 0123".
std::string fingerprint_groups(const proto::Digest32& digest) {
  static constexpr std::string_view kHex = "0123456789abcdef";
  std::string out;
  // Two digits per byte plus one place per pair. For 32 bytes that is 64 + 16 = 80, one more than
  // the 79 characters written, so the string does not grow while it is filled.
  out.reserve(digest.size() * 2 + digest.size() / 2);
  for (std::size_t i = 0; i < digest.size(); ++i) {
    // A space goes before bytes 2, 4, 6 and so on. Index 0 is left out, so there is no leading
    // space, and none follows the last byte.
    if (i > 0 && i % 2 == 0) out.push_back(' ');
    // High half first: for 0xab, the shift gives 10, which is 'a', and the mask on the next line
    // gives 11, which is 'b'.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

// Sends the request for the pending invite and answers with the screen as it stands afterwards.
// The checks run from missing service to missing invite, bad note and expiry, so the first that
// fails decides the error and nothing has been sent by then.
api::KindResult<ipc::InviteScreenView> contacts_send_invite_request_body(
    const ContactsHandle& h, const links::PendingLink& pending, const std::string& note) {
  auto service = h.service();
  if (!service) return std::unexpected(service.error());
  // The invite is copied out; the pending link is not held while the request goes.
  const auto held = pending.get();
  // `parts` points into `held`, so `held` must stay in scope until the request has been made. A
  // pending link of another kind gives null here and is answered like no link at all.
  const auto* parts = held ? std::get_if<links::InviteLinkParts>(&*held) : nullptr;
  if (parts == nullptr) return std::unexpected(proto::ErrorKind::NotFound);
  if (auto checked = invite_note_check(note); !checked) return std::unexpected(checked.error());
  // The expiry second itself already counts as expired: with expires_at 1000, a request at 999
  // passes and one at 1000 is refused.
  if (parts->invite.expires_at <= h.now()) return std::unexpected(proto::ErrorKind::InviteExpired);
  auto screen = contacts_invite_screen_body(h, pending);
  // Only a New relation leads to a request. For other states the screen is returned unchanged as a
  // success, so repeating the command once the relation has changed does not send again.
  if (!screen || screen->status != ipc::ContactRelation::New) return screen;
  if (auto sent = (**service).contact_invite_request(parts->invite, note); !sent) {
    return std::unexpected(sent.error());
  }
  // Built a second time because the relation was read before the request, and the reply has to
  // show the state after it.
  return contacts_invite_screen_body(h, pending);
}

api::KindResult<void> personal_code_ask_first_set(api::SettingsService& settings, bool ask_first) {
  return settings_set_personal_code_ask_first(settings, ask_first);
}

api::KindResult<ipc::ContactsOverviewView> contacts_overview_body(const ContactsHandle& h) {
  auto service = h.service();
  if (!service) return std::unexpected(service.error());
  return (**service).contacts_overview(h.now());
}

// Joins the service's safety number with a QR picture of its payload. If the picture cannot be
// made the whole call fails, so a view without its code is not returned.
api::KindResult<ipc::SafetyNumberView> contacts_safety_number_body(const ContactsHandle& h,
                                                                   const std::string& user_id) {
  auto service = h.service();
  if (!service) return std::unexpected(service.error());
  auto number = (**service).contact_safety_number_view(user_id);
  if (!number) return std::unexpected(number.error());
  // The payload goes through the byte variant of the QR maker, unlike invites, which use
  // make_qr_view.
  auto qr = make_qr_view_bytes(number->qr_payload);
  if (!qr) return std::unexpected(qr.error());
  ipc::SafetyNumberView view;
  view.user_id = std::move(number->user_id);
  view.display_name = std::move(number->display_name);
  view.groups = std::move(number->groups);
  view.qr = std::move(*qr);
  view.verified = number->verified;
  view.key_changed = number->key_changed;
  return view;
}

// Refuses a discovery method that the session's policy lists as switched off. The list names what
// is forbidden, so an empty list allows everything.
api::KindResult<void> discovery_policy_check(const ContactsHandle& h,
                                             proto::DiscoveryMethod method) {
  const api::AppSessionHandle app = h.running();
  // Without a session there is no policy to apply and the check passes. It is no proof of a
  // running session; callers still need their own service lookup.
  if (app == nullptr || app->session == nullptr) return {};
  const auto& off = api::session_policy_snapshot(*app->session).contacts.discovery_off;
  if (std::find(off.begin(), off.end(), method) != off.end())
    return std::unexpected(proto::ErrorKind::PolicyRestricted);
  return {};
}

api::KindResult<ipc::InviteCreatedView> contacts_create_invite_body(const ContactsHandle& h,
                                                                    std::uint64_t valid_secs) {
  // The policy is asked before the service, so a forbidden invite is answered with
  // PolicyRestricted and no invite is created.
  if (auto allowed = discovery_policy_check(h, proto::DiscoveryMethod::InviteLinks); !allowed)
    return std::unexpected(allowed.error());
  auto service = h.service();
  if (!service) return std::unexpected(service.error());
  const auto base = h.invite_base();
  // make_qr_view is handed over as a function, so the QR code is made from the text the service
  // itself builds. The lifetime in seconds and the current time go in separately.
  return (**service).expiring_token_text(valid_secs, h.now(), base, make_qr_view);
}

// Describes the pending invite without changing it. An expired invite is not an error here: expiry
// and current time go into the relation, and the result is shown as the status.
api::KindResult<ipc::InviteScreenView> contacts_invite_screen_body(
    const ContactsHandle& h, const links::PendingLink& pending) {
  auto service = h.service();
  if (!service) return std::unexpected(service.error());
  const auto held = pending.get();
  const auto* parts = held ? std::get_if<links::InviteLinkParts>(&*held) : nullptr;
  if (parts == nullptr) return std::unexpected(proto::ErrorKind::NotFound);
  const proto::InviteLink& invite = parts->invite;
  ipc::InviteScreenView view;
  view.user_id = proto::fmt_user_address(invite.address);
  view.expires_at = invite.expires_at;
  // Depends on the time of the call, so the same invite can give another status later.
  // contacts_send_invite_request_body relies on this value to decide whether to send.
  view.status = (**service).contact_relation(invite.address, invite.expires_at, h.now());
  view.fingerprint = fingerprint_groups(invite.fp_digest);
  return view;
}

api::KindResult<ipc::ContactDetailView> contacts_detail_body(const ContactsHandle& h,
                                                             const std::string& user_id) {
  auto service = h.service();
  if (!service) return std::unexpected(service.error());
  auto view = (**service).contact_detail_view(user_id);
  if (!view) return std::unexpected(view.error());
  return *view;
}

api::KindResult<ipc::SendCheckView> contacts_send_check_body(
    const ContactsHandle& h, std::span<const std::string> recipients) {
  auto service = h.service();
  if (!service) return std::unexpected(service.error());
  return (**service).contacts_check_recipients(recipients);
}

// Does the same as an op_row command but also logs the outcome. That is why enabling and disabling
// are registered through user_row with their own bodies.
api::KindResult<void> contacts_enable_body(const ContactsHandle& h, const std::string& user_id) {
  auto r = run_op(h, user_id, &api::ContactsService::contact_enable);
  log_outcome("contact_enabled", r);
  return r;
}

api::KindResult<void> contacts_disable_body(const ContactsHandle& h, const std::string& user_id) {
  auto r = run_op(h, user_id, &api::ContactsService::contact_disable);
  log_outcome("contact_disabled", r);
  return r;
}

namespace {

// Returns the slot's app only if it has a session, and null otherwise, so callers need a single
// test before using `app->session`. The app's settings are not checked here.
std::shared_ptr<api::AppSession> running_app(const Slot& s) {
  const auto slot = s.slot();
  auto app = slot ? api::slot_current(*slot) : nullptr;
  return app && app->session ? app : nullptr;
}

// The braces fill the view by position, so the order here must follow the order of the fields in
// ExchangeAcceptView.
ipc::ExchangeAcceptView accept_view(api::requests::ExchangeAcceptance a) {
  return {std::move(a.user_id), std::move(a.text), std::move(a.safety_number), a.network};
}

ipc::ExchangeReceiveView receive_view(api::requests::ExchangeOutcome o) {
  using R = api::requests::ExchangeResult;
  switch (o.result) {
    case R::Pending:
      return ipc::exchange_receive::Pending{std::move(o.user_id)};
    case R::AlreadyContact:
      return ipc::exchange_receive::AlreadyContact{std::move(o.user_id)};
    case R::ContactAdded:
      return ipc::exchange_receive::ContactAdded{std::move(o.user_id), std::move(o.safety_number)};
    // Dropped shares the return after the switch, which also catches a value outside the
    // enumerators. That answer carries no user id, so the screen is not told whose text was
    // dropped.
    case R::Dropped:
      break;
  }
  return ipc::exchange_receive::Dropped{};
}

}  // namespace

rt::awaitable<api::KindResult<ipc::ExchangeReceiveView>> contacts_exchange_receive_body(
    const Slot& s, std::string text) {
  // The local `app` shares ownership and lives in the coroutine frame, so the session stays alive
  // while the call below is suspended, even if the slot moves on to another app.
  const auto app = running_app(s);
  if (!app) co_return std::unexpected(proto::ErrorKind::NotInitialized);
  auto outcome = co_await api::requests::receive_contact_text(app->session, std::move(text), {},
                                                              app->settings);
  if (!outcome) co_return std::unexpected(outcome.error());
  co_return receive_view(std::move(*outcome));
}

rt::awaitable<api::KindResult<ipc::ExchangeAcceptView>> contacts_exchange_accept_body(
    const Slot& s, std::string user_id) {
  const auto app = running_app(s);
  if (!app) co_return std::unexpected(proto::ErrorKind::NotInitialized);
  // A sponsored account accepts no one from outside its sponsoring organisation.
  if (auto screened = co_await api::business::sponsored_contact_check(app->session, user_id);
      !screened) {
    co_return std::unexpected(screened.error());
  }
  // The screening above receives user_id as an lvalue and this last use moves it. Moving it
  // earlier would leave an unspecified string to be accepted here.
  auto accepted = co_await api::requests::accept_contact_request(app->session, std::move(user_id));
  if (!accepted) co_return std::unexpected(accepted.error());
  co_return accept_view(std::move(*accepted));
}

rt::awaitable<api::KindResult<void>> contacts_accept_request_body(const Slot& s,
                                                                  const ContactsHandle& h,
                                                                  std::string user_id) {
  // With a running app the acceptance goes through the exchange, and its error is final: there is
  // no fallback to the local service. The details in the accepted view are dropped because this
  // command answers null.
  if (running_app(s)) {
    auto accepted = co_await contacts_exchange_accept_body(s, std::move(user_id));
    if (!accepted) co_return std::unexpected(accepted.error());
    co_return api::KindResult<void>{};
  }
  auto service = h.service();
  if (!service) co_return std::unexpected(service.error());
  // Reached only when no app was running, so user_id has not been moved from.
  co_return (**service).contact_accept_pending(user_id);
}

namespace {

constexpr std::size_t kVerificationCodeLen = 65;

using ScanReply = std::expected<ipc::ScanResult, ipc::UiError>;

// Scan replies carry a UiError instead of the CommandError used elsewhere, so they are built here
// and do not pass through as_reply.
ScanReply scan_refused(proto::ErrorKind kind) {
  return ScanReply(std::unexpect, ipc::UiError::from_kind(kind));
}

// A decoded payload read in this order: 65 bytes starting with 1 are a verification code
// (checked, in constant time, against the code of the contact being verified; none given:
// unrecognized); else trimmed UTF-8 text that is a user address; else an invite link of the
// "vantrel" scheme valid now, which becomes the pending link; else unrecognized.
ScanReply classify_scanned(const api::ContactsService& service, links::PendingLink& pending,
                           std::string_view payload, const std::optional<std::string>& contact,
                           std::uint64_t now) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(payload.data());
  // The length is compared first, so an empty payload never has its first byte read. This test
  // must precede the text tests, since byte 1 is also valid UTF-8 and such a code could otherwise
  // be taken for text.
  if (payload.size() == kVerificationCodeLen && bytes[0] == 1) {
    if (!contact) return ipc::scan_result::Unrecognized{};
    auto matched = api::match_safety_code(service, *contact, std::span(bytes, payload.size()));
    if (!matched) return scan_refused(matched.error());
    // The result has two layers: an error means the comparison could not be made, while an empty
    // optional means it was made and the codes differ.
    if (!*matched) return ipc::scan_result::Mismatch{};
    return ipc::scan_result::Verified{std::move(**matched)};
  }
  if (!proto::is_valid_utf8(payload)) return ipc::scan_result::Unrecognized{};
  // `text` is only a view into the payload, which the caller wipes after this returns. The replies
  // are therefore built from parsed values, not from this view.
  const std::string_view text = proto::trim_white_space(payload);
  if (auto address = proto::parse_user_address(text)) {
    return ipc::scan_result::UserId{ipc::route::ContactAdd{proto::fmt_user_address(*address)}};
  }
  // The length limit guards the link parser alone and is applied to the trimmed text, so
  // surrounding white space does not count towards it.
  if (text.size() <= links::kLinkMaxLen) {
    if (auto invite = proto::parse_invite_link(text, "vantrel", now)) {
      links::ParsedLink link = links::InviteLinkParts{std::move(*invite)};
      // The route is taken before the link is stored, because storing moves the link away.
      ipc::ContactRoute route = links::link_route(link);
      pending.store(std::move(link));
      return ipc::scan_result::Invite{std::move(route)};
    }
  }
  return ipc::scan_result::Unrecognized{};
}

}  // namespace

rt::awaitable<ScanReply> contacts_scan_body(App& app, const ContactsHandle& h,
                                            links::PendingLink& pending, std::uint32_t width,
                                            std::uint32_t height, std::string luma,
                                            std::optional<std::string> contact) {
  // Looked up before the frame is searched, so a scan without a session fails at once. The result
  // also keeps the service alive across the suspension for classify_scanned.
  auto service = h.service();
  if (!service) co_return scan_refused(service.error());
  // The image is moved into the job, not copied, and moved on from there. The lambda has to be
  // mutable for the second move.
  auto job = [width, height, luma = std::move(luma)]() mutable {
    return api::scan_frame(width, height, std::move(luma));
  };
  api::KindResult<std::optional<std::string>> scanned = std::unexpected(proto::ErrorKind::Internal);
  try {
    scanned = co_await rt::spawn_blocking(std::move(job));
  } catch (const rt::TaskAborted&) {
    throw;
  } catch (...) {
    co_return scan_refused(proto::ErrorKind::Internal);
  }
  if (!scanned) co_return scan_refused(scanned.error());
  // A frame without a code is a normal answer, not an error.
  if (!*scanned) co_return ipc::scan_result::Nothing{};
  std::string payload = std::move(**scanned);
  // The time is read after the search, so an invite that expired while the frame was being
  // processed is judged by the later time.
  ScanReply reply = classify_scanned(**service, pending, payload, contact, h.now());
  // Has to come after classification, which reads the payload, and before the reply is returned.
  proto::wipe_bytes(payload.data(), payload.size());
  if (reply && std::holds_alternative<ipc::scan_result::Invite>(*reply)) {
    VANTREL_EVENT(rt::log::Level::Info, kContactsTarget, "qr_invite_scanned",
                  rt::log::Field("event", "qr_invite_scanned"));
    // An app that is not a HostApp has no window to show. The invite is still stored and returned
    // in that case.
    if (auto* host_app = dynamic_cast<host::HostApp*>(&app)) {
      host::WindowHost& host = host_app->host();
      // After the await the coroutine may be on another thread, so the window work is posted to
      // the main one. The closure holds `host` by reference, so the host must outlive the posted
      // call.
      host.post_to_main([&host] { links::show_main_window(host); });
    }
  }
  co_return reply;
}

void add_contacts_commands(CommandRegistry& registry) {
  // The program that offers these commands also follows its requests' delivery: every app
  // session it brings up starts the request status task.
  api::requests::install_engine_event_starter();
  using S = api::ContactsService;
  // Blocking is the one row on the inline route; the other op_row commands below use the glue
  // route.
  registry.add("contacts_block", op_row<Route::Inline>(&S::contact_block));
  registry.add("contacts_unblock", op_row<Route::Glue>(&S::contact_unblock));
  registry.add("contacts_mark_verified", op_row<Route::Glue>(&S::contact_mark_verified));
  registry.add("contacts_unverify", op_row<Route::Glue>(&S::contact_unverify));
  registry.add("contacts_accept_key_change", op_row<Route::Glue>(&S::contact_accept_key_change));
  registry.add("contacts_reject_key_change", op_row<Route::Glue>(&S::contact_reject_key_change));
  registry.add("contacts_decline_request", op_row<Route::Glue>(&S::contact_decline_request));
  // Registers a body that takes a user id. `registry` is captured by reference because the helper
  // is used only within this function, while `body` is copied into the handler that stays behind.
  // as_reply deduces the type, so bodies with and without a value both fit.
  const auto user_row = [&registry](std::string_view name, auto body) {
    registry.add(name, glue_command(state<ContactsHandle>("h"), arg<std::string>("userId"),
                                    [body](const ContactsHandle& h, const std::string& user_id) {
                                      return as_reply(body(h, user_id));
                                    }));
  };
  user_row("contacts_enable", contacts_enable_body);
  user_row("contacts_disable", contacts_disable_body);
  user_row("contacts_detail", contacts_detail_body);
  user_row("contacts_safety_number", contacts_safety_number_body);
  registry.add("contacts_create_invite",
               glue_command(state<ContactsHandle>("h"), arg<std::uint64_t>("validSecs"),
                            [](const ContactsHandle& h, std::uint64_t valid_secs) {
                              return as_reply(contacts_create_invite_body(h, valid_secs));
                            }));
  // The mail program opened on the checked invite text; null. A refused or failed open is internal.
  registry.add(
      "contacts_email_invite",
      glue_command(state<ContactsHandle>("h"), state<Mail>("app"), arg<std::string>("url"),
                   arg<std::string>("subject"), arg<std::string>("body"),
                   [](const ContactsHandle& h, const Mail& app, const std::string& url,
                      const std::string& subject, const std::string& body) -> CommandResult<void> {
                     // The link is built and checked against the current time before the opener is
                     // touched, so a refused invite returns its own error and no mail program
                     // starts.
                     auto link = email_invite_link(url, subject, body, h.now());
                     if (!link)
                       return as_reply(api::KindResult<void>(std::unexpected(link.error())));
                     if (app.opener == nullptr || !app.opener->open_url(*link)) {
                       return std::unexpected(
                           ipc::CommandError::from_kind(proto::ErrorKind::Internal));
                     }
                     return {};
                   }));
  registry.add("contacts_invite_screen",
               glue_command(state<ContactsHandle>("h"), state<links::PendingLink>("pending"),
                            [](const ContactsHandle& h, const links::PendingLink& pending) {
                              return as_reply(contacts_invite_screen_body(h, pending));
                            }));
  registry.add("contacts_overview",
               glue_command(state<ContactsHandle>("h"), [](const ContactsHandle& h) {
                 return as_reply(contacts_overview_body(h));
               }));
  registry.add(
      "personal_code_set_ask_first",
      glue_command(state<Slot>("s"), arg<bool>("askFirst"),
                   [](const Slot& s, bool ask_first) -> CommandResult<void> {
                     const auto slot = s.slot();
                     const auto app = slot ? api::slot_current(*slot) : nullptr;
                     // This setting needs only the app's settings, not a session, so the slot is
                     // read directly instead of through running_app, which would refuse an app
                     // without a session.
                     if (!app || !app->settings) {
                       return std::unexpected(
                           ipc::CommandError::from_kind(proto::ErrorKind::NotInitialized));
                     }
                     return as_reply(personal_code_ask_first_set(*app->settings, ask_first));
                   }));
  registry.add("contacts_send_invite_request",
               glue_command(state<ContactsHandle>("h"), state<links::PendingLink>("pending"),
                            arg<std::string>("note"),
                            [](const ContactsHandle& h, const links::PendingLink& pending,
                               const std::string& note) {
                              return as_reply(contacts_send_invite_request_body(h, pending, note));
                            }));
  // Network work (the directory lookup, the acceptance queued): on a worker, not the main thread.
  registry.add(
      "contacts_accept_request",
      async_command(state<Slot>("s"), state<ContactsHandle>("h"), arg<std::string>("userId"),
                    [](const Slot& s, const ContactsHandle& h,
                       std::string user_id) -> rt::awaitable<CommandResult<void>> {
                      co_return as_reply(
                          co_await contacts_accept_request_body(s, h, std::move(user_id)));
                    }));
  registry.add(
      "contacts_exchange_receive",
      async_command(state<Slot>("s"), arg<std::string>("text"),
                    [](const Slot& s,
                       std::string text) -> rt::awaitable<CommandResult<ipc::ExchangeReceiveView>> {
                      co_return as_reply(
                          co_await contacts_exchange_receive_body(s, std::move(text)));
                    }));
  registry.add(
      "contacts_exchange_accept",
      async_command(
          state<Slot>("s"), arg<std::string>("userId"),
          [](const Slot& s,
             std::string user_id) -> rt::awaitable<CommandResult<ipc::ExchangeAcceptView>> {
            co_return as_reply(co_await contacts_exchange_accept_body(s, std::move(user_id)));
          }));
  // The QR search on the blocking pool; an invite shows and focuses window "main".
  registry.add(
      "contacts_scan",
      async_command(
          app(), state<ContactsHandle>("h"), state<links::PendingLink>("pending"),
          arg<std::uint32_t>("width"), arg<std::uint32_t>("height"), arg<std::string>("luma"),
          opt_arg<std::string>("contact"),
          [](App& app, const ContactsHandle& h, links::PendingLink& pending, std::uint32_t width,
             std::uint32_t height, std::string luma, std::optional<std::string> contact) {
            // Returns the coroutine's reply as it is, since contacts_scan_body already answers
            // with a ScanReply. Image and contact are moved into its by-value parameters and so
            // live in its frame.
            return contacts_scan_body(app, h, pending, width, height, std::move(luma),
                                      std::move(contact));
          }));
  registry.add("contacts_close_invite",
               glue_command(state<links::PendingLink>("pending"),
                            [](links::PendingLink& pending) { pending.clear(); }));
  registry.add("contacts_send_check",
               glue_command(state<ContactsHandle>("h"), arg<std::vector<std::string>>("recipients"),
                            [](const ContactsHandle& h, const std::vector<std::string>& r) {
                              return as_reply(contacts_send_check_body(h, r));
                            }));
}

// Connects a ContactsHandle to the mail state. Both closures share ownership of `mail` and ask it
// again on each call, so a session started or ended later is noticed without setting the providers
// anew.
std::shared_ptr<ContactsHandle> contacts_state_new(std::shared_ptr<Mail> mail) {
  auto contacts =
      std::make_shared<ContactsHandle>([mail]() -> std::shared_ptr<api::ContactsService> {
        auto app = mail->running();
        // Null becomes NotInitialized in ContactsHandle::service(), so commands sent before a
        // session exists get a regular error.
        if (app == nullptr || app->session == nullptr) return nullptr;
        return api::session_contacts_service(app->session);
      });
  // Passes the app on even when its session is null, which is why discovery_policy_check tests the
  // session as well.
  contacts->set_session_provider([mail] { return mail->running(); });
  return contacts;
}

}  // namespace vantrel::shell
