// Reservation limits of the list readers, measured with the memory probe. The probe replaces
// the global allocation functions, so these tests have an executable of their own.
#include <gtest/gtest.h>

#include <cstdint>

#include "vantrel/proto/mail/draft_attachment.hpp"
#include "vantrel/testing/alloc_probe.hpp"
#include "vantrel/testing/hex.hpp"

namespace vantrel::proto {
namespace {

using testing::AllocProbe;
using testing::from_hex;

TEST(DraftAttachments, HostileCountReservesNothing) {
  // 100,000 entries announced, a few bytes behind the count.
  Bytes in = from_hex("01016101620001");
  Reader r(in);
  AllocProbe probe;
  auto list = read_draft_attachments(r, 100000);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), WireErrorKind::UnexpectedEnd);
  EXPECT_LT(probe.bytes(), 1024u);
}

TEST(DraftAttachments, LargeCountReservesAtMostOneMebibyte) {
  DraftAttachment a{1, "a", "b", false, 0, {}};
  Bytes one;
  {
    BufferSink s(one);
    ASSERT_TRUE(encode_value(s, a));
  }
  Bytes in;
  for (int i = 0; i < 20000; ++i) in.insert(in.end(), one.begin(), one.end());
  {
    Reader r(in);
    auto list = read_draft_attachments(r, 20000);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 20000u);
    EXPECT_TRUE(r.at_end());
  }
  // Input that holds the count in bytes but ends after a few thousand entries: only the
  // reservation made up front is ever allocated for the list.
  Bytes cut(in.begin(), in.begin() + 20000 + 3);
  Reader r(cut);
  AllocProbe probe;
  EXPECT_EQ(read_draft_attachments(r, 20000).error(), WireErrorKind::UnexpectedEnd);
  EXPECT_GT(probe.largest(), std::size_t{512} << 10);
  EXPECT_LE(probe.largest(), std::size_t{1} << 20);
}

}  // namespace
}  // namespace vantrel::proto
