/*
 * Bodies and registration of the UI commands for requests by address, own invites, introductions,
 * the organisation directory and nearby discovery. Bodies that wait on the directory or on the
 * session's command lock are wrapped by on_blocking_pool and run one at a time on pool threads;
 * the others are registered directly. Nearly every body gets the contacts service from its handle
 * first and turns error kinds into UI errors at the end. Requests by address and from the
 * directory meet in one function, which sends only if no relation exists yet. Introductions are
 * checked against the policy, then signed and queued under the command lock.
 */
#include "vantrel/shell/discovery/discovery.hpp"

#include <functional>
#include <limits>
#include <mutex>
#include <tuple>
#include <type_traits>
#include <utility>

#include "vantrel/api/contacts/book_access.hpp"
#include "vantrel/api/contacts/contacts_ops.hpp"
#include "vantrel/api/requests/discovery.hpp"
#include "vantrel/api/requests/introductions.hpp"
#include "vantrel/ipc/errors.hpp"
#include "vantrel/proto/base/clock.hpp"
#include "vantrel/proto/encoding/wire.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/shell/contacts/contacts_commands.hpp"
#include "vantrel/shell/contacts/email_invite.hpp"
#include "vantrel/shell/discovery/nearby.hpp"
#include "vantrel/shell/ipc/glue.hpp"
#include "vantrel/shell/mail/mail_source.hpp"
#include "vantrel/shell/shell/shell_app.hpp"
#include "vantrel/shell/startup/program.hpp"

namespace vantrel::shell {

namespace {

std::expected<std::vector<ipc::OwnInviteView>, ipc::UiError> discovery_own_invites_body(
    const ContactsHandle& h) {
  // The result wraps a pointer to the service, hence the double dereference in this and the
  // following bodies: the first opens the result, the second the pointer.
  auto service = h.service();
  if (!service) return std::unexpected(ipc::UiError::from_kind(service.error()));
  return own_invites_list(**service, proto::SystemClock().now_unix_secs());
}

constexpr std::string_view kDiscoveryTarget = "vantrel::shell::discovery";
constexpr std::string_view kOrgDirectoryTarget = "vantrel::shell::org_directory";

template <class T>
using UiResult = std::expected<T, ipc::UiError>;

// Builds the error in place for a given value type, so a body can return a failure without
// spelling out its whole result type.
template <class T>
UiResult<T> ui_fail(proto::ErrorKind kind) {
  return UiResult<T>(std::unexpect, ipc::UiError::from_kind(kind));
}

// Runs a session operation to its end from the calling thread (a thread of the blocking pool).
template <class T>
T run_on_session(const api::Session& session, rt::awaitable<T> op) {
  // Blocks the calling thread until op has finished, so arguments the caller passed into op stay
  // alive throughout. On a runtime worker this would stall the very runtime that has to drive op,
  // which is why the bodies that use it are registered through on_blocking_pool.
  return rt::block_on_in_runtime(session.runtime, std::move(op));
}

// The bodies that wait on the directory or on the session's command lock run one at a time, as
// they did on the main thread: a second request to an address finds the first one's "sending"
// mark and sends nothing.
std::mutex& discovery_work_lock() {
  // A local static of an ordinary function gives one mutex for all bodies. Inside the PoolJob
  // template it would be one mutex per instantiation, and two different commands could overlap.
  static std::mutex lock;
  return lock;
}

// What the blocking job keeps of a glue input: a reference to a state or the application (they
// outlive the program's tasks), its own copy of an argument.
template <class T>
struct Kept {
  using type = std::remove_cvref_t<T>;
};
// Chosen for lvalue inputs. A const ContactsHandle& is kept as a reference_wrapper to the const
// handle, while a std::string passed as an rvalue takes the general template and is kept as a
// std::string of its own.
template <class T>
struct Kept<T&> {
  using type = std::reference_wrapper<T>;
};

// What runs on the blocking pool: the body over its held inputs, under the lock above.
template <class Body, class... Held>
struct PoolJob {
  Body body;
  // One element per input, in the order of the body's parameters.
  std::tuple<Held...> held;
  auto operator()() {
    // Held until the body has returned. The mutex is not recursive, so a body must not start
    // another pool job and wait for it: that job would wait for this lock forever.
    std::lock_guard one_at_a_time(discovery_work_lock());
    // The held values are passed as lvalues, and a reference_wrapper converts to the plain
    // reference the body expects. The body can therefore take its strings by const reference, as
    // they live in the job until it ends.
    return std::apply([this](auto&... kept) { return body(kept...); }, held);
  }
};

// Such a body made the body of a glue task that runs it to its end on the runtime's blocking
// pool, under the lock above: neither the main thread (the window would not answer meanwhile)
// nor a runtime worker (which may not wait on a lock) runs it. The job holds its arguments, since
// it runs to its end even when the task is aborted; one that throws answers internal. Named
// class templates rather than nested generic lambdas: clang mangles a closure type named through
// `decltype` of a generic lambda's parameter inconsistently across the instantiations of a
// coroutine, and the link then misses the job's vtable.
template <class Body>
struct OnBlockingPool {
  // Copied into each job, not moved, because the call operator is const and the same object serves
  // every invocation of the command.
  Body body;
  template <class... Inputs>
  rt::awaitable<std::invoke_result_t<const Body&, Inputs&...>> operator()(
      Inputs&&... inputs) const {
    using R = std::invoke_result_t<const Body&, Inputs&...>;
    // The inputs go into the tuple before the task first suspends here, so the job does not depend
    // on the argument objects of the caller afterwards.
    PoolJob<Body, typename Kept<Inputs&&>::type...> job{
        body, std::tuple<typename Kept<Inputs&&>::type...>(std::forward<Inputs>(inputs)...)};
    try {
      co_return co_await rt::spawn_blocking(std::move(job));
    } catch (const rt::TaskAborted&) {
      // An abort has to leave the coroutine as an exception. Without this handler the general one
      // below would catch it and the aborted task would go on to answer Internal.
      throw;
    } catch (...) {
    }
    // Reached only after a swallowed exception. The construction requires that the body's result
    // is a std::expected with ipc::UiError as its error; another return type does not compile.
    co_return R(std::unexpect, ipc::UiError::from_kind(proto::ErrorKind::Internal));
  }
};

// Lets the compiler deduce Body. The registrations below pass function names, so Body becomes a
// function pointer there.
template <class Body>
OnBlockingPool<Body> on_blocking_pool(Body body) {
  return OnBlockingPool<Body>{body};
}

// The running session behind the handle: not_initialized without one.
api::KindResult<api::AppSessionHandle> session_of(const ContactsHandle& h) {
  auto app = h.running();
  if (!app || !app->session) return std::unexpected(proto::ErrorKind::NotInitialized);
  // Callers dereference the session in this handle without another test, so the check above must
  // keep covering both the handle and its session.
  return app;
}

// Registered directly, not on the blocking pool, so it runs outside discovery_work_lock.
UiResult<void> discovery_revoke_invite_body(const ContactsHandle& h, const std::string& id) {
  auto service = h.service();
  if (!service) return ui_fail<void>(service.error());
  if (auto revoked = (**service).contact_revoke_invite(id); !revoked) {
    return ui_fail<void>(revoked.error());
  }
  return {};
}

// The policy is asked before the text is looked at, so with introductions disallowed the text is
// not processed at all. Service and session are both needed: the session takes the introduction
// in, the service builds the view of it.
UiResult<ipc::IntroductionView> discovery_receive_introduction_body(const ContactsHandle& h,
                                                                    const std::string& text) {
  if (auto allowed = check_contact_method_policy(h, proto::DiscoveryMethod::Introductions);
      !allowed) {
    return ui_fail<ipc::IntroductionView>(allowed.error());
  }
  auto service = h.service();
  if (!service) return ui_fail<ipc::IntroductionView>(service.error());
  auto app = session_of(h);
  if (!app) return ui_fail<ipc::IntroductionView>(app.error());
  // Read once and used twice, so the introduction is accepted and shown as of the same moment and
  // cannot expire between the two steps.
  const std::uint64_t now = h.now();
  auto taken = run_on_session(*(*app)->session,
                              api::requests::receive_introduction((*app)->session, text, now));
  if (!taken) return ui_fail<ipc::IntroductionView>(taken.error());
  return (**service).introduction_view(taken->user_id, taken->entry, now);
}

// Goes by the same order of checks as receiving an introduction, then waits for the request to
// finish, so success means that the operation has ended and not merely started.
UiResult<void> discovery_send_introduced_request_body(const ContactsHandle& h,
                                                      const std::string& user_id,
                                                      const std::string& note) {
  if (auto allowed = check_contact_method_policy(h, proto::DiscoveryMethod::Introductions);
      !allowed) {
    return ui_fail<void>(allowed.error());
  }
  auto service = h.service();
  if (!service) return ui_fail<void>(service.error());
  auto app = session_of(h);
  if (!app) return ui_fail<void>(app.error());
  auto sent = run_on_session(*(*app)->session, api::requests::send_introduced_request(
                                                   (*app)->session, user_id, note, h.now()));
  if (!sent) return ui_fail<void>(sent.error());
  return {};
}

// Needs the application as well as the contacts handle, because the command lock belongs to the
// session slot, which is found among the shell's states. Each step of that lookup may yield null,
// and all of them end in not_initialized.
UiResult<ipc::IntroductionSentView> discovery_introduce_body(App& a, const ContactsHandle& h,
                                                             const std::string& user_id,
                                                             const std::string& to) {
  using R = ipc::IntroductionSentView;
  if (auto allowed = check_contact_method_policy(h, proto::DiscoveryMethod::Introductions);
      !allowed) {
    return ui_fail<R>(allowed.error());
  }
  auto service = h.service();
  if (!service) return ui_fail<R>(service.error());
  ShellApp* shell = shell_app(a);
  Slot* s = shell ? shell->states().find<Slot>() : nullptr;
  std::shared_ptr<api::SessionSlot> slot = s ? s->slot() : nullptr;
  // An early test without the lock, so that a request without a running session is answered at
  // once and does not wait for the lock.
  if (!slot || !api::slot_current(*slot)) return ui_fail<R>(proto::ErrorKind::NotInitialized);
  // The session's command lock, taken on this thread of the blocking pool (never a runtime
  // worker): no lock, wipe or stop runs while the introduction is made and queued.
  auto held = slot->command_lock.lock_blocking();
  // Read again now that the lock is held: the session may have been locked, wiped or stopped while
  // this thread was waiting, and the earlier test says nothing about that.
  api::AppSessionHandle app = api::slot_current(*slot);
  if (!app || !app->session) return ui_fail<R>(proto::ErrorKind::NotInitialized);
  auto made = introduce_contact(*app, **service, user_id, to, h.now());
  // The result is complete and holds its own values, so the lock is released before the logging
  // and the answer, which do not need it.
  held.unlock();
  if (!made) return ui_fail<R>(made.error());
  VANTREL_EVENT(rt::log::Level::Info, kDiscoveryTarget, "introduction_sent");
  return std::move(*made);
}

// Accepts only an id that is in the list of shown entries, compared as exact text, so another
// spelling of the same address is not found. It then calls the overload that takes the service, so
// the HandleLookup policy test of the other overload does not apply on this path.
UiResult<ipc::ContactRelation> org_directory_request_body(const ContactsHandle& h,
                                                          DirectoryShown& shown,
                                                          const std::string& user_id,
                                                          const std::string& note) {
  bool listed = false;
  {
    // The lock covers only the search. It is released before the request, which may wait on the
    // directory, so the list can be replaced meanwhile.
    std::lock_guard lock(shown.mutex);
    for (const auto& text : shown.user_ids) {
      if (text == user_id) {
        listed = true;
        break;
      }
    }
  }
  if (!listed) return ui_fail<ipc::ContactRelation>(proto::ErrorKind::NotFound);
  api::KindResult<ipc::ContactRelation> relation =
      std::unexpected(proto::ErrorKind::NotInitialized);
  if (auto service = h.service(); service) {
    relation = send_request_by_id(**service, user_id, note, h.now());
  } else {
    relation = std::unexpected(service.error());
  }
  if (!relation) {
    VANTREL_EVENT(rt::log::Level::Warn, kOrgDirectoryTarget, "org_directory_request_sent",
                  rt::log::code(relation.error()));
    return ui_fail<ipc::ContactRelation>(relation.error());
  }
  VANTREL_EVENT(rt::log::Level::Info, kOrgDirectoryTarget, "org_directory_request_sent");
  return *relation;
}

std::expected<ipc::ContactRelation, ipc::UiError> discovery_send_id_request_body(
    const ContactsHandle& h, const std::string& user_id, const std::string& note) {
  // The overload with the handle is used, which tests the policy for lookups by handle before
  // anything is sent.
  auto relation = send_request_by_id(h, user_id, note);
  if (!relation) return std::unexpected(ipc::UiError::from_kind(relation.error()));
  return *relation;
}

using NearbyResult = std::expected<ipc::NearbyView, ipc::UiError>;

NearbyResult nearby_fail(proto::ErrorKind kind) {
  return std::unexpected(ipc::UiError::from_kind(kind));
}

NearbyResult nearby_start_body(DiscoveryState& d, const ContactsHandle& h) {
  // Tested first, so a refusal comes before the service is fetched and before the nearby state is
  // touched.
  if (auto allowed = d.check_invite_links_setting(); !allowed) return nearby_fail(allowed.error());
  VANTREL_EVENT(rt::log::Level::Info, "vantrel::shell::discovery", "nearby_started");
  auto service = h.service();
  if (!service) return nearby_fail(service.error());
  // The lambda captures by reference, which holds because its result is also the result of
  // with_nearby, so it has run by the time that returns. The return type is written out since the
  // two returns have different types, a failure result and a plain view.
  return d.with_nearby(*service, [&](NearbyState& nearby) -> NearbyResult {
    auto view = nearby_state_start(nearby, h.now());
    if (!view) return nearby_fail(view.error());
    return std::move(*view);
  });
}

NearbyResult nearby_view_body(DiscoveryState& d, const ContactsHandle& h) {
  auto service = h.service();
  if (!service) return nearby_fail(service.error());
  // The view is returned directly: unlike starting or sending, reading it has no error of its own,
  // so the only failures are those from the service and from with_nearby.
  return d.with_nearby(*service, [&](NearbyState& nearby) -> NearbyResult {
    return nearby_state_view(nearby, h.now());
  });
}

NearbyResult nearby_stop_body(DiscoveryState& d, const ContactsHandle& h) {
  auto service = h.service();
  if (!service) return nearby_fail(service.error());
  return d.with_nearby(
      *service, [](NearbyState& nearby) -> NearbyResult { return nearby_state_stop(nearby); });
}

// The nearby state is only touched inside with_nearby, as in the other nearby bodies; the answer
// is the view after the request, so the UI needs no second call.
NearbyResult nearby_send_request_body(DiscoveryState& d, const ContactsHandle& h,
                                      const std::string& token, const std::string& note) {
  auto service = h.service();
  if (!service) return nearby_fail(service.error());
  return d.with_nearby(*service, [&](NearbyState& nearby) -> NearbyResult {
    auto view = nearby_state_send_request(nearby, token, note, h.now());
    if (!view) return nearby_fail(view.error());
    return std::move(*view);
  });
}

}  // namespace

api::KindResult<void> check_contact_method_policy(const ContactsHandle& h,
                                                  proto::DiscoveryMethod method) {
  auto service = h.service();
  // Without a service there is no policy to ask, and the method counts as allowed. Callers in this
  // code fetch the service right after this test and so report its real error, not a refusal by
  // policy. A new caller has to do the same and must not take success as proof of a running
  // session.
  if (!service) return {};
  return (**service).contact_method_allowed(method);
}

ipc::ContactRelation contact_relation_of(const api::ContactsService& service,
                                         const proto::UserAddress& address, std::uint64_t now) {
  // A request by id has no expiry of its own.
  return service.contact_relation(address, std::numeric_limits<std::uint64_t>::max(), now);
}

ipc::ContactRelation contact_summary(const api::ContactsService& service,
                                     const proto::InviteLink& invite, std::uint64_t now) {
  // The link's own expiry is passed here, where a request by id passes the largest value.
  return service.contact_relation(invite.address, invite.expires_at, now);
}

// Expects app.session to be set, as it is dereferenced without a test, and the session's command
// lock to be held by the caller from signing to queueing.
api::KindResult<ipc::IntroductionSentView> introduce_contact(api::AppSession& app,
                                                             const api::ContactsService& service,
                                                             const std::string& user_id,
                                                             const std::string& to,
                                                             std::uint64_t now) {
  using proto::ErrorKind;
  auto introduced = proto::parse_user_address(user_id);
  auto receiver = proto::parse_user_address(to);
  if (!introduced || !receiver) return std::unexpected(ErrorKind::InvalidUserId);
  // Compared as parsed addresses, not as text, so two spellings of one address are recognised as
  // the same contact. Introducing someone to themselves is refused.
  if (*introduced == *receiver) return std::unexpected(ErrorKind::InvalidIntroduction);
  // The normal form of each address is used for the lookup in the book and in the answer, whatever
  // form the UI sent.
  const std::string introduced_text = proto::fmt_user_address(*introduced);
  const std::string receiver_text = proto::fmt_user_address(*receiver);
  // The card that is passed on is the one the book holds for the introduced contact.
  auto card = api::introduced_card(service, introduced_text, receiver_text);
  if (!card) return std::unexpected(card.error());
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // The comparison is turned around because now + kIntroductionValidSecs could wrap to a small
  // number and give an introduction that is already expired. With a validity of 100 as an example,
  // now = 1000 gives 1100, while now = max - 10 is above max - 100 and gives max.
  const std::uint64_t expires_at =
      now > max - kIntroductionValidSecs ? max : now + kIntroductionValidSecs;
  api::Session& session = *app.session;
  auto made = api::sign_introduction(session, *card, *receiver, expires_at, now);
  if (!made) return std::unexpected(made.error());
  // Only the record is moved into the queue; made->text stays valid for the answer below. If
  // queueing fails the text is not handed out either, so a signed introduction is returned only
  // when it has also been queued.
  if (auto queued =
          api::contacts_ops_of(session).queue_introduction(*receiver, std::move(made->record));
      !queued) {
    return std::unexpected(queued.error());
  }
  return ipc::IntroductionSentView{introduced_text, receiver_text, expires_at,
                                   std::move(made->text)};
}

// The entry for requests by address: it adds the policy test and the lookup of the service, then
// leaves the rest to the overload below.
api::KindResult<ipc::ContactRelation> send_request_by_id(const ContactsHandle& h,
                                                         const std::string& user_id,
                                                         const std::string& note) {
  if (auto allowed = check_contact_method_policy(h, proto::DiscoveryMethod::HandleLookup);
      !allowed) {
    return std::unexpected(allowed.error());
  }
  auto service = h.service();
  if (!service) return std::unexpected(service.error());
  return send_request_by_id(**service, user_id, note, h.now());
}

// Does not test the policy, which is up to the caller. Success means the relation is known, not
// that something was sent: the value tells which of the two happened.
api::KindResult<ipc::ContactRelation> send_request_by_id(api::ContactsService& service,
                                                         const std::string& user_id,
                                                         const std::string& note,
                                                         std::uint64_t now) {
  // The note is counted in characters before anything else is read.
  if (proto::utf8_char_count(note) > kRequestNoteMaxChars) {
    return std::unexpected(proto::ErrorKind::Internal);
  }
  // A request carries at most 280 bytes of plain text: refused here, not after the answer.
  if (auto checked = invite_note_check(note); !checked) return std::unexpected(checked.error());
  auto address = proto::parse_user_address(user_id);
  if (!address) return std::unexpected(proto::ErrorKind::InvalidUserId);
  const auto relation = contact_relation_of(service, *address, now);
  // Anything but New is returned as it stands and nothing is sent. Together with the one-at-a-time
  // lock this makes a double click harmless: the second request runs after the first and finds the
  // relation it left.
  if (relation != ipc::ContactRelation::New) return relation;
  if (auto sent = service.contact_id_request(*address, note); !sent) {
    return std::unexpected(sent.error());
  }
  return ipc::ContactRelation::RequestSent;
}

std::vector<ipc::OwnInviteView> own_invites_list(const api::ContactsService& service,
                                                 std::uint64_t now) {
  return api::own_invites(service, now);
}

// Inputs are listed in the order of the body's parameters, and the argument keys have to match
// those the UI sends. A body that may wait on the network or on the command lock belongs in
// glue_task_command with on_blocking_pool; with plain glue_command it would run outside that pool
// and its lock.
void add_discovery_commands(CommandRegistry& registry) {
  registry.add("discovery_send_id_request",
               glue_task_command(state<ContactsHandle>("h"), arg<std::string>("userId"),
                                 arg<std::string>("note"),
                                 on_blocking_pool(discovery_send_id_request_body)));
  registry.add("discovery_own_invites",
               glue_command(state<ContactsHandle>("h"), discovery_own_invites_body));
  registry.add("discovery_revoke_invite",
               glue_command(state<ContactsHandle>("h"), arg<std::string>("id"),
                            discovery_revoke_invite_body));
  registry.add("discovery_receive_introduction",
               glue_task_command(state<ContactsHandle>("h"), arg<std::string>("text"),
                                 on_blocking_pool(discovery_receive_introduction_body)));
  registry.add("discovery_send_introduced_request",
               glue_task_command(state<ContactsHandle>("h"), arg<std::string>("userId"),
                                 arg<std::string>("note"),
                                 on_blocking_pool(discovery_send_introduced_request_body)));
  registry.add(
      "discovery_introduce",
      glue_task_command(app(), state<ContactsHandle>("h"), arg<std::string>("userId"),
                        arg<std::string>("to"), on_blocking_pool(discovery_introduce_body)));
  // The shown list is a state and not an argument, so the job keeps a reference to it and sees the
  // list as it is when the job runs, not as it was when the command arrived.
  registry.add("org_directory_request",
               glue_task_command(state<ContactsHandle>("h"), state<DirectoryShown>("shown"),
                                 arg<std::string>("userId"), arg<std::string>("note"),
                                 on_blocking_pool(org_directory_request_body)));
  registry.add("nearby_start", glue_command(state<DiscoveryState>("d"), state<ContactsHandle>("h"),
                                            nearby_start_body));
  registry.add("nearby_view", glue_command(state<DiscoveryState>("d"), state<ContactsHandle>("h"),
                                           nearby_view_body));
  registry.add("nearby_stop", glue_command(state<DiscoveryState>("d"), state<ContactsHandle>("h"),
                                           nearby_stop_body));
  registry.add(
      "nearby_send_request",
      glue_command(state<DiscoveryState>("d"), state<ContactsHandle>("h"),
                   arg<std::string>("token"), arg<std::string>("note"), nearby_send_request_body));
}

// Hands the state two functions instead of finished values: one makes a nearby service, the other
// reads the discovery setting. The second shares ownership of mail, so mail lives at least as long
// as the state.
std::shared_ptr<DiscoveryState> discovery_state_new(std::shared_ptr<Mail> mail) {
  return std::make_shared<DiscoveryState>(
      [] { return std::shared_ptr<net::NearbyService>(net::nearby_discovery_new()); },
      [mail = std::move(mail)]() -> std::optional<proto::Discovery> {
        // Looked up at every call, so the setting is that of the session running at that time. No
        // session or no settings gives nullopt, which keeps an unknown setting apart from one that
        // was read.
        auto app = mail->running();
        if (app == nullptr || app->settings == nullptr) return std::nullopt;
        return api::requests::requests_setting_read(*app->settings);
      });
}

// As long as no id has been put into this list, org_directory_request answers NotFound for every
// address.
std::shared_ptr<DirectoryShown> directory_shown_new() { return std::make_shared<DirectoryShown>(); }

}  // namespace vantrel::shell
