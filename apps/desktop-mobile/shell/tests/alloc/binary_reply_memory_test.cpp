// A binary reply travels as the bytes it was given, and its buffer holds only zeros when it is
// released.

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

#include "vantrel/shell/ipc/reply.hpp"
#include "vantrel/testing/alloc_probe.hpp"

namespace vantrel::shell {
namespace {

// Sends a 64 MiB buffer through an invocation's responder and checks by address and content that
// the callback gets the same block. The inner scope ends before the probe's counters are read, so
// the buffer has been released by then.
TEST(ResponderMemory, LargeBinaryReplyArrivesUnchangedAndIsWiped) {
  constexpr std::size_t kSize = std::size_t{64} << 20;
  testing::AllocProbe probe(std::size_t{1} << 20);
  bool same = false;
  std::size_t delivered = 0;
  {
    crypto::SecretBytes bytes(kSize);
    // The pattern (7, 38, 69 and so on, modulo 256) is mostly non-zero, so a release without
    // wiping shows as dirty.
    for (std::size_t i = 0; i < kSize; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
    const std::uint8_t* data = bytes.data();
    Responder responder("mail_export_mbox", [&](Reply&& r) {
      auto& got = std::get<BytesSuccess>(r).bytes;
      delivered = got.size();
      same = got.data() == data;  // moved, not copied
      bool pattern = true;
      // Steps of 4093 sample about 16,400 positions instead of reading all 64 MiB.
      for (std::size_t i = 0; i < got.size() && pattern; i += 4093) {
        pattern = got[i] == static_cast<std::uint8_t>(i * 31 + 7);
      }
      same = same && pattern;
    });
    Invocation inv("mail_export_mbox", {"main", "main"}, "{}", nullptr, std::move(responder));
    EXPECT_TRUE(reply_bytes(inv, std::move(bytes)));
  }
  EXPECT_EQ(delivered, kSize);
  EXPECT_TRUE(same);
  EXPECT_EQ(probe.large_allocated(), 1u);
  EXPECT_EQ(probe.large_live(), 0u);
  EXPECT_EQ(probe.large_released_dirty(), 0u);
}

}  // namespace
}  // namespace vantrel::shell
