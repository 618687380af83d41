/*
 * Exercises an OrgPolicySlot over a fresh OrgStateCell, with no session and no network. Each test
 * puts a whole member state into the slot, or leaves it empty, and then reads snapshots, lock
 * verdicts and encoded bytes back through the slot, or offers it a bundle. Time enters only as an
 * argument, so the results do not depend on the wall clock. The organisation and the device key
 * are shared by the tests, while the cell belongs to one test or one table row, so no state
 * carries over.
 */
#include "vantrel/api/session/policy/slot.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/crypto/org/policy_validation.hpp"
#include "vantrel/proto/text/semver.hpp"
#include "vantrel/testing/org_world.hpp"

namespace vantrel::api {
namespace {
namespace slot_tests {

// In whole seconds. Bundles and confirmations are dated relative to this value, so age limits can
// be met to the second.
constexpr std::uint64_t kNow = 1'800'000'000;
// 7 * 86'400 seconds. A confirmation exactly this old still counts as current; one second more
// makes it out of date.
constexpr std::uint64_t kWeek = 604'800;

// Built once and shared, because a bundle is accepted only if it comes from the same organisation
// as the held state. A second OrgWorld counts as a stranger.
const testing::OrgWorld& org() {
  static const testing::OrgWorld w;
  return w;
}
const crypto::IdentityKey& device_key() {
  static const crypto::IdentityKey k = crypto::generate_identity_key().value();
  return k;
}
// The id the member states are made for. A wipe or revoked entry affects the slot only when it
// equals this one.
proto::DeviceId own_device() {
  proto::DeviceId id;
  id.fill(0x11);
  return id;
}
proto::DeviceId other_device() {
  proto::DeviceId id;
  id.fill(0x22);
  return id;
}

// A member state whose applied document is `doc` at `version`, confirmed at `confirmed`.
proto::OrgPolicyState applied_state(const proto::PolicyDocument& doc, std::uint64_t version,
                                    std::uint64_t confirmed) {
  auto s = org().member_state(own_device(), confirmed);
  proto::AppliedPolicy a;
  a.version = version;
  a.issued_at = confirmed;
  a.document = doc;
  // The digest is taken from the same document that is stored, so the two agree. value() throws if
  // the digest cannot be made, which ends the test at its setup.
  a.digest = crypto::policy_part_digest(doc).value();
  s.applied = std::move(a);
  // Newest seen equals applied, so no update is pending on account of the version. A test that
  // wants one has to report a higher version afterwards.
  s.newest_seen = version;
  return s;
}

TEST(OrgPolicySlotTest, WithoutOrganisationEveryReadAnswersItsNoneValue) {
  OrgStateCell cell;
  OrgPolicySlot slot(cell);
  EXPECT_FALSE(slot.org_id_snapshot());
  EXPECT_FALSE(slot.org_name_snapshot());
  EXPECT_EQ(slot.applied_policy_version(), 0u);
  EXPECT_FALSE(slot.policy_fetch_context());
  EXPECT_FALSE(slot.org_access_context());
  EXPECT_FALSE(slot.rekey_fetch_context());
  EXPECT_FALSE(slot.org_wake_token());
  EXPECT_EQ(slot.policy_snapshot(), proto::PolicyDocument{});
  const auto effective = slot.effective_policy(kNow);
  EXPECT_EQ(effective.document, proto::PolicyDocument{});
  EXPECT_FALSE(effective.restricted);
  EXPECT_EQ(slot.device_lock_check(kNow), LockVerdict::None);
  EXPECT_FALSE(slot.record_policy_check(3, kNow));
  EXPECT_FALSE(slot.note_bundle_locked(org().bundle(1, kNow, {}), kNow));
  // Two layers: the outer result says whether encoding worked, the inner optional whether there is
  // a state at all. Without an organisation the call succeeds and holds nothing. The receipt below
  // follows the same pattern.
  const auto bytes = slot.org_state_bytes();
  ASSERT_TRUE(bytes);
  EXPECT_FALSE(*bytes);
  const auto receipt = slot.org_receipt(device_key());
  ASSERT_TRUE(receipt);
  EXPECT_FALSE(*receipt);
  // The bundle itself is genuine. The error is NotFound because there is no organisation to apply
  // it to; a refused bundle in a held organisation gives PolicyRejected instead.
  const auto applied =
      slot.apply_bundle_locked(org().bundle_bytes(1, kNow, {}), device_key(), kNow);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), proto::ErrorKind::NotFound);
}

TEST(OrgPolicySlotTest, SnapshotsAndRequestContextsComeFromTheHeldState) {
  OrgStateCell cell;
  OrgPolicySlot slot(cell);
  proto::PolicyDocument doc;
  doc.content.max_attachment_bytes = 1234;
  slot.set_org_state(applied_state(doc, 4, kNow));
  const auto identity = org().identity();
  EXPECT_EQ(slot.org_id_snapshot(), identity.org_id);
  EXPECT_EQ(slot.org_name_snapshot(), "Example Ltd");
  EXPECT_EQ(slot.applied_policy_version(), 4u);
  EXPECT_EQ(slot.policy_snapshot(), doc);
  const auto fetch = slot.policy_fetch_context();
  ASSERT_TRUE(fetch);
  EXPECT_EQ(fetch->org_id, identity.org_id);
  EXPECT_EQ(fetch->applied_version, 4u);
  EXPECT_EQ(fetch->access_key, crypto::policy_access_key_of(identity));
  const auto rekey = slot.rekey_fetch_context();
  ASSERT_TRUE(rekey);
  // The slot id is derived from the shared policy key, the organisation and the device, so it
  // changes when the key is rotated.
  EXPECT_EQ(rekey->slot_id,
            crypto::rekey_slot_id(identity.policy_key.view(), identity.org_id, own_device()));
  EXPECT_EQ(slot.org_wake_token(), crypto::policy_wake_token(identity));
  // The row's bytes read back as the same state.
  const auto bytes = slot.org_state_bytes();
  ASSERT_TRUE(bytes && *bytes);
  const auto decoded = crypto::decode_policy_state(**bytes, crypto::validate_policy);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, applied_state(doc, 4, kNow));
  // The receipt names the applied version and this device, signed by the device key.
  const auto receipt = slot.org_receipt(device_key());
  ASSERT_TRUE(receipt && *receipt);
  EXPECT_EQ((*receipt)->version, 4u);
  EXPECT_TRUE(crypto::policy_receipt_verify(**receipt, device_key().public_key().bytes));
  // Leaving the organisation drops the document in force with the state.
  slot.set_org_state(std::nullopt);
  EXPECT_EQ(slot.policy_snapshot(), proto::PolicyDocument{});
  EXPECT_FALSE(slot.org_id_snapshot());
}

// Each row edits a default document, applies it as version 3 with a confirmation since_confirmed
// seconds old, and checks the verdict, the report and the restriction together. Where wipe and
// revoked both name the device, wipe wins, whatever the order in which they were pushed.
TEST(OrgPolicySlotTest, LockVerdictTable) {
  struct Case {
    const char* name;
    std::function<void(proto::PolicyDocument&)> edit;
    std::uint64_t since_confirmed;
    LockVerdict verdict;
    // 0 when nothing is pending, 2 when the confirmation is more than a week old. The value 2 does
    // not depend on the lock flag: the last row reports it with verdict None.
    std::uint8_t update_pending;
  };
  const auto version = [](std::uint16_t a, std::uint16_t b, std::uint16_t c) {
    // Captures by value, since the returned edit runs after a, b and c have gone out of scope.
    return [=](proto::PolicyDocument& d) {
      d.security.min_app_version = proto::AppVersion{a, b, c};
    };
  };
  // The minimum is compared with the program's own version, the one its About shows.
  const auto running = proto::parse_semver(kAppVersion);
  ASSERT_TRUE(running);
  // One row asks for patch - 1. With patch 0 that would convert to 65535 as a 16-bit value, and
  // the row meant to lie below the running version would lie above it.
  ASSERT_GT(running->patch, 0u);
  const auto major = static_cast<std::uint16_t>(running->major);
  const auto minor = static_cast<std::uint16_t>(running->minor);
  const auto patch = static_cast<std::uint16_t>(running->patch);
  const std::vector<Case> cases = {
      {"nothing", [](proto::PolicyDocument&) {}, 0, LockVerdict::None, 0},
      {"wipe", [](proto::PolicyDocument& d) { (void)d.devices.wipe.push(own_device()); }, 0,
       LockVerdict::Wipe, 0},
      {"another device's wipe",
       [](proto::PolicyDocument& d) { (void)d.devices.wipe.push(other_device()); }, 0,
       LockVerdict::None, 0},
      {"revoked", [](proto::PolicyDocument& d) { (void)d.devices.revoked.push(own_device()); }, 0,
       LockVerdict::Revoked, 0},
      {"wipe and revoked",
       [](proto::PolicyDocument& d) {
         (void)d.devices.revoked.push(own_device());
         (void)d.devices.wipe.push(own_device());
       },
       0, LockVerdict::Wipe, 0},
      {"min one patch above", version(major, minor, patch + 1), 0, LockVerdict::AppTooOld, 0},
      {"min the next major", version(major + 1, 0, 0), 0, LockVerdict::AppTooOld, 0},
      {"min the running version", version(major, minor, patch), 0, LockVerdict::None, 0},
      {"min one patch below", version(major, minor, patch - 1), 0, LockVerdict::None, 0},
      {"min 0.0.9", version(0, 0, 9), 0, LockVerdict::None, 0},
      {"out of date (the flag is on by default)", [](proto::PolicyDocument&) {}, kWeek + 1,
       LockVerdict::OutOfDate, 2},
      {"a week exactly", [](proto::PolicyDocument&) {}, kWeek, LockVerdict::None, 0},
      {"out of date without the flag",
       [](proto::PolicyDocument& d) { d.security.lock_when_out_of_date = false; }, kWeek + 1,
       LockVerdict::None, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    proto::PolicyDocument doc;
    c.edit(doc);
    OrgStateCell cell;
    OrgPolicySlot slot(cell);
    slot.set_org_state(applied_state(doc, 3, kNow - c.since_confirmed));
    EXPECT_EQ(slot.device_lock_check(kNow), c.verdict);
    const auto report = slot.lock_report(kNow);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->update_pending, c.update_pending);
    EXPECT_EQ(report->applied_version, 3u);
    // Whole days, rounded down: 604'800 and 604'801 seconds both give 7. The day count therefore
    // cannot tell the last current second from the first outdated one; the verdict does.
    EXPECT_EQ(report->days_since_confirmed, c.since_confirmed / 86'400);
    // Restriction follows the verdict and not the pending update, so an old confirmation with the
    // flag off leaves the policy unrestricted.
    EXPECT_EQ(slot.effective_policy(kNow).restricted, c.verdict != LockVerdict::None);
  }
}

// A check reports the newest version the service knows. If that is the applied one, 5 and 5, the
// confirmation moves to the time of the check. If it is higher, 5 against an applied 4, only
// newest_seen moves, because the held policy is no longer the current one.
TEST(OrgPolicySlotTest, ConfirmationRaisesTheConfirmationOnlyWhenNothingNewerIsKnown) {
  OrgStateCell cell;
  OrgPolicySlot slot(cell);
  slot.set_org_state(applied_state({}, 5, kNow - 100));
  ASSERT_TRUE(slot.record_policy_check(5, kNow));
  EXPECT_EQ(slot.state_copy()->confirmed_at, kNow);

  slot.set_org_state(applied_state({}, 4, kNow - 100));
  ASSERT_TRUE(slot.record_policy_check(5, kNow));
  const auto s = slot.state_copy();
  EXPECT_EQ(s->newest_seen, 5u);
  EXPECT_EQ(s->confirmed_at, kNow - 100);
  // 1 stands for a newer version that is known but not applied. The confirmation is only 100
  // seconds old, so age plays no part here.
  EXPECT_EQ(slot.lock_report(kNow)->update_pending, 1);
}

TEST(OrgPolicySlotTest, AppliesANewerBundleAndRefusesTheRestUnchanged) {
  OrgStateCell cell;
  OrgPolicySlot slot(cell);
  slot.set_org_state(org().member_state(own_device(), kNow - 100));
  proto::PolicyDocument doc;
  doc.content.max_attachment_bytes = 777;
  const auto applied =
      slot.apply_bundle_locked(org().bundle_bytes(2, kNow, doc), device_key(), kNow);
  ASSERT_TRUE(applied) << proto::error_code(applied.error());
  EXPECT_EQ(applied->version, 2u);
  EXPECT_EQ(slot.applied_policy_version(), 2u);
  EXPECT_EQ(slot.policy_snapshot(), doc);  // the document in force follows

  testing::OrgWorld stranger;
  stranger.name = "Other Org";
  const crypto::IdentityKey forger = crypto::generate_identity_key().value();
  // Differs from the applied document, so a bundle wrongly accepted below would show in the
  // snapshot.
  proto::PolicyDocument next = doc;
  next.content.max_attachment_bytes = 1;
  struct Case {
    const char* name;
    proto::Bytes bytes;
  };
  // Apart from the two version rows and the unreadable one, the rows use version 3, which is newer
  // than the applied 2, so the named defect alone explains the refusal. An issue time 301 seconds
  // ahead of the slot's clock is already too far.
  const std::vector<Case> refused = {
      {"another organisation", stranger.bundle_bytes(3, kNow, next)},
      {"the same version", org().bundle_bytes(2, kNow, next)},
      {"a lower version", org().bundle_bytes(1, kNow, next)},
      {"signed by another key", org().bundle_bytes(3, kNow, next, &forger)},
      {"issued too far ahead", org().bundle_bytes(3, kNow + 301, next)},
      {"not a bundle", proto::Bytes{0, 1, 2, 3}},
  };
  const auto before = slot.state_copy();
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const auto r = slot.apply_bundle_locked(c.bytes, device_key(), kNow);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), proto::ErrorKind::PolicyRejected);
    // Compares the whole state, so a refused bundle may not raise newest_seen or the confirmation
    // either.
    EXPECT_EQ(slot.state_copy(), before);
    EXPECT_EQ(slot.policy_snapshot(), doc);
  }
}

// Noting a bundle records that its version exists without applying it. Version 9 is offered by a
// stranger, under a forged signature and then genuinely; only the last moves newest_seen from 2 to
// 9, and the applied version stays 2.
TEST(OrgPolicySlotTest, ANotedBundleRaisesTheNewestVersionOnlyWhenGenuine) {
  OrgStateCell cell;
  OrgPolicySlot slot(cell);
  slot.set_org_state(applied_state({}, 2, kNow));
  testing::OrgWorld stranger;
  EXPECT_EQ(slot.note_bundle_locked(stranger.bundle(9, kNow, {}), kNow), false);
  const crypto::IdentityKey forger = crypto::generate_identity_key().value();
  EXPECT_EQ(slot.note_bundle_locked(org().bundle(9, kNow, {}, &forger), kNow), false);
  EXPECT_EQ(slot.state_copy()->newest_seen, 2u);
  EXPECT_EQ(slot.note_bundle_locked(org().bundle(9, kNow, {}), kNow), true);
  EXPECT_EQ(slot.state_copy()->newest_seen, 9u);
  EXPECT_EQ(slot.applied_policy_version(), 2u);
}

}  // namespace slot_tests
}  // namespace
}  // namespace vantrel::api
