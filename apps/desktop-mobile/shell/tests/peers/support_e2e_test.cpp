// Support between whole programs: the user's and the support team's accounts are each a
// vantrel-command-host process with an app data folder of its own, against the directory (which
// names the support account), presence and relay doubles on 127.0.0.1. The user asks for the
// support contact, the support account accepts, and the user opens a ticket with a 2 MiB file and
// diagnostics; the support account finds it in its Support folder, its armour reads back as the
// same part and the file saves byte for byte. With the support account on two devices, the team's
// own steps taken on one reach the other through the devices' sync and never the user.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "programs_suite.hpp"
#include "vantrel/ipc/json/value.hpp"
#include "vantrel/ipc/json/writer.hpp"
#include "vantrel/proto/support/ticket_part.hpp"
#include "vantrel/proto/text/base64.hpp"
#include "vantrel/proto/text/id_text.hpp"
#include "vantrel/testing/command_host_client.hpp"
#include "vantrel/testing/eventually.hpp"
#include "vantrel/testing/local_services.hpp"

// A named namespace: the suite's files are compiled together.
namespace support_e2e {
namespace {

using namespace std::chrono_literals;
using vantrel::testing::CommandHostClient;

constexpr const char* kSecret = "correct horse battery";
// The app lock of a device joined to an account: a password of 12 characters.
constexpr const char* kJoinedSecret = "twelve chars";
constexpr const char* kJoinArgs =
    R"({"method":"password","secret":"twelve chars","autoLockMinutes":15})";

// The "contact" of the support status the program answers, or the reply when it is no status.
std::string contact_state(CommandHostClient& host) {
  const std::string reply = host.call("support_status");
  auto view = vantrel::testing::ok_reply_json(reply);
  if (!view) return reply;
  return std::string(view->root().find("contact").as_string());
}

// The only message of the conversation of `folder` whose subject is `subject`, or none.
std::optional<vantrel::ipc::Value> conversation_of(CommandHostClient& host,
                                                   const std::string& folder,
                                                   const std::string& subject) {
  auto listed = vantrel::testing::ok_reply_json(
      host.call("mail_list", R"({"folder":")" + folder + R"(","offset":0,"limit":50})"));
  if (!listed) return std::nullopt;
  const auto items = listed->root().find("items");
  for (std::uint32_t i = 0; i < items.size(); ++i) {
    if (items.element(i).find("subject").as_string() != subject) continue;
    std::string args = R"({"id":)";
    vantrel::ipc::append_json_string(args, items.element(i).find("id").as_string());
    return vantrel::testing::ok_reply_json(host.call("mail_conversation", args + "}"));
  }
  return std::nullopt;
}

// The ticket of that id as `support_tickets` lists it on `host`, or none.
struct ListedTicket {
  vantrel::ipc::Value all;
  std::uint32_t index = 0;
  vantrel::ipc::JsonRef root() const { return all.root().element(index); }
};
std::optional<ListedTicket> ticket_of(CommandHostClient& host, const std::string& id) {
  auto all = vantrel::testing::ok_reply_json(host.call("support_tickets"));
  if (!all) return std::nullopt;
  for (std::uint32_t i = 0; i < all->root().size(); ++i)
    if (all->root().element(i).find("id").as_string() == id)
      return ListedTicket{std::move(*all), i};
  return std::nullopt;
}

// Returns once the wall clock has passed the second `at`: ticket steps are ordered by their whole
// seconds (then by message id), so a step meant to follow another is taken in a later second.
void after_second(std::uint64_t at) {
  while (static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count()) <= at)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// The time of the ticket's latest entry.
std::uint64_t latest_at(const ListedTicket& t) {
  const auto entries = t.root().find("entries");
  return entries.element(entries.size() - 1).find("at").as_uint();
}

// The kinds of the ticket's entries, in their order, joined by spaces.
std::string entry_kinds(const ListedTicket& t) {
  std::string out;
  const auto entries = t.root().find("entries");
  for (std::uint32_t i = 0; i < entries.size(); ++i) {
    if (!out.empty()) out.push_back(' ');
    out += entries.element(i).find("kind").as_string();
  }
  return out;
}

// The ticket's tags, joined by commas.
std::string tags_of(const ListedTicket& t) {
  std::string out;
  const auto tags = t.root().find("tags");
  for (std::uint32_t i = 0; i < tags.size(); ++i) {
    if (!out.empty()) out.push_back(',');
    out += tags.element(i).as_string();
  }
  return out;
}

class SupportE2e : public vantrel::testing::ProgramsSuite<SupportE2e> {
 public:
  static constexpr const char* kScratchPrefix = "vantrel-support-e2e";

 protected:
  // The directory names `id` as the support account, written to at help@quenvale.test.
  static void name_support_account(const std::string& id) {
    vantrel::proto::SupportContactAnswer answer;
    answer.mail_address = vantrel::proto::BoundedString<vantrel::proto::kMailAddressMaxLen>::copy(
                              "help@quenvale.test")
                              .value();
    answer.address =
        vantrel::proto::BoundedString<vantrel::proto::kUserAddressMaxLen>::copy(id).value();
    services_->directory().set_support_contact(answer);
  }
  // `host` quit and started afresh on its folder (so that it reads the directory's answer again)
  // and unlocked with `secret`; false, with failures added, when a step is refused.
  static bool restarted(CommandHostClient& host, const std::string& secret) {
    host.quit();
    host.forget_events();
    if (!host.start()) {
      ADD_FAILURE() << "the program did not start again";
      return false;
    }
    const std::string unlocked = host.call("session_unlock", R"({"secret":")" + secret + "\"}");
    EXPECT_TRUE(unlocked.starts_with("ok:")) << unlocked;
    return unlocked.starts_with("ok:");
  }
  // `user` asks for the support contact over the network and `desk` accepts it.
  static bool support_contact_made(CommandHostClient& user, const std::string& user_id,
                                   CommandHostClient& desk) {
    EXPECT_EQ(user.call("support_request_contact"), R"(ok:{"network":true,"text":null})");
    EXPECT_EQ(contact_state(user), "requested");
    if (!desk.saw_event("contacts_changed", R"("kind":"request_received")", 60s)) {
      ADD_FAILURE() << "the support account saw no request";
      return false;
    }
    EXPECT_EQ(desk.call("contacts_accept_request", R"({"userId":")" + user_id + R"("})"),
              "ok:null");
    return vantrel::testing::eventually([&] { return contact_state(user) == "ready"; },
                                        std::chrono::seconds(60));
  }
};

TEST_F(SupportE2e, TheUserRequestsSupportWhichAcceptsAndATicketArrivesWithItsFileAndRecord) {
  // The support team's account ("ingrid": support and help are reserved handles) first: the
  // directory names it before the user's program starts.
  CommandHostClient support = program("help");
  const std::string help_id = vantrel::testing::onboarded(support, "ingrid", kSecret);
  ASSERT_FALSE(help_id.empty());
  name_support_account(help_id);
  // Restarted, the support program reads the directory's answer afresh and knows itself as the
  // support account, so that tickets are filed in its Support folder.
  ASSERT_TRUE(restarted(support, kSecret));
  EXPECT_NE(support.call("support_status").find(R"("isSupportAccount":true)"), std::string::npos);

  CommandHostClient uma = program("uma");
  const std::string uma_id = vantrel::testing::onboarded(uma, "uma", kSecret);
  ASSERT_FALSE(uma_id.empty());
  EXPECT_TRUE(vantrel::testing::eventually([&] { return services_->relay().connected() == 2; },
                                           std::chrono::seconds(30)));
  EXPECT_EQ(uma.call("support_email"), R"(ok:"help@quenvale.test")");
  EXPECT_EQ(contact_state(uma), "none");
  // Before the support account is a contact, no ticket can be opened.
  const std::string early =
      R"({"ticket":{"category":"other","severity":"normal","subject":"Too early",)"
      R"("description":"x","diagnostics":null}})";
  EXPECT_FALSE(uma.call("support_open", early).starts_with("ok:"));

  // The request goes over the network; the support account accepts it.
  ASSERT_TRUE(support_contact_made(uma, uma_id, support));

  // A ticket with a 2 MiB file of fixed random bytes and the program's own diagnostics.
  std::vector<std::uint8_t> file(std::size_t{2} << 20);
  std::mt19937 random(144);
  for (auto& b : file) b = static_cast<std::uint8_t>(random());
  const std::string diagnostics = uma.call("support_diagnostics", R"({"locale":"en-GB"})");
  ASSERT_TRUE(diagnostics.starts_with("ok:")) << diagnostics;
  const std::string subject = "Sync stops after an hour";
  std::string ticket = R"({"ticket":{"category":"delivery","severity":"high","subject":")" +
                       subject + R"(","description":"It stopped twice today.","diagnostics":)" +
                       diagnostics.substr(3) +
                       R"(,"files":[{"name":"trace.bin","mime":"application/octet-stream",)"
                       R"("data":")" +
                       vantrel::proto::base64_encode(file) + R"("}]}})";
  const std::string opened = uma.call("support_open", ticket);
  ASSERT_TRUE(opened.starts_with("ok:\"")) << opened.substr(0, 200);
  const std::string ticket_id = opened.substr(4, 32);

  // The support account files it in Support. The reading view shows the text without its
  // armour and names the ticket the armour carries; the ticket holds the opening's subject,
  // category and severity.
  std::optional<vantrel::ipc::Value> shown;
  ASSERT_TRUE(vantrel::testing::eventually(
      [&] { return (shown = conversation_of(support, "support", subject)).has_value(); },
      std::chrono::seconds(90)));
  const auto message = shown->root().find("messages").element(0);
  EXPECT_EQ(message.find("from").find("userId").as_string(), uma_id);
  EXPECT_EQ(message.find("text").as_string(), "It stopped twice today.");
  EXPECT_EQ(message.find("supportTicket").as_string(), ticket_id);
  const auto listed = ticket_of(support, ticket_id);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->root().find("subject").as_string(), subject);
  EXPECT_EQ(listed->root().find("category").as_string(), "delivery");
  EXPECT_EQ(listed->root().find("severity").as_string(), "high");

  // The file arrives whole and saves byte for byte.
  const auto attachment = message.find("attachments").element(0);
  ASSERT_TRUE(attachment.valid());
  EXPECT_EQ(attachment.find("name").as_string(), "trace.bin");
  EXPECT_EQ(attachment.find("size").as_uint(), file.size());
  const auto saved = *root_ / "saved-trace.bin";
  std::string save_args = R"({"messageId":)";
  vantrel::ipc::append_json_string(save_args, message.find("id").as_string());
  save_args += R"(,"index":0,"acknowledged":true})";
  ASSERT_TRUE(vantrel::testing::eventually(
      [&] {
        if (!support.answer_dialog(saved)) return false;
        return support.call("mail_attachment_save", save_args) == "ok:true";
      },
      std::chrono::seconds(60)));
  std::ifstream copy(saved, std::ios::binary);
  const std::vector<char> copied((std::istreambuf_iterator<char>(copy)),
                                 std::istreambuf_iterator<char>());
  EXPECT_TRUE(std::equal(copied.begin(), copied.end(), file.begin(), file.end(),
                         [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }))
      << copied.size();
  // The user's sent copy is filed in the user's Support folder too.
  EXPECT_TRUE(conversation_of(uma, "support", subject).has_value());

  // The ticket followed through the ticket commands: the support account sees it with its
  // deadlines and asks for more; the user sees one new entry, which opening the ticket reads.
  auto desk = ticket_of(support, ticket_id);
  ASSERT_TRUE(desk);
  EXPECT_EQ(desk->root().find("requester").as_string(), uma_id);
  EXPECT_EQ(desk->root().find("unread").as_uint(), 1u);
  EXPECT_TRUE(desk->root().find("sla").find("firstResponseDue").valid());
  EXPECT_FALSE(desk->root().find("sla").find("breached").as_bool());
  // The support account reads the diagnostics the user agreed to send, naming the user's program
  // version, the one its About shows.
  const auto about = vantrel::testing::ok_reply_json(uma.call("app_info"));
  ASSERT_TRUE(about);
  const auto opened_at_desk = vantrel::testing::ok_reply_json(
      support.call("support_ticket", R"({"id":")" + ticket_id + R"("})"));
  ASSERT_TRUE(opened_at_desk);
  const auto sent = opened_at_desk->root().find("diagnostics");
  EXPECT_EQ(sent.find("app_version").as_string(), about->root().find("version").as_string());
  EXPECT_EQ(sent.find("locale").as_string(), "en-GB");
  const std::string id_arg = R"({"id":")" + ticket_id + R"(")";
  EXPECT_EQ(
      support.call("support_act", id_arg + R"(,"action":{"action":"status",)"
                                           R"("status":"waiting_on_user","text":"Which build?"}})"),
      "ok:null");
  std::optional<ListedTicket> mine;
  ASSERT_TRUE(vantrel::testing::eventually(
      [&] {
        mine = ticket_of(uma, ticket_id);
        return mine && mine->root().find("unread").as_uint() == 1;
      },
      std::chrono::seconds(60)));
  EXPECT_EQ(mine->root().find("status").as_string(), "waiting_on_user");
  EXPECT_FALSE(vantrel::testing::ok_reply_json(uma.call("support_ticket", id_arg + "}"))
                   ->root()
                   .find("ticket")
                   .find("unread")
                   .as_uint());
  EXPECT_EQ(ticket_of(uma, ticket_id)->root().find("unread").as_uint(), 0u);
  // The user answers with a file; rating waits until the ticket is resolved.
  after_second(latest_at(*mine));
  EXPECT_TRUE(vantrel::testing::is_error_reply(
      uma.call("support_act", id_arg + R"(,"action":{"action":"rate","score":4}})"),
      "invalid_draft"));
  EXPECT_EQ(uma.call("support_act", id_arg + R"(,"action":{"action":"reply","text":"1.4.0",)"
                                             R"("files":[{"name":"build.txt","mime":"text/plain",)"
                                             R"("data":"MS40LjA="}]}})"),
            "ok:null");
  ASSERT_TRUE(vantrel::testing::eventually(
      [&] {
        desk = ticket_of(support, ticket_id);
        return desk && desk->root().find("status").as_string() == "open" &&
               desk->root().find("entries").size() == 3;
      },
      std::chrono::seconds(60)))
      << support.call("support_tickets") << "\n"
      << uma.call("support_tickets");
  after_second(latest_at(*desk));
  EXPECT_EQ(
      support.call("support_act", id_arg + R"(,"action":{"action":"status","status":"resolved"}})"),
      "ok:null");
  ASSERT_TRUE(vantrel::testing::eventually(
      [&] {
        mine = ticket_of(uma, ticket_id);
        return mine && mine->root().find("status").as_string() == "resolved";
      },
      std::chrono::seconds(60)));
  after_second(latest_at(*mine));
  EXPECT_EQ(uma.call("support_act", id_arg + R"(,"action":{"action":"rate","score":4}})"),
            "ok:null");
  EXPECT_TRUE(vantrel::testing::eventually(
      [&] {
        desk = ticket_of(support, ticket_id);
        return desk && desk->root().find("rating").valid() &&
               !desk->root().find("rating").is_null() && desk->root().find("rating").as_uint() == 4;
      },
      std::chrono::seconds(60)));
  support.quit();
  uma.quit();
}

// The support account on two devices. Ticket mail reaches both; the team's own steps (assign,
// note, tags) never travel as mail: each device keeps its own list per ticket and syncs it, so
// the other device shows them after the next pass and the user never sees them. A reply from the
// second device reaches the user, and both devices come to the same view of the ticket.
TEST_F(SupportE2e, TheTeamsStepsOnOneDeviceOfTheSupportAccountReachItsOtherDevice) {
  CommandHostClient desk = program("desk-1");
  CommandHostClient second = program("desk-2");
  ASSERT_TRUE(desk.start());
  ASSERT_TRUE(second.start());
  std::string desk_id;
  ASSERT_TRUE(
      vantrel::testing::join_two_devices(desk, second, "iris", kSecret, kJoinArgs, &desk_id));
  name_support_account(desk_id);
  ASSERT_TRUE(restarted(desk, kSecret));
  ASSERT_TRUE(restarted(second, kJoinedSecret));
  for (CommandHostClient* device : {&desk, &second})
    EXPECT_NE(device->call("support_status").find(R"("isSupportAccount":true)"), std::string::npos);

  CommandHostClient ulla = program("ulla");
  const std::string ulla_id = vantrel::testing::onboarded(ulla, "ulla", kSecret);
  ASSERT_FALSE(ulla_id.empty());
  ASSERT_TRUE(support_contact_made(ulla, ulla_id, desk));
  const std::string opened =
      ulla.call("support_open", R"({"ticket":{"category":"account","severity":"urgent",)"
                                R"("subject":"Locked out","description":"The code is refused.",)"
                                R"("diagnostics":null}})");
  ASSERT_TRUE(opened.starts_with("ok:\"")) << opened;
  const std::string ticket_id = opened.substr(4, 32);
  const std::string id_arg = R"({"id":")" + ticket_id + R"(")";

  // The opening mail reaches both devices of the support account.
  std::optional<ListedTicket> one, two;
  ASSERT_TRUE(vantrel::testing::eventually(
      [&] {
        one = ticket_of(desk, ticket_id);
        two = ticket_of(second, ticket_id);
        return one && two;
      },
      std::chrono::seconds(90)))
      << desk.call("support_tickets") << "\n"
      << second.call("support_tickets");
  EXPECT_EQ(two->root().find("requester").as_string(), ulla_id);
  EXPECT_TRUE(two->root().find("sla").find("firstResponseDue").valid());

  // The first device assigns the ticket and notes it; the second shows both after sync.
  after_second(latest_at(*one));
  EXPECT_EQ(desk.call("support_act", id_arg + R"(,"action":{"action":"assign","agent":"Iris"}})"),
            "ok:null");
  after_second(latest_at(*ticket_of(desk, ticket_id)));
  EXPECT_EQ(desk.call("support_act",
                      id_arg + R"(,"action":{"action":"note","text":"Second factor reset?"}})"),
            "ok:null");
  ASSERT_TRUE(vantrel::testing::eventually(
      [&] {
        two = ticket_of(second, ticket_id);
        return two && two->root().find("assignee").as_string() == "Iris" &&
               entry_kinds(*two) == "open assign note";
      },
      std::chrono::seconds(60)))
      << second.call("support_ticket", id_arg + "}");
  const auto note = two->root().find("entries").element(2);
  EXPECT_EQ(note.find("text").as_string(), "Second factor reset?");
  EXPECT_EQ(note.find("author").as_string(), "support");
  EXPECT_FALSE(note.find("unread").as_bool());

  // The second device tags it (its own list) and answers the user; the first device comes to
  // the same entries, and the user sees the answer but none of the team's steps.
  after_second(latest_at(*two));
  EXPECT_EQ(
      second.call("support_act", id_arg + R"(,"action":{"action":"tags","tags":["login","2fa"]}})"),
      "ok:null");
  after_second(latest_at(*ticket_of(second, ticket_id)));
  EXPECT_EQ(second.call("support_act", id_arg + R"(,"action":{"action":"status",)"
                                                R"("status":"waiting_on_user",)"
                                                R"("text":"Which device?"}})"),
            "ok:null");
  std::optional<ListedTicket> mine;
  ASSERT_TRUE(vantrel::testing::eventually(
      [&] {
        mine = ticket_of(ulla, ticket_id);
        return mine && mine->root().find("status").as_string() == "waiting_on_user";
      },
      std::chrono::seconds(60)))
      << ulla.call("support_tickets");
  EXPECT_EQ(entry_kinds(*mine), "open status");
  EXPECT_EQ(mine->root().find("assignee").as_string(), "");
  EXPECT_EQ(tags_of(*mine), "");
  EXPECT_EQ(mine->root().find("unread").as_uint(), 1u);
  ASSERT_TRUE(vantrel::testing::eventually(
      [&] {
        one = ticket_of(desk, ticket_id);
        return one && entry_kinds(*one) == "open assign note tags status";
      },
      std::chrono::seconds(60)))
      << desk.call("support_ticket", id_arg + "}");
  two = ticket_of(second, ticket_id);
  ASSERT_TRUE(two);
  EXPECT_EQ(entry_kinds(*two), "open assign note tags status");
  for (const ListedTicket* seen : {&*one, &*two}) {
    EXPECT_EQ(tags_of(*seen), "login,2fa");
    EXPECT_EQ(seen->root().find("assignee").as_string(), "Iris");
    EXPECT_EQ(seen->root().find("status").as_string(), "waiting_on_user");
    EXPECT_TRUE(seen->root().find("firstResponseAt").valid() &&
                !seen->root().find("firstResponseAt").is_null());
  }
  // Each step has one id, the same on both devices.
  const auto ids = [](const ListedTicket& t) {
    std::string out;
    const auto entries = t.root().find("entries");
    for (std::uint32_t i = 0; i < entries.size(); ++i)
      out += std::string(entries.element(i).find("messageId").as_string()) + " ";
    return out;
  };
  EXPECT_EQ(ids(*one), ids(*two));
  ulla.quit();
  desk.quit();
  second.quit();
}

}  // namespace
}  // namespace support_e2e
