// The "search_messages" command through the registry, over a mailbox of our own (whose
// messages' contents are not here) and over the empty store without a session.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "mail/mail_fixture.hpp"
#include "vantrel/api/mail/mail_search.hpp"
#include "vantrel/ipc/json/describe.hpp"
#include "vantrel/ipc/mail/listing.hpp"
#include "vantrel/mail/store/mailbox.hpp"
#include "vantrel/proto/text/id_text.hpp"
#include "vantrel/search/scan_search.hpp"
#include "vantrel/testing/memory_mail_source.hpp"

namespace vantrel::shell {
namespace {

using proto::FolderRef;
using testing::mail_id;
using testing::mail_item;
using testing::MailWorld;

constexpr const char* kInvalid =
    R"(err:{"code":"invalid_settings","message":"That setting is not valid."})";

ipc::SearchResults results_of(const std::string& reply) {
  EXPECT_EQ(reply.substr(0, 3), "ok:") << reply;
  if (reply.rfind("ok:", 0) != 0) return {};
  auto r = ipc::from_json_text<ipc::SearchResults>(reply.substr(3));
  EXPECT_TRUE(r.has_value()) << reply;
  return r ? *r : ipc::SearchResults{};
}

std::string search(MailWorld& w, const std::string& request) {
  return w.invoke("search_messages", R"({"request":)" + request + "}");
}

class SearchCommandWorld : public ::testing::Test {
 protected:
  // 250 messages in the inbox, dates 1000..1249, every fifth with attachments; messages 0..9
  // form one conversation; one archived message in a user folder.
  void SetUp() override {
    std::vector<proto::MailItem> items;
    const auto thread = mail_id(0);
    for (std::uint32_t k = 0; k < 250; ++k) {
      auto it = mail_item(mail_id(k), k < 10 ? thread : mail_id(k), 1000 + k);
      it.has_attachments = k % 5 == 0;
      it.read = k % 2 == 0;
      it.sender = "Peer@Example.org";
      items.push_back(std::move(it));
    }
    items.push_back(mail_item(mail_id(900), mail_id(900), 5000, FolderRef::user(12)));
    proto::MailboxMeta meta;
    meta.folders[12] = proto::FolderEntry{"Work", std::nullopt, std::nullopt};
    w.mail->empty = std::make_shared<testing::FixedMailSource>(
        mail::new_mailbox(std::move(meta), std::move(items)));
  }

  MailWorld w;
};

TEST_F(SearchCommandWorld, RequestsOutsideTheLimitsAreRefused) {
  const std::vector<std::string> refused = {
      R"({"query":")" + std::string(513, 'a') + R"("})",
      R"({"query":"","from":""})",
      R"({"query":"","from":")" + std::string(257, 'f') + R"("})",
      R"({"query":"","dateFrom":7,"dateTo":7})",
      R"({"query":"","dateFrom":8,"dateTo":7})",
      R"({"query":"","folder":"Inbox"})",
      R"({"query":"","folder":"nowhere"})",
  };
  for (const auto& request : refused) EXPECT_EQ(search(w, request), kInvalid) << request;
  // The bounds themselves pass.
  const std::vector<std::string> allowed = {
      R"({"query":")" + std::string(512, 'a') + R"("})",
      R"({"query":"","from":")" + std::string(256, 'f') + R"("})",
      R"({"query":"","dateFrom":7,"dateTo":8})",
      R"({"query":"","folder":"inbox"})",
  };
  for (const auto& request : allowed) EXPECT_EQ(search(w, request).rfind("ok:", 0), 0U) << request;
}

TEST_F(SearchCommandWorld, MoreThanTwoHundredMatchesAreCutAndMarked) {
  auto all = results_of(search(w, R"({"query":"","folder":"inbox"})"));
  ASSERT_EQ(all.hits.size(), 200U);
  EXPECT_TRUE(all.truncated);
  EXPECT_EQ(all.hits.front().message_id, proto::id16_to_hex(mail_id(249)));
  EXPECT_EQ(all.hits.back().message_id, proto::id16_to_hex(mail_id(50)));

  // Exactly the 50 with attachments: nothing cut.
  auto with = results_of(search(w, R"({"query":"","hasAttachment":true,"folder":"inbox"})"));
  EXPECT_EQ(with.hits.size(), 50U);
  EXPECT_FALSE(with.truncated);
}

// A hit whose message cannot be loaded keeps what the mailbox says of it.
TEST_F(SearchCommandWorld, AHitWithoutItsMessageKeepsItsItemFields) {
  auto r = results_of(search(w, R"({"query":"","dateFrom":1004,"dateTo":1006})"));
  ASSERT_EQ(r.hits.size(), 2U);
  ipc::SearchHitView expected;
  expected.message_id = proto::id16_to_hex(mail_id(5));
  expected.conversation_id = proto::id16_to_hex(mail_id(0));  // the conversation's id
  expected.folder = "inbox";
  expected.date = 1005;
  expected.unread = true;
  expected.has_attachments = true;
  EXPECT_EQ(r.hits[0], expected);
  EXPECT_EQ(r.hits[1].message_id, proto::id16_to_hex(mail_id(4)));
  EXPECT_FALSE(r.hits[1].unread);
  EXPECT_FALSE(r.hits[1].has_attachments);

  // A message of no conversation of others is its own; a user folder by its view name.
  auto work = results_of(search(w, R"({"query":"in:work"})"));
  ASSERT_EQ(work.hits.size(), 1U);
  EXPECT_EQ(work.hits[0].conversation_id, proto::id16_to_hex(mail_id(900)));
  EXPECT_EQ(work.hits[0].folder, "folder:12");
  EXPECT_TRUE(work.hits[0].subject.empty() && work.hits[0].from.empty() &&
              work.hits[0].preview.empty());

  // The sender compared whole, letters in any case; words need the message, which is not here.
  EXPECT_EQ(results_of(search(w, R"({"query":"","from":"peer@example.ORG"})")).hits.size(), 200U);
  EXPECT_TRUE(results_of(search(w, R"({"query":"","from":"peer@example"})")).hits.empty());
  EXPECT_TRUE(results_of(search(w, R"({"query":"anything"})")).hits.empty());
}

TEST(SearchCommand, WithoutASessionThereAreNoHits) {
  MailWorld w;
  for (const auto* request : {R"({"query":""})", R"({"query":"word \"AND ( tag:"})"}) {
    const auto r = results_of(search(w, request));
    EXPECT_TRUE(r.hits.empty()) << request;
    EXPECT_FALSE(r.truncated);
  }
  EXPECT_EQ(search(w, R"({"query":"","folder":"Inbox"})"), kInvalid);
}

// A source whose messages are in memory, for the hits' texts.
class LoadedSource final : public vantrel::testing::MemoryMailSource {
 public:
  void add(std::uint32_t n, std::uint64_t date, std::string_view body, std::string_view name,
           std::string_view address) {
    items.push_back(mail_item(mail_id(n), mail_id(n), date));
    proto::MessageContent c;
    c.subject = *proto::MailSubject::copy("Subject " + std::to_string(n));
    c.text_body = *proto::MailBody::copy(body);
    c.from.display_name = *decltype(c.from.display_name)::copy(name);
    c.from.user_id = *decltype(c.from.user_id)::copy(address);
    contents[mail_id(n)] = std::make_shared<const proto::MessageContent>(std::move(c));
  }

  std::vector<proto::MailItem> items;
};

// The hit's texts from the loaded message: the sender's name unless blank, the body's words
// (malformed bytes as U+FFFD) joined by single spaces and cut to 160 characters.
TEST(SearchCommandBody, HitTextsComeFromTheLoadedMessage) {
  LoadedSource source;
  std::string long_body;
  for (int k = 0; k < 100; ++k) long_body += "\u00e9t\u00e9 \n\t ";  // 3 characters a word
  source.add(1, 10, "  hello \xff\xfe  world\r\n\n again ", "Ada Lovelace", "ada.example");
  source.add(2, 20, long_body, " \t ", "bob.example");
  source.box = mail::new_mailbox({}, source.items);
  const auto handle = search::scanning_search_handle();
  proto::SearchRequest request;
  auto r = api::search_mail(source, *handle, request);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->hits.size(), 2U);
  EXPECT_FALSE(r->truncated);

  const auto& bob = r->hits[0];
  EXPECT_EQ(bob.subject, "Subject 2");
  EXPECT_EQ(bob.from, "bob.example");
  std::string expected_preview;
  for (int k = 0; k < 40; ++k) expected_preview += k == 0 ? "\u00e9t\u00e9" : " \u00e9t\u00e9";
  expected_preview += ' ';  // 40 words of 3 and 40 spaces: 160 characters
  EXPECT_EQ(bob.preview, expected_preview);

  const auto& ada = r->hits[1];
  EXPECT_EQ(ada.from, "Ada Lovelace");
  EXPECT_EQ(ada.preview, "hello \uFFFD\uFFFD world again");
  EXPECT_EQ(ada.conversation_id, proto::id16_to_hex(mail_id(1)));

  // The words are looked for in the loaded text; a request out of bounds runs no search.
  request.query = "lovelace";
  r = api::search_mail(source, *handle, request);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->hits.size(), 1U);
  EXPECT_EQ(r->hits[0].message_id, proto::id16_to_hex(mail_id(1)));
  request.folder = "Inbox";
  EXPECT_EQ(api::search_mail(source, *handle, request),
            (std::expected<ipc::SearchResults, proto::ErrorKind>(
                std::unexpected(proto::ErrorKind::InvalidSettings))));
}

}  // namespace
}  // namespace vantrel::shell
