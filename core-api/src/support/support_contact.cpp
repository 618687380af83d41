/*
 * Finds out whom to contact for support and connects the session's user with that account.
 * fetch_support_contact stores the directory's answer in a process-wide cache guarded by one
 * mutex; the lookups prefer that answer and fall back to the installed deployment or the built-in
 * address. On top of them, support_status_view reports how far the contact has come, and
 * request_support_contact sends a request over the network or, failing that, produces a text to
 * pass on.
 */
#include "vantrel/api/support/support_contact.hpp"

#include <mutex>
#include <utility>

#include "vantrel/api/contacts/request_run.hpp"
#include "vantrel/api/requests/contact_texts.hpp"
#include "vantrel/api/requests/outgoing_requests.hpp"
#include "vantrel/proto/deployment/deployment_install.hpp"
#include "vantrel/proto/deployment/endpoint_resolution.hpp"
#include "vantrel/proto/identity/network_contact_requests.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/runtime/select.hpp"

namespace vantrel::api::support {

namespace {

using proto::ErrorKind;
using Clock = std::chrono::steady_clock;

struct ContactCache {
  std::mutex m;
  SupportClock clock;
  std::optional<Clock::time_point> fetched_at;
  std::optional<net::SupportContact> answer;
};

ContactCache& cache() {
  static ContactCache c;
  return c;
}

// The clock is copied under the lock and called outside it, so a replaced clock may itself use the
// functions that lock the cache. An empty clock means the steady clock.
Clock::time_point cache_now() {
  SupportClock clock;
  {
    std::lock_guard lock(cache().m);
    clock = cache().clock;
  }
  return clock ? clock() : Clock::now();
}

bool fresh() {
  // The time is read before locking because cache_now takes the same mutex, and a std::mutex must
  // not be locked twice by one thread.
  const Clock::time_point now = cache_now();
  ContactCache& c = cache();
  std::lock_guard lock(c.m);
  return c.answer && c.fetched_at && now - *c.fetched_at < kSupportContactFresh;
}

}  // namespace

void set_support_clock(SupportClock clock) {
  std::lock_guard lock(cache().m);
  cache().clock = std::move(clock);
}

// Forgets the answer, so the next fetch asks the directory again. The clock that was set stays in
// place.
void support_contact_reset() {
  std::lock_guard lock(cache().m);
  cache().answer.reset();
  cache().fetched_at.reset();
}

std::string support_directory_url() {
  return config::resolve_service_url(config::ServiceKind::Directory,
                                     config::kDirectoryDefault.variable,
                                     config::kDirectoryDefault.local_default);
}

// Each failure returns quietly and leaves the earlier answer and its time untouched. The mutex is
// not held while waiting, so two fetches started together may both ask the directory, and the one
// that finishes last sets the answer.
rt::awaitable<void> fetch_support_contact(std::string directory_url) {
  if (fresh()) co_return;
  auto client = net::directory_client_new(directory_url);
  if (!client) co_return;
  auto answer = co_await rt::with_timeout(net::directory_support_contact(std::move(*client)),
                                          kSupportContactLimit);
  // The outer value is missing when the time limit ran out, the inner one when the call itself
  // failed.
  if (!answer || !*answer) co_return;
  // Freshness counts from the arrival of the answer, not from the start of the call.
  const Clock::time_point now = cache_now();
  ContactCache& c = cache();
  std::lock_guard lock(c.m);
  c.answer = std::move(**answer);
  c.fetched_at = now;
}

std::function<rt::awaitable<void>()> start_support_contact(std::string directory_url) {
  // The URL is passed by value into the coroutine, which therefore keeps its own copy and can
  // outlive this function object. The function can be called again for another fetch.
  return [url = std::move(directory_url)]() { return fetch_support_contact(url); };
}

// Returns the cached answer whatever its age; freshness decides only whether fetch_support_contact
// asks again.
std::optional<net::SupportContact> support_config() {
  std::lock_guard lock(cache().m);
  return cache().answer;
}

// An answer without a user does not end the search: the deployment's support account is tried
// next, and only then is there none.
std::optional<proto::UserAddress> support_contact_account() {
  if (auto cached = support_config(); cached && cached->user) return cached->user;
  if (const config::Deployment* d = config::installed_deployment(); d != nullptr && d->support) {
    return d->support->user_id;
  }
  return std::nullopt;
}

std::string support_email() {
  if (auto cached = support_config(); cached && cached->email) return *cached->email;
  return std::string(kBuiltInSupportEmail);
}

// A missing support account ends early with "unconfigured", before `configured` is set.
rt::awaitable<ipc::SupportStatusView> support_status_view(SessionHandle session) {
  ipc::SupportStatusView view;
  const auto account = support_contact_account();
  if (!account) {
    view.contact = "unconfigured";
    co_return view;
  }
  const std::string support = proto::fmt_user_address(*account);
  const std::string own = proto::fmt_user_address(session->own_address);
  std::string known = "none";
  std::optional<std::uint8_t> progress;
  if (session->contact_records) {
    // The guard on the contact records lives only in this block, so it is released before
    // request_mutex is taken below.
    auto state = co_await session->contact_records->state.write();
    if (state->contacts.contains(support)) known = "ready";
  }
  if (session->contacts_state) {
    std::lock_guard lock(session->contacts_state->request_mutex);
    if (auto it = session->contacts_state->requests.find(support);
        it != session->contacts_state->requests.end()) {
      progress = it->second;
    }
  }
  const auto failed = [](std::uint8_t code) {
    return code == static_cast<std::uint8_t>(proto::RequestStatus::Failed) ||
           code == static_cast<std::uint8_t>(proto::RequestStatus::Expired);
  };
  // The order matters: an existing contact wins over an old request, so a request that expired
  // before the contact was made still shows "ready". Without either, the status is "none".
  if (known == "ready") {
    view.contact = "ready";
  } else if (progress && failed(*progress)) {
    view.contact = "failed";
  } else if (progress) {
    view.contact = "requested";
  } else {
    view.contact = known;
  }
  view.configured = true;
  view.user_id = support;
  view.is_support_account = own == support;
  co_return view;
}

rt::awaitable<KindResult<SupportContactText>> make_support_contact_text(SessionHandle session) {
  using Result = KindResult<SupportContactText>;
  const auto account = support_contact_account();
  if (!account) co_return Result(std::unexpected(ErrorKind::SupportUnavailable));
  const std::string target = proto::fmt_user_address(*account);
  // Starts out as the error for contacting oneself; it remains when the support account is the
  // session's own address, and is replaced otherwise.
  KindResult<std::string> text = std::unexpected(ErrorKind::InvalidUserId);
  if (target != proto::fmt_user_address(session->own_address)) {
    text = co_await requests::make_contact_request_text(session, id_request_target(*account),
                                                        std::string(kSupportRequestNote));
  }
  if (!text) {
    VANTREL_EVENT(rt::log::Level::Warn, kSupportLogTarget, "support_contact_text_failed",
                  rt::log::code(text.error()));
    co_return Result(std::unexpected(text.error()));
  }
  VANTREL_EVENT(rt::log::Level::Info, kSupportLogTarget, "support_contact_text_made");
  co_return Result(SupportContactText{target, std::move(*text)});
}

// Tries the network first and falls back to a text the user can pass on. The result holds true and
// no text after a network request, or false with the text. For the support account itself both
// ways end in InvalidUserId.
rt::awaitable<KindResult<ipc::SupportContactResult>> request_support_contact(
    SessionHandle session) {
  using Result = KindResult<ipc::SupportContactResult>;
  const auto account = support_contact_account();
  if (!account) co_return Result(std::unexpected(ErrorKind::SupportUnavailable));
  KindResult<void> sent = std::unexpected(ErrorKind::InvalidUserId);
  if (proto::fmt_user_address(*account) != proto::fmt_user_address(session->own_address)) {
    // The request sender is linked when the session's contacts service is first made; a support
    // request may come first (no contacts screen opened since the start), so it links it too.
    if (session->contacts_state)
      link_contacts_session(*session->contacts_state, requests::session_request_sender(), session);
    const std::string_view note = kSupportRequestNote;
    sent = submit_network_request(session->contacts_state, id_request_target(*account),
                                  proto::Bytes(note.begin(), note.end()));
  }
  if (sent) {
    VANTREL_EVENT(rt::log::Level::Info, kSupportLogTarget, "support_contact_requested");
    co_return Result(ipc::SupportContactResult{true, std::nullopt});
  }
  VANTREL_EVENT(rt::log::Level::Warn, kSupportLogTarget, "support_contact_network_failed",
                rt::log::code(sent.error()));
  // The session is moved only here, after its last use in this function.
  auto text = co_await make_support_contact_text(std::move(session));
  if (!text) co_return Result(std::unexpected(text.error()));
  co_return Result(ipc::SupportContactResult{false, std::move(text->text)});
}

}  // namespace vantrel::api::support
