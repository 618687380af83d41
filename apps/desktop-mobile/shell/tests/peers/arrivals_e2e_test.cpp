// Arrivals between whole programs: two accounts, each a vantrel-command-host process with an app
// data folder of its own, against the directory, presence and relay doubles on 127.0.0.1. Bob
// saves a rule and switches the automatic reply on through the filter commands; Ada's matching
// message lands read and starred in Bob's inbox, a message the rule does not match stays unread,
// and Ada gets the automatic reply.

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
namespace arrivals_e2e {
namespace {

using namespace std::chrono_literals;
using vantrel::testing::CommandHostClient;

constexpr const char* kSecret = "correct horse battery";

// The inbox conversation of `host` whose subject is `subject`, as `mail_list` lists it.
struct Listed {
  vantrel::ipc::Value all;
  std::uint32_t index = 0;
  vantrel::ipc::JsonRef root() const { return all.root().find("items").element(index); }
};
// The inbox conversation of `host` whose `field` ("subject", "preview") holds `text`.
std::optional<Listed> inbox_row(CommandHostClient& host, const std::string& text,
                                const char* field = "subject") {
  auto listed = vantrel::testing::ok_reply_json(
      host.call("mail_list", R"({"folder":"inbox","offset":0,"limit":50})"));
  if (!listed) return std::nullopt;
  const auto items = listed->root().find("items");
  for (std::uint32_t i = 0; i < items.size(); ++i)
    if (items.element(i).find(field).as_string().find(text) != std::string_view::npos)
      return Listed{std::move(*listed), i};
  return std::nullopt;
}

// `from` sends `to` a plain message with the shortest undo window.
std::string send(CommandHostClient& from, const std::string& to, const std::string& subject) {
  std::string args = R"({"draft":{"id":null,"inReplyTo":null,"to":[)";
  vantrel::ipc::append_json_string(args, to);
  args += R"(],"cc":[],"bcc":[],"subject":)";
  vantrel::ipc::append_json_string(args, subject);
  args += R"(,"html":"<p>Hello.</p>","hideIfForwarded":false,"readReceipt":false,)"
          R"("disappearAfterSecs":null},"request":{"undoSecs":5,"sendAt":null}})";
  return from.call("compose_send", args);
}

class ArrivalsE2e : public vantrel::testing::ProgramsSuite<ArrivalsE2e> {
 public:
  static constexpr const char* kScratchPrefix = "vantrel-arrivals-e2e";
};

TEST_F(ArrivalsE2e, BobsRuleAndAutomaticReplyMeetAdasMail) {
  CommandHostClient ada = program("ada");
  CommandHostClient bob = program("bob");
  const std::string ada_id = vantrel::testing::onboarded(ada, "ada", kSecret);
  const std::string bob_id = vantrel::testing::onboarded(bob, "bob", kSecret);
  ASSERT_FALSE(ada_id.empty() || bob_id.empty());
  ASSERT_TRUE(vantrel::testing::become_contacts(*services_, ada, ada_id, bob, bob_id));

  const std::string filters =
      R"({"filters":{"rules":[{"name":"bills","enabled":true,"subject":"invoice",)"
      R"("star":true,"markRead":true}],"autoReply":{"enabled":true,"subject":"Away",)"
      R"("html":"<p>Back on Monday.</p>","resendAfterDays":4}}})";
  const std::string saved = bob.call("mail_set_filters", filters);
  ASSERT_NE(saved.find(R"("id":1,"name":"bills")"), std::string::npos) << saved;

  ASSERT_TRUE(send(ada, bob_id, "Your invoice 7").starts_with("ok:"));
  // Listed as soon as it is stored; read and starred once the rule's actions are applied.
  std::optional<Listed> invoice;
  EXPECT_TRUE(vantrel::testing::eventually(
      [&] {
        invoice = inbox_row(bob, "Your invoice 7");
        return invoice && invoice->root().find("unread").as_uint() == 0 &&
               invoice->root().find("starred").as_bool();
      },
      90s));
  ASSERT_TRUE(invoice);
  EXPECT_EQ(invoice->root().find("unread").as_uint(), 0u);
  EXPECT_TRUE(invoice->root().find("starred").as_bool());
  EXPECT_FALSE(invoice->root().find("automated").as_bool());

  ASSERT_TRUE(send(ada, bob_id, "Lunch").starts_with("ok:"));
  std::optional<Listed> lunch;
  ASSERT_TRUE(vantrel::testing::eventually(
      [&] { return (lunch = inbox_row(bob, "Lunch")).has_value(); }, 90s));
  EXPECT_EQ(lunch->root().find("unread").as_uint(), 1u);
  EXPECT_FALSE(lunch->root().find("starred").as_bool());

  // The automatic reply reaches Ada (in the conversation it answers, beside her message).
  std::optional<Listed> away;
  ASSERT_TRUE(vantrel::testing::eventually(
      [&] { return (away = inbox_row(ada, "Back on Monday.", "preview")).has_value(); }, 90s))
      << ada.call("mail_list", R"({"folder":"inbox","offset":0,"limit":50})");
  const std::string stored = bob.call("mail_filters");
  EXPECT_EQ(stored, saved) << "the replies' bookkeeping is not part of the saved filters";
}

}  // namespace
}  // namespace arrivals_e2e
