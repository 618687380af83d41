// Contact keys across sessions and processes, against the directory double on 127.0.0.1: a
// contact's new device found by the contact-keys check of a running session over QUIC and
// reached by its next message; and a pre-key rotation that was kept when the session's process
// was killed with SIGKILL before its upload (vantrel-session-host), which the restarted session
// then publishes, and a contact's new session to those keys opens.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "../session/shared_world.hpp"
#include "vantrel/api/account/install_restore.hpp"
#include "vantrel/api/account/registration.hpp"
#include "vantrel/api/account/views.hpp"
#include "vantrel/api/compose/compose_ops.hpp"
#include "vantrel/api/compose/session_compose.hpp"
#include "vantrel/api/contacts/contacts_ops.hpp"
#include "vantrel/api/keys/contact_keys_check.hpp"
#include "vantrel/api/keys/prekeys.hpp"
#include "vantrel/api/keys/watch_state.hpp"
#include "vantrel/crypto/delivery/pqxdh.hpp"
#include "vantrel/crypto/device/device_list.hpp"
#include "vantrel/crypto/primitives/x25519.hpp"
#include "vantrel/mail/delivery/connections.hpp"
#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/peer_admission.hpp"
#include "vantrel/mail/enroll/enrolment.hpp"
#include "vantrel/net/account_directory.hpp"
#include "vantrel/net/directory_operations.hpp"
#include "vantrel/proto/base/clock.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/testing/account_fixture.hpp"
#include "vantrel/testing/beside_test.hpp"
#include "vantrel/testing/child_process.hpp"
#include "vantrel/testing/directory_double.hpp"
#include "vantrel/testing/eventually.hpp"
#include "vantrel/testing/ratchet_parties.hpp"
#include "vantrel/testing/session_contacts.hpp"

namespace vantrel::api {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kWeek = 604'800;

class ContactKeysE2e : public ::testing::Test {
 protected:
  static testing::DirectoryDouble::Options directory_options() {
    testing::DirectoryDouble::Options o;
    o.start_unix_secs = testing::wall_secs();
    return o;
  }

  // The account registered at the double with its current bundle, its directory set to the
  // double, and its current pre-keys made a week old in the identity row, so that the next pass
  // rotates them. Answers the ids registered.
  PrekeyIds register_with_week_old_prekeys(const std::string& name) {
    auto a = world_.unlock(name);
    a.server = dir_.base_url();
    proto::RegisterRequest request;
    request.handle = *proto::HandleText::from(a.user_address.handle);
    request.identity_key = a.identity_key->public_key();
    request.device_list = a.own_device.device_list;
    request.prekeys = build_prekey_bundle(a, dir_.clock().now_unix_secs()).value();
    net::DirectoryClientOptions o;
    o.deployment = nullptr;
    const auto client = net::directory_client_with(dir_.base_url(), dir_.shared_clock(), o).value();
    EXPECT_TRUE(world_.run(net::send_registration(
        client, request,
        net::SigningIdentity{a.device_keys.identity, crypto::device_id(a.device_keys)})))
        << dir_.last_refusal();
    a.registered = true;
    a.device_keys.signed_prekey.created_at -= kWeek;
    a.device_keys.kem_prekey.created_at -= kWeek;
    EXPECT_TRUE(store_own_device_record(a));
    return current_prekey_ids(a);
  }
  std::size_t uploads() {
    std::size_t n = 0;
    for (const auto& r : dir_.server().requests()) {
      n += r.method == "PUT" && r.target == "/v1/prekeys";
    }
    return n;
  }
  proto::PreKeyBundle published_bundle(const Account& a) {
    return dir_.account(proto::fmt_user_address(a.user_address))->prekeys.back();
  }

  // A client of the double on the double's clock; with `kt` it checks the double's log.
  net::DirectoryClient client(bool kt) {
    net::DirectoryClientOptions o;
    o.deployment = nullptr;
    auto c = net::directory_client_with(dir_.base_url(), dir_.shared_clock(), o).value();
    if (!kt) return c;
    auto key = dir_.with_kt([](testing::KtProver& prover) {
      return net::KtKey{prover.kt_key(), prover.vrf_key()};
    });
    return net::directory_client_set_verifier(std::move(c),
                                              net::kt_verifier_new(key, std::nullopt));
  }
  // An account of its own installed as `name` (handle `handle`), speaking to the double through a
  // client that checks its log, and registered there.
  std::unique_ptr<Account> registered(const std::string& name, const std::string& handle) {
    world_.install_own(name, handle);
    auto a = std::make_unique<Account>(world_.unlock(name));
    a->server = dir_.base_url();
    auto layer = std::make_shared<net::AccountDirectory>();
    layer->client = std::make_shared<net::DirectoryClientSlot>(client(true));
    a->directory_layer = layer;
    auto r = world_.run(register_account_once(*a, ""));
    EXPECT_TRUE(r) << proto::error_code(r.error()) << " " << dir_.last_refusal();
    return a;
  }
  // A running session on a hand-moved clock from the wall time; with the directory part (the
  // contact-keys check every six hours) when `directory`.
  SessionHandle start(Account& account, std::shared_ptr<proto::ManualClock>& clock,
                      bool directory) {
    clock = std::make_shared<proto::ManualClock>(testing::wall_secs() * 1000);
    auto config = world_.config();
    config.clock = clock;
    config.snooze_wake_period = std::chrono::hours(24);
    if (directory) {
      config.directory_on = true;
      config.contact_key_check_period = std::chrono::seconds{21'600};
    }
    auto started = world_.start(account, std::move(config));
    EXPECT_TRUE(started) << proto::error_code(started.error());
    return started ? *started : nullptr;
  }
  std::size_t logged(std::string_view event) const { return capture_->named(event).size(); }

  testing::SessionWorld& world_ = shared_session_world();
  testing::DirectoryDouble dir_{directory_options()};
  std::shared_ptr<rt::log::CaptureLayer> capture_ = std::make_shared<rt::log::CaptureLayer>();
};

// Until the session's engine announces a message from `sender`.
bool received_from(mail::EngineEventReceiver& events, const std::string& sender, bool& seen) {
  for (auto e = events.try_recv(); e; e = events.try_recv()) {
    const auto* received = e->get<mail::engine_event::Received>();
    if (received != nullptr && received->sender == sender) seen = true;
  }
  return seen;
}

// Ada and Bob run sessions that check the double's log; Bob adds a second device and publishes
// his new list and its pre-keys. Ada's next check names Bob as checked and changed, tells the
// key-change subscribers so, and her next message to Bob reaches the new device too.
TEST_F(ContactKeysE2e, ANewDeviceOfAContactIsFoundByTheNextCheckAndReachedByTheNextMessage) {
  rt::log::replace(rt::log::Filter::level(rt::log::Level::Info), {capture_});
  auto ada_account = registered("kt-ada", "ada");
  auto bob_account = registered("kt-bob", "bob");
  std::shared_ptr<proto::ManualClock> ada_clock, bob_clock, bob2_clock;
  auto ada = start(*ada_account, ada_clock, true);
  auto bob = start(*bob_account, bob_clock, false);
  ASSERT_TRUE(ada && bob);
  // The session's own first check (at its start, with no contacts yet) ends before Bob changes.
  ASSERT_TRUE(testing::eventually([&] { return logged("contact_keys_checked") >= 1; }, 30s));
  ASSERT_TRUE(world_.run(testing::make_contacts(ada, bob)));
  auto changes = ada->watch->directory->key_changes.subscribe();

  // Bob's second device: its keys in a list of version 2 signed by Bob's identity, published
  // with its pre-keys, and a device of its own installed from that list.
  const std::uint64_t now = testing::wall_secs();
  auto keys = crypto::generate_device_key_set(now).value();
  const auto entry =
      mail::offer_device_entry(keys, proto::DeviceKind::Desktop, proto::Platform::Linux, now)
          .value();
  const auto digest = own_user_fp_digest(*bob_account);
  std::vector<proto::DeviceListEntry> entries(
      bob_account->own_device.device_list.devices.items().begin(),
      bob_account->own_device.device_list.devices.items().end());
  entries.push_back(entry);
  auto list = crypto::sign_device_list(*bob_account->identity_key, digest, 2, now,
                                       proto::DeviceEntries::from(std::move(entries)).value())
                  .value();
  const net::SigningIdentity bob_signer{bob_account->device_keys.identity,
                                        crypto::device_id(bob_account->device_keys)};
  ASSERT_TRUE(world_.run(net::publish_device_list(client(false), list, bob_signer)))
      << dir_.last_refusal();
  ASSERT_TRUE(world_.run(
      net::upload_prekeys(client(false), crypto::sign_prekey_bundle(keys, digest, now).value(),
                          net::SigningIdentity{keys.identity, crypto::device_id(keys)})))
      << dir_.last_refusal();
  JoinResult join;
  join.handle = "bob";
  join.server = dir_.base_url();
  join.identity_seeds = bob_account->identity_row.identity_seeds;
  join.device_list = list;
  const std::string secret(testing::SessionWorld::kSecret);
  auto bob2_account = std::make_unique<Account>(
      install_joined_device(
          world_.dir("kt-bob-second"), keys, proto::DeviceKind::Desktop, proto::Platform::Linux,
          join,
          proto::ByteView(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()))
          .value());
  auto bob2 = start(*bob2_account, bob2_clock, false);
  ASSERT_TRUE(bob2);
  ASSERT_TRUE(world_.run(testing::learn_contact(bob2, ada)));

  // Ada's check: Bob is checked and changed, and the subscriber hears it.
  const std::string bob_text = testing::session_address_text(*bob);
  auto checked = world_.run(check_contact_keys(*ada));
  ASSERT_TRUE(checked) << proto::error_code(checked.error());
  EXPECT_EQ(checked->checked, std::vector<std::string>{bob_text});
  EXPECT_EQ(checked->changed, std::vector<std::string>{bob_text});
  EXPECT_EQ(checked->failures, 0u);
  auto heard = changes.try_recv();
  ASSERT_TRUE(heard);
  EXPECT_EQ(heard->updated, std::vector<std::string>{bob_text});
  EXPECT_EQ(heard->devices_changed, std::vector<std::string>{bob_text});
  {
    auto book = ada->contact_records->keys.read_blocking();
    const auto& held = book->at("bob");
    EXPECT_EQ(held.device_list.version, 2u);
    EXPECT_TRUE(held.confirmed_devices.contains(entry.device_id));
    EXPECT_TRUE(held.prekeys.contains(entry.device_id));
  }

  // The check's run of the contacts state has brought the engine's peer tables in step.
  wait_contact_runs_blocking(*ada->contacts_state);

  // Ada writes to Bob; the second device is dialled where it listens (presence is off here).
  mail::note_reached_reach(
      *session_engine(*ada), bob_text, mail::node_key_of(keys.identity.public_key()),
      mail::reach_record_of(net::endpoint_own_addr(*session_engine(*bob2)->endpoint)));
  const std::string ada_text = testing::session_address_text(*ada);
  auto bob_events = mail::subscribe(*session_engine(*bob));
  auto bob2_events = mail::subscribe(*session_engine(*bob2));
  ipc::DraftInput input;
  input.to = {bob_text};
  input.subject = "To every device";
  input.html = "<p>Both of them.</p>";
  std::function<compose::ComposeResult<ipc::SendScheduled>(compose::ComposeStore&, std::uint64_t)>
      op = [input](compose::ComposeStore& st, std::uint64_t at) {
        return compose::build_outgoing_message(st, input, ipc::SendRequest{5, std::nullopt}, at);
      };
  auto sent = world_.run(compose::session_compose<ipc::SendScheduled>(ada, std::move(op)));
  ASSERT_TRUE(sent) << proto::error_code(sent.error());
  for (auto* c : {&ada_clock, &bob_clock, &bob2_clock}) (*c)->advance_millis(5'000);
  bool at_bob2 = false;
  bool at_bob = false;
  EXPECT_TRUE(
      testing::eventually([&] { return received_from(bob2_events, ada_text, at_bob2); }, 60s));
  EXPECT_TRUE(
      testing::eventually([&] { return received_from(bob_events, ada_text, at_bob); }, 60s));

  for (auto* s : {&bob2, &bob, &ada}) world_.stop(*s);
  rt::log::uninstall();
}

// The host's pass saves the rotated pre-keys and hands them to the engine, then the host is
// killed before anything is uploaded. The restarted host's first pass uploads exactly the ids of
// the identity row, and a contact that starts a session from the published bundle is accepted
// by the device's kept keys.
TEST_F(ContactKeysE2e, AHostKilledAfterARotationWasKeptUploadsTheSavedIdsAfterItsRestart) {
  const std::string name = "keys-killed-rotation";
  const PrekeyIds registered = register_with_week_old_prekeys(name);
  const std::string open =
      "open " + world_.dir(name).string() + " " + std::string(testing::SessionWorld::kSecret);
  dir_.server().clear_log();
  {
    testing::ChildProcess host;
    ASSERT_TRUE(host.start({vantrel::testing::beside_test(VANTREL_SESSION_HOST)}));
    const auto opened = host.ask(open, 30s);
    ASSERT_TRUE(opened.starts_with("ok ")) << opened;
    EXPECT_EQ(host.ask("prekey-pass kept", 30s), "paused kept");
    host.kill();
    ASSERT_FALSE(host.running());
  }
  EXPECT_EQ(uploads(), 0u);
  PrekeyIds saved{};
  {
    const auto a = world_.unlock(name);
    saved = current_prekey_ids(a);
    EXPECT_NE(saved.signed_prekey_id, registered.signed_prekey_id);
    EXPECT_NE(saved.kem_prekey_id, registered.kem_prekey_id);
    const auto bundle = published_bundle(a);
    EXPECT_EQ(bundle.signed_prekey_id, registered.signed_prekey_id);
  }

  {
    testing::ChildProcess host;
    ASSERT_TRUE(host.start({vantrel::testing::beside_test(VANTREL_SESSION_HOST)}));
    const auto opened = host.ask(open, 30s);
    ASSERT_TRUE(opened.starts_with("ok ")) << opened;
    EXPECT_EQ(host.ask("prekey-pass", 30s), "ok");
    // A second pass finds the ids published and asks nothing.
    EXPECT_EQ(host.ask("prekey-pass", 30s), "ok");
    EXPECT_EQ(host.ask("stop", 30s), "ok");
    ASSERT_TRUE(host.write_line("quit"));
    EXPECT_FALSE(host.read_line(30s));
  }
  EXPECT_EQ(uploads(), 1u);

  const auto a = world_.unlock(name);
  EXPECT_EQ(current_prekey_ids(a), saved);
  const auto bundle = published_bundle(a);
  EXPECT_EQ(bundle.signed_prekey_id, saved.signed_prekey_id);
  EXPECT_EQ(bundle.kem_prekey_id, saved.kem_prekey_id);
  const auto digest = own_user_fp_digest(a);
  ASSERT_TRUE(crypto::verify_prekey_bundle_in_list(bundle, a.own_device.device_list, digest));

  // Erin, a contact, starts a session from the published bundle; the device's kept keys take it.
  const auto erin = testing::Party::make("erin", testing::wall_secs());
  crypto::PqxdhPeer peer;
  peer.kem_prekey = bundle.kem_prekey;
  peer.fingerprint_digest = bundle.fp_digest;
  peer.device_id = bundle.device_id;
  peer.identity_dh_key.bytes = crypto::x25519_public_key(a.device_keys.identity_dh_secret.view());
  peer.signed_prekey = bundle.signed_prekey;
  peer.signed_prekey_id = bundle.signed_prekey_id;
  peer.kem_prekey_id = bundle.kem_prekey_id;
  const std::uint64_t now = testing::wall_secs();
  auto initiated = crypto::pqxdh_initiate(erin.keys.identity_dh_secret.view(), erin.device_id,
                                          erin.digest, peer, now);
  ASSERT_TRUE(initiated);
  auto accepted = crypto::pqxdh_accept(a.device_keys, digest, erin.digest, erin.device_id,
                                       erin.dh_identity, initiated->initial_message, now);
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(std::ranges::equal(accepted->shared_secret.view(), initiated->shared_secret.view()));
}

}  // namespace
}  // namespace vantrel::api
