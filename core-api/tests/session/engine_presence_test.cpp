/*
 * Starts real sessions in the shared session world and inspects the engine each start produces.
 * Two tests check that the engine's task list and presence handle follow the presence settings in
 * the config. The third writes contacts in one session, stops it, and checks that a second session
 * of the same account starts with them in its peer tables. Each test unlocks an account, starts a
 * session on it, reads the engine and stops the session last.
 */
#include <gtest/gtest.h>

#include "shared_world.hpp"
#include "vantrel/api/account/views.hpp"
#include "vantrel/api/contacts/contacts_ops.hpp"
#include "vantrel/api/contacts/contacts_service.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/mail/delivery/peer_tables.hpp"
#include "vantrel/net/presence/presence_ws.hpp"
#include "vantrel/testing/key_accounts.hpp"
#include "vantrel/testing/presence_double.hpp"

namespace vantrel::api {
namespace {

testing::SessionWorld& presence_world() { return shared_session_world(); }

TEST(EngineStartTest, WithPresenceTheAnnouncerIsTheLastEngineTaskAndPresenceIsTold) {
  // Declared before the session, so it is destroyed after it, even when a failed ASSERT returns
  // early.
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
  // An ASSERT, because back() on an empty list is undefined.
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
  // Counts over the whole list, so the task would be noticed at any position, not just the last.
  EXPECT_EQ(std::count(names.begin(), names.end(), "presence_announce_task"), 0);
  EXPECT_EQ(session_engine(**session)->presence, nullptr);
  presence_world().stop(*session);
}

// The tables are built beside the engine's load and handed to the engine: a restarted session
// finds the saved book's contacts in them before anything else rebuilds them.
TEST(EngineStartTest, TheEngineStartsWithTablesOfTheSavedBook) {
  const auto bob = mail::testing::KeyAccount::make("bob", 2);
  const auto dave = mail::testing::KeyAccount::make("dave", 1);
  {
    // The inner scope ends the first session's objects before the same account name is unlocked
    // again below.
    auto account = presence_world().unlock("tables");
    auto session = presence_world().start(account);
    ASSERT_TRUE(session) << proto::error_code(session.error());
    auto& s = **session;
    {
      // Both write guards end with this block, so neither is held during the service call and the
      // wait that follow.
      auto keys = s.contact_records->keys.write_blocking();
      auto state = s.contact_records->state.write_blocking();
      // Keys are filed by handle, contact records by address text; Bob gets an entry in both maps.
      keys->insert_or_assign(bob.handle, bob.key_entry(bob.list(1, {0, 1}), {0, 1}));
      // Dave has a contact record and no keys: the tables leave him out.
      for (const auto* c : {&bob, &dave}) {
        proto::ContactRecord record;
        record.card.address = *proto::AddressText::from(c->text);
        record.fp_digest = c->digest;
        // Bob and Dave get the same filler secret, so the lack of a key entry is what sets Dave
        // apart.
        std::array<std::uint8_t, 32> secret{};
        secret.fill(0x42);
        record.pair_secret.emplace(std::span<const std::uint8_t, 32>(secret));
        state->contacts.insert_or_assign(c->text, std::move(record));
      }
    }
    ASSERT_TRUE(session_contacts_service(*session)->contact_unblock(bob.text));
    // Lets the contact runs finish before the session is stopped and its account opened again.
    wait_contact_runs_blocking(*s.contacts_state);
    presence_world().stop(*session);
  }
  auto account = presence_world().unlock("tables");
  auto session = presence_world().start(account);
  ASSERT_TRUE(session) << proto::error_code(session.error());
  const auto& tables = *session_engine(**session)->peer_tables;
  const auto entry = mail::label_keyed_lookup(tables, bob.text);
  ASSERT_TRUE(entry);
  // Guards the indexing in the loop, which reads devices 0 and 1.
  ASSERT_EQ(entry->devices.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& device = entry->devices[i];
    EXPECT_EQ(device->device_id, bob.id(i));
    EXPECT_TRUE(device->confirmed);
    // The address entry and the node key lookup must lead to the same device.
    EXPECT_EQ(mail::peer_table_get(tables, device->node_key), device);
    EXPECT_EQ(mail::classify_peer_key(tables, device->node_key), mail::PeerClass::Known);
  }
  EXPECT_EQ(mail::address_of_digest(tables, bob.digest), bob.text);
  const auto watch = mail::presence_watch_list(tables);
  // The list counts users, not devices: Bob's two devices give one entry, and Dave gives none.
  ASSERT_EQ(watch.size(), 1u);
  EXPECT_EQ(watch[0].user_digest, bob.digest);
  EXPECT_FALSE(mail::label_keyed_lookup(tables, dave.text));
  EXPECT_FALSE(mail::address_of_digest(tables, dave.digest));
  presence_world().stop(*session);
}

}  // namespace
}  // namespace vantrel::api
