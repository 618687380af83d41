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
  m.core.from = party("s");
  m.core.to = *MailPartyList::from({party("t")});
  m.core.subject = *MailSubject::copy("Hello");
  m.core.in_reply_to = Id16{};
  m.core.text_body = *MailBody::copy("body");
  AttachmentRef att;
  att.name = *BoundedString<kAttachmentNameMaxLen>::copy("a.txt");
  att.size = 4;
  m.core.attachments = *AttachmentRefList::from({att});
  m.core.origin = ArchivedReplyRef{party("r"), 9, Id16{}};
  m.extra_parts = {std::nullopt, Bytes{5}};

  auto bytes = encode_archived_message(m);
  ASSERT_TRUE(bytes);
  EXPECT_EQ((*bytes)[0], 0);  // version
  EXPECT_EQ((*bytes)[1], 3);  // the kind byte, carried as it is
  EXPECT_EQ(decode_versioned<ArchivedMessage>(*bytes), m);
  // The content record is written in place, as the mail store writes it.
  auto core = encode(m.core);
  ASSERT_TRUE(core);
  EXPECT_NE(std::search(bytes->begin(), bytes->end(), core->begin(), core->end()), bytes->end());
  // The extra parts end the record: count 2, none, then one byte string.
  EXPECT_EQ(Bytes(bytes->end() - 5, bytes->end()), (Bytes{2, 0, 1, 1, 5}));
}

}  // namespace
}  // namespace vantrel::proto
