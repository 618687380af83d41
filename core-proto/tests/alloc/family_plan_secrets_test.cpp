// The family seed and the plan's billing secret leave no copy in released memory, whether a row
// was read, refused or written. The probe watches blocks of at least 64 bytes (the seed's).
#include <gtest/gtest.h>

#include <new>

#include "vantrel/proto/billing/plan_state.hpp"
#include "vantrel/proto/org/family_state.hpp"
#include "vantrel/testing/alloc_probe.hpp"

namespace vantrel::proto {
namespace {

using ::vantrel::testing::AllocProbe;

constexpr std::size_t kThreshold = 64;

FamilyState organizer_state() {
  Organizer o;
  o.domain = *BoundedString<253>::copy("fam.example");
  o.seed = *FamilySeed::from(WipedBytes(64, 0x77));
  o.family_id.fill(0x0F);
  return FamilyState{std::move(o)};
}

TEST(FamilySeedMemory, ReadRefusedAndWrittenRowsLeaveNoSeed) {
  Bytes good = *encode_family_state(organizer_state());
  Bytes trailing = good;
  trailing.push_back(0);  // refused after the whole record was read
  Bytes short_domain = good;
  short_domain[4] = 'F';  // read, then refused by the rules
  for (const Bytes* row : {&good, &trailing, &short_domain}) {
    AllocProbe probe(kThreshold);
    {
      auto state = decode_family_row(*row);
      EXPECT_EQ(state.has_value(), row == &good);
    }
    EXPECT_GE(probe.large_allocated(), 1u);  // the seed read
    EXPECT_EQ(probe.large_released_dirty(), 0u);
  }
  AllocProbe probe(kThreshold);
  {
    const FamilyState state = organizer_state();
    Bytes again = *encode_family_state(state);
    EXPECT_EQ(again, good);
    wipe_bytes(again.data(), again.size());  // the caller's part, once written
  }
  EXPECT_GE(probe.large_allocated(), 2u);  // the seed copied and the buffer written
  EXPECT_EQ(probe.large_released_dirty(), 0u);
  wipe_bytes(good.data(), good.size());
  wipe_bytes(trailing.data(), trailing.size());
  wipe_bytes(short_domain.data(), short_domain.size());
}

TEST(PlanSecretMemory, ReadAndWrittenRowsLeaveNoSecret) {
  PlanState plan;
  plan.has_account = true;
  plan.billing_secret.emplace();
  plan.billing_secret->bytes.fill(0xB5);
  Bytes row = *encode_plan_row(plan);
  {
    AllocProbe probe(1);
    const PlanRead read = decode_plan_record(row);
    EXPECT_EQ(read.read, PlanRowRead::Record);
    EXPECT_EQ(probe.allocations(), 0u);  // no copy of the secret on the heap
  }
  {
    AllocProbe probe(32);
    {
      Bytes again = *encode_plan_row(plan);
      EXPECT_EQ(again, row);
      wipe_bytes(again.data(), again.size());  // the caller's part, once written
    }
    EXPECT_EQ(probe.large_allocated(), 1u);  // one buffer of exact size, no growth
    EXPECT_EQ(probe.large_released_dirty(), 0u);
  }
  alignas(PlanRead) unsigned char storage[sizeof(PlanRead)];
  auto* read = new (storage) PlanRead(decode_plan_record(row));
  const auto* secret = reinterpret_cast<const unsigned char*>(&read->plan.billing_secret->bytes);
  ASSERT_EQ(secret[0], 0xB5);
  read->~PlanRead();
  for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(secret[i], 0) << i;
  wipe_bytes(row.data(), row.size());
}

}  // namespace
}  // namespace vantrel::proto
