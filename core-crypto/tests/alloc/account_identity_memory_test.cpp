// The account identity row leaves no seed or device secret in released memory, whether it was
// read or refused. The probe watches blocks of at least kThreshold bytes.
#include <gtest/gtest.h>

#include <new>

#include "vantrel/crypto/account/account_identity.hpp"
#include "vantrel/testing/alloc_probe.hpp"

namespace vantrel::crypto {
namespace {

using ::vantrel::testing::AllocProbe;

constexpr std::size_t kThreshold = 256;

SecretBytes stored_row() {
  AccountIdentityRow row;
  row.handle = *proto::BoundedString<47>::copy("alice");
  row.identity_seeds.writable()[0] = 0x77;
  row.identity_seeds.writable()[63] = 0x78;
  row.device_secrets = SecretBytes(400, 0x5D);
  row.registered = true;
  return *encode_account_identity(row);
}

TEST(AccountIdentityMemory, DeviceSecretsOfReadAndRefusedRowsAreWiped) {
  const SecretBytes good = stored_row();
  SecretBytes trailing = good;
  trailing.push_back(0);  // refused after the whole record was read
  for (const SecretBytes* input : {&good, static_cast<const SecretBytes*>(&trailing)}) {
    AllocProbe probe(kThreshold);
    {
      auto result = decode_account_identity(*input);
      EXPECT_EQ(result.has_value(), input == &good);
    }
    EXPECT_GE(probe.large_allocated(), 1u);  // the device secrets
    EXPECT_EQ(probe.large_released_dirty(), 0u);
  }
  AllocProbe probe(kThreshold);
  { auto again = encode_account_identity(*decode_account_identity(good)); }
  EXPECT_GE(probe.large_allocated(), 2u);  // the secrets read and the buffer written
  EXPECT_EQ(probe.large_released_dirty(), 0u);
}

TEST(AccountIdentityMemory, SeedsAreWipedWithTheRecord) {
  const SecretBytes good = stored_row();
  alignas(AccountIdentityRow) unsigned char storage[sizeof(AccountIdentityRow)];
  auto* row = new (storage) AccountIdentityRow(*decode_account_identity(good));
  const auto* seeds = reinterpret_cast<const unsigned char*>(&row->identity_seeds);
  ASSERT_EQ(seeds[0], 0x77);
  row->~AccountIdentityRow();
  for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(seeds[i], 0) << i;
}

}  // namespace
}  // namespace vantrel::crypto
