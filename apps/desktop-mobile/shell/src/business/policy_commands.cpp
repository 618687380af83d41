// The organisation policy as administrators set and publish it, and the member's side of taking
// up its binding. The binding and enrolment texts admit their holder to the organisation: they
// are overwritten with zeros once the command is done and never logged.

#include "vantrel/shell/business/policy_commands.hpp"

#include <optional>
#include <string>
#include <utility>

#include "business_frame.hpp"
#include "vantrel/api/business/distribute.hpp"
#include "vantrel/api/business/org_archive.hpp"
#include "vantrel/api/business/org_changes.hpp"
#include "vantrel/api/business/org_commands.hpp"
#include "vantrel/api/business/org_compliance.hpp"
#include "vantrel/api/business/org_enrolment.hpp"
#include "vantrel/api/business/org_policy_forms.hpp"
#include "vantrel/api/business/org_roles.hpp"
#include "vantrel/api/records/state_accessors.hpp"
#include "vantrel/api/session/policy/enrolment.hpp"
#include "vantrel/api/session/policy/slot.hpp"
#include "vantrel/api/session/policy/start.hpp"
#include "vantrel/api/session/session_access.hpp"
#include "vantrel/api/session/signature_resolution.hpp"
#include "vantrel/ipc/org/org.hpp"
#include "vantrel/ipc/sso/sso.hpp"
#include "vantrel/proto/encoding/wipe_text.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/shell/ipc/glue.hpp"
#include "vantrel/shell/org_policy/enroll_prefix.hpp"
#include "vantrel/shell/shell/endpoints.hpp"

namespace vantrel::shell {
namespace {

using business::BusinessFrame;
using business::UiResult;
using proto::ErrorKind;
using Status = ipc::BusinessStatusView;

constexpr std::string_view kEnrolmentTarget = "vantrel::shell::org_policy";

template <class T>
UiResult<T> refused(ErrorKind kind) {
  return UiResult<T>(std::unexpect, ipc::UiError::from_kind(kind));
}

// Overwrites a text argument with zeros when the command lets it go.
using WipeOnExit = proto::WipeTextOnExit;

// The running session and its engine, and the business state as stored (none: no organisation),
// without the business lock and without a key store.
struct PolicyLoaded {
  api::AppSessionHandle app;
  // Null when no session is running. A non-null engine also means that app and its session are
  // there, which the bodies below rely on when they use app->session without a test.
  mail::EngineHandle engine;
  proto::BusinessState state;
};
// Leaves state empty and does not suspend, so it also serves as a quick test for a running session
// before a key store is opened.
PolicyLoaded running_of(const Slot& slot) {
  const std::shared_ptr<api::SessionSlot> cell = slot.slot();
  PolicyLoaded out;
  out.app = cell ? api::slot_current(*cell) : nullptr;
  out.engine = out.app && out.app->session ? api::session_engine(*out.app->session) : nullptr;
  return out;
}
rt::awaitable<UiResult<PolicyLoaded>> load_running(const Slot& slot) {
  PolicyLoaded out = running_of(slot);
  if (!out.engine) co_return refused<PolicyLoaded>(ErrorKind::NotInitialized);
  auto loaded = co_await api::records::load_business_state(out.engine);
  if (!loaded) co_return refused<PolicyLoaded>(loaded.error());
  // The outer level is the result of the load, the inner one whether a state was stored. With none
  // stored, out.state keeps its default and the command goes on.
  if (*loaded) out.state = std::move(**loaded);
  co_return out;
}

// ---- the member's binding

// The binding countersigned and published, the membership marked bound and saved, then the
// device enrolled when the text carried a link. A failed enrolment is only logged
// ("device_enroll_deferred"); the status answers either way.
rt::awaitable<UiResult<Status>> accept_binding_body(const Slot& slot, BusinessLock& lock,
                                                    std::string text) {
  constexpr std::string_view kEvent = "business_binding_published";
  // Set up before the first return, so early refusals wipe the text as well. text is taken by
  // value and lives in the coroutine frame, so it is still there after a suspension and when the
  // wipe runs.
  WipeOnExit wipe{text};
  const std::shared_ptr<api::SessionSlot> cell = slot.slot();
  api::AppSessionHandle app = cell ? api::slot_current(*cell) : nullptr;
  mail::EngineHandle engine = app && app->session ? api::session_engine(*app->session) : nullptr;
  if (!engine) co_return refused<Status>(ErrorKind::NotInitialized);
  // Taken directly, not through business_session_step, and held to the end of the coroutine, the
  // enrolment included. The state is loaded only after this, so no other holder of the lock can
  // change it between the load and the save.
  auto guard = co_await lock.lock.lock();
  auto loaded = co_await api::records::load_business_state(engine);
  if (!loaded) co_return refused<Status>(loaded.error());
  proto::BusinessState state = loaded->value_or(proto::BusinessState{});
  // The pasted text may hold an enrolment link beside the binding; from here on the two parts are
  // used apart, the binding first.
  EnrollPrefix pasted = enroll_prefix_check(text);
  // A key store that cannot be opened does not end the command here, unlike in publish_step;
  // business_accept_binding gets null in its place.
  auto store = account_key_store(slot);
  UiResult<Status> result = business::ui_result(co_await api::business::business_accept_binding(
      app, engine, state, pasted.binding, store ? store->get() : nullptr, billing_client(),
      unix_now_secs()));
  // The device is enrolled only after the binding was accepted, and the policy watch starts only
  // after the enrolment went through. result is not touched in this block, so an accepted binding
  // with a failed enrolment is still answered as a success.
  if (result && pasted.link) {
    auto enrolled = co_await api::enroll_device(app->session, *pasted.link);
    if (enrolled) {
      VANTREL_EVENT(rt::log::Level::Info, kEnrolmentTarget, "device_enrolled");
      co_await api::start_policy_watch(app);
    } else {
      VANTREL_EVENT(rt::log::Level::Warn, kEnrolmentTarget, "device_enroll_deferred",
                    rt::log::code(enrolled.error()));
    }
  }
  // Reports the outcome of the binding alone; the enrolment has its own events above.
  business::business_event(kEvent, result);
  co_return result;
}

// ---- publishing and links

// The running session, the account key store and the stored state, then the policy published
// with the deployment's policy service: what the link and the publication commands share.
struct PolicyPublished {
  PolicyLoaded loaded;
  // Handed on to the caller, which needs the same key store after publishing, to make the link or
  // to enrol its own session.
  std::unique_ptr<api::business::OrgKeyStore> key_store;
  api::business::PolicyDistribution versions;
};
// The order of the checks decides which error the interface gets when several things are missing:
// with no session and no key store, not_initialized is answered. No business lock is taken.
rt::awaitable<UiResult<PolicyPublished>> publish_step(const Slot& slot) {
  using R = UiResult<PolicyPublished>;
  // The session, then the key store, then the stored state.
  if (!running_of(slot).engine) co_return refused<PolicyPublished>(ErrorKind::NotInitialized);
  auto store = account_key_store(slot);
  if (!store) co_return R(std::unexpect, std::move(store.error()));
  auto loaded = co_await load_running(slot);
  if (!loaded) co_return R(std::unexpect, std::move(loaded.error()));
  auto client = api::policy_url();
  if (!client) co_return refused<PolicyPublished>(client.error());
  auto sent = co_await api::business::distribute_policy(loaded->state, **store, std::move(*client),
                                                        unix_now_secs());
  if (!sent) co_return refused<PolicyPublished>(sent.error());
  co_return PolicyPublished{std::move(*loaded), std::move(*store), *sent};
}

// A link is made only after the policy went out in the same call; when publishing fails, that
// error is answered and no link is made.
rt::awaitable<UiResult<ipc::EnrollLinkView>> enroll_link_body(const Slot& slot) {
  using R = UiResult<ipc::EnrollLinkView>;
  // The steps run in a lambda awaited on the spot, so an early return inside ends up in result and
  // the event below is logged for it too. The lambda lives until the end of this full expression,
  // so its captures hold while it is suspended.
  auto result = co_await [&]() -> rt::awaitable<R> {
    auto published = co_await publish_step(slot);
    if (!published) co_return R(std::unexpect, std::move(published.error()));
    co_return business::ui_result(
        api::business::business_enroll_link(published->loaded.state, *published->key_store,
                                            api::policy_base_address(), unix_now_secs()));
  }();
  business::business_event("org_enroll_link_made", result);
  co_return result;
}

rt::awaitable<UiResult<ipc::PublishPolicyView>> publish_policy_body(const Slot& slot) {
  using R = UiResult<ipc::PublishPolicyView>;
  auto result = co_await [&]() -> rt::awaitable<R> {
    auto published = co_await publish_step(slot);
    if (!published) co_return R(std::unexpect, std::move(published.error()));
    // By now the policy is published; an error here fails the command but does not take the
    // publication back.
    auto enrolled = co_await api::business::enrol_own_session(
        published->loaded.app, published->loaded.state, *published->key_store, unix_now_secs());
    if (!enrolled) co_return refused<ipc::PublishPolicyView>(enrolled.error());
    co_return ipc::PublishPolicyView{published->versions.policy_version,
                                     published->versions.anchor_version, *enrolled};
  }();
  business::business_event("org_policy_published", result);
  co_return result;
}

// Every device of the organisation judged from its receipt: read only, no lock.
rt::awaitable<UiResult<ipc::ComplianceView>> compliance_body(const Slot& slot) {
  using R = UiResult<ipc::ComplianceView>;
  auto result = co_await [&]() -> rt::awaitable<R> {
    // The same order as in publish_step (session, key store, state), so the same lack gives the
    // same error in both.
    if (!running_of(slot).engine) co_return refused<ipc::ComplianceView>(ErrorKind::NotInitialized);
    auto store = account_key_store(slot);
    if (!store) co_return R(std::unexpect, std::move(store.error()));
    auto loaded = co_await load_running(slot);
    if (!loaded) co_return R(std::unexpect, std::move(loaded.error()));
    // A copy of the session's own member, so it can be moved into org_compliance below without
    // taking anything from the session.
    auto directory = loaded->app->session->directory;
    if (!directory) co_return refused<ipc::ComplianceView>(ErrorKind::NotInitialized);
    auto client = api::policy_url();
    if (!client) co_return refused<ipc::ComplianceView>(client.error());
    auto view = co_await api::business::org_compliance(loaded->state, **store, std::move(directory),
                                                       std::move(*client), unix_now_secs());
    if (!view) co_return refused<ipc::ComplianceView>(view.error());
    co_return std::move(*view);
  }();
  business::business_event("org_compliance_read", result);
  co_return result;
}

// ---- the policy's forms

// A framed command answering whether the change is in force: open, `operation(frame, now)`,
// close, one event.
template <class Operation>
rt::awaitable<UiResult<bool>> framed_change(const Slot& slot, BusinessLock& lock,
                                            std::string_view event, Operation operation) {
  auto opened = co_await business::business_session_step(slot, lock);
  if (!opened) {
    // Logged before the next line moves the error away.
    business::business_event(event, &opened.error());
    co_return UiResult<bool>(std::unexpect, std::move(opened.error()));
  }
  BusinessFrame frame = std::move(*opened);
  // The time is read after the frame is open, so a wait for the lock does not make the change
  // carry an old time. operation is a plain call that is not awaited, so it has to do its work
  // without suspending.
  api::KindResult<bool> changed = operation(frame, unix_now_secs());
  // Two different negatives: an error is a change that failed, while false is a success which says
  // that the change is not in force.
  UiResult<bool> result = changed ? UiResult<bool>(*changed) : refused<bool>(changed.error());
  // The frame is given away here and must not be used afterwards. The closing step's answer
  // replaces the operation's, so the event and the reply both tell the outcome after closing.
  result = co_await business::business_lock_step(std::move(frame), std::move(result));
  business::business_event(event, result);
  co_return result;
}

// A reading command over the stored state: no lock, no event.
template <class T, class Read>
rt::awaitable<UiResult<T>> read_state(const Slot& slot, Read read) {
  // T is named by the caller and Read is deduced; read has to answer from the loaded state at
  // once, without suspending.
  auto loaded = co_await load_running(slot);
  if (!loaded) co_return UiResult<T>(std::unexpect, std::move(loaded.error()));
  auto view = read(loaded->state);
  if (!view) co_return refused<T>(view.error());
  co_return std::move(*view);
}

// A template rendered for the caller as the organisation block of its mail: the placeholders
// filled with the caller's own values and the organisation's name, the HTML sanitised, wrapped
// as the "org" block. invalid_settings for a template that does not parse or is blank once
// sanitised. Nothing is stored; no event.
rt::awaitable<UiResult<std::string>> signature_preview_body(const Slot& slot, std::string text) {
  auto loaded = co_await load_running(slot);
  if (!loaded) co_return UiResult<std::string>(std::unexpect, std::move(loaded.error()));
  std::string org_name;
  // The name comes from the stored organisation when this account administers it, otherwise from
  // the session's policy slot, and stays empty when neither gives one. An empty name does not stop
  // the preview here.
  if (auto admin = api::business::ensure_org_admin(loaded->state)) {
    org_name = std::string((*admin)->org.name.view());
  } else if (auto named = api::OrgPolicySlot(*loaded->app->session).org_name_snapshot()) {
    org_name = std::move(*named);
  }
  const api::SignatureFields fields =
      co_await api::signature_org_context(loaded->app->session, std::move(org_name));
  auto rendered = api::render_signature_part(text, fields, api::business::SignatureBlockKind::Org);
  // Whatever reason the renderer gives, the interface gets this one kind.
  if (!rendered) co_return refused<std::string>(ErrorKind::InvalidSettings);
  co_return std::move(*rendered);
}

}  // namespace

// The commands given the BusinessLock work on the business state under that lock; the others take
// the slot alone and run without it. The names in arg are those the interface uses for its
// arguments.
void add_business_policy_commands(CommandRegistry& registry) {
  registry.add("business_accept_binding",
               async_command(state<Slot>("s"), state<BusinessLock>("l"),
                             arg<std::string>("binding"), accept_binding_body));
  registry.add("business_enroll_link", async_command(state<Slot>("s"), enroll_link_body));
  registry.add("business_publish_policy", async_command(state<Slot>("s"), publish_policy_body));
  registry.add("business_compliance", async_command(state<Slot>("s"), compliance_body));
  registry.add("business_set_policies",
               async_command(
                   state<Slot>("s"), state<BusinessLock>("l"), arg<ipc::BasicPolicies>("policies"),
                   [](const Slot& s, BusinessLock& l, ipc::BasicPolicies form) {
                     // The form is moved into the closure because this handler may return while
                     // framed_change is still suspended; the closure stays in that coroutine's
                     // frame. The other changes below hand on their arguments in the same way.
                     return framed_change(
                         s, l, "business_policies_set",
                         [form = std::move(form)](BusinessFrame& f, std::uint64_t now) {
                           return api::business::set_org_policies(f.state, *f.key_store, form, now);
                         });
                   }));
  registry.add("business_set_signature",
               async_command(state<Slot>("s"), state<BusinessLock>("l"),
                             arg<ipc::OrgSignatureInput>("input"),
                             [](const Slot& s, BusinessLock& l, ipc::OrgSignatureInput input) {
                               return framed_change(
                                   s, l, "business_signature_set",
                                   [input = std::move(input)](BusinessFrame& f, std::uint64_t now) {
                                     return api::business::set_org_signature(f.state, *f.key_store,
                                                                             input, now);
                                   });
                             }));
  registry.add("business_signature_get", async_command(state<Slot>("s"), [](const Slot& s) {
                 return read_state<ipc::OrgSignatureView>(s, [](const proto::BusinessState& st) {
                   return api::business::org_signature_get(st);
                 });
               }));
  registry.add(
      "business_signature_preview",
      async_command(state<Slot>("s"), arg<std::string>("template"), signature_preview_body));
  registry.add(
      "business_set_archive",
      async_command(
          state<Slot>("s"), state<BusinessLock>("l"), arg<ipc::ArchiveSettings>("settings"),
          [](const Slot& s, BusinessLock& l, ipc::ArchiveSettings settings) {
            // The event name does not follow the command's: business_set_archive logs
            // org_archive_set, and business_order_wipe logs org_wipe_ordered.
            return framed_change(
                s, l, "org_archive_set",
                [settings = std::move(settings)](BusinessFrame& f, std::uint64_t now) {
                  return api::business::set_org_archive(f.state, *f.key_store, settings, now);
                });
          }));
  registry.add("business_archive_settings", async_command(state<Slot>("s"), [](const Slot& s) {
                 return read_state<ipc::ArchiveSettings>(s, [](const proto::BusinessState& st) {
                   return api::business::org_archive_view(st);
                 });
               }));
  registry.add(
      "business_order_wipe",
      async_command(state<Slot>("s"), state<BusinessLock>("l"), arg<std::string>("deviceId"),
                    [](const Slot& s, BusinessLock& l, std::string device) {
                      // The order is handled like a policy form, under the same lock and frame,
                      // and its bool likewise tells whether the change is in force.
                      return framed_change(
                          s, l, "org_wipe_ordered",
                          [device = std::move(device)](BusinessFrame& f, std::uint64_t now) {
                            return api::business::order_device_wipe(f.state, *f.key_store, device,
                                                                    now);
                          });
                    }));
}

}  // namespace vantrel::shell
