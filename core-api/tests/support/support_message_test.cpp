// Support messages over a compose store of their own: the files' rules, the HTML body, and the
// stored draft (its armour as the last plain-text lines, due at once, marked for Support).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vantrel/api/support/support_mail.hpp"
#include "vantrel/mail/mailbox/item_actions.hpp"
#include "vantrel/proto/text/base64.hpp"

namespace vantrel::api::support {
namespace {

using proto::ErrorKind;
constexpr std::uint64_t kNow = 1'700'000'000;
constexpr const char* kSupport = "help.abcd-efgh-jkmn";

ipc::FileInput file_of(std::size_t size, char fill = 'x') {
  const std::string bytes(size, fill);
  return ipc::FileInput{"f.bin", "application/octet-stream",
                        proto::base64_encode(proto::as_bytes(bytes))};
}

TEST(SupportOpenFiles, CountBase64AndTotalSize) {
  struct Case {
    const char* name;
    std::vector<ipc::FileInput> files;
    std::optional<ErrorKind> refused;
  };
  std::vector<Case> cases;
  cases.push_back({"none", {}, std::nullopt});
  cases.push_back({"ten", std::vector<ipc::FileInput>(10, file_of(3)), std::nullopt});
  cases.push_back(
      {"eleven valid ones", std::vector<ipc::FileInput>(11, file_of(3)), ErrorKind::InvalidDraft});
  cases.push_back(
      {"bad base64", {file_of(3), {"b", "text/plain", "not base64!"}}, ErrorKind::InvalidDraft});
  cases.push_back({"unpadded base64", {{"b", "text/plain", "YWJjZA"}}, ErrorKind::InvalidDraft});
  {
    std::vector<ipc::FileInput> exact(9, file_of(2'621'440));
    exact.push_back(file_of(26'214'400 - 9 * 2'621'440));
    cases.push_back({"exactly 25 MiB in ten", std::move(exact), std::nullopt});
  }
  cases.push_back(
      {"25 MiB and one byte", {file_of(26'214'400), file_of(1)}, ErrorKind::AttachmentTooLarge});
  for (const Case& c : cases) {
    auto r = decode_ticket_files(c.files);
    if (c.refused) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.refused) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name;
      ASSERT_EQ(r->size(), c.files.size()) << c.name;
    }
  }
  auto one = decode_ticket_files(std::vector<ipc::FileInput>{{"a.txt", "text/plain", "YWJj"}});
  ASSERT_TRUE(one);
  EXPECT_EQ((*one)[0], (SupportFile{"a.txt", "text/plain", {'a', 'b', 'c'}}));
}

TEST(SupportOpenBody, ParagraphsEscapesAndDroppedControls) {
  struct Case {
    const char* text;
    const char* html;
  };
  const Case cases[] = {
      {"", ""},
      {"one\ntwo\n", "<p>one</p><p>two</p>"},
      {"one\n\ntwo", "<p>one</p><p></p><p>two</p>"},
      {"a < b & \"c\" > d", "<p>a &lt; b &amp; &quot;c&quot; &gt; d</p>"},
      {"tab\there\r\n\r\n", "<p>tabhere</p><p></p>"},
  };
  for (const Case& c : cases) EXPECT_EQ(support_html_body(c.text), c.html) << c.text;
}

class SupportOpenDraft : public ::testing::Test {
 protected:
  SupportOpenDraft() : mailbox_(mail::new_mailbox({}, {})) {
    context_.contacts.push_back({kSupport, "Help"});
  }
  compose::RecordComposeStore& store() {
    if (!store_) store_.emplace(record_, context_, mailbox_);
    return *store_;
  }
  static SupportMessageRequest open_request(std::string text) {
    SupportMessageRequest r;
    r.recipient = kSupport;
    r.subject = "Cannot sync";
    r.text = std::move(text);
    proto::OpenStep open;
    open.subject = "Cannot sync";
    open.category = proto::Category::Other;
    r.part = proto::TicketPart{proto::TicketId{1, 2, 3}, open};
    return r;
  }

  compose::ComposeRecord record_;
  compose::ComposeContext context_;
  mail::Mailbox mailbox_;
  std::optional<compose::RecordComposeStore> store_;
};

TEST_F(SupportOpenDraft, HoldsTheArmourLastWithItsFilesAndIsMarkedForSupport) {
  SupportMessageRequest request = open_request("It stopped.\nSince Monday.");
  request.attachments.push_back({"log.txt", "text/plain", {'l', 'o', 'g'}});
  auto id = build_support_message(store(), request, kNow);
  ASSERT_TRUE(id) << proto::error_code(id.error());
  const auto draft = store().get_draft(*id);
  ASSERT_TRUE(draft);
  EXPECT_EQ(draft->to, std::vector<std::string>{kSupport});
  EXPECT_EQ(draft->subject, "Cannot sync");
  EXPECT_EQ(draft->due, kNow);
  ASSERT_EQ(draft->attachments.size(), 1u);
  EXPECT_EQ(draft->attachments[0].name, "log.txt");
  auto outcome = proto::parse_support_armour(draft->text);
  const auto* found = std::get_if<proto::ArmourFound>(&outcome);
  ASSERT_NE(found, nullptr) << draft->text;
  ASSERT_TRUE(found->part);
  EXPECT_EQ(*found->part, request.part);
  EXPECT_NE(found->text.find("Since Monday."), std::string::npos);
  const std::string marker = "\n\n" + std::string(proto::kSupportArmourMarker) + "\n";
  EXPECT_NE(draft->text.find(marker), std::string::npos);
  const proto::MailItem* item = mail::mailbox_find(mailbox_, *id);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->previous_folder, proto::FolderRef::of(proto::FolderRef::kSupport));
}

TEST_F(SupportOpenDraft, AnEmptyStatusTextPutsTheMarkerFirst) {
  SupportMessageRequest request = open_request("");
  request.part.step = proto::StatusStep{proto::TicketStatus::Closed};
  auto id = build_support_message(store(), request, kNow);
  ASSERT_TRUE(id) << proto::error_code(id.error());
  EXPECT_TRUE(store().get_draft(*id)->text.starts_with(proto::kSupportArmourMarker));
  EXPECT_EQ(store().get_draft(*id)->html, "");
}

TEST_F(SupportOpenDraft, RefusalsComeBeforeAnythingIsStored) {
  struct Case {
    const char* name;
    SupportMessageRequest request;
    ErrorKind kind;
  };
  std::vector<Case> cases;
  cases.push_back({"blank open text", open_request(" \n\t "), ErrorKind::InvalidDraft});
  cases.push_back(
      {"20,001 characters", open_request(std::string(20'001, 'a')), ErrorKind::InvalidDraft});
  {
    auto r = open_request("x");
    r.attachments.assign(11, SupportFile{"a", "text/plain", {'a'}});
    cases.push_back({"eleven files", std::move(r), ErrorKind::InvalidDraft});
  }
  {
    auto r = open_request("x");
    std::get<proto::OpenStep>(r.part.step).subject = std::string(201, 's');
    cases.push_back({"subject of 201", std::move(r), ErrorKind::InvalidDraft});
  }
  {
    auto r = open_request("x");
    r.recipient = "stranger.abcd-efgh-jkmn";
    cases.push_back({"not a contact", std::move(r), ErrorKind::NotAContact});
  }
  for (const Case& c : cases) {
    auto r = build_support_message(store(), c.request, kNow);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.kind) << c.name;
  }
  EXPECT_TRUE(store().list_drafts().empty());
  // 20,000 characters (counted as characters, not bytes) are accepted.
  std::string text;
  for (int i = 0; i < 20'000; ++i) text += "\xC3\xA9";
  EXPECT_TRUE(build_support_message(store(), open_request(text), kNow));
}

}  // namespace
}  // namespace vantrel::api::support
