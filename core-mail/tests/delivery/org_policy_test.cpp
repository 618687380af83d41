// The organisation policy step and the archive proof: the engine's limit, view, retention and
// binding after a policy pass, the choice among proofs, and the reconciliation of the stored,
// shared and received copies, on an engine of the in-memory world.

#include <gtest/gtest.h>

#include <chrono>

#include "vantrel/crypto/device/device_list.hpp"
#include "vantrel/crypto/identity/org_binding.hpp"
#include "vantrel/mail/delivery/archive_copy_task.hpp"
#include "vantrel/mail/delivery/archive_proof.hpp"
#include "vantrel/mail/delivery/org_policy.hpp"
#include "vantrel/mail/store/app_state.hpp"
#include "vantrel/mail/sync/sync_context.hpp"
#include "vantrel/mail/sync/synced_records.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/testing/archive_node_double.hpp"
#include "vantrel/testing/delivery_world.hpp"
#include "vantrel/testing/fixed_identity.hpp"

namespace vantrel::mail {
namespace {

using mail::testing::KeyAccount;
using mail::testing::kKeyT0;
using vantrel::testing::ArchiveNodeDouble;
using vantrel::testing::DeliveryWorld;
using vantrel::testing::Dev;
using vantrel::testing::WorldOptions;

// This byte fills the 32-byte organisation id shared by the node double, the policy inputs and, by
// default, the proofs, so they match unless a test passes another byte such as 0x51.
constexpr std::uint8_t kOrgByte = 0x2B;

std::array<std::uint8_t, 32> policy_org(std::uint8_t b) {
  std::array<std::uint8_t, 32> o{};
  o.fill(b);
  return o;
}

// A countersigned binding of the account starting at `from`, as a proof of `org`.
proto::ArchiveProof proof_of(const KeyAccount& account, std::uint64_t from,
                             std::uint64_t list_version, std::uint8_t org = kOrgByte) {
  // One organisation key, made on the first call, signs every proof. The `org` argument changes
  // only the record's `org_id`, so a proof made with 0x51 differs from a good one in its id and
  // not in its signatures.
  static const crypto::IdentityKey org_key = vantrel::testing::fixed_identity(61);
  // The signing takes two steps in a fixed order: the organisation signs the binding first, then
  // the account's root key countersigns that result. The mail address is the same for every
  // account, so proofs of different accounts differ by account and keys.
  auto signed_by_org = crypto::sign_org_binding(org_key, proto::MailAddress{"j.doe", "example.org"},
                                                account.address, from, kKeyT0 + 86'400 * 300)
                           .value();
  auto binding =
      crypto::countersign_org_binding(*account.root, account.address, std::move(signed_by_org))
          .value();
  // The version of the device list is set apart from the binding's start, so a test can pair an
  // old binding with a new list or the reverse.
  proto::ArchiveProof p;
  p.org_id = policy_org(org);
  p.archive_key = account.root->public_key();
  p.proof = proto::encode_versioned(binding).value();
  p.devices = account.list(list_version, {0, 1});
  return p;
}

WorldOptions policy_seam() {
  WorldOptions o;
  o.transport = WorldOptions::Transport::Memory;
  return o;
}

// Each test gets a fresh world and a running archive node. Tests plant a proof row with `put_row`,
// run a policy pass with `apply`, then read the engine's state directly. The sync fixture further
// down builds on this one.
class OrgPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The node takes the world's hub and hold clock, so it shares the engine's network and time.
    // It has to be running before `inputs(true)` or `node_known` is called, as both read its card.
    ArchiveNodeDouble::Options o;
    o.org_id = policy_org(kOrgByte);
    o.hub = w_.hub();
    o.hold_clock = w_.hold_clock();
    node_ = w_.run(ArchiveNodeDouble::start(std::move(o)));
  }
  // The stop is run by the world, so it has to happen here, while the world still exists.
  void TearDown() override { w_.run(node_->stop()); }

  const EngineHandle& a1() { return w_.engine(Dev::A1); }
  KeyAccount& alice() { return w_.account(Dev::A1); }

  // Without archiving this is a policy that is present but sets no limits; a test then fills in
  // the one setting it is about. With archiving it carries the card of the running node, so the
  // binding check has a real card to judge.
  OrgPolicyInputs inputs(bool archiving) {
    OrgPolicyInputs in;
    in.policy.emplace();
    in.org_id = policy_org(kOrgByte);
    in.org_name = "Example Org";
    in.own_address = w_.address(Dev::A1);
    in.policy_wake_id = std::array<std::uint8_t, 16>{7};
    if (archiving) {
      in.policy->archive.enabled = true;
      in.policy->archive.node = node_->card();
      in.policy->archive.keep_days = 90;
    }
    return in;
  }
  // Writes the bytes as they are, with no encoding step, so a test can plant a row that does not
  // decode. The store lock ends with this call, before a policy pass needs the store. A failed
  // assertion here returns from the helper only; the calling test goes on.
  void put_row(std::uint8_t row, const proto::Bytes& bytes) {
    auto st = a1()->store->lock_blocking();
    ASSERT_TRUE(put_app_state(*st, app_state_row(row), bytes));
  }
  std::uint32_t send_limit() {
    std::lock_guard lock(a1()->rate_mutex);
    return a1()->rate.window.limit;
  }
  // Derives the node's key from its card and asks the engine's own peer tables about it, so the
  // answer shows what the last policy pass left there.
  bool node_known() {
    const auto key = crypto::archive_node_key(node_->card());
    return classify_peer_key(*a1()->peer_tables, node_key_of(*key)) == PeerClass::Known;
  }
  // Runs the pass to its end before returning, so the checks that follow see its result. An empty
  // optional means that the account has no organisation, which differs from a policy without
  // settings.
  std::expected<void, OrgPolicyError> apply(std::optional<OrgPolicyInputs> in) {
    return w_.run(apply_org_policy(a1(), std::move(in)));
  }

  // Declared before the node, so the world is built first and destroyed last.
  DeliveryWorld w_{policy_seam()};
  std::shared_ptr<ArchiveNodeDouble> node_;
};

TEST_F(OrgPolicyTest, OrgPolicyApplySendLimitFollowsThePolicy) {
  // The limit is held within 1 to 100: 0 is raised to 1, 101 and 65'535 are cut to 100, 37 passes
  // unchanged, and no value gives 100.
  const std::vector<std::pair<std::optional<std::uint16_t>, std::uint32_t>> cases = {
      {std::nullopt, 100}, {0, 1}, {100, 100}, {101, 100}, {65'535, 100}, {37, 37}};
  for (const auto& [sends, limit] : cases) {
    auto in = inputs(false);
    in.policy->sending.max_sends_per_minute = sends;
    ASSERT_TRUE(apply(in));
    EXPECT_EQ(send_limit(), limit) << (sends ? int(*sends) : -1);
    const auto view = a1()->policy_view.get_blocking();
    ASSERT_TRUE(view);
    // An absent value and a value of 100 give the same limit, so the view has to keep whether the
    // policy set one at all.
    EXPECT_EQ(policy_optional_limit(*view).present, sends.has_value());
  }
}

TEST_F(OrgPolicyTest, OrgPolicyApplyRetentionFromTheViewAndLegalHoldByteForByte) {
  auto in = inputs(false);
  in.policy->retention.max_days = 30;
  // The capture copies the address, so `in.own_address` keeps its case for the second half of the
  // test. The cast to unsigned char is needed because `std::toupper` is undefined for negative
  // values.
  const std::string upper = [s = in.own_address]() mutable {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }();
  in.policy->retention.legal_hold =
      proto::AddressList::from({proto::AddressText::copy(upper).value()}).value();
  ASSERT_TRUE(apply(in));
  const auto view = a1()->policy_view.get_blocking();
  ASSERT_TRUE(view);
  const PolicySettingsView s = policy_settings_view(*view);
  ASSERT_TRUE(s.max_keep);
  // 30 days of 86'400 seconds each make 2'592'000 seconds.
  EXPECT_EQ(s.max_keep->secs, 2'592'000u);
  EXPECT_FALSE(s.min_keep);
  EXPECT_FALSE(s.trash_keep);
  EXPECT_FALSE(s.legal_hold);
  {
    // The pass also hands the retention to the mailbox, in seconds. The inner block releases the
    // mail state lock before the next pass runs.
    auto state = a1()->mail_state->lock_blocking();
    EXPECT_EQ(hold_policy_of(state->mailbox),
              (HoldPolicy{std::nullopt, 2'592'000, std::nullopt, false}));
  }
  // The same address byte for byte is on hold.
  in.policy->retention.legal_hold =
      proto::AddressList::from({proto::AddressText::copy(in.own_address).value()}).value();
  ASSERT_TRUE(apply(in));
  EXPECT_TRUE(policy_settings_view(*a1()->policy_view.get_blocking()).legal_hold);
}

TEST_F(OrgPolicyTest, OrgPolicyApplyBindingNeedsArchivingAProofOfTheOrganisationAndAGoodCard) {
  // Archiving on but no proof stored: no binding, not archived, no node key.
  ASSERT_TRUE(apply(inputs(true)));
  EXPECT_FALSE(a1()->archive_binding.get_blocking());
  EXPECT_FALSE(a1()->policy_view.get_blocking()->archived);
  EXPECT_FALSE(node_known());
  // A proof of another organisation: none either.
  put_row(proto::kArchiveProofRowByte,
          archive_proof_to_bytes(proof_of(alice(), kKeyT0 - 100, 1, 0x51)).value());
  // This proof is signed like the good one below and covers the same account, so its organisation
  // id is the only thing that can rule it out.
  ASSERT_TRUE(apply(inputs(true)));
  EXPECT_FALSE(a1()->archive_binding.get_blocking());
  // The organisation's proof: bound, archived, the node's key known, the receive side sealing.
  const proto::ArchiveProof proof = proof_of(alice(), kKeyT0 - 100, 1);
  put_row(proto::kArchiveProofRowByte, archive_proof_to_bytes(proof).value());
  ASSERT_TRUE(apply(inputs(true)));
  const auto binding = a1()->archive_binding.get_blocking();
  ASSERT_TRUE(binding);
  EXPECT_EQ(binding->proof, proof);
  EXPECT_EQ(binding->settings.node, node_->card());
  EXPECT_TRUE(a1()->policy_view.get_blocking()->archived);
  EXPECT_TRUE(node_known());
  ASSERT_TRUE(a1()->receive_account.get_blocking()->archive);
  EXPECT_EQ(a1()->receive_account.get_blocking()->archive->org_id, policy_org(kOrgByte));
  // A card of kind Phone fails the check, whatever else matches.
  ArchiveBinding phone = *binding;
  // Each of the two copies changes one field of a binding that the engine accepted, so a refusal
  // can only come from that field. The unchanged binding is checked last to show that it still
  // passes.
  phone.settings.node.node.kind = proto::DeviceKind::Phone;
  EXPECT_FALSE(check_archive_node(phone));
  ArchiveBinding other_card = *binding;
  other_card.settings.org_id = policy_org(0x51);
  EXPECT_FALSE(check_archive_node(other_card));
  EXPECT_TRUE(check_archive_node(*binding));
  // No organisation: limit 100, no view, no binding, no node key.
  ASSERT_TRUE(apply(std::nullopt));
  // These checks need the bound state from the steps above: they show that a pass without an
  // organisation takes back what the earlier pass set up.
  EXPECT_EQ(send_limit(), 100u);
  EXPECT_FALSE(a1()->policy_view.get_blocking());
  EXPECT_FALSE(a1()->archive_binding.get_blocking());
  EXPECT_FALSE(node_known());
  EXPECT_FALSE(a1()->receive_account.get_blocking()->archive);
}

TEST_F(OrgPolicyTest, OrgPolicyApplyAnUnreadableProofRowFailsBeforeTheEngineChanges) {
  auto in = inputs(true);
  // The value 7 makes a partial change visible: had the pass set the limit before it read the
  // proof row, `send_limit()` would give 7 and not `kSendLimitMax`.
  in.policy->sending.max_sends_per_minute = 7;
  put_row(proto::kArchiveProofRowByte, proto::Bytes{0, 1, 2});
  auto r = apply(in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, OrgPolicyStep::Proof);
  EXPECT_EQ(delivery_error_kind(r.error().error), proto::ErrorKind::StorageFailed);
  EXPECT_EQ(send_limit(), kSendLimitMax);
  EXPECT_FALSE(a1()->policy_view.get_blocking());
}

TEST_F(OrgPolicyTest, OrgPolicyApplyTheNoticeJobTellsContactsOnceAndAgainWhenCoverageChanges) {
  const proto::ArchiveProof proof = proof_of(alice(), kKeyT0 - 100, 1);
  put_row(proto::kArchiveProofRowByte, archive_proof_to_bytes(proof).value());
  // Loads the record afresh on each call and holds the store lock only for that load, so it can be
  // used between passes.
  const auto meta = [&] {
    auto st = a1()->store->lock_blocking();
    return load_archive_meta(*st).value();
  };
  // Not archived and never told: nobody is due.
  ASSERT_TRUE(apply(std::nullopt));
  EXPECT_TRUE(meta().notified.empty());
  // Archived: each of B's two devices told once.
  ASSERT_TRUE(apply(inputs(true)));
  auto m = meta();
  ASSERT_EQ(m.notified.size(), 2u);
  for (const auto& n : m.notified) EXPECT_TRUE(n.archived);
  ASSERT_TRUE(m.announced);
  EXPECT_EQ(m.announced->org_id, policy_org(kOrgByte));
  ASSERT_TRUE(apply(inputs(true)));
  // The whole record is compared, so a repeated pass with the same coverage may not add, drop or
  // alter an entry.
  EXPECT_EQ(meta(), m);
  // Archiving off: told again, now not archived.
  ASSERT_TRUE(apply(inputs(false)));
  for (const auto& n : meta().notified) EXPECT_FALSE(n.archived);
}

// ---- choosing a proof ----

class ArchiveProofSelectTest : public ::testing::Test {
 protected:
  KeyAccount alice_ = KeyAccount::make("alice", 2);
  KeyAccount bob_ = KeyAccount::make("bob", 2);
  // The root key that `proof_of` also puts into `archive_key`, so proofs of this account match the
  // expected key.
  proto::Bytes key() const {
    const auto& k = alice_.root->public_key().bytes;
    return proto::Bytes(k.begin(), k.end());
  }
  // Key, account and time stay fixed; a test varies only the candidates, their order and the
  // version of the current device list. An empty candidate stands for a copy that does not exist.
  std::optional<proto::ArchiveProof> pick(std::vector<std::optional<proto::ArchiveProof>> c,
                                          std::uint64_t current_version = 1) {
    return select_org_record(c, key(), alice_.list(current_version, {0, 1}), kKeyT0);
  }
};

TEST_F(ArchiveProofSelectTest, ArchiveProofSelectTheLatestBindingWinsTiesGoToTheLaterCandidate) {
  const auto older = proof_of(alice_, kKeyT0 - 500, 1);
  const auto newer = proof_of(alice_, kKeyT0 - 100, 1);
  // Both orders are tried, so the result must come from the binding's start (100 seconds before
  // `kKeyT0` against 500) and not from the position.
  EXPECT_EQ(pick({older, newer})->proof, newer.proof);
  EXPECT_EQ(pick({newer, older})->proof, newer.proof);
  EXPECT_EQ(pick({std::nullopt, older, std::nullopt})->proof, older.proof);
  EXPECT_FALSE(pick({}));
  // Equal bindings: the later candidate (told apart here by its organisation).
  proto::ArchiveProof twin = newer;
  // The id lies outside the signed bytes in `proof`, so changing it leaves the signatures valid
  // and the two bindings equal.
  twin.org_id = policy_org(0x77);
  EXPECT_EQ(pick({newer, twin})->org_id, twin.org_id);
  EXPECT_EQ(pick({twin, newer})->org_id, newer.org_id);
}

TEST_F(ArchiveProofSelectTest, ArchiveProofSelectRefusesWrongKeysAccountsAndForgeries) {
  const auto good = proof_of(alice_, kKeyT0 - 100, 1);
  // An expected key one byte short refuses every candidate.
  proto::Bytes short_key = key();
  short_key.pop_back();
  EXPECT_FALSE(select_org_record(std::vector<std::optional<proto::ArchiveProof>>{good}, short_key,
                                 alice_.list(1, {0, 1}), kKeyT0));
  // Another account's proof (its digest) is never chosen, even alone.
  EXPECT_FALSE(pick({proof_of(bob_, kKeyT0 - 100, 1)}));
  // A list with a forged signature and a huge version is never chosen and never leaks its list.
  proto::ArchiveProof forged = proof_of(alice_, kKeyT0 + 100, 1);
  // The list names the right account and the right devices, but another account's root key signed
  // it, so only the signature is wrong. The binding starts 200 seconds after the good one, so by
  // date alone it would rank first.
  forged.devices = crypto::sign_device_list(*bob_.root, alice_.digest, 1'000'000, kKeyT0,
                                            alice_.list(1, {0, 1}).devices)
                       .value();
  const auto chosen = pick({good, forged});
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->proof, good.proof);
  // Version 1 shows that the forged list's 1'000'000 did not enter through the rule that keeps the
  // newest list.
  EXPECT_EQ(chosen->devices.version, 1u);
  EXPECT_FALSE(pick({forged}));
  // A binding whose countersignature is broken does not count.
  proto::ArchiveProof broken = proof_of(alice_, kKeyT0 + 100, 1);
  auto b = proto::decode_versioned<proto::OrgBinding>(broken.proof).value();
  // Flipping one bit keeps the binding decodable after it is encoded again, so the refusal comes
  // from the signature check and not from a decoding error.
  b.user_signature.bytes[10] ^= 1;
  broken.proof = proto::encode_versioned(b).value();
  EXPECT_EQ(pick({good, broken})->proof, good.proof);
}

TEST_F(ArchiveProofSelectTest, ArchiveProofSelectKeepsTheNewestDeviceList) {
  const auto v5 = proof_of(alice_, kKeyT0 - 100, 5);
  // The current list (7) is newer than the chosen proof's (5).
  EXPECT_EQ(pick({v5}, 7)->devices.version, 7u);
  // A candidate's list (7) newer than the current one (5) is kept, also under another winner.
  const auto v7_older_binding = proof_of(alice_, kKeyT0 - 900, 7);
  const auto chosen = pick({v5, v7_older_binding}, 5);
  // The result is put together from two candidates: the proof of the binding that starts 100
  // seconds before `kKeyT0`, and list 7 from the one that starts 900 seconds before it.
  EXPECT_EQ(chosen->proof, v5.proof);
  EXPECT_EQ(chosen->devices.version, 7u);
}

// ---- reconciling the copies ----

class ArchiveProofSyncTest : public OrgPolicyTest {
 protected:
  // The base set-up starts the node first. Then the sync state is opened from the store and
  // attached to the mail state, which the shared copy's reads and writes go through. Both locks
  // are held until the function returns, mail state taken before store.
  void SetUp() override {
    OrgPolicyTest::SetUp();
    auto& e = *a1();
    auto state = e.mail_state->lock_blocking();
    auto st = e.store->lock_blocking();
    auto opened = open_sync_state(*st, w_.keys(Dev::A1), {}, e.contacts);
    ASSERT_TRUE(opened);
    attach_sync(*state, std::move(*opened));
  }
  // Received proofs go in as encoded bytes. `policy` stays unset, so a test that wants the
  // engine's binding to follow the proof has to fill it in. The trigger is passed by pointer and
  // has to outlive the run, which is why it is a member.
  ArchiveProofInputs sync_inputs(std::vector<proto::ArchiveProof> received = {}) {
    ArchiveProofInputs in;
    for (const auto& r : received) in.received.push_back(archive_proof_to_bytes(r).value());
    in.current = alice().list(1, {0, 1});
    const auto& k = alice().root->public_key().bytes;
    in.expected_key = proto::Bytes(k.begin(), k.end());
    in.sync_trigger = &trigger_;
    return in;
  }
  std::optional<proto::Bytes> shared() {
    return w_.run(sync_read_account_value(a1(), std::string(kArchiveProofSyncName))).value();
  }
  std::optional<proto::ArchiveProof> stored() { return w_.run(load_archive_proof(a1())).value(); }
  // Unwraps the result, so an unexpected failure throws and fails the test. The test that expects
  // an error calls `archive_proof_sync` itself.
  ArchiveProofOutcome sync(ArchiveProofInputs in) {
    return w_.run(archive_proof_sync(a1(), std::move(in))).value();
  }
  // Counts over all records captured since the fixture was built, so the expected numbers in a
  // test add up and do not start again at each step.
  std::size_t updated_events() {
    std::size_t n = 0;
    for (const auto& r : layer_->records()) n += r.event == "archive_proof_updated";
    return n;
  }

  rt::Notify trigger_;
  // Replaces the process-wide log set-up while the fixture is constructed, before `SetUp` runs;
  // the destructor removes it again so that later tests do not log into this layer.
  std::shared_ptr<rt::log::CaptureLayer> layer_ = [] {
    auto l = std::make_shared<rt::log::CaptureLayer>();
    rt::log::replace(rt::log::Filter::level(rt::log::Level::Info), {l});
    return l;
  }();
  ~ArchiveProofSyncTest() override { rt::log::uninstall(); }
};

TEST_F(ArchiveProofSyncTest, ArchiveProofSyncConvergesAndWritesOnlyWhatDiffers) {
  // Nothing anywhere: nothing written.
  EXPECT_EQ(sync(sync_inputs()), (ArchiveProofOutcome{false, false}));
  EXPECT_FALSE(stored());
  EXPECT_FALSE(shared());
  // A received proof: both copies written, one event.
  const auto p = proof_of(alice(), kKeyT0 - 100, 1);
  // In the outcome the first flag stands for the shared copy and the second for the stored row.
  // The steps of this test build on each other, so their order matters.
  EXPECT_EQ(sync(sync_inputs({p})), (ArchiveProofOutcome{true, true}));
  EXPECT_EQ(stored(), p);
  ASSERT_TRUE(shared());
  EXPECT_EQ(archive_proof_from_bytes(*shared()).value(), p);
  EXPECT_EQ(updated_events(), 1u);
  // All equal: nothing written, no event.
  EXPECT_EQ(sync(sync_inputs({p})), (ArchiveProofOutcome{false, false}));
  EXPECT_EQ(updated_events(), 1u);
  // Only the shared copy differs (undecodable bytes): rewritten alone.
  ASSERT_TRUE(w_.run(
      sync_write_account_value(a1(), std::string(kArchiveProofSyncName), proto::Bytes{9, 9, 9})));
  // No proof is received here, so the stored row is the source from which the shared copy is
  // restored.
  EXPECT_EQ(sync(sync_inputs()), (ArchiveProofOutcome{true, false}));
  ASSERT_TRUE(shared());
  EXPECT_EQ(archive_proof_from_bytes(*shared()).value(), p);
  // Repairing the shared copy alone logs no event; the count rises only in the steps that change
  // the stored row.
  EXPECT_EQ(updated_events(), 1u);
  // Only the stored copy differs (a newer proof came through the shared copy): the row and one
  // event.
  const auto q = proof_of(alice(), kKeyT0 - 50, 1);
  // `q` starts 50 seconds after `p`, so it wins over the stored proof although it is present only
  // in the shared copy.
  ASSERT_TRUE(w_.run(sync_write_account_value(a1(), std::string(kArchiveProofSyncName),
                                              archive_proof_to_bytes(q).value())));
  auto in = sync_inputs();
  in.policy = inputs(true);
  EXPECT_EQ(sync(std::move(in)), (ArchiveProofOutcome{false, true}));
  EXPECT_EQ(stored(), q);
  EXPECT_EQ(updated_events(), 2u);
  // The policy followed the new proof.
  ASSERT_TRUE(a1()->archive_binding.get_blocking());
  EXPECT_EQ(a1()->archive_binding.get_blocking()->proof, q);
}

TEST_F(ArchiveProofSyncTest, ArchiveProofSyncAnUnreadableRowFailsWithoutWriting) {
  put_row(proto::kArchiveProofRowByte, proto::Bytes{0, 1});
  // The received proof is a good one, so the failure comes from the row alone. The empty shared
  // copy afterwards shows that the row is read before anything is written.
  auto r = w_.run(archive_proof_sync(a1(), sync_inputs({proof_of(alice(), kKeyT0 - 100, 1)})));
  ASSERT_FALSE(r);
  EXPECT_EQ(delivery_error_kind(r.error().error), proto::ErrorKind::StorageFailed);
  EXPECT_FALSE(shared());
}

}  // namespace
}  // namespace vantrel::mail
