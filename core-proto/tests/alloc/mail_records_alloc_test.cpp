// Hostile counts in the stored mail records: a count of 2^64 - 1 with a few bytes behind it
// reserves nothing large, in unbounded lists, maps and bounded lists alike.
#include <gtest/gtest.h>

#include <cstdint>

#include "vantrel/proto/mail/mail_item.hpp"
#include "vantrel/proto/mail/mailbox_meta.hpp"
#include "vantrel/proto/mail/message_content.hpp"
#include "vantrel/testing/alloc_probe.hpp"

namespace vantrel::proto {
namespace {

using testing::AllocProbe;

const Bytes kMaxCount = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};

Bytes then_count(Bytes head) {
  head.insert(head.end(), kMaxCount.begin(), kMaxCount.end());
  head.insert(head.end(), 40, 0x00);
  return head;
}

TEST(MailRecordCounts, HugeCountsAllocateNothingLarge) {
  // A mail record up to its references: version, two ids, no reply id.
  Bytes record(1 + 16 + 16 + 1, 0x00);
  const Bytes references = then_count(record);
  // A meta whose template count is 2^64 - 1 (no folders, no labels).
  const Bytes templates = then_count(Bytes{kMailboxMetaFormat, 0x00, 0x00});
  // A retention record whose rule map announces 2^64 - 1 entries.
  const Bytes rules = then_count(Bytes{kRetentionFormat});
  // A content whose `to` list announces 2^64 - 1 parties (after an empty sender).
  const Bytes to = then_count(Bytes{0x00, 0x00, 0x00, 0x00});
  {
    AllocProbe probe;
    EXPECT_FALSE(decode_mail_record_bounded(references));
    EXPECT_FALSE(decode_mailbox_meta(templates));
    EXPECT_FALSE(decode_retention_record(rules));
    EXPECT_FALSE(decode_versioned<MessageContent>(to));
    EXPECT_LT(probe.largest(), 4096u);
    EXPECT_LT(probe.bytes(), 64u * 1024u);
  }
}

}  // namespace
}  // namespace vantrel::proto
