#include <gtest/gtest.h>

#include "vantrel/proto/org/archived_message.hpp"

namespace vantrel::proto {
namespace {

MailParty party(const char* id) {
  return MailParty{*BoundedString<47>::copy(id), *BoundedString<64>::copy("Name"), std::nullopt};
}

TEST(ArchivedMessage, LayoutAndRoundTrip) {
  ArchivedMessage m;
  m.kind = 3;
  m.folder = "sent";
  m.message_id.fill(1);
  m.account = "acct";
  m.device_id.fill(2);
  m.stored_at = 300;
  m.bcc = {party("b")};
  m.core.sender = party("s");
  m.core.to = *MailPartyList::from({party("t")});
  m.core.subject = *MailSubject::copy("Hello");
  m.core.in_reply_to = Id16{};
  m.core.flags = *BoundedList<std::uint8_t, kArchivedLabelsMax>::from({7, 8});
  m.core.text_body = *MailBody::copy("body");
  ArchivedAttachment att{"a.txt", "text/plain", 4, {}, Bytes{1, 2}, {}};
  m.core.attachments = *BoundedList<ArchivedAttachment, kArchivedAttachmentsMax>::from({att});
  m.core.reply_to = ArchivedReplyRef{party("r"), 9, Id16{}};
  m.extra_parts = {std::nullopt, Bytes{5}};

  auto bytes = encode_archived_message(m);
  ASSERT_TRUE(bytes);
  EXPECT_EQ((*bytes)[0], 0);  // version
  EXPECT_EQ((*bytes)[1], 3);  // the kind byte, carried as it is
  EXPECT_EQ(decode_versioned<ArchivedMessage>(*bytes), m);
  // The core block and the attachment are written in place, as their own encoders write them.
  auto core = encode_archived_message_core(m.core);
  auto one = encode_archived_attachment(att);
  ASSERT_TRUE(core && one);
  EXPECT_NE(std::search(bytes->begin(), bytes->end(), core->begin(), core->end()), bytes->end());
  EXPECT_NE(std::search(core->begin(), core->end(), one->begin(), one->end()), core->end());
  // The flags list: a count, then single bytes.
  const Bytes flags = {2, 7, 8};
  EXPECT_NE(std::search(core->begin(), core->end(), flags.begin(), flags.end()), core->end());
  // The extra parts end the record: count 2, none, then one byte string.
  EXPECT_EQ(Bytes(bytes->end() - 5, bytes->end()), (Bytes{2, 0, 1, 1, 5}));
}

}  // namespace
}  // namespace vantrel::proto
