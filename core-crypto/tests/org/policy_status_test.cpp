/*
 * Checks what policy_status and the small readers derive from a state already in memory: whole
 * days since the last confirmation, compliance, and the reason, if any, to lock the device.
 * state_at builds a state with chosen version numbers, and two tables then vary the clock, the app
 * version and the device lists. The time and the running version are passed in, so results do not
 * depend on the machine.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "vantrel/crypto/org/policy_state.hpp"

namespace vantrel::crypto {
namespace {
namespace policy_status_tests {

using proto::AppVersion;
using proto::DeviceId;
using proto::OrgPolicyState;

// Time of the last confirmation, in seconds; the tables give the current time as an offset from
// it.
constexpr std::uint64_t kConfirmed = 1'800'000'000;
constexpr AppVersion kRunning{0, 1, 0};

DeviceId device(std::uint8_t fill) {
  DeviceId id;
  id.fill(fill);
  return id;
}

// An applied_version of 0 means no policy at all, not a policy with version 0. The device id is
// fixed at 0x11, which the lock test relies on to list this device.
OrgPolicyState state_at(std::uint64_t applied_version, std::uint64_t newest_seen) {
  OrgPolicyState s = proto::policy_state_new(proto::OrgIdentity{}, device(0x11), kConfirmed);
  if (applied_version != 0) {
    proto::AppliedPolicy a;
    a.version = applied_version;
    s.applied = a;
  }
  s.newest_seen = newest_seen;
  return s;
}

TEST(PolicyStatusClock, StalenessDaysAndCompliance) {
  struct Case {
    const char* what;
    std::uint64_t applied, newest, now;
    std::uint64_t days;
    PolicyCompliance compliance;
    std::optional<PolicyLock> lock;
  };
  // Seven days are 604,800 seconds and still count as current; one second more is out of date
  // although the whole days still read 7, so compliance cannot be worked out from the day count.
  // 700,000 seconds are 8 whole days. A clock behind the confirmation gives 0 days, where a plain
  // subtraction of the unsigned times would wrap to a huge age.
  const Case cases[] = {
      {"just confirmed", 4, 4, kConfirmed, 0, PolicyCompliance::Current, std::nullopt},
      {"exactly 7 days", 4, 4, kConfirmed + 604'800, 7, PolicyCompliance::Current, std::nullopt},
      {"one second more", 4, 4, kConfirmed + 604'801, 7, PolicyCompliance::OutOfDate,
       PolicyLock::OutOfDate},
      {"clock behind the confirmation", 4, 4, kConfirmed - 90'000, 0, PolicyCompliance::Current,
       std::nullopt},
      {"a newer version known", 4, 6, kConfirmed + 86'399, 0, PolicyCompliance::UpdatePending,
       std::nullopt},
      {"stale beats pending", 4, 6, kConfirmed + 700'000, 8, PolicyCompliance::OutOfDate,
       PolicyLock::OutOfDate},
      // Nothing applied: the default document's lock_when_out_of_date holds.
      {"no policy, confirmed 8 days ago", 0, 0, kConfirmed + 8 * 86'400, 8,
       PolicyCompliance::OutOfDate, PolicyLock::OutOfDate},
      {"no policy, a version announced", 0, 1, kConfirmed, 0, PolicyCompliance::UpdatePending,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const PolicyStatus st = policy_status(state_at(c.applied, c.newest), c.now, kRunning);
    EXPECT_EQ(st.version, c.applied);
    EXPECT_EQ(st.newest_seen, c.newest);
    EXPECT_EQ(st.days_since_confirmed, c.days);
    EXPECT_EQ(st.compliance, c.compliance);
    EXPECT_EQ(st.lock, c.lock);
  }
}

TEST(PolicyStatusLock, FirstApplyingReasonWins) {
  struct Case {
    const char* what;
    bool wiped, revoked;
    std::optional<AppVersion> min_version;
    AppVersion running;
    bool lock_when_out_of_date;
    std::uint64_t now;
    std::optional<PolicyLock> lock;
  };
  const std::uint64_t stale = kConfirmed + 604'801;
  // The order shown is wipe, revoked, app too old, out of date. Versions compare from the major
  // number down, so 2.0.0 meets a minimum of 1.9.9 though its other parts are smaller.
  const Case cases[] = {
      {"wiped and revoked", true, true, std::nullopt, kRunning, true, kConfirmed, PolicyLock::Wipe},
      {"revoked", false, true, AppVersion{9, 0, 0}, kRunning, true, stale, PolicyLock::Revoked},
      {"2.0.0 against 1.9.9",
       false,
       false,
       AppVersion{1, 9, 9},
       {2, 0, 0},
       true,
       kConfirmed,
       std::nullopt},
      {"1.9.9 against 2.0.0",
       false,
       false,
       AppVersion{2, 0, 0},
       {1, 9, 9},
       true,
       kConfirmed,
       PolicyLock::AppTooOld},
      {"equal versions",
       false,
       false,
       AppVersion{1, 9, 9},
       {1, 9, 9},
       true,
       kConfirmed,
       std::nullopt},
      {"too old beats stale", false, false, AppVersion{0, 2, 0}, kRunning, true, stale,
       PolicyLock::AppTooOld},
      {"stale, lock switched off", false, false, std::nullopt, kRunning, false, stale,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OrgPolicyState s = state_at(3, 3);
    // Refers into this case's own copy of the state, so no list entry carries over to the next
    // case.
    auto& doc = s.applied->document;
    // Other devices listed first: only this device's own id counts.
    ASSERT_TRUE(doc.devices.wipe.push(device(0x22)));
    ASSERT_TRUE(doc.devices.revoked.push(device(0x33)));
    if (c.wiped) {
      ASSERT_TRUE(doc.devices.wipe.push(device(0x11)));
    }
    if (c.revoked) {
      ASSERT_TRUE(doc.devices.revoked.push(device(0x11)));
    }
    doc.security.min_app_version = c.min_version;
    doc.security.lock_when_out_of_date = c.lock_when_out_of_date;
    EXPECT_EQ(policy_status(s, c.now, c.running).lock, c.lock);
  }
}

TEST(PolicyStateReaders, IdentityVersionAndEpoch) {
  OrgPolicyState s = state_at(0, 0);
  s.identity.name = "Acme";
  s.key_epoch = 3;
  // Compares addresses: the reader must return the identity inside the state, not a copy.
  EXPECT_EQ(&org_identity_of(s), &s.identity);
  // No policy reads as an empty optional here, whereas policy_status reports version 0.
  EXPECT_EQ(applied_policy_version(s), std::nullopt);
  EXPECT_EQ(org_key_epoch(s), 3u);
  s.applied = proto::AppliedPolicy{};
  s.applied->version = 9;
  EXPECT_EQ(applied_policy_version(s), 9u);
}

}  // namespace policy_status_tests
}  // namespace
}  // namespace vantrel::crypto
