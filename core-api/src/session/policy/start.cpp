#include "vantrel/api/session/policy/start.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "vantrel/api/records/record_jobs.hpp"
#include "vantrel/api/records/state_accessors.hpp"
#include "vantrel/api/session/policy/slot.hpp"
#include "vantrel/api/session/session_access.hpp"
#include "vantrel/proto/deployment/endpoint_resolution.hpp"
#include "vantrel/runtime/log.hpp"

namespace vantrel::api {

namespace {

constexpr std::string_view kStartTarget = "vantrel::api::session::policy";

// A watch already runs, or the lock closed the slot.
bool watch_kept(AppSession& app) {
  std::lock_guard lock(app.extra_task_mutex);
  return app.extra_task.has_value() || app.extra_task_closed;
}

}  // namespace

std::string policy_base_address() {
  return config::resolve_service_url(config::ServiceKind::Policy, config::kPolicyDefault.variable,
                                     config::kPolicyDefault.local_default);
}

KindResult<net::PolicyClient> policy_url() {
  const auto base = policy_base_address();
  if (base.empty()) return std::unexpected(proto::ErrorKind::ServerUnreachable);
  // A new client loads the system's trust store (tens of milliseconds, more than a publication's
  // round trips on loopback): one client per address serves every command, its clones sharing
  // its connection pool. Another address (a changed setting) makes a new one.
  static std::mutex mutex;
  static std::optional<std::pair<std::string, net::PolicyClient>> kept;
  std::lock_guard lock(mutex);
  if (kept && kept->first == base) return kept->second;
  auto client = net::policy_client_new(base);
  if (!client) return std::unexpected(proto::ErrorKind::ServerUnreachable);
  kept.emplace(base, *client);
  return std::move(*client);
}

rt::awaitable<void> start_policy_watch(AppSessionHandle app, PolicyWatchSettings settings) {
  if (!app || !app->session) co_return;
  const SessionHandle session = app->session;
  std::string address = policy_base_address();
  if (address.empty()) co_return;
  if (!OrgPolicySlot(*session).org_id_snapshot()) co_return;
  if (watch_kept(*app)) co_return;
  // The organisation's own service, when the store names one (a failed read is dropped).
  {
    const mail::EngineHandle engine = session_engine(*session);
    auto ctx = mail::engine_job_context(engine);
    ctx.on_change = {};
    auto job = co_await records::load_policy_address_job(std::move(ctx));
    auto stored = records::detail::answer_of(*engine, std::move(job), false);
    if (stored && *stored && !(*stored)->empty()) address = std::move(**stored);
  }
  net::PolicyClientOptions options;
  auto client = net::policy_client_with(address, session->clock, options);
  if (!client) {
    VANTREL_EVENT(rt::log::Level::Warn, kStartTarget, "policy_watch_not_started");
    co_return;
  }
  std::lock_guard lock(app->extra_task_mutex);
  if (app->extra_task || app->extra_task_closed) co_return;
  app->extra_task.emplace(session->runtime.spawn(
      "policy_watch", policy_watch_loop(session, std::move(*client), settings)));
  VANTREL_EVENT(rt::log::Level::Info, kStartTarget, "policy_watch_started");
}

void policy_watch_task(const AppSessionHandle& app) {
  if (!app || !app->session) return;
  app->session->runtime.spawn("policy_watch_start", start_policy_watch(app));
}

}  // namespace vantrel::api
