// Read receipts between whole programs: two accounts, each a vantrel-command-host process with an
// app data folder of its own, against the local services on 127.0.0.1. Ada sends Bob two
// messages that ask for a read receipt. Bob marks the first read with the mark-read action and
// then opens its conversation, and opens the second: only the opening that marks a message read
// answers with a receipt, so Ada sees the second "read" and the first still "delivered".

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
namespace read_receipts_e2e {
namespace {

using namespace std::chrono_literals;
using vantrel::testing::CommandHostClient;
using vantrel::testing::ok_reply_json;

constexpr const char* kSecret = "correct horse battery";

// `from` sends `to` a message asking for a read receipt, with the shortest undo window.
std::string send(CommandHostClient& from, const std::string& to, const std::string& subject) {
  std::string args = R"({"draft":{"id":null,"inReplyTo":null,"to":[)";
  vantrel::ipc::append_json_string(args, to);
  args += R"(],"cc":[],"bcc":[],"subject":)";
  vantrel::ipc::append_json_string(args, subject);
  args += R"(,"html":"<p>Hello.</p>","hideIfForwarded":false,"readReceipt":true,)"
          R"("disappearAfterSecs":null},"request":{"undoSecs":5,"sendAt":null}})";
  return from.call("compose_send", args);
}

// The id of the conversation `folder` lists under `subject`, or "".
std::string listed_id(CommandHostClient& host, const char* folder, const std::string& subject) {
  auto listed = ok_reply_json(host.call(
      "mail_list", std::string(R"({"folder":")") + folder + R"(","offset":0,"limit":50})"));
  if (!listed) return {};
  const auto items = listed->root().find("items");
  for (std::uint32_t i = 0; i < items.size(); ++i)
    if (items.element(i).find("subject").as_string() == subject)
      return std::string(items.element(i).find("id").as_string());
  return {};
}

std::string id_args(const std::string& id) {
  std::string args = R"({"id":)";
  vantrel::ipc::append_json_string(args, id);
  return args + "}";
}

// The delivery status of the only recipient of Ada's sent message `subject`, or "".
std::string recipient_status(CommandHostClient& host, const std::string& subject) {
  const std::string id = listed_id(host, "sent", subject);
  if (id.empty()) return {};
  auto view = ok_reply_json(host.call("mail_conversation", id_args(id)));
  if (!view) return {};
  const auto delivery = view->root().find("messages").element(0).find("delivery");
  if (!delivery.valid() || delivery.is_null() || delivery.size() != 1) return {};
  return std::string(delivery.element(0).find("status").as_string());
}

class ReadReceiptsE2e : public vantrel::testing::ProgramsSuite<ReadReceiptsE2e> {
 public:
  static constexpr const char* kScratchPrefix = "vantrel-read-receipts-e2e";
};

TEST_F(ReadReceiptsE2e, OnlyTheOpeningThatMarksAMessageReadAnswersWithAReceipt) {
  CommandHostClient ada = program("ada");
  CommandHostClient bob = program("bob");
  const auto ids = vantrel::testing::two_contacts(*services_, ada, bob, kSecret);
  ASSERT_TRUE(ids);
  const std::string& bob_id = ids->bob_id;

  // Both accounts send and take read receipts (the setting is off at first).
  for (auto* host : {&ada, &bob}) {
    ASSERT_TRUE(host->call("settings_set_privacy",
                           R"({"privacy":{"readReceipts":true,"attachments":"all"}})")
                    .starts_with("ok:"));
  }
  ASSERT_TRUE(send(ada, bob_id, "Marked").starts_with("ok:"));
  ASSERT_TRUE(send(ada, bob_id, "Opened").starts_with("ok:"));
  std::string marked, opened;
  ASSERT_TRUE(vantrel::testing::eventually(
      [&] {
        marked = listed_id(bob, "inbox", "Marked");
        opened = listed_id(bob, "inbox", "Opened");
        return !marked.empty() && !opened.empty();
      },
      90s));
  ASSERT_TRUE(vantrel::testing::eventually(
      [&] {
        return recipient_status(ada, "Marked") == "delivered" &&
               recipient_status(ada, "Opened") == "delivered";
      },
      90s))
      << recipient_status(ada, "Marked") << " " << recipient_status(ada, "Opened");

  // Read another way: the mark-read action, then an opening that finds nothing unread.
  std::string action = R"({"target":{"conversations":[)";
  vantrel::ipc::append_json_string(action, marked);
  action += R"(]},"action":{"kind":"mark_read"}})";
  ASSERT_EQ(bob.call("mail_action", action), "ok:1");
  EXPECT_EQ(bob.call("mail_open_conversation", id_args(marked)), "ok:0");
  // Read by opening it.
  EXPECT_EQ(bob.call("mail_open_conversation", id_args(opened)), "ok:1");

  // Bob's receipts go to Ada in the order they were queued: once the opened message's has come,
  // one for the marked message would have come before it.
  EXPECT_TRUE(
      vantrel::testing::eventually([&] { return recipient_status(ada, "Opened") == "read"; }, 90s))
      << recipient_status(ada, "Opened");
  EXPECT_EQ(recipient_status(ada, "Marked"), "delivered");
}

}  // namespace
}  // namespace read_receipts_e2e
