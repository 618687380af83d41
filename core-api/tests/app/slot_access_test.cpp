/*
 * Checks what a SessionSlot hands out through the slot functions. The credential store is made on
 * first request and shared by all askers, so the first test asks from several threads at once and
 * then once more afterwards. Device conditions start out null and can be replaced, which must drop
 * the slot's hold on the previous object, while the data directory stays the one given at
 * construction.
 */
#include <gtest/gtest.h>

#include <array>
#include <future>
#include <memory>
#include <vector>

#include "vantrel/api/app/app_session.hpp"

namespace vantrel::api {
namespace {

// Two first requests at once make one store, and every later one gets that same store and flag.
TEST(SlotAccess, TheCredentialStoreIsMadeOnceAndShared) {
  SessionSlot slot("/tmp/vantrel-slot-access", nullptr, nullptr);
  std::array<std::future<platform::CredentialStoreHandle>, 4> asked;
  // std::launch::async makes the calls run on their own threads and able to overlap. Deferred
  // tasks would run one after another inside get().
  for (auto& f : asked)
    f = std::async(std::launch::async, [&slot] { return slot_credential_store(slot); });
  std::vector<platform::CredentialStoreHandle> got;
  for (auto& f : asked) got.push_back(f.get());
  ASSERT_NE(got[0].store, nullptr);
  for (const auto& h : got) {
    EXPECT_EQ(h.store, got[0].store);
    EXPECT_EQ(h.persistent, got[0].persistent);
  }
  const auto later = slot_credential_store(slot);
  EXPECT_EQ(later.store, got[0].store);
  EXPECT_EQ(later.persistent, got[0].persistent);
  // The store works whichever kind it is.
  const std::array<std::uint8_t, 3> secret{1, 2, 3};
  // Written only to a store that is not persistent, so the test leaves no entry behind in a
  // lasting one.
  if (!got[0].persistent) {
    ASSERT_TRUE(got[0].store->set("slot.test", secret).has_value());
    auto read = later.store->get("slot.test");
    ASSERT_TRUE(read.has_value() && read->has_value());
    EXPECT_EQ(read->value().size(), 3u);
  }
}

TEST(SlotAccess, DeviceConditionsAreReplacedAndTheDataDirIsFixed) {
  SessionSlot slot("/tmp/vantrel-slot-access", nullptr, nullptr);
  EXPECT_EQ(slot_device_conditions(slot), nullptr);
  auto first = std::make_shared<platform::SystemDeviceConditions>("/nonexistent", "");
  slot_set_device_conditions(slot, first);
  EXPECT_EQ(slot_device_conditions(slot), first);
  auto second = std::make_shared<platform::SystemDeviceConditions>("/nonexistent", "");
  slot_set_device_conditions(slot, second);
  EXPECT_EQ(slot_device_conditions(slot), second);
  EXPECT_EQ(first.use_count(), 1);  // the old one released
  EXPECT_EQ(slot_data_dir(slot), "/tmp/vantrel-slot-access");
}

}  // namespace
}  // namespace vantrel::api
