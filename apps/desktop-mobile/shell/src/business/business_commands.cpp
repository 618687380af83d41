#include "vantrel/shell/business/business_commands.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../billing/billing_common.hpp"
#include "business_frame.hpp"
#include "vantrel/api/account/binding_publish.hpp"
#include "vantrel/api/business/distribute.hpp"
#include "vantrel/api/business/org_creation.hpp"
#include "vantrel/api/business/org_exchange.hpp"
#include "vantrel/api/business/org_join.hpp"
#include "vantrel/api/business/org_roles.hpp"
#include "vantrel/api/business/sponsor_billing.hpp"
#include "vantrel/api/records/state_accessors.hpp"
#include "vantrel/api/session/org_policy.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/api/session/session_access.hpp"
#include "vantrel/api/sso/sso_errors.hpp"
#include "vantrel/api/sso/sso_screen.hpp"
#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/net/billing/billing_calls.hpp"
#include "vantrel/net/directory_operations.hpp"
#include "vantrel/platform/org_admin_keys.hpp"
#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/wipe.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/shell/business/admin_commands.hpp"
#include "vantrel/shell/ipc/glue.hpp"
#include "vantrel/shell/shell/endpoints.hpp"

namespace vantrel::shell {
namespace {

using business::BusinessFrame;
using business::UiResult;
using proto::ErrorKind;
using Status = ipc::BusinessStatusView;

ipc::UiError ui(ErrorKind kind) { return ipc::UiError::from_kind(kind); }

using business::business_domain_step;
using business::framed_status;
using business::own_user_of;

using Done = UiResult<std::monostate>;

rt::awaitable<Done> create_op(BusinessFrame& frame, std::uint64_t now, const std::string& name,
                              const std::string& domain) {
  auto own = co_await own_user_of(frame.app);
  if (!own) co_return Done(std::unexpect, std::move(own.error()));
  auto made = api::business::create_org(frame.state, *frame.key_store, name, domain, *own, now);
  if (!made) co_return Done(std::unexpect, ui(made.error()));
  co_return Done(std::monostate{});
}

rt::awaitable<Done> add_domain_op(BusinessFrame& frame, std::uint64_t now,
                                  const std::string& domain) {
  auto added = api::business::add_org_domain(frame.state, domain, now);
  if (!added) co_return Done(std::unexpect, ui(added.error()));
  co_return Done(std::monostate{});
}

// The administrator's own address at one of the organisation's domains: the binding signed with
// the organisation key, countersigned and published at the directory, then recorded as the
// administrator's address. A refusal before the directory answers leaves everything as it was.
rt::awaitable<Done> publish_address_op(BusinessFrame& frame, std::uint64_t now,
                                       const std::string& address) {
  auto own = co_await own_user_of(frame.app);
  if (!own) co_return Done(std::unexpect, std::move(own.error()));
  auto binding = api::business::sign_own_address_binding(
      frame.state, *frame.key_store, proto::trim_white_space(address), *own, now);
  if (!binding) co_return Done(std::unexpect, ui(binding.error()));
  api::BindingPublisher publisher;
  {
    auto account = co_await api::with_app_session(*frame.app);
    if (!account || !(*account)->has_value())
      co_return Done(std::unexpect, ui(ErrorKind::NotInitialized));
    auto made = api::binding_publisher(***account);
    if (!made) co_return Done(std::unexpect, ui(made.error()));
    publisher = std::move(*made);
  }
  publisher.business = frame.state;
  auto published =
      co_await api::business_binding_publish(std::move(publisher), std::move(*binding));
  if (!published) co_return Done(std::unexpect, ui(published.error()));
  auto refreshed = co_await api::refresh_org_policy(
      frame.app->session, api::archive_proof_of(*frame.app->session, published->record));
  if (!refreshed) co_return Done(std::unexpect, ui(refreshed.error()));
  auto recorded = api::business::publish_org_address(frame.state, published->address, now);
  if (!recorded) co_return Done(std::unexpect, ui(recorded.error()));
  co_return Done(std::monostate{});
}

rt::awaitable<Done> verify_domain_op(BusinessFrame& frame, std::uint64_t now,
                                     const std::string& domain) {
  auto directory = co_await business_domain_step(frame.app);
  if (!directory) co_return Done(std::unexpect, std::move(directory.error()));
  auto allowed = api::business::require_admin(frame.state, api::business::AdminPermission::Domains);
  if (!allowed) co_return Done(std::unexpect, ui(allowed.error()));
  auto admin = api::business::ensure_org_admin(frame.state);
  if (!admin) co_return Done(std::unexpect, ui(admin.error()));
  auto setup = api::business::org_domain_setup(frame.state, domain);
  if (!setup) co_return Done(std::unexpect, ui(ErrorKind::NotFound));
  // The key whose digest is the organisation id the TXT record and the well-known file name.
  const proto::HybridPublicKey key = (*admin)->org.root_key;
  auto answer = co_await net::verify_org_domain(std::move(*directory), setup->domain, key);
  if (!answer) co_return Done(std::unexpect, ui(net::directory_error_kind(answer.error())));
  admin = api::business::ensure_org_admin(frame.state);
  if (!admin) co_return Done(std::unexpect, ui(admin.error()));
  std::vector<proto::OrgDomain> domains = (*admin)->org.domains.items();
  for (proto::OrgDomain& listed : domains) {
    if (listed.domain.view() == setup->domain) listed.verified_at = now == 0 ? 1 : now;
  }
  auto kept = decltype((*admin)->org.domains)::from(std::move(domains));
  if (!kept) co_return Done(std::unexpect, ui(ErrorKind::Internal));
  (*admin)->org.domains = std::move(*kept);
  auto touched = api::business::touch_org_state(frame.state, now);
  if (!touched) co_return Done(std::unexpect, ui(touched.error()));
  co_return Done(std::monostate{});
}

// An owner or seat administrator removes an active member: the seat released at the billing
// service first (as the organisation), and only then the entry marked removed. An administrator
// is removed from the administrators first (is_admin).
rt::awaitable<Done> remove_op(BusinessFrame& frame, std::uint64_t now, const std::string& address) {
  auto client = billing_client();
  if (!client) co_return Done(std::unexpect, ui(ErrorKind::ServerUnreachable));
  auto allowed = api::business::require_admin(frame.state, api::business::AdminPermission::Members);
  if (!allowed) co_return Done(std::unexpect, ui(allowed.error()));
  const std::string_view wanted = proto::trim_white_space(address);
  const proto::OrgRecord& record = std::get<proto::AdminState>(*frame.state.org).org;
  const auto member = std::ranges::find_if(record.members, [&](const proto::OrgMember& m) {
    return m.removed_at == 0 && m.address.view() == wanted;
  });
  if (member == record.members.end()) co_return Done(std::unexpect, ui(ErrorKind::NotFound));
  if (member->user_id && std::ranges::any_of(record.admins, [&](const proto::OrgAdmin& a) {
        return a.user_id.view() == member->user_id->view();
      })) {
    co_return Done(std::unexpect, ui(ErrorKind::IsAdmin));
  }
  const proto::Id16 seat_id = member->invite_id;
  auto released = co_await api::business::org_billing_call(
      frame.state, *frame.key_store, std::move(*client),
      [seat_id](net::BillingClient c, crypto::Key32 key) {
        return net::family_seat_remove_call(std::move(c), net::BillingAuth::bearer(key), seat_id);
      });
  if (!released) co_return Done(std::unexpect, ui(released.error()));
  auto admin = api::business::ensure_org_admin(frame.state);
  if (!admin) co_return Done(std::unexpect, ui(admin.error()));
  std::vector<proto::OrgMember> members = (*admin)->org.members.items();
  for (proto::OrgMember& m : members) {
    if (m.invite_id == seat_id) m.removed_at = now == 0 ? 1 : now;
  }
  auto kept = decltype((*admin)->org.members)::from(std::move(members));
  if (!kept) co_return Done(std::unexpect, ui(ErrorKind::Internal));
  (*admin)->org.members = std::move(*kept);
  auto touched = api::business::touch_org_state(frame.state, now);
  if (!touched) co_return Done(std::unexpect, ui(touched.error()));
  co_return Done(std::monostate{});
}

// An invitation: the seat held at the billing service (as the organisation, with the member id
// and the secret's digest) before the entry is kept; then saved and published as the close step
// does. Answers the address, the text to hand over and its expiry.
rt::awaitable<UiResult<ipc::InviteView>> invite_body(const Slot& slot, BusinessLock& lock,
                                                     std::string address) {
  using R = UiResult<ipc::InviteView>;
  constexpr std::string_view kEvent = "business_invited";
  auto opened = co_await business::business_session_step(slot, lock);
  if (!opened) {
    business::business_event(kEvent, &opened.error());
    co_return R(std::unexpect, std::move(opened.error()));
  }
  BusinessFrame frame = std::move(*opened);
  auto result = co_await [&]() -> rt::awaitable<R> {
    auto client = billing_client();
    if (!client) co_return R(std::unexpect, ui(ErrorKind::ServerUnreachable));
    const std::uint64_t now = unix_now_secs();
    auto invite = api::business::prepare_org_invite(frame.state, address, now);
    if (!invite) co_return R(std::unexpect, ui(invite.error()));
    const proto::Id16 seat_id = invite->member.invite_id;
    auto held = co_await api::business::org_billing_call(
        frame.state, *frame.key_store, std::move(*client),
        [&](net::BillingClient c, crypto::Key32 key) {
          return net::family_seats_call(std::move(c), net::BillingAuth::bearer(key), seat_id,
                                        invite->secret);
        },
        &frame.org_secret);
    if (!held) co_return R(std::unexpect, ui(held.error()));
    auto added = api::business::add_org_invite(frame.state, invite->member, now);
    if (!added) co_return R(std::unexpect, ui(added.error()));
    co_return ipc::InviteView{invite->address, std::move(invite->text), invite->member.expires_at};
  }();
  result = co_await business::business_lock_step(std::move(frame), std::move(result));
  business::business_event(kEvent, result);
  co_return result;
}

// The region query of a checkout: two ASCII letters after trimming, upper-cased; anything else
// sends none.
std::optional<std::string> checkout_region(const std::optional<std::string>& region) {
  if (!region) return std::nullopt;
  const std::string_view t = proto::trim_white_space(*region);
  if (t.size() != 2 || !std::ranges::all_of(t, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      })) {
    return std::nullopt;
  }
  std::string out(t);
  for (char& c : out) c = static_cast<char>(c >= 'a' ? c - 'a' + 'A' : c);
  return out;
}

// The owner buys seats: business from 3, enterprise from 50, yearly, as the organisation; the
// payment window opens for the session. Nothing is stored.
rt::awaitable<UiResult<ipc::CheckoutOpened>> checkout_body(const Slot& slot, PlanLock& plan,
                                                           std::uint32_t seats,
                                                           std::optional<std::string> plan_text,
                                                           std::optional<std::string> region) {
  using R = UiResult<ipc::CheckoutOpened>;
  const auto tier = billing::tier_from_text(plan_text.value_or("business"));
  if (!tier) co_return R(std::unexpect, ui(ErrorKind::InvalidSetting));
  const std::shared_ptr<api::SessionSlot> cell = slot.slot();
  api::AppSessionHandle app = cell ? api::slot_current(*cell) : nullptr;
  mail::EngineHandle engine = app && app->session ? api::session_engine(*app->session) : nullptr;
  if (!engine) co_return R(std::unexpect, ui(ErrorKind::NotInitialized));
  auto store = account_key_store(slot);
  if (!store) co_return R(std::unexpect, std::move(store.error()));
  auto loaded = co_await api::records::load_business_state(engine);
  if (!loaded) co_return R(std::unexpect, ui(loaded.error()));
  const proto::BusinessState state = loaded->value_or(proto::BusinessState{});
  auto client = billing_client();
  if (!client) co_return R(std::unexpect, ui(ErrorKind::ServerUnreachable));
  auto session = co_await [&]() -> rt::awaitable<UiResult<proto::CheckoutSession>> {
    using S = UiResult<proto::CheckoutSession>;
    auto allowed = api::business::require_admin(state, api::business::AdminPermission::Billing);
    if (!allowed) co_return S(std::unexpect, ui(allowed.error()));
    const bool enough = (*tier == proto::PlanTier::Business && seats >= 3) ||
                        (*tier == proto::PlanTier::Enterprise && seats >= 50);
    if (!enough) co_return S(std::unexpect, ui(ErrorKind::InvalidSettings));
    proto::CheckoutRequest request{*tier, proto::BillingInterval::Yearly, seats};
    auto opened = co_await api::business::org_key_billing_call(
        state, **store, std::move(*client),
        [&](net::BillingClient c, crypto::Key32 key) {
          return net::checkout_session(std::move(c), net::BillingAuth::bearer(key), request,
                                       checkout_region(region));
        },
        [](const net::BillingError& e) { return api::service_error_code(e); });
    if (!opened) co_return S(std::unexpect, ui(opened.error()));
    co_return std::move(*opened);
  }();
  business::business_event("business_checkout", session);
  if (!session) co_return R(std::unexpect, std::move(session.error()));
  co_return billing::open_checkout(plan, "business", *session);
}

// Joining with an invitation: its own opening (no key store is needed to claim a seat); the
// outcome is logged from the billing client on. The invitation text is wiped when done.
rt::awaitable<UiResult<Status>> join_body(const Slot& slot, BusinessLock& lock,
                                          std::string invite) {
  using R = UiResult<Status>;
  const proto::WipeOnExit wipe{invite};
  const mail::EngineHandle engine = business::running_engine(slot);
  if (!engine) co_return R(std::unexpect, ui(ErrorKind::NotInitialized));
  auto guard = co_await lock.lock.lock();
  auto loaded = co_await api::records::load_business_state(engine);
  if (!loaded) co_return R(std::unexpect, ui(loaded.error()));
  proto::BusinessState state = loaded->value_or(proto::BusinessState{});
  R result(std::unexpect, ui(ErrorKind::ServerUnreachable));
  if (auto client = billing_client()) {
    result = co_await business::business_join_step(slot, engine, state, std::move(*client), invite);
  }
  business::business_event("business_joined", result);
  co_return result;
}

// The binding text, and on a second line the device enrolment link once the organisation's
// records are published to the policy service. Neither the publication nor the link fails the
// approval: without them the binding is answered alone (a failed publication logged as
// "org_publish_failed" with its code). The link carries the organisation's shared key, so the
// copy it was built in is wiped.
rt::awaitable<std::string> approval_answer(const BusinessFrame& frame, std::string binding) {
  const std::string url = policy_service_url();
  auto client = net::policy_client_new(url);
  if (!client) co_return binding;
  auto published = co_await api::business::distribute_policy(frame.state, *frame.key_store,
                                                             std::move(*client), unix_now_secs());
  if (!published) {
    VANTREL_EVENT(rt::log::Level::Warn, "vantrel::shell::org_policy", "org_publish_failed",
                  rt::log::code(published.error()));
    co_return binding;
  }
  auto link = platform::build_org_enroll_link(frame.state, *frame.key_store, url, unix_now_secs());
  if (!link) co_return binding;
  binding.push_back('\n');
  binding.append(link->text);
  crypto::wipe(link->text.data(), link->text.size());
  co_return binding;
}

// An owner or seat administrator approves a member's join request: the signed binding (with the
// enrolment link when it can be made), the member's entry taken by its user, saved and published
// as the close step does. The outcome is logged on every run; the pasted text is wiped.
rt::awaitable<UiResult<std::string>> approve_body(const Slot& slot, BusinessLock& lock,
                                                  std::string request) {
  using R = UiResult<std::string>;
  constexpr std::string_view kEvent = "business_approved";
  const proto::WipeOnExit wipe{request};
  auto opened = co_await business::business_session_step(slot, lock);
  if (!opened) {
    business::business_event(kEvent, &opened.error());
    co_return R(std::unexpect, std::move(opened.error()));
  }
  BusinessFrame frame = std::move(*opened);
  R result(std::unexpect, ui(ErrorKind::Internal));
  auto binding = api::business::approve_join_request(
      frame.state, *frame.key_store, proto::trim_white_space(request), unix_now_secs());
  if (binding) {
    result = co_await approval_answer(frame, std::move(*binding));
  } else {
    result = R(std::unexpect, ui(binding.error()));
  }
  result = co_await business::business_lock_step(std::move(frame), std::move(result));
  business::business_event(kEvent, result);
  co_return result;
}

// The member's join request: read only, no lock, no event.
rt::awaitable<UiResult<std::string>> join_request_body(const Slot& slot) {
  using R = UiResult<std::string>;
  const std::shared_ptr<api::SessionSlot> cell = slot.slot();
  api::AppSessionHandle app = cell ? api::slot_current(*cell) : nullptr;
  const mail::EngineHandle engine = business::running_engine(slot);
  if (!engine) co_return R(std::unexpect, ui(ErrorKind::NotInitialized));
  auto loaded = co_await api::records::load_business_state(engine);
  if (!loaded) co_return R(std::unexpect, ui(loaded.error()));
  auto own = co_await own_user_of(app);
  if (!own) co_return R(std::unexpect, std::move(own.error()));
  auto text = api::business::org_join_request_text(loaded->value_or(proto::BusinessState{}), *own);
  if (!text) co_return R(std::unexpect, ui(text.error()));
  co_return std::move(*text);
}

// Whether the administration area may open now: read only, no lock, no event. An account of no
// organisation is open unless administrators must sign in; the own single-sign-on user is the
// own administrator entry's organisation address.
rt::awaitable<UiResult<ipc::SsoGateView>> sso_gate_body(const Slot& slot) {
  using R = UiResult<ipc::SsoGateView>;
  const mail::EngineHandle engine = business::running_engine(slot);
  if (!engine) co_return R(std::unexpect, ui(ErrorKind::NotInitialized));
  auto business = co_await api::records::load_business_state(engine);
  if (!business) co_return R(std::unexpect, ui(business.error()));
  auto sso = co_await api::records::load_sso_state(engine);
  if (!sso) co_return R(std::unexpect, ui(sso.error()));
  const auto user = api::sso_own_user(business->value_or(proto::BusinessState{}));
  co_return api::sso_status_view_at(sso->value_or(proto::SsoGateState{}),
                                    user ? std::optional<std::string_view>(*user) : std::nullopt,
                                    unix_now_secs());
}

// A framed status command with one text argument.
template <class Op>
auto framed_with(std::string_view event, Op op) {
  return [event, op](const Slot& s, BusinessLock& l, std::string text) {
    return framed_status(s, l, event,
                         [op, text = std::move(text)](BusinessFrame& frame, std::uint64_t now) {
                           return op(frame, now, text);
                         });
  };
}

}  // namespace

void add_business_commands(CommandRegistry& registry) {
  add_business_admin_commands(registry);
  registry.add("business_screen",
               async_command(state<Slot>("s"), state<BusinessLock>("l"), business::org_handover));
  business::add_handover_commands(registry);
  registry.add(
      "business_create",
      async_command(state<Slot>("s"), state<BusinessLock>("l"), arg<std::string>("name"),
                    arg<std::string>("domain"),
                    [](const Slot& s, BusinessLock& l, std::string name, std::string domain) {
                      return framed_status(s, l, "business_created",
                                           [name = std::move(name), domain = std::move(domain)](
                                               BusinessFrame& frame, std::uint64_t now) {
                                             return create_op(frame, now, name, domain);
                                           });
                    }));
  registry.add("business_approve", async_command(state<Slot>("s"), state<BusinessLock>("l"),
                                                 arg<std::string>("joinRequest"), approve_body));
  registry.add(
      "business_checkout",
      async_command(state<Slot>("s"), state<PlanLock>("p"), arg<std::uint32_t>("seats"),
                    opt_arg<std::string>("plan"), opt_arg<std::string>("region"), checkout_body));
  registry.add("business_add_domain",
               async_command(state<Slot>("s"), state<BusinessLock>("l"), arg<std::string>("domain"),
                             framed_with("business_domain_added", add_domain_op)));
  registry.add("business_invite", async_command(state<Slot>("s"), state<BusinessLock>("l"),
                                                arg<std::string>("address"), invite_body));
  registry.add("business_join", async_command(state<Slot>("s"), state<BusinessLock>("l"),
                                              arg<std::string>("invite"), join_body));
  registry.add("business_join_request", async_command(state<Slot>("s"), join_request_body));
  registry.add(
      "business_publish_address",
      async_command(state<Slot>("s"), state<BusinessLock>("l"), arg<std::string>("address"),
                    framed_with("business_address_published", publish_address_op)));
  registry.add("business_remove", async_command(state<Slot>("s"), state<BusinessLock>("l"),
                                                arg<std::string>("address"),
                                                framed_with("business_member_removed", remove_op)));
  registry.add("business_sso_gate", async_command(state<Slot>("s"), sso_gate_body));
  registry.add("business_verify_domain",
               async_command(state<Slot>("s"), state<BusinessLock>("l"), arg<std::string>("domain"),
                             framed_with("business_domain_verified", verify_domain_op)));
}

}  // namespace vantrel::shell
