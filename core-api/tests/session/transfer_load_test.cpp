// A message loaded for a transfer by its origin, over two running sessions: Bob's received mail
// (one attachment fetched, one whose content this device lost and no other device has), Ada's
// sent copy, a draft, and ids the mailbox does not hold.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "transfer_fixture.hpp"
#include "vantrel/api/session/transfer.hpp"
#include "vantrel/mail/delivery/fetch_entry.hpp"

namespace vantrel::api {
namespace {

using namespace transfer_testing;

// Loads messages of different origins for a transfer and checks everything derived from the loaded
// form: the quoted message, the forward reference, the attachments and the rebuilt mail file. The
// session tests first obtain an id, by sending, saving a draft or importing, then load it and pass
// the same id and loaded message on to the other helpers. One test removes an attachment's content
// from Bob's store to show how a gap is reported. The last test builds its records by hand and
// needs no session.
std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  // The search resumes one character after each hit, so overlapping hits count: "aa" is found
  // twice in "aaa".
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class TransferLoad : public TwoSessions<TransferLoad> {
 public:
  static constexpr const char* kAdaAccount = "transfer-load-ada";
  static constexpr const char* kBobAccount = "transfer-load-bob";

 protected:
  static KindResult<LoadedMessage> load(const SessionHandle& s, const proto::Id16& id) {
    return shared_session_world().run(transfer_load_messages(s, id));
  }
  // An attachment whose content cannot be had stays in the result with its name and an empty
  // content, so positions match the message's own list.
  static std::vector<AttachmentContent> attachments(const SessionHandle& s, const proto::Id16& id,
                                                    const LoadedMessage& m) {
    return shared_session_world().run(message_attachments_fetch(s, id, m));
  }
  // The result is a SecretBytes, which the tests copy into a string to search and compare it.
  static KindResult<crypto::SecretBytes> full(const SessionHandle& s, const proto::Id16& id,
                                              const LoadedMessage& m) {
    return shared_session_world().run(message_full_load(s, id, m));
  }
};

TEST_F(TransferLoad, EachOriginLoadsFromItsOwnSource) {
  const std::string bob = testing::session_address_text(*bob_);
  ipc::DraftInput in;
  in.to = {bob};
  in.subject = "Site photos";
  in.html = "<p>Both plans attached.</p>";
  const auto ground = bytes_of("ground floor plan\n");
  const auto roof = bytes_of("roof plan, second revision\n");
  write_and_send(ada_, in,
                 {{"ground.txt", "text/plain", ground}, {"roof.txt", "text/plain", roof}});
  advance(5s);
  auto received = listed_id(bob_, "inbox", in.subject);
  ASSERT_TRUE(received);
  auto sent = listed_id(ada_, "sent", in.subject);
  ASSERT_TRUE(sent);

  // Both attachments arrive; then Bob's device loses the second one's content.
  auto bob_message = load(bob_, *received);
  ASSERT_TRUE(bob_message) << proto::error_code(bob_message.error());
  // Both contents have to be in before one is deleted. Otherwise the deletion could find nothing
  // to remove, and the content could still arrive later and spoil the expected gap.
  ASSERT_TRUE(testing::eventually(
      [&] {
        auto a = attachments(bob_, *received, *bob_message);
        return a.size() == 2 && a[0].content && a[1].content;
      },
      30s));
  const proto::MessageRecord* record = stored_message_parts(*bob_message);
  ASSERT_TRUE(record != nullptr);
  ASSERT_EQ(record->attachment_items.size(), 2u);
  // The record lists its attachment items in the order they were attached, so index 1 is roof.txt.
  const store::ItemId lost{record->attachment_items[1]};
  // Only Bob's store loses the item; Ada's sent copy is expected to have both contents below. A
  // failed job and a failed deletion both end as false.
  ASSERT_TRUE(on_store<bool>(bob_, [&](mail::MailState&, store::Store& st) -> std::optional<bool> {
                const store::ItemId ids[] = {lost};
                return store::delete_items(st, ids).has_value();
              }).value_or(false));

  ipc::DraftInput note;
  note.subject = "Unsent note";
  note.html = "<p>later</p>";
  // The draft has a well-formed id, but it lives in the compose store and never entered a mailbox
  // folder, so loading it has to fail like an unknown id.
  auto draft = parse_id_text(save_with(ada_, note, {}));
  ASSERT_TRUE(draft);

  struct Case {
    const char* name;
    SessionHandle session;
    proto::Id16 id;
    std::optional<std::size_t> kind;  // the LoadedMessage alternative, none: refused
    bool outgoing;
    std::vector<bool> contents;  // which attachments have content
  };
  proto::Id16 unknown{};
  unknown.fill(0xab);
  // The kind is the index in the LoadedMessage variant: 0 for received mail, 1 for a sent copy.
  // The received case expects a gap at roof.txt, and the refused cases stop after the error check,
  // so their last two values are not read.
  const std::vector<Case> cases = {
      {"received", bob_, *received, 0, false, {true, false}},
      {"sent", ada_, *sent, 1, true, {true, true}},
      {"draft", ada_, *draft, std::nullopt, false, {}},
      {"unknown", bob_, unknown, std::nullopt, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = load(c.session, c.id);
    if (!c.kind) {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error(), proto::ErrorKind::NotFound);
      continue;
    }
    ASSERT_TRUE(m) << proto::error_code(m.error());
    EXPECT_EQ(m->index(), *c.kind);
    const QuotedMessage q = quoted_message_of(*m, c.id);
    EXPECT_EQ(q.subject, in.subject);
    // Ada is the sender in both loaded cases, whether the message comes from Bob's inbox or from
    // her own sent folder; only the outgoing flag tells them apart.
    EXPECT_EQ(q.from_address, testing::session_address_text(*ada_));
    ASSERT_EQ(q.to.size(), 1u);
    EXPECT_EQ(q.to[0].address, bob);
    EXPECT_NE(q.html.find("Both plans attached."), std::string::npos) << q.html;
    EXPECT_EQ(q.outgoing, c.outgoing);
    EXPECT_EQ(q.id, c.id);
    auto forward = forward_reference_of(*m, c.id);
    ASSERT_TRUE(forward);
    EXPECT_EQ(forward->sender_address, q.from_address);
    // The forward reference has to carry the same date as the loaded message, or a forwarded mail
    // would name a different time than its source.
    EXPECT_EQ(forward->date, loaded_message_date(*m));

    auto a = attachments(c.session, c.id, *m);
    // A fatal check, because the indexing below relies on the size. Bob's message still counts two
    // attachments although one has no content.
    ASSERT_EQ(a.size(), c.contents.size());
    EXPECT_EQ(a[0].name, "ground.txt");
    EXPECT_EQ(a[1].name, "roof.txt");
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].content.has_value(), c.contents[i]);
    ASSERT_TRUE(a[0].content);
    EXPECT_TRUE(
        std::equal(ground.begin(), ground.end(), a[0].content->begin(), a[0].content->end()));

    // The rebuilt message carries the attachments that could be had, and nothing else.
    auto eml = full(c.session, c.id, *m);
    ASSERT_TRUE(eml) << proto::error_code(eml.error());
    const std::string text(eml->begin(), eml->end());
    EXPECT_NE(text.find("Subject: Site photos"), std::string::npos);
    // The rebuilt file contains a name in angle brackets under .invalid, a top-level domain
    // reserved so that it never belongs to a real host.
    EXPECT_NE(text.find(".invalid>"), std::string::npos);
    const auto kept =
        static_cast<std::size_t>(std::count(c.contents.begin(), c.contents.end(), true));
    // One attachment part is expected for the received message and two for the sent copy.
    EXPECT_EQ(occurrences(text, "Content-Disposition: attachment"), kept) << text;
    // An attachment without content must not be mentioned at all: its file name is absent from the
    // whole text, not just its part.
    EXPECT_EQ(occurrences(text, "roof.txt") > 0, c.contents[1]);
  }
}

// An imported message loads from its kept bytes: the rebuilt file is those bytes exactly.
TEST_F(TransferLoad, AnImportedMessageComesBackByteForByte) {
  // The uneven spacing and the hand-chosen boundary would not survive if the message were parsed
  // and written anew, so equality below proves that the original bytes were kept.
  const std::string file =
      "From: Old Friend <friend@example.org>\r\nTo: Me <me@example.org>\r\n"
      "Message-ID: <kept-bytes@example.org>\r\nSubject: Kept as it came\r\n"
      "Date: Tue, 03 Oct 2023 09:15:00 +0000\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
      "--b1\r\nContent-Type: text/plain\r\n\r\nThe odd   spacing stays.\r\n"
      "--b1\r\nContent-Type: text/csv\r\nContent-Disposition: attachment; filename=\"t.csv\"\r\n"
      "\r\na,b\r\n--b1--\r\n";
  const proto::ByteView bytes(reinterpret_cast<const std::uint8_t*>(file.data()), file.size());
  auto item = import_item_of(bytes);
  ASSERT_TRUE(item);
  // The id is taken here because the item is moved into the list two lines further on.
  const proto::Id16 id = item->parsed.item.id;
  std::vector<ImportItem> items;
  items.push_back(std::move(*item));
  auto counts = shared_session_world().run(import_mail(bob_, std::move(items), {}, 0));
  ASSERT_TRUE(counts) << proto::error_code(counts.error());
  ASSERT_EQ(counts->imported, 1u);

  auto m = load(bob_, id);
  ASSERT_TRUE(m) << proto::error_code(m.error());
  ASSERT_TRUE(std::holds_alternative<loaded::Imported>(*m));
  auto eml = full(bob_, id, *m);
  ASSERT_TRUE(eml);
  EXPECT_EQ(std::string(eml->begin(), eml->end()), file);
  const QuotedMessage q = quoted_message_of(*m, id);
  EXPECT_EQ(q.from_address, "friend@example.org");
  EXPECT_EQ(q.from_name, "Old Friend");
  EXPECT_EQ(q.subject, "Kept as it came");
  EXPECT_FALSE(q.outgoing);
  // 3 Oct 2023 09:15:00 UTC in seconds since 1970, taken from the Date header and not from the
  // time of the import.
  EXPECT_EQ(loaded_message_date(*m), 1696324500u);
  // An imported message can be quoted but gives no forward reference.
  EXPECT_FALSE(forward_reference_of(*m, id));
  auto a = attachments(bob_, id, *m);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].name, "t.csv");
  ASSERT_TRUE(a[0].content);
  // The line break before a boundary belongs to the boundary in MIME, so the content ends at "b"
  // without CR LF.
  EXPECT_EQ(std::string(a[0].content->begin(), a[0].content->end()), "a,b");
}

// A sender who asked not to be named when forwarded gives no forward reference.
TEST(TransferViews, HiddenSendersGiveNoForwardReference) {
  proto::MessageRecord record;
  record.content.subject = *proto::MailSubject::copy("x");
  record.content.time = 1'700'000'000;
  proto::Id16 id{};
  id[0] = 7;
  const LoadedMessage shown{loaded::Delivered{record}};
  // The same record first gives a reference, so the refusal below can come only from the option
  // that is set in between.
  ASSERT_TRUE(forward_reference_of(shown, id));
  EXPECT_EQ(forward_reference_of(shown, id)->date, 1'700'000'000u);
  record.content.options.hide_if_forwarded = true;
  const LoadedMessage hidden{loaded::Delivered{record}};
  EXPECT_FALSE(forward_reference_of(hidden, id));
  // The message can still be quoted; the quote carries the flag along for whoever uses it.
  EXPECT_TRUE(quoted_message_of(hidden, id).hide_if_forwarded);
  // The option binds the sender's own copy as well as the delivered one.
  EXPECT_FALSE(forward_reference_of(LoadedMessage{loaded::SentCopy{record}}, id));
}

}  // namespace
}  // namespace vantrel::api
