// The session's organisation policy steps on a started session: the held state applied to the
// engine at the start, the state saved, the policy wake id, and the archive proofs the session
// received reconciled with the store and the own devices' shared copy.

#include "vantrel/api/session/org_policy.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "shared_world.hpp"
#include "vantrel/api/account/views.hpp"
#include "vantrel/api/session/utilities.hpp"
#include "vantrel/crypto/identity/org_binding.hpp"
#include "vantrel/crypto/org/policy_access.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/mail/delivery/archive_proof.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/store/app_state.hpp"
#include "vantrel/mail/sync/sync_context.hpp"
#include "vantrel/mail/sync/synced_records.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/testing/fixed_identity.hpp"
#include "vantrel/testing/policy_states.hpp"

namespace vantrel::api {
namespace {

using proto::ErrorKind;

testing::SessionWorld& org_world() { return shared_session_world(); }

struct OrgPolicyInstall {
  OrgPolicyInstall() { set_session_policy(std::make_shared<OrgSessionPolicy>()); }
  ~OrgPolicyInstall() { set_session_policy(nullptr); }
};

struct OrgLogCapture {
  std::shared_ptr<rt::log::CaptureLayer> layer = std::make_shared<rt::log::CaptureLayer>();
  OrgLogCapture() { rt::log::replace(rt::log::Filter::level(rt::log::Level::Info), {layer}); }
  ~OrgLogCapture() { rt::log::replace(rt::log::Filter::level(rt::log::Level::Warn), {}); }
  std::size_t count(std::string_view e) const { return layer->named(e).size(); }
};

proto::PolicyDocument org_sample_document() {
  proto::PolicyDocument d;
  d.sending.max_sends_per_minute = 7;
  d.retention.max_days = 30;
  d.contacts.discovery_off =
      proto::BoundedList<proto::DiscoveryMethod, proto::kPolicyEnumListMax>::from(
          {proto::DiscoveryMethod::Nearby})
          .value();
  return d;
}

const proto::OrgPolicyState& org_held_state() {
  static const proto::OrgPolicyState s = testing::applied_policy_state(org_sample_document());
  return s;
}

void put_org_row(Account& account, std::uint8_t byte, const proto::Bytes& payload) {
  auto r = with_account_store(account, [&](store::Store& st) -> KindResult<void> {
    if (!mail::put_app_state(st, mail::app_state_row(byte), payload)) {
      return std::unexpected(ErrorKind::StorageFailed);
    }
    return {};
  });
  ASSERT_TRUE(r);
}

std::optional<proto::Bytes> org_engine_row(const SessionHandle& s, std::uint8_t byte) {
  return org_world()
      .run([](mail::EngineHandle e, std::uint8_t b)
               -> rt::awaitable<std::expected<std::optional<proto::Bytes>, mail::DeliveryError>> {
        auto body = [b](mail::MailState&, store::Store& st, const mail::StoreJobEnv&)
            -> std::expected<std::optional<proto::Bytes>, mail::DeliveryError> {
          auto r = mail::read_raw_row(st, mail::app_state_row(b));
          if (!r) return std::unexpected(mail::DeliveryError::storage(std::move(r.error())));
          return std::move(*r);
        };
        co_return co_await mail::engine_job(std::move(e), std::move(body));
      }(session_engine(*s), byte))
      .value();
}

// A proof binding the account to the held organisation, valid from `from`.
proto::ArchiveProof account_proof(const Account& account, std::uint64_t from) {
  static const crypto::IdentityKey org_key = testing::fixed_identity(61);
  const proto::UserAddress address = own_user_fingerprint(account);
  auto by_org = crypto::sign_org_binding(org_key, proto::MailAddress{"j.doe", "example.org"},
                                         address, from, from + 86'400 * 300)
                    .value();
  auto binding =
      crypto::countersign_org_binding(*account.identity_key, address, std::move(by_org)).value();
  proto::ArchiveProof p;
  p.org_id = org_held_state().identity.org_id;
  p.archive_key = account.identity_key->public_key();
  p.proof = proto::encode_versioned(binding).value();
  p.devices = account.own_device.device_list;
  return p;
}

// A session of `account` holding the organisation state, without autosync, with the sync log
// open as an account with other devices has it (the shared proof lives there); null after a
// failure, added.
SessionHandle held_session_with_sync_log(Account& account) {
  put_org_row(account, 0xA5, proto::encode_policy_state(org_held_state()).value());
  auto config = org_world().config();
  config.autosync_period.reset();
  auto session = org_world().start(account, std::move(config));
  if (!session) {
    ADD_FAILURE() << proto::error_code(session.error());
    return nullptr;
  }
  const auto& e = session_engine(**session);
  auto state = e->mail_state->lock_blocking();
  auto st = e->store->lock_blocking();
  auto opened = mail::open_sync_state(*st, e->own_keys, {}, e->contacts);
  if (!opened) {
    ADD_FAILURE() << "the sync log does not open";
    return nullptr;
  }
  mail::attach_sync(*state, std::move(*opened));
  return *session;
}

// The proof shared with the own devices, none when there is none or it does not decode.
std::optional<proto::ArchiveProof> shared_proof(const SessionHandle& s) {
  const auto shared = org_world()
                          .run(mail::sync_read_account_value(
                              session_engine(*s), std::string(mail::kArchiveProofSyncName)))
                          .value();
  if (!shared) return std::nullopt;
  auto proof = mail::archive_proof_from_bytes(*shared);
  if (!proof) return std::nullopt;
  return std::move(*proof);
}

TEST(SessionOrgPolicyTest, TheStartAppliesTheHeldPolicyToTheEngineAndPublishesItsFlags) {
  OrgPolicyInstall installed;
  auto account = org_world().unlock("olga");
  put_org_row(account, 0xA5, proto::encode_policy_state(org_held_state()).value());
  auto session = org_world().start(account);
  ASSERT_TRUE(session) << proto::error_code(session.error());
  const auto& s = *session;
  const auto& e = session_engine(*s);
  {
    std::lock_guard lock(e->rate_mutex);
    EXPECT_EQ(e->rate.window.limit, 7u);
  }
  const auto view = e->policy_view.get_blocking();
  ASSERT_TRUE(view);
  EXPECT_EQ(view->policy, org_sample_document());
  EXPECT_EQ(view->own_address, s->user_id);
  EXPECT_EQ(view->org_id, org_held_state().identity.org_id);
  EXPECT_FALSE(view->archived);  // archiving is off
  EXPECT_FALSE(e->archive_binding.get_blocking());
  // The policy questions read the applied document, and the flags say nearby discovery is off.
  EXPECT_EQ(session_policy_snapshot(*s), org_sample_document());
  EXPECT_TRUE(s->org_state->summary.borrow().nearby_off);
  // The retention limit reached the mailbox.
  const auto hold = mail::hold_policy_of(e->mail_state->lock_blocking()->mailbox);
  EXPECT_EQ(hold.mailbox_limit, std::optional<std::uint64_t>(2'592'000));
  // The state is saved to its row as held; a session without one writes nothing.
  ASSERT_TRUE(org_world().run(save_org_policy_state(s)));
  EXPECT_EQ(org_engine_row(s, 0xA5), proto::encode_policy_state(org_held_state()).value());
  org_world().stop(s);

  auto plain = org_world().unlock("pete");
  auto other = org_world().start(plain);
  ASSERT_TRUE(other);
  ASSERT_TRUE(org_world().run(save_org_policy_state(*other)));
  EXPECT_FALSE(org_engine_row(*other, 0xA5));
  ASSERT_TRUE(org_world().run(apply_org_policy(*other)));
  EXPECT_FALSE(session_engine(**other)->policy_view.get_blocking());
  org_world().stop(*other);
}

TEST(SessionOrgPolicyTest, ThePolicyWakeIdIsTheFirstHalfOfItsDerivationAndNamesTheOrganisation) {
  proto::OrgIdentity a = org_held_state().identity;
  const auto id = crypto::policy_wake_token(a);
  const crypto::ByteView parts[] = {crypto::ByteView(a.org_id),
                                    crypto::ByteView(a.policy_key.bytes)};
  const auto full = crypto::blake3_derive_key_parts("vantrel/v1/policy-wake", parts);
  EXPECT_TRUE(std::equal(id.begin(), id.end(), full.data()));
  // The same policy key under another organisation id gives another id.
  proto::OrgIdentity b = a;
  b.org_id[0] ^= 1;
  EXPECT_NE(crypto::policy_wake_token(b), id);
  EXPECT_EQ(org_policy_inputs(org_held_state(), "x").policy_wake_id, id);
}

TEST(SessionOrgPolicyTest, AReceivedProofIsStoredSharedAndWakesTheAutosyncOnce) {
  OrgPolicyInstall installed;
  auto account = org_world().unlock("quinn");
  const SessionHandle s = held_session_with_sync_log(account);
  ASSERT_TRUE(s);
  auto wakes = std::make_shared<std::atomic<int>>(0);
  {
    std::lock_guard lock(s->sync_wake_mutex);
    s->sync_wake = [wakes] { ++*wakes; };
  }
  OrgLogCapture log;
  // Nothing anywhere: nothing written.
  ASSERT_TRUE(org_world().run(archive_proof_sync(s)));
  EXPECT_FALSE(org_engine_row(s, proto::kArchiveProofRowByte));
  EXPECT_EQ(*wakes, 0);
  // A proof the session received: the row, the shared copy, one event, one wake.
  const auto proof = account_proof(account, session_now_secs(*s) - 100);
  {
    std::lock_guard lock(s->archive_proofs_mutex);
    s->archive_proofs.push_back(mail::archive_proof_to_bytes(proof).value());
  }
  auto r = org_world().run(archive_proof_sync(s));
  ASSERT_TRUE(r) << proto::error_code(r.error());
  const auto row = org_engine_row(s, proto::kArchiveProofRowByte);
  ASSERT_TRUE(row);
  EXPECT_EQ(mail::archive_proof_from_bytes(*row).value(), proof);
  EXPECT_EQ(shared_proof(s), proof);
  EXPECT_EQ(log.count("archive_proof_updated"), 1u);
  EXPECT_EQ(*wakes, 1);
  // Again: everything equal, nothing written, no wake.
  ASSERT_TRUE(org_world().run(archive_proof_sync(s)));
  EXPECT_EQ(log.count("archive_proof_updated"), 1u);
  EXPECT_EQ(*wakes, 1);
  // With the wake held back, a rewritten shared copy wakes nobody.
  s->sync_wake_suppress = 1;
  ASSERT_TRUE(org_world().run(mail::sync_write_account_value(
      session_engine(*s), std::string(mail::kArchiveProofSyncName), proto::Bytes{9, 9})));
  ASSERT_TRUE(org_world().run(archive_proof_sync(s)));
  EXPECT_EQ(*wakes, 1);
  org_world().stop(s);
}

// A proof an organisation command hands over (made from the record of the binding it published)
// is stored and shared with the own devices at once.
TEST(SessionOrgPolicyTest, AHandedOverProofIsStoredAndShared) {
  OrgPolicyInstall installed;
  auto account = org_world().unlock("rhea");
  const SessionHandle s = held_session_with_sync_log(account);
  ASSERT_TRUE(s);
  OrgAddressRecord record;
  const auto proof = account_proof(account, session_now_secs(*s) - 50);
  record.org_id = proof.org_id;
  record.member_key = proof.archive_key;
  record.binding = proof.proof;
  const proto::ArchiveProof made = archive_proof_of(*s, record);
  EXPECT_EQ(made, proof) << "the session's device list is the account's";
  auto r = org_world().run(refresh_org_policy(s, made));
  ASSERT_TRUE(r) << proto::error_code(r.error());
  const auto row = org_engine_row(s, proto::kArchiveProofRowByte);
  ASSERT_TRUE(row);
  EXPECT_EQ(mail::archive_proof_from_bytes(*row).value(), proof);
  EXPECT_EQ(shared_proof(s), proof);
  org_world().stop(s);
}

}  // namespace
}  // namespace vantrel::api
