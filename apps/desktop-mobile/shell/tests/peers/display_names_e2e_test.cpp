// Display names between whole programs: two accounts, each a vantrel-command-host process with an
// app data folder of its own, against the local services on 127.0.0.1. Each gives itself a
// display name, the two become contacts, and Ada writes to Bob: Bob's inbox row, reading pane,
// search hit and reply quote name Ada by her name, and Ada's sent message names Bob in its
// delivery states and its follow-up. A nickname each gives the other finds the mail by "from:"
// and "to:".

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "programs_suite.hpp"
#include "vantrel/ipc/json/value.hpp"
#include "vantrel/ipc/json/writer.hpp"
#include "vantrel/testing/command_host_client.hpp"
#include "vantrel/testing/eventually.hpp"
#include "vantrel/testing/local_services.hpp"

// A namespace of its own: the suite's sources are compiled together.
namespace display_names_e2e {
namespace {

using namespace std::chrono_literals;
using vantrel::testing::CommandHostClient;

constexpr const char* kSecret = "correct horse battery";
constexpr auto kLimit = std::chrono::seconds(90);
constexpr const char* kQuoteTexts =
    R"({"wrote":"On {date}, {name} wrote:","forwarded":"Forwarded message","from":"From",)"
    R"("date":"Date","subject":"Subject","to":"To","cc":"Cc","dateText":"Monday"})";

// The first item of `host`'s `folder` listing whose subject is `subject`.
struct Listed {
  vantrel::ipc::Value all;
  std::uint32_t index = 0;
  vantrel::ipc::JsonRef root() const { return all.root().find("items").element(index); }
};
std::optional<Listed> row(CommandHostClient& host, const std::string& folder,
                          const std::string& subject) {
  auto listed = vantrel::testing::ok_reply_json(
      host.call("mail_list", R"({"folder":")" + folder + R"(","offset":0,"limit":50})"));
  if (!listed) return std::nullopt;
  const auto items = listed->root().find("items");
  for (std::uint32_t i = 0; i < items.size(); ++i)
    if (items.element(i).find("subject").as_string() == subject)
      return Listed{std::move(*listed), i};
  return std::nullopt;
}

class DisplayNamesE2e : public vantrel::testing::ProgramsSuite<DisplayNamesE2e> {
 public:
  static constexpr const char* kScratchPrefix = "vantrel-names-e2e";
};

TEST_F(DisplayNamesE2e, ANamedSenderIsNamedWhereverTheReceiverSeesHerMail) {
  CommandHostClient ada = program("ada");
  CommandHostClient bob = program("bob");
  const std::string ada_id = vantrel::testing::onboarded(ada, "ada", kSecret);
  const std::string bob_id = vantrel::testing::onboarded(bob, "bob", kSecret);
  ASSERT_FALSE(ada_id.empty() || bob_id.empty());
  ASSERT_TRUE(ada.call("profile_set_name", R"({"name":"Ada Lovelace"})").starts_with("ok:"));
  ASSERT_TRUE(bob.call("profile_set_name", R"({"name":"Bob Babbage"})").starts_with("ok:"));
  ASSERT_TRUE(vantrel::testing::become_contacts(*services_, ada, ada_id, bob, bob_id));

  std::string send =
      R"({"draft":{"id":null,"inReplyTo":null,"to":[")" + bob_id +
      R"("],"cc":[],"bcc":[],"subject":"Tide tables","html":"<p>High water at six.</p>",)"
      R"("hideIfForwarded":false,"readReceipt":false,"disappearAfterSecs":null},)"
      R"("request":{"undoSecs":5,"sendAt":null}})";
  const std::string sent = ada.call("compose_send", send);
  ASSERT_TRUE(sent.starts_with("ok:")) << sent;

  // Bob's inbox row names Ada, not her ID.
  std::optional<Listed> listed;
  ASSERT_TRUE(vantrel::testing::eventually(
      [&] { return (listed = row(bob, "inbox", "Tide tables")).has_value(); }, kLimit))
      << bob.call("mail_list", R"({"folder":"inbox","offset":0,"limit":50})");
  const auto participants = listed->root().find("participants");
  ASSERT_EQ(participants.size(), 1u);
  EXPECT_EQ(participants.element(0).as_string(), "Ada Lovelace");

  // The reading pane: the sender's name beside her ID.
  const std::string conversation_id(listed->root().find("id").as_string());
  auto conversation = vantrel::testing::ok_reply_json(
      bob.call("mail_conversation", R"({"id":")" + conversation_id + R"("})"));
  ASSERT_TRUE(conversation);
  const auto message = conversation->root().find("messages").element(0);
  EXPECT_EQ(message.find("from").find("displayName").as_string(), "Ada Lovelace");
  EXPECT_EQ(message.find("from").find("userId").as_string(), ada_id);
  const std::string message_id(message.find("id").as_string());

  // The search hit names her as the list does.
  std::string hits;
  EXPECT_TRUE(vantrel::testing::eventually(
      [&] {
        hits = bob.call("search_messages", R"({"request":{"query":"water"}})");
        return hits.find(R"("subject":"Tide tables")") != std::string::npos;
      },
      kLimit))
      << hits;
  EXPECT_NE(hits.find(R"("from":"Ada Lovelace")"), std::string::npos) << hits;

  // Bob's nickname for Ada, which her mail never carries, finds it by from:; it is no recipient
  // of it, and a name of nobody finds nothing.
  ASSERT_EQ(bob.call("contacts_set_note",
                     R"({"userId":")" + ada_id + R"(","nickname":"Auntie","notes":""})"),
            "ok:null");
  const auto found = [](CommandHostClient& host, const std::string& query) {
    const std::string answer =
        host.call("search_messages", R"({"request":{"query":")" + query + R"("}})");
    EXPECT_TRUE(answer.starts_with("ok:")) << query << ": " << answer;
    return answer.find(R"("subject":"Tide tables")") != std::string::npos;
  };
  EXPECT_TRUE(found(bob, "from:Auntie"));
  EXPECT_TRUE(found(bob, "from:aunt* water"));
  EXPECT_FALSE(found(bob, "to:Auntie"));
  EXPECT_FALSE(found(bob, "from:Uncle"));

  // The reply's "wrote" line.
  auto reply = vantrel::testing::ok_reply_json(bob.call(
      "mail_reply", R"({"id":")" + message_id + R"(","kind":"reply","text":)" + kQuoteTexts + "}"));
  ASSERT_TRUE(reply);
  const std::string draft_id(reply->root().find("draftId").as_string());
  const std::string draft = bob.call("compose_load_draft", R"({"id":")" + draft_id + R"("})");
  EXPECT_NE(draft.find("On Monday, Ada Lovelace wrote:"), std::string::npos) << draft;

  // Ada's side: the delivery state and the follow-up name Bob.
  std::optional<Listed> own;
  ASSERT_TRUE(vantrel::testing::eventually(
      [&] { return (own = row(ada, "sent", "Tide tables")).has_value(); }, kLimit));
  const std::string sent_conversation(own->root().find("id").as_string());
  std::string shown;
  EXPECT_TRUE(vantrel::testing::eventually(
      [&] {
        shown = ada.call("mail_conversation", R"({"id":")" + sent_conversation + R"("})");
        return shown.find(R"("status":"delivered")") != std::string::npos;
      },
      kLimit))
      << shown;
  EXPECT_NE(shown.find(R"("displayName":"Bob Babbage","status")"), std::string::npos) << shown;
  // Ada's nickname for Bob finds what she sent him by to:.
  ASSERT_EQ(ada.call("contacts_set_note",
                     R"({"userId":")" + bob_id + R"(","nickname":"Cousin","notes":""})"),
            "ok:null");
  EXPECT_TRUE(vantrel::testing::eventually([&] { return found(ada, "to:Cousin"); }, kLimit));
  EXPECT_FALSE(found(ada, "from:Cousin"));
  auto sent_view = vantrel::testing::ok_reply_json(shown);
  ASSERT_TRUE(sent_view);
  const std::string sent_id(sent_view->root().find("messages").element(0).find("id").as_string());
  const auto tomorrow = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch() + 24h)
                            .count();
  ASSERT_EQ(ada.call("mail_follow_up_set", R"({"messageId":")" + sent_id + R"(","due":)" +
                                               std::to_string(tomorrow) + "}"),
            "ok:null");
  const std::string follow_ups = ada.call("mail_follow_ups");
  EXPECT_NE(follow_ups.find(R"("to":["Bob Babbage"])"), std::string::npos) << follow_ups;
  ada.quit();
  bob.quit();
}

}  // namespace
}  // namespace display_names_e2e
