// Drafts in their stored and synced forms, the forward record and the import record: their
// bytes, round trips, the too-large marker at its exact boundary, and what cannot be written.
#include <gtest/gtest.h>

#include <string>

#include "org/org_test_support.hpp"
#include "vantrel/proto/mail/drafts.hpp"
#include "vantrel/testing/hex.hpp"

namespace vantrel::proto {
namespace {

using orgtest::hex;
using testing::joined;

Id16 id_of(std::uint8_t b) {
  Id16 id{};
  id.fill(b);
  return id;
}

template <class A>
DraftFields<A> small_draft() {
  DraftFields<A> d;
  d.thread = id_of(0x11);
  d.to = {"a"};
  d.subject = "s";
  d.hide_if_forwarded = true;
  d.disappear_after = 300;
  d.attachment_counter = 2;
  d.saved_at = 5;
  return d;
}

// thread, no reply, to ["a"], cc [], bcc [], "s", "", "", true, false, some 300, no attachments,
// counter 2, saved 5.
const Bytes kSmallFields = joined({Bytes(16, 0x11), hex("00 01 01 61 00 00 01 73 00 00 01 00 "
                                                        "01 ac 02 00 02 05")});

TEST(Drafts, BothFormsWriteTheSameFieldBytes) {
  AppDraft app;
  app.fields() = small_draft<DraftAttachment>();
  app.due = 9;
  EXPECT_EQ(encode_app_draft(app).value(), joined({hex("00"), kSmallFields, hex("01 09")}));
  EXPECT_EQ(encode_synced_draft(small_draft<SyncedDraftAttachment>()).value(),
            joined({hex("00 00"), kSmallFields}));
}

TEST(Drafts, RoundTripWithAttachments) {
  AppDraft app;
  app.fields() = small_draft<DraftAttachment>();
  app.in_reply_to = id_of(0x22);
  app.cc = {"b", "c"};
  app.attachments.push_back(
      DraftAttachment{1, "r.pdf", "application/pdf", true, 40, {id_of(1), id_of(2)}});
  const Bytes stored = encode_app_draft(app).value();
  EXPECT_EQ(decode_app_draft(stored).value(), app);

  SyncedDraftBody synced = small_draft<SyncedDraftAttachment>();
  synced.attachments.push_back(
      SyncedDraftAttachment{1, "r.pdf", "application/pdf", false, hex("01 02 03")});
  const Bytes value = encode_synced_draft(synced).value();
  EXPECT_EQ(std::get<SyncedDraftBody>(decode_synced_draft(value).value()), synced);
  EXPECT_TRUE(std::holds_alternative<DraftTooLarge>(decode_synced_draft(hex("00 01")).value()));
}

TEST(Drafts, MarkerReplacesADraftOneByteOverTheLimit) {
  SyncedDraftBody d = small_draft<SyncedDraftAttachment>();
  d.subject.clear();
  const std::size_t base = encode_synced_draft(d).value().size();
  // A subject of n >= 16,384 bytes takes a three-byte length instead of one.
  d.subject.assign(kSyncedDraftMaxLen - base - 2, 'x');
  const Bytes whole = encode_synced_draft(d).value();
  EXPECT_EQ(whole.size(), kSyncedDraftMaxLen);
  EXPECT_EQ(std::get<SyncedDraftBody>(decode_synced_draft(whole).value()), d);

  d.subject.push_back('x');
  EXPECT_EQ(encode_synced_draft(d).value(), hex("00 01"));
}

TEST(Drafts, UnwritableDraftIsInternal) {
  SyncedDraftBody d = small_draft<SyncedDraftAttachment>();
  d.to.push_back(std::string("\xff", 1));
  ASSERT_FALSE(encode_synced_draft(d));
  EXPECT_EQ(encode_synced_draft(d).error(), ErrorKind::Internal);
  // Also when the text lies past the limit, where the marker would otherwise be sent.
  d.subject.assign(kSyncedDraftMaxLen, 'x');
  EXPECT_EQ(encode_synced_draft(d).error(), ErrorKind::Internal);
}

TEST(ForwardAndImport, BytesAndRoundTrips) {
  EXPECT_EQ(encode_forward(ForwardRecord{}).value(), hex("00 00"));
  ForwardRecord f{ForwardRef{"Ann", "Re", std::string("x"), 7, id_of(3)}};
  const Bytes fb = encode_forward(f).value();
  EXPECT_EQ(fb, joined({hex("00 01 03 41 6e 6e 02 52 65 01 01 78 07"), Bytes(16, 3)}));
  EXPECT_EQ(decode_forward(fb).value(), f);

  ImportRecord i{{id_of(1), id_of(2)}};
  const Bytes ib = encode_import_state(i).value();
  EXPECT_EQ(ib, joined({hex("00 02"), Bytes(16, 1), Bytes(16, 2)}));
  EXPECT_EQ(decode_import_state(ib).value(), i);
  // A count the input cannot hold ends with the input.
  auto short_list = decode_import_state(joined({hex("00 90 4e"), Bytes(16, 1)}));
  ASSERT_FALSE(short_list);
  EXPECT_EQ(short_list.error().wire, WireErrorKind::UnexpectedEnd);
}

}  // namespace
}  // namespace vantrel::proto
