/*
 * Runs one delivery pass, registers a push token, announces activity and builds an account
 * snapshot for a running session. Each coroutine first gets the engine from the session and works
 * through it. The snapshot also reads state the session holds itself, taking each part in turn
 * under that part's own lock.
 */
#include "vantrel/api/session/session_activity.hpp"

#include <utility>

#include "vantrel/api/keys/watch_state.hpp"
#include "vantrel/api/records/command_utilities.hpp"
#include "vantrel/api/records/state_accessors.hpp"
#include "vantrel/api/session/utilities.hpp"
#include "vantrel/mail/delivery/delivery_loop.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/net/presence.hpp"
#include "vantrel/proto/device/push_token.hpp"

namespace vantrel::api {

rt::awaitable<bool> session_delivery_pass(Session& session) {
  // The step reports through a pointer into this coroutine's frame, which outlives the await; a
  // step that writes nothing counts as success.
  bool ok = true;
  co_await mail::loop_step(session_engine(session), true, &ok);
  co_return ok;
}

rt::awaitable<std::expected<void, proto::ErrorKind>> register_push_token(Session& session,
                                                                         std::string_view text) {
  // The text is checked before the engine is looked at, so a malformed token gives its own error
  // even with no connection.
  auto token = records::push_token_from_text(text);
  if (!token) co_return std::unexpected(token.error());
  auto body = proto::push_registration_body(*token);
  if (!body) co_return std::unexpected(proto::ErrorKind::InvalidPushToken);
  const auto& engine = session_engine(session);
  if (!engine || !engine->presence) co_return std::unexpected(proto::ErrorKind::ServerUnreachable);
  auto sent =
      co_await net::presence_set_push_registration(engine->presence->commands, std::move(*body));
  if (!sent) co_return std::unexpected(proto::ErrorKind::ServerUnreachable);
  co_return std::expected<void, proto::ErrorKind>();
}

rt::awaitable<void> set_presence_activity(Session& session) {
  const mail::EngineHandle engine = session_engine(session);
  if (auto presence = engine->presence) {
    net::PresenceCommand wake{net::PresenceCommand::Probe{}};
    // The send consumes its channel handle, so each command gets a copy and presence->commands
    // stays usable for the announcement.
    auto to = presence->commands;
    (void)co_await net::presence_send(std::move(to), std::move(wake));
    if (session.announcer && engine->endpoint && engine->presence) {
      auto record = session.announcer->announce(*engine->endpoint);
      net::PresenceCommand announce{net::PresenceCommand::SetAnnounce{std::move(record)}};
      auto again = presence->commands;
      (void)co_await net::presence_request(std::move(again), std::move(announce));
    }
  }
  // Reached with or without presence, and after a failed send too, since both results above are
  // dropped.
  mail::wake_delivery_loop(*engine);
  session_flag(session);
  // The activity changed: the contact-keys check runs again now rather than at its next interval.
  if (session.watch) notify_activity(*session.watch);
}

rt::awaitable<KindResult<std::shared_ptr<const AccountSnapshot>>> own_account_snapshot(
    Session& session) {
  const mail::EngineHandle engine = session_engine(session);
  auto ctx = mail::engine_job_context(engine);
  // The job runs without a change callback.
  ctx.on_change = {};
  auto job = co_await records::mailbox_snapshot_job(std::move(ctx));
  auto mailbox = records::detail::answer_of(*engine, std::move(job), false);
  if (!mailbox) co_return std::unexpected(mailbox.error());

  auto snapshot = std::make_shared<AccountSnapshot>();
  snapshot->mailbox = std::move(*mailbox);
  snapshot->engine = engine;
  snapshot->runtime = session.runtime;
  {
    // One guard covers drafts and groups, so they agree with each other; the mailbox was read
    // earlier and may be slightly older.
    auto guard = co_await session.loaded_state.lock();
    const DraftSender sender{proto::fmt_user_address(session.own_address), session.user_id};
    snapshot->drafts = draft_summaries(*guard, sender);
    snapshot->groups = groups_snapshot(*guard);
  }
  {
    std::shared_lock lock(session.names.mutex);
    snapshot->names = session.names.names;
  }
  snapshot->contacts = own_lists_copy(session);
  // Without a scanning state, the snapshot's rules keep their default value.
  if (session.scanning) snapshot->rules = session.scanning->rules;
  co_return std::shared_ptr<const AccountSnapshot>(std::move(snapshot));
}

}  // namespace vantrel::api
