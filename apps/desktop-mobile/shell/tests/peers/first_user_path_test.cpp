// The first user path through the commands of whole programs: every account is a
// vantrel-command-host process with an app data folder of its own, against the directory (key
// transparency, proof of work of difficulty 8), presence and relay doubles on 127.0.0.1:
// onboarding, an invite and its request, a message with a 1 MiB attachment read and saved, its
// answer, a clean restart of one program and a killed other.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "programs_suite.hpp"
#include "vantrel/ipc/json/value.hpp"
#include "vantrel/ipc/json/writer.hpp"
#include "vantrel/testing/command_host_client.hpp"
#include "vantrel/testing/eventually.hpp"
#include "vantrel/testing/local_services.hpp"

namespace {

using namespace std::chrono_literals;
using vantrel::testing::CommandHostClient;
using vantrel::testing::LocalServices;
using vantrel::testing::text_member;

// The first conversation of `folder` whose subject is `subject`, as the conversation command
// answers it, or none.
std::optional<vantrel::ipc::Value> conversation_of(CommandHostClient& host,
                                                   const std::string& folder,
                                                   const std::string& subject) {
  const std::string listed =
      host.call("mail_list", R"({"folder":")" + folder + R"(","offset":0,"limit":50})");
  if (!listed.starts_with("ok:")) return std::nullopt;
  auto view = vantrel::ipc::parse_payload(listed.substr(3));
  if (!view) return std::nullopt;
  const auto items = view->root().find("items");
  for (std::uint32_t i = 0; i < items.size(); ++i) {
    if (items.element(i).find("subject").as_string() != subject) continue;
    std::string args = R"({"id":)";
    vantrel::ipc::append_json_string(args, items.element(i).find("id").as_string());
    const std::string shown = host.call("mail_conversation", args + "}");
    if (!shown.starts_with("ok:")) return std::nullopt;
    auto parsed = vantrel::ipc::parse_payload(shown.substr(3));
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
  }
  return std::nullopt;
}

// The delivery state of the first recipient of the first message of `folder`'s conversation
// `subject`, or "".
std::string delivery_state(CommandHostClient& host, const std::string& folder,
                           const std::string& subject) {
  auto shown = conversation_of(host, folder, subject);
  if (!shown) return {};
  const auto delivery = shown->root().find("messages").element(0).find("delivery");
  if (!delivery.valid() || delivery.is_null() || delivery.size() == 0) return {};
  return std::string(delivery.element(0).find("status").as_string());
}

// How many listed conversations of `folder` have the subject `subject`.
std::size_t listed_with(CommandHostClient& host, const std::string& folder,
                        const std::string& subject) {
  const std::string listed =
      host.call("mail_list", R"({"folder":")" + folder + R"(","offset":0,"limit":50})");
  std::size_t n = 0;
  const std::string needle = R"("subject":")" + subject + "\"";
  for (auto at = listed.find(needle); at != std::string::npos; at = listed.find(needle, at + 1))
    ++n;
  return n;
}

class FirstUserPathE2e : public vantrel::testing::ProgramsSuite<FirstUserPathE2e> {
 public:
  static constexpr const char* kScratchPrefix = "vantrel-first-path";

 protected:
  // Onboarding through the commands, each reply checked: the user id of the registered account.
  static std::string onboard(CommandHostClient& host, const std::string& handle) {
    const auto r = vantrel::testing::onboard_with_password(host, handle, "correct horse battery");
    EXPECT_EQ(r.status, R"(ok:{"accountExists":false,"hardwareAvailable":false,"unlocked":false})");
    EXPECT_EQ(r.check, R"(ok:{"handle":")" + handle + R"(","available":true})");
    EXPECT_TRUE(r.begin.starts_with("ok:")) << r.begin;
    EXPECT_TRUE(r.phrase.starts_with("ok:")) << r.phrase;
    EXPECT_EQ(r.words, 24u);
    EXPECT_EQ(r.confirm, "ok:null");
    EXPECT_EQ(r.finish,
              R"(ok:{"userId":")" + r.user_id +
                  R"(","keyProtection":"passphrase","autoLockMinutes":15,"registered":true})");
    return r.finish.starts_with("ok:") ? r.user_id : std::string();
  }
};

TEST_F(FirstUserPathE2e, TwoAccountsBecomeContactsExchangeMailWithAFileAndKeepItThroughACrash) {
  CommandHostClient ada = program("ada");
  CommandHostClient ben = program("ben");
  ASSERT_TRUE(ada.start());
  ASSERT_TRUE(ben.start());

  // 1. Each account is created through the onboarding commands and registered in the directory
  // with its one device.
  const std::string ada_id = onboard(ada, "ada");
  const std::string ben_id = onboard(ben, "ben");
  ASSERT_FALSE(ada_id.empty());
  ASSERT_FALSE(ben_id.empty());
  for (const std::string& id : {ada_id, ben_id}) {
    auto account = services_->directory().account(id);
    ASSERT_TRUE(account) << id << ": " << services_->directory().last_refusal();
    EXPECT_EQ(account->device_list.devices.size(), 1u) << id;
  }
  EXPECT_EQ(services_->directory().account_count(), 2u);
  // The running sessions reach the deployment's relay and presence service.
  EXPECT_TRUE(vantrel::testing::eventually([&] { return services_->relay().connected() == 2; },
                                           std::chrono::seconds(30)))
      << services_->relay().connected();
  EXPECT_TRUE(vantrel::testing::eventually(
      [&] {
        std::size_t open = 0;
        for (const auto& c : services_->presence().connections()) open += c.open;
        return open == 2;
      },
      std::chrono::seconds(30)));

  // 2. The new mailbox: the system folders, and an empty inbox.
  const std::string folders = ada.call("mail_folders");
  ASSERT_TRUE(folders.starts_with("ok:")) << folders;
  auto view = vantrel::ipc::parse_payload(folders.substr(3));
  ASSERT_TRUE(view) << folders;
  std::vector<std::string> ids;
  const auto list = view->root().find("folders");
  for (std::uint32_t i = 0; i < list.size(); ++i)
    ids.emplace_back(list.element(i).find("id").as_string());
  EXPECT_EQ(ids, (std::vector<std::string>{"inbox", "outbox", "drafts", "sent", "archive", "spam",
                                           "trash"}));
  EXPECT_EQ(ada.call("mail_list", R"({"folder":"inbox","offset":0,"limit":50})"),
            R"(ok:{"folder":"inbox","total":0,"offset":0,"nextCursor":null,"items":[]})");

  // 3. Ada's invite opened by Ben: the link reaches the link handling, and the invite screen names
  // Ada as someone new.
  const std::string created = ada.call("contacts_create_invite", R"({"validSecs":86400})");
  ASSERT_TRUE(created.starts_with("ok:")) << created;
  auto invite = vantrel::ipc::parse_payload(created.substr(3));
  ASSERT_TRUE(invite) << created;
  const std::string app_url = text_member(*invite, "app_url");
  EXPECT_TRUE(app_url.starts_with("vantrel://invite/")) << created;
  // Without an invite base in the deployment the shared link is the program's own.
  EXPECT_EQ(text_member(*invite, "url"), app_url);
  ASSERT_TRUE(ben.deep_link(app_url));
  const std::string screen = ben.call("contacts_invite_screen");
  ASSERT_TRUE(screen.starts_with("ok:")) << screen;
  auto shown = vantrel::ipc::parse_payload(screen.substr(3));
  ASSERT_TRUE(shown) << screen;
  EXPECT_EQ(text_member(*shown, "user_id"), ada_id) << screen;
  EXPECT_EQ(text_member(*shown, "status"), "new") << screen;
  // B's request goes out through the open invite: sealed to A's device and queued.
  const std::string sent = ben.call("contacts_send_invite_request", R"({"note":"hi"})");
  ASSERT_TRUE(sent.starts_with("ok:")) << sent;
  auto sent_view = vantrel::ipc::parse_payload(sent.substr(3));
  ASSERT_TRUE(sent_view) << sent;
  EXPECT_EQ(text_member(*sent_view, "status"), "request_sent") << sent;
  const std::string again_screen = ben.call("contacts_invite_screen");
  EXPECT_NE(again_screen.find(R"("status":"request_sent")"), std::string::npos) << again_screen;
  // A takes the request from its own invite in and completes it at once; its acceptance completes
  // B's request: both books name the other.
  EXPECT_TRUE(ada.saw_event("contacts_changed", R"("kind":"contact_added")"));
  EXPECT_TRUE(ben.saw_event("contacts_changed", R"("kind":"contact_added")"));
  const std::string check =
      ben.call("contacts_send_check", R"({"recipients":[")" + ada_id + R"("]})");
  EXPECT_TRUE(check.starts_with("ok:") && check.find(R"("ok":true)") != std::string::npos) << check;

  // 4. B writes to A with a 1 MiB attachment of fixed random bytes.
  std::vector<char> report(1 << 20);
  std::mt19937 gen(77);
  for (char& c : report) c = static_cast<char>(gen());
  const auto report_file = *root_ / "report.bin";
  std::ofstream(report_file, std::ios::binary).write(report.data(), std::ssize(report));
  const std::string draft =
      R"({"to":[")" + ada_id + R"("],"subject":"Report","html":"<p>See attached</p>"})";
  const auto draft_id = ben.save_draft(draft);
  ASSERT_TRUE(draft_id);
  const std::string attached =
      ben.attach(*draft_id, report_file, "report.bin", "application/octet-stream");
  EXPECT_EQ(attached, R"(ok:{"id":0,"name":"report.bin","mime":"application/octet-stream","size":)"
                      R"(1048576,"inline":false})");
  // Saved again by its id, as the composer does, the draft keeps its attachment.
  const std::string resaved =
      ben.call("compose_save_draft",
               R"({"draft":)" + vantrel::testing::with_id(*draft_id, draft) + "}", 20s);
  ASSERT_TRUE(resaved.starts_with("ok:")) << resaved;
  const std::string sent_mail = ben.send_draft(*draft_id, draft, 5);
  EXPECT_TRUE(sent_mail.starts_with("ok:{") && sent_mail.ends_with(R"("scheduled":false})"))
      << sent_mail;

  // 5. After the undo time the dispatch sends it; A's inbox receives it with its attachment, A
  // opens it and saves the attachment byte for byte.
  EXPECT_TRUE(ada.saw_event("mail_changed", R"("reason":"received")", 60s));
  const std::string inbox = ada.call("mail_list", R"({"folder":"inbox","offset":0,"limit":50})");
  ASSERT_NE(inbox.find(R"("total":1)"), std::string::npos) << inbox;
  EXPECT_NE(inbox.find(R"("subject":"Report")"), std::string::npos) << inbox;
  EXPECT_NE(inbox.find(R"("hasAttachments":true)"), std::string::npos) << inbox;
  auto inbox_view = vantrel::ipc::parse_payload(inbox.substr(3));
  ASSERT_TRUE(inbox_view) << inbox;
  const std::string conversation_id =
      std::string(inbox_view->root().find("items").element(0).find("id").as_string());
  std::string id_args = R"({"id":)";
  vantrel::ipc::append_json_string(id_args, conversation_id);
  id_args += "}";
  const std::string conversation = ada.call("mail_conversation", id_args);
  ASSERT_TRUE(conversation.starts_with("ok:")) << conversation;
  auto conversation_view = vantrel::ipc::parse_payload(conversation.substr(3));
  ASSERT_TRUE(conversation_view) << conversation;
  const auto message = conversation_view->root().find("messages").element(0);
  ASSERT_TRUE(message.valid()) << conversation;
  const std::string message_id(message.find("id").as_string());
  EXPECT_EQ(message.find("from").find("userId").as_string(), ben_id) << conversation;
  EXPECT_EQ(message.find("html").as_string(), "<p>See attached</p>") << conversation;
  const auto attachment = message.find("attachments").element(0);
  ASSERT_TRUE(attachment.valid()) << conversation;
  EXPECT_EQ(attachment.find("name").as_string(), "report.bin");
  EXPECT_EQ(attachment.find("size").as_uint(), std::uint64_t{1} << 20);
  // Scanned when the conversation is shown; bytes of no known kind are not cleared.
  EXPECT_EQ(attachment.find("scan").as_string(), "scanned") << conversation;
  EXPECT_NE(attachment.find("handling").as_string(), "clean") << conversation;
  // The arrival was announced on the desktop with its id (the default hides sender and
  // subject); a click on it leaves the message for the interface to open, once.
  EXPECT_TRUE(ada.saw_notification(R"("messageId":")" + message_id + "\""));
  ASSERT_TRUE(ada.tap_notification(message_id));
  EXPECT_EQ(ada.call("notification_pending_open"), "ok:\"" + message_id + "\"");
  EXPECT_EQ(ada.call("notification_pending_open"), "ok:null");
  EXPECT_EQ(ada.call("mail_open_conversation", id_args), "ok:1");
  // B's copy leaves the outbox for "sent" on A's device's receipt, its recipient delivered.
  EXPECT_TRUE(vantrel::testing::eventually([&] { return listed_with(ben, "sent", "Report") == 1; },
                                           std::chrono::seconds(30)));
  const std::string sent_list = ben.call("mail_list", R"({"folder":"sent","offset":0,"limit":50})");
  EXPECT_NE(sent_list.find(R"("delivery":{"pending":0,"delivered":1,"read":0,"failed":0})"),
            std::string::npos)
      << sent_list;
  EXPECT_EQ(delivery_state(ben, "sent", "Report"), "delivered");

  const auto saved_copy = *root_ / "saved-report.bin";
  ASSERT_TRUE(ada.answer_dialog(saved_copy));
  std::string save_args = R"({"messageId":)";
  vantrel::ipc::append_json_string(save_args, message_id);
  // Bytes of no known kind are handed out only once the user has acknowledged the warning.
  EXPECT_EQ(ada.call("mail_attachment_save", save_args + R"(,"index":0,"acknowledged":false})"),
            R"(error:{"code":"not_found","message":"Not found."})");
  EXPECT_FALSE(std::filesystem::exists(saved_copy));
  EXPECT_EQ(ada.call("mail_attachment_save", save_args + R"(,"index":0,"acknowledged":true})"),
            "ok:true");
  std::ifstream copy(saved_copy, std::ios::binary);
  const std::vector<char> copied((std::istreambuf_iterator<char>(copy)),
                                 std::istreambuf_iterator<char>());
  EXPECT_TRUE(copied == report) << copied.size();

  // A answers; B's inbox receives the answer.
  const std::string answer =
      R"({"to":[")" + ben_id + R"("],"subject":"Re: Report","html":"<p>Thanks, got it</p>"})";
  const auto answer_id = ada.save_draft(answer);
  ASSERT_TRUE(answer_id);
  ASSERT_TRUE(ada.send_draft(*answer_id, answer, 5).starts_with("ok:"));
  EXPECT_TRUE(ben.saw_event("mail_changed", R"("reason":"received")", 60s));
  const std::string ben_inbox =
      ben.call("mail_list", R"({"folder":"inbox","offset":0,"limit":50})");
  EXPECT_NE(ben_inbox.find(R"("total":1)"), std::string::npos) << ben_inbox;
  EXPECT_NE(ben_inbox.find(R"("subject":"Re: Report")"), std::string::npos) << ben_inbox;

  // 6. A restart of A on the same folder: the account is there, locked, and unlocks with its
  // secret into a session with its mail. Then, with A stopped, B sends a second message with the
  // same attachment and is killed (SIGKILL) once it is queued; both come back, and A holds that
  // message exactly once.
  ada.quit();
  CommandHostClient again = program("ada");
  ASSERT_TRUE(again.start());
  EXPECT_EQ(again.call("onboarding_status"),
            R"(ok:{"accountExists":true,"hardwareAvailable":false,"unlocked":false})");
  const std::string unlocked =
      again.call("session_unlock", R"({"secret":"correct horse battery"})");
  EXPECT_TRUE(unlocked.starts_with("ok:")) << unlocked;
  auto kept = conversation_of(again, "inbox", "Report");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->root()
                .find("messages")
                .element(0)
                .find("attachments")
                .element(0)
                .find("size")
                .as_uint(),
            std::uint64_t{1} << 20);
  const std::string contacts =
      again.call("contacts_send_check", R"({"recipients":[")" + ben_id + R"("]})");
  EXPECT_NE(contacts.find(R"("ok":true)"), std::string::npos) << contacts;
  again.quit();

  const std::string second =
      R"({"to":[")" + ada_id + R"("],"subject":"Report 2","html":"<p>Once more</p>"})";
  const auto second_id = ben.save_draft(second);
  ASSERT_TRUE(second_id);
  ASSERT_TRUE(ben.attach(*second_id, report_file, "report.bin", "application/octet-stream")
                  .starts_with("ok:"));
  ben.forget_events();
  ASSERT_TRUE(ben.send_draft(*second_id, second, 5).starts_with("ok:"));
  ASSERT_TRUE(ben.saw_event("mail_changed", R"("reason":"status")", 60s));
  ben.crash();

  CommandHostClient ada_back = program("ada");
  CommandHostClient ben_back = program("ben");
  ASSERT_TRUE(ada_back.start());
  ASSERT_TRUE(ben_back.start());
  for (CommandHostClient* host : {&ada_back, &ben_back}) {
    const std::string back = host->call("session_unlock", R"({"secret":"correct horse battery"})");
    EXPECT_TRUE(back.starts_with("ok:")) << back;
  }
  EXPECT_TRUE(vantrel::testing::eventually(
      [&] { return listed_with(ben_back, "sent", "Report 2") == 1; }, std::chrono::seconds(60)));
  EXPECT_EQ(listed_with(ben_back, "outbox", "Report 2"), 0u);
  EXPECT_EQ(delivery_state(ben_back, "sent", "Report 2"), "delivered");
  EXPECT_EQ(listed_with(ada_back, "inbox", "Report 2"), 1u);
  auto second_copy = conversation_of(ada_back, "inbox", "Report 2");
  ASSERT_TRUE(second_copy);
  const auto second_messages = second_copy->root().find("messages");
  EXPECT_EQ(second_messages.size(), 1u);
  EXPECT_EQ(second_messages.element(0).find("attachments").size(), 1u);
  EXPECT_TRUE(vantrel::testing::eventually([&] { return services_->relay().connected() == 2; },
                                           std::chrono::seconds(30)))
      << services_->relay().connected();
  ada_back.quit();
  ben_back.quit();
}

}  // namespace
