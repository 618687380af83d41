#include <gtest/gtest.h>

#include "shared_world.hpp"
#include "vantrel/api/account/views.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/net/presence/presence_ws.hpp"
#include "vantrel/testing/presence_double.hpp"

namespace vantrel::api {
namespace {

testing::SessionWorld& presence_world() { return shared_session_world(); }

TEST(EngineStartTest, WithPresenceTheAnnouncerIsTheLastEngineTaskAndPresenceIsTold) {
  testing::PresenceDouble presence;
  auto account = presence_world().unlock("pia");
  auto cfg = presence_world().config();
  PresenceSettings settings;
  net::PresenceId digest{};
  const auto fp = own_user_fp_digest(account);
  std::copy(fp.begin(), fp.end(), digest.begin());
  settings.config = net::presence_config_new(digest, proto::Bytes{1, 2, 3}).value();
  settings.connector = net::presence_ws_connector(presence.url(), nullptr, net::TlsTrust::system());
  cfg.presence = std::move(settings);
  auto session = presence_world().start(account, std::move(cfg));
  ASSERT_TRUE(session) << proto::error_code(session.error());
  const auto& names = (*session)->engine->task_names();
  ASSERT_EQ(names.size(), 6u);
  EXPECT_EQ(names.back(), "presence_announce_task");
  EXPECT_NE(session_engine(**session)->presence, nullptr);
  // The presence task connected and authenticated with the configured token.
  EXPECT_TRUE(presence.wait_messages(0, 1));
  presence_world().stop(*session);
}

TEST(EngineStartTest, WithoutPresenceThereIsNoPresenceTask) {
  auto account = presence_world().unlock("quinn");
  auto session = presence_world().start(account);
  ASSERT_TRUE(session) << proto::error_code(session.error());
  const auto& names = (*session)->engine->task_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "presence_announce_task"), 0);
  EXPECT_EQ(session_engine(**session)->presence, nullptr);
  presence_world().stop(*session);
}

}  // namespace
}  // namespace vantrel::api
