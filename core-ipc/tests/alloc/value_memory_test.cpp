// Memory of the JSON layer: a parsed payload leaves no text in released memory, and writing a
// reply allocates nothing but its one buffer.

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/ipc/errors.hpp"
#include "vantrel/ipc/json/args.hpp"
#include "vantrel/ipc/shared_records.hpp"
#include "vantrel/testing/alloc_probe.hpp"

namespace vantrel::ipc {
namespace {

using ::vantrel::testing::AllocProbe;

constexpr std::size_t kLarge = 1024;

TEST(IpcJsonMemory, DroppedPayloadLeavesNoSecretBehind) {
  // Big enough that every block the parse makes is watched.
  std::string payload =
      R"({"pad":")" + std::string(8192, 'p') + R"(","secret":"correct horse battery staple",)";
  payload += R"("list":[0)";
  for (int i = 0; i < 2000; ++i) payload += ",1";
  payload += "]}";
  std::size_t dirty;
  std::size_t watched;
  {
    AllocProbe probe(kLarge);
    {
      auto v = parse_payload(payload);
      ASSERT_TRUE(v);
      const Args args(*v, "session_unlock");
      auto secret = args.required<crypto::SecretBytes>("secret");
      ASSERT_TRUE(secret);
      EXPECT_EQ(secret->size(), 28u);
    }
    dirty = probe.large_released_dirty();
    watched = probe.large_allocated();
  }
  EXPECT_GE(watched, 2u);  // the arena and the nodes
  EXPECT_EQ(dirty, 0u);
}

// The text of `v` and the blocks its writing allocated.
template <class T>
std::pair<std::string, std::size_t> written(const T& v) {
  AllocProbe probe;
  std::string text = to_json(v);
  return {std::move(text), probe.allocations()};
}

TEST(IpcJsonMemory, WritingAllocatesOnlyItsBuffer) {
  const RecipientView r{"alice.abcd-efgh-jkmn", "Alice", "alice@example.org"};
  const UiError e = UiError::from_kind(proto::ErrorKind::NotInitialized);
  const auto [a, allocs_a] = written(r);
  const auto [b, allocs_b] = written(e);
  EXPECT_LE(a.size(), kJsonInitialCapacity);
  EXPECT_EQ(allocs_a, 1u);
  EXPECT_EQ(allocs_b, 1u);
  // A longer reply only grows the one buffer.
  const RecipientView big{std::string(1000, 'u'), std::string(3000, 'd'), std::nullopt};
  AllocProbe probe;
  const std::string text = to_json(big);
  EXPECT_LE(probe.allocations(), 8u);
  EXPECT_GE(text.size(), 4000u);
}

// A reply of a type written before on the thread starts with the room the last one took: a
// second reply like the first is written into one block, and a small one after a large one too.
TEST(IpcJsonMemory, AReplyLikeTheLastIsWrittenIntoOneBlock) {
  const RecipientView big{std::string(5000, 'u'), std::string(30000, 'd'), std::nullopt};
  const std::string first = to_json(big);
  const auto [again, again_allocs] = written(big);
  const auto [small, small_allocs] = written(RecipientView{"a", "b", std::nullopt});
  EXPECT_EQ(again, first);
  EXPECT_EQ(again_allocs, 1u);
  EXPECT_EQ(small, R"({"userId":"a","displayName":"b"})");
  EXPECT_EQ(small_allocs, 1u);
}

}  // namespace
}  // namespace vantrel::ipc
