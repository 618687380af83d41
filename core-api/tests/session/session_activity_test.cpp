/*
 * Checks, on sessions of the shared world, what reporting user activity wakes and what an account
 * snapshot contains. The two activity tests put their own Notify in as the session's change hook,
 * run the call to its end and look for the wake-up stored there. One session has no presence, the
 * other talks to a local double. The snapshot test first puts a message into the engine's mailbox
 * through an engine job, then looks for it in the snapshot.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "shared_world.hpp"
#include "vantrel/api/account/views.hpp"
#include "vantrel/api/keys/watch_state.hpp"
#include "vantrel/api/session/session_activity.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/mailbox/item_actions.hpp"
#include "vantrel/net/presence/presence_ws.hpp"
#include "vantrel/testing/presence_double.hpp"

namespace vantrel::api {
namespace session_activity_test {

testing::SessionWorld& world() { return shared_session_world(); }

TEST(SessionPresenceActivity, WithoutPresenceItCompletesAtOnceAndStillWakes) {
  auto account = world().unlock("paula");
  auto session = world().start(account);
  ASSERT_TRUE(session) << proto::error_code(session.error());
  // Makes sure the call below takes the path without presence; otherwise the time limit would
  // measure something else.
  ASSERT_EQ(session_engine(**session)->presence, nullptr);
  auto hook = std::make_shared<rt::Notify>();
  {
    // The hook is swapped under its mutex because the session is already running.
    std::lock_guard lock((*session)->change_hook_mutex);
    (*session)->change_hook = hook;
  }
  const auto started = std::chrono::steady_clock::now();
  world().run(set_presence_activity(**session));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  // Nobody waits on this hook, so the wake-up stays stored and can be checked after the call.
  EXPECT_TRUE(hook->has_stored());
  // The contact-keys check is woken too (no check task waits on it here: the world's sessions
  // have no directory, so the wake-up is kept for the next waiter).
  ASSERT_TRUE((*session)->watch);
  EXPECT_TRUE((*session)->watch->activity->has_stored());
  world().stop(*session);
}

TEST(SessionPresenceActivity, WithPresenceTheWakeAndTheAnnouncementReachPresence) {
  // Declared before the session, so the double and its URL outlast the connection made to it.
  testing::PresenceDouble presence;
  auto account = world().unlock("percy");
  auto cfg = world().config();
  PresenceSettings settings;
  net::PresenceId digest{};
  const auto fp = own_user_fp_digest(account);
  // Copies the whole fingerprint digest, so the presence id must be at least as long.
  std::copy(fp.begin(), fp.end(), digest.begin());
  settings.config = net::presence_config_new(digest, proto::Bytes{1, 2, 3}).value();
  settings.connector = net::presence_ws_connector(presence.url(), nullptr, net::TlsTrust::system());
  cfg.presence = std::move(settings);
  auto session = world().start(account, std::move(cfg));
  ASSERT_TRUE(session) << proto::error_code(session.error());
  // Waits for the first message on connection 0, so that the activity call meets a presence that
  // is already connected.
  ASSERT_TRUE(presence.wait_messages(0, 1));
  auto hook = std::make_shared<rt::Notify>();
  {
    std::lock_guard lock((*session)->change_hook_mutex);
    (*session)->change_hook = hook;
  }
  // The request of the announcement is answered by the presence task: the call returns only
  // once presence has taken both commands.
  world().run(set_presence_activity(**session));
  EXPECT_TRUE(hook->has_stored());
  // Still the first connection: the wake and the announcement did not open another.
  EXPECT_EQ(presence.connections().size(), 1u);
  world().stop(*session);
}

TEST(SessionAccountSnapshot, SharesTheMailboxAndCopiesTheOwnState) {
  auto account = world().unlock("sasha");
  auto session = world().start(account);
  ASSERT_TRUE(session) << proto::error_code(session.error());
  const auto& engine = session_engine(**session);
  proto::MailItem m;
  // The first byte of the id picks the shard, so this message is looked for in shards[0x42] below.
  m.id[0] = 0x42;
  m.message_id = m.id;
  m.date = 9;
  // The job captures m by reference, which holds because run returns only once the job has its
  // result.
  auto added = world().run(
      mail::engine_job(engine,
                       [&](mail::MailState& state, store::Store&,
                           const mail::StoreJobEnv&) -> std::expected<void, mail::DeliveryError> {
                         mail::mailbox_index_insert(state.mailbox, m);
                         return {};
                       }));
  ASSERT_TRUE(added.has_value());
  auto snap = world().run(own_account_snapshot(**session));
  ASSERT_TRUE(snap.has_value()) << proto::error_code(snap.error());
  const auto& s = **snap;
  EXPECT_EQ(s.engine, engine);
  EXPECT_TRUE(s.runtime.has_value());
  EXPECT_GE(s.mailbox.count, 1u);
  // Has to be fatal, since the next line dereferences the shard pointer.
  ASSERT_NE(s.mailbox.shards[0x42], nullptr);
  EXPECT_TRUE(s.mailbox.shards[0x42]->contains(m.id));
  EXPECT_TRUE(s.drafts.empty());
  world().stop(*session);
}

}  // namespace session_activity_test
}  // namespace vantrel::api
