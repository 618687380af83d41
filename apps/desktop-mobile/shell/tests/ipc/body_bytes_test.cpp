// A raw body's chunks: kept apart until a command takes them as one vector, each released exactly
// once (when taken, wiped, replaced or dropped), wiped to zero before release when asked.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vantrel/shell/ipc/invocation.hpp"

namespace vantrel::shell {
namespace {

// The chunks handed to bodies (kept here, so no address is reused), by address: how often each
// was released and whether it was all zero then.
struct Releases {
  std::map<const std::uint8_t*, int> count;
  std::map<const std::uint8_t*, bool> zero;
  std::vector<std::unique_ptr<std::uint8_t[]>> storage;
  std::vector<const std::uint8_t*> chunks;

  static void release(void* owner, std::uint8_t* data, std::size_t room) noexcept {
    auto* self = static_cast<Releases*>(owner);
    ++self->count[data];
    bool all_zero = true;
    for (std::size_t i = 0; i < room; ++i) all_zero = all_zero && data[i] == 0;
    self->zero[data] = all_zero;
  }
  // A chunk of `text`, with two more bytes of room than it fills.
  void add(BodyBytes& body, std::string_view text) {
    storage.push_back(std::make_unique<std::uint8_t[]>(text.size() + 2));
    std::uint8_t* data = storage.back().get();
    std::memcpy(data, text.data(), text.size());
    chunks.push_back(data);
    body.append(data, text.size(), text.size() + 2, this, &release);
  }
};

std::string text_of(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST(BodyBytes, ChunksStayApartUntilTakenAndEachIsReleasedOnce) {
  Releases r;
  BodyBytes body;
  r.add(body, "abc");
  r.add(body, "");  // nothing to keep: released at once
  r.add(body, "defg");
  r.add(body, "h");
  EXPECT_EQ(r.count[r.chunks[1]], 1);
  ASSERT_EQ(body.chunk_count(), 3u);
  EXPECT_EQ(body.size(), 8u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(body.chunk(1).data()), body.chunk(1).size()),
            "defg");

  BodyBytes moved = std::move(body);
  EXPECT_TRUE(body.empty());
  EXPECT_EQ(body.chunk_count(), 0u);
  EXPECT_EQ(text_of(moved.take()), "abcdefgh");
  EXPECT_TRUE(moved.empty());
  for (const auto* c : r.chunks) EXPECT_EQ(r.count[c], 1);
}

TEST(BodyBytes, WipingZeroesEveryChunkBeforeItIsReleased) {
  Releases r;
  {
    BodyBytes body;
    r.add(body, "secret");
    r.add(body, "phrase");
    body.wipe();
    EXPECT_TRUE(body.empty());
    // Dropped after a wipe: nothing is released twice.
  }
  for (const auto* c : r.chunks) {
    EXPECT_EQ(r.count[c], 1);
    EXPECT_TRUE(r.zero[c]);
  }
  // Replaced or dropped without a wipe: released as they are.
  Releases kept;
  {
    BodyBytes body;
    kept.add(body, "one");
    body = BodyBytes(std::vector<std::uint8_t>{1, 2});
    kept.add(body, "two");
    EXPECT_EQ(body.size(), 5u);
  }
  for (const auto* c : kept.chunks) {
    EXPECT_EQ(kept.count[c], 1);
    EXPECT_FALSE(kept.zero[c]);
  }
}

TEST(BodyBytes, AVectorIsOneChunkAndIsTakenBackWithoutACopy) {
  std::vector<std::uint8_t> bytes(1000, 7);
  const std::uint8_t* where = bytes.data();
  BodyBytes body(std::move(bytes));
  ASSERT_EQ(body.chunk_count(), 1u);
  EXPECT_EQ(body.chunk(0).data(), where);
  const std::vector<std::uint8_t> back = body.take();
  EXPECT_EQ(back.data(), where);
  EXPECT_EQ(back.size(), 1000u);
  EXPECT_EQ(BodyBytes(std::vector<std::uint8_t>{}).chunk_count(), 0u);
}

}  // namespace
}  // namespace vantrel::shell
