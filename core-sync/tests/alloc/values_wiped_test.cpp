// Synced values leave no copy in released memory: values in changes, in the op log, in stored
// forms, in signed bytes and in messages are all held in wiping buffers. The memory probe reports
// the blocks (of at least kThreshold bytes, allocated while it was active) released with a
// non-zero byte in them.

#include <gtest/gtest.h>

#include "sync_fixture.hpp"
#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/testing/alloc_probe.hpp"
#include "vantrel/testing/fixed_identity.hpp"

namespace vantrel::sync {
namespace {

using namespace testing;
using ::vantrel::testing::AllocProbe;

constexpr std::size_t kThreshold = 4'096;
constexpr std::size_t kValue = 200'000;

TEST(SyncValuesWiped, EveryReleasedCopyOfAValueIsZero) {
  const crypto::IdentityKey key = vantrel::testing::fixed_identity(0x21);
  const DeviceId device = crypto::device_id_of_key(key.public_key());
  const crypto::SecretBytes secret(kValue, 0xC5);
  AllocProbe probe(kThreshold);
  {
    SyncState sender;
    sender.replica = device;
    const SyncSigner signer = signer_of(key);
    ASSERT_TRUE(sync_set_by_id(sender, id_of(1), ByteView(secret), 100, signer)->has_value());
    ASSERT_TRUE(sync_set_named(sender, "app/", "x", ByteView(secret), 100, signer)->has_value());
    // The draft replaced: its op leaves the log.
    ASSERT_TRUE(
        sync_set_by_id(sender, id_of(1), proto::as_bytes("small"), 101, signer)->has_value());

    sender.pending_put.clear();  // as a flush leaves it: own ops are sent once stored
    auto chunks = sync_msg_chunks(sync_ops_missing(sender, {}));
    ASSERT_TRUE(chunks.has_value());
    SyncState receiver;
    over_the_wire(*chunks, [&](const SyncOpRef& op) {
      ASSERT_TRUE(sync_merge_remote(receiver, op, &key.public_key(), 100).has_value());
      ASSERT_TRUE(encode_sync_op(*op).has_value());
    });
    EXPECT_EQ(sync_named_values(receiver, "app/").at(0).second->size(), kValue);
  }
  EXPECT_GE(probe.large_allocated(), 6u);
  EXPECT_EQ(probe.large_released_dirty(), 0u);
}

}  // namespace
}  // namespace vantrel::sync
