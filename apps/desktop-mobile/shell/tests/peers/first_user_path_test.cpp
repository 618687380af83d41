// The first user path through the commands of whole programs: every account is a
// vantrel-command-host process with an app data folder of its own, against the directory (key
// transparency, proof of work of difficulty 8), presence and relay doubles on 127.0.0.1:
// onboarding, an invite and its request, a message with a 1 MiB attachment read and saved, its
// answer, a clean restart of one program and a killed other.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "vantrel/ipc/json/value.hpp"
#include "vantrel/ipc/json/writer.hpp"
#include "vantrel/testing/child_process.hpp"
#include "vantrel/testing/eventually.hpp"
#include "vantrel/testing/local_services.hpp"

namespace {

using namespace std::chrono_literals;
using vantrel::testing::ChildProcess;
using vantrel::testing::LocalServices;

std::filesystem::path scratch_dir(const char* prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / prefix).string() + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
  return tmpl;
}

// One reply or event line of a host, parsed.
struct Line {
  std::string text;
  vantrel::ipc::Value value;
};

// One account's program: started on its own root, driven by JSON lines.
class CommandHost {
 public:
  explicit CommandHost(std::filesystem::path root) : root_(std::move(root)) {}
  ~CommandHost() { process_.kill(); }

  bool start() { return process_.start({VANTREL_COMMAND_HOST, root_.string()}, true); }
  void quit() {
    process_.write_line("quit");
    // Its end is the end of its output; a host that does not end is killed.
    while (process_.read_line(30s)) {
    }
    process_.stop();
  }

  // Sends the command and reads lines until its reply: "ok:<json>" or "error:<json>", or
  // "timeout". Events read on the way are kept.
  std::string call(const std::string& command, const std::string& args = "{}",
                   std::chrono::seconds limit = 120s) {
    return send_invoke(command, ",\"args\":" + args, limit);
  }
  // A raw-body invoke: the body is the file's bytes, `headers` a JSON object.
  std::string call_raw(const std::string& command, const std::filesystem::path& body_file,
                       const std::string& headers, std::chrono::seconds limit = 120s) {
    std::string rest = ",\"body_file\":";
    vantrel::ipc::append_json_string(rest, body_file.string());
    return send_invoke(command, rest + ",\"headers\":" + headers, limit);
  }

  // Sends an invoke whose members after "command" are `rest` and reads lines until its reply.
  std::string send_invoke(const std::string& command, const std::string& rest,
                          std::chrono::seconds limit) {
    const std::string id = std::to_string(++next_id_);
    std::string line = "{\"id\":" + id + ",\"window\":\"main\",\"command\":";
    vantrel::ipc::append_json_string(line, command);
    line += rest + "}";
    if (!process_.write_line(line)) return "gone";
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto got = next(until);
      if (!got) break;
      const auto root = got->value.root();
      const auto got_id = root.find("id");
      if (!got_id.valid()) {
        events_.push_back(std::move(*got));
        continue;
      }
      // The host writes the id first, as it was sent.
      if (!got->text.starts_with("{\"id\":" + id + ",")) continue;
      const std::string& t = got->text;
      if (root.find("ok").valid()) return "ok:" + member_text(t, "ok");
      return "error:" + member_text(t, "error");
    }
    return "timeout";
  }

  // Forgets the events read so far: saw_event then waits for new ones.
  void forget_events() { events_.clear(); }

  // The program killed (SIGKILL): nothing of it runs its shutdown.
  void crash() { process_.kill(); }

  // The answer of the next file dialog the program opens.
  bool answer_dialog(const std::filesystem::path& path) {
    std::string line = "{\"dialog\":";
    vantrel::ipc::append_json_string(line, path.string());
    return process_.write_line(line + "}");
  }

  // A link, as the program receives it from the system.
  bool deep_link(const std::string& url) {
    std::string line = "{\"deep_link\":";
    vantrel::ipc::append_json_string(line, url);
    return process_.write_line(line + "}");
  }

  // Whether an event `name` whose payload text contains `part` came (or comes before `limit`).
  bool saw_event(const std::string& name, const std::string& part,
                 std::chrono::seconds limit = 60s) {
    const auto matches = [&](const Line& l) {
      const auto event = l.value.root().find("event");
      return event.valid() && event.as_string() == name && l.text.find(part) != std::string::npos;
    };
    for (const Line& l : events_)
      if (matches(l)) return true;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (auto got = next(until)) {
      const bool event = got->value.root().find("event").valid();
      const bool hit = event && matches(*got);
      if (event) events_.push_back(std::move(*got));
      if (hit) return true;
    }
    return false;
  }

 private:
  std::optional<Line> next(std::chrono::steady_clock::time_point until) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      auto text = process_.read_line(left);
      if (!text) return std::nullopt;
      auto value = vantrel::ipc::parse_payload(*text);
      if (!value || value->root().type() != vantrel::ipc::JsonType::Object) continue;
      return Line{std::move(*text), std::move(*value)};
    }
  }
  // The text after `"<key>":` up to the line's closing brace: the member is the line's last.
  static std::string member_text(const std::string& line, const std::string& key) {
    const std::string marker = "\"" + key + "\":";
    const auto at = line.find(marker);
    if (at == std::string::npos || line.size() < at + marker.size() + 1) return {};
    return line.substr(at + marker.size(), line.size() - at - marker.size() - 1);
  }

  std::filesystem::path root_;
  ChildProcess process_;
  std::uint64_t next_id_ = 0;
  std::vector<Line> events_;
};

// The text member `key` of `v`, or "" when there is none.
std::string text_at(const vantrel::ipc::Value& v, std::string_view key) {
  const auto node = v.root().find(key);
  if (!node.valid() || node.type() != vantrel::ipc::JsonType::String) return {};
  return std::string(node.as_string());
}

std::vector<std::string> strings_of(const vantrel::ipc::JsonRef list) {
  std::vector<std::string> out;
  for (std::uint32_t i = 0; i < list.size(); ++i) out.emplace_back(list.element(i).as_string());
  return out;
}

// The first conversation of `folder` whose subject is `subject`, as the conversation command
// answers it, or none.
std::optional<vantrel::ipc::Value> conversation_of(CommandHost& host, const std::string& folder,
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

// How many listed conversations of `folder` have the subject `subject`.
std::size_t listed_with(CommandHost& host, const std::string& folder, const std::string& subject) {
  const std::string listed =
      host.call("mail_list", R"({"folder":")" + folder + R"(","offset":0,"limit":50})");
  std::size_t n = 0;
  const std::string needle = R"("subject":")" + subject + "\"";
  for (auto at = listed.find(needle); at != std::string::npos; at = listed.find(needle, at + 1))
    ++n;
  return n;
}

class FirstUserPathE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new std::filesystem::path(scratch_dir("vantrel-first-path"));
    services_ = new LocalServices({*root_ / "services", 8});
    // The hosts inherit the deployment and the relay's trust.
    for (const auto& [name, value] : services_->environment())
      ::setenv(name.c_str(), value.c_str(), 1);
  }
  static void TearDownTestSuite() {
    for (const auto& [name, value] : services_->environment()) ::unsetenv(name.c_str());
    delete services_;
    services_ = nullptr;
    std::error_code ec;
    std::filesystem::remove_all(*root_, ec);
    delete root_;
    root_ = nullptr;
  }

  // Onboarding through the commands: the user id of the registered account.
  static std::string onboard(CommandHost& host, const std::string& handle) {
    EXPECT_EQ(host.call("onboarding_status"),
              R"(ok:{"accountExists":false,"hardwareAvailable":false,"unlocked":false})");
    EXPECT_EQ(host.call("onboarding_check_handle", R"({"handle":")" + handle + R"("})"),
              R"(ok:{"handle":")" + handle + R"(","available":true})");
    const std::string begun = host.call("onboarding_begin", R"({"handle":")" + handle + R"("})");
    EXPECT_TRUE(begun.starts_with("ok:")) << begun;
    auto begin = vantrel::ipc::parse_payload(begun.substr(3));
    if (!begin) return {};
    const std::string phrase = host.call("onboarding_phrase");
    auto words_value = vantrel::ipc::parse_payload(phrase.substr(phrase.find(':') + 1));
    EXPECT_TRUE(phrase.starts_with("ok:") && words_value) << phrase;
    if (!words_value) return {};
    const auto words = strings_of(words_value->root().find("words"));
    EXPECT_EQ(words.size(), 24u);
    std::string typed = "[";
    const auto positions = begin->root().find("confirmPositions");
    for (std::uint32_t i = 0; i < positions.size(); ++i) {
      if (i != 0) typed += ",";
      vantrel::ipc::append_json_string(typed, words.at(positions.element(i).as_uint() - 1));
    }
    typed += "]";
    EXPECT_EQ(host.call("onboarding_confirm", R"({"words":)" + typed + "}"), "ok:null");
    const std::string user_id = text_at(*begin, "userId");
    EXPECT_EQ(
        host.call("onboarding_finish",
                  R"({"method":"password","secret":"correct horse battery","autoLockMinutes":15})"),
        R"(ok:{"userId":")" + user_id +
            R"(","keyProtection":"passphrase","autoLockMinutes":15,"registered":true})");
    return user_id;
  }

  static std::filesystem::path* root_;
  static LocalServices* services_;
};
std::filesystem::path* FirstUserPathE2e::root_ = nullptr;
LocalServices* FirstUserPathE2e::services_ = nullptr;

TEST_F(FirstUserPathE2e, TwoAccountsBecomeContactsExchangeMailWithAFileAndKeepItThroughACrash) {
  CommandHost ada(*root_ / "ada");
  CommandHost ben(*root_ / "ben");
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
  const std::string app_url = text_at(*invite, "app_url");
  EXPECT_TRUE(app_url.starts_with("vantrel://invite/")) << created;
  // Without an invite base in the deployment the shared link is the program's own.
  EXPECT_EQ(text_at(*invite, "url"), app_url);
  ASSERT_TRUE(ben.deep_link(app_url));
  const std::string screen = ben.call("contacts_invite_screen");
  ASSERT_TRUE(screen.starts_with("ok:")) << screen;
  auto shown = vantrel::ipc::parse_payload(screen.substr(3));
  ASSERT_TRUE(shown) << screen;
  EXPECT_EQ(text_at(*shown, "user_id"), ada_id) << screen;
  EXPECT_EQ(text_at(*shown, "status"), "new") << screen;
  // B's request goes out through the open invite: sealed to A's device and queued.
  const std::string sent = ben.call("contacts_send_invite_request", R"({"note":"hi"})");
  ASSERT_TRUE(sent.starts_with("ok:")) << sent;
  auto sent_view = vantrel::ipc::parse_payload(sent.substr(3));
  ASSERT_TRUE(sent_view) << sent;
  EXPECT_EQ(text_at(*sent_view, "status"), "request_sent") << sent;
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
  const std::string draft_json =
      R"({"to":[")" + ada_id + R"("],"subject":"Report","html":"<p>See attached</p>")";
  const std::string saved = ben.call("compose_save_draft", R"({"draft":)" + draft_json + "}}");
  ASSERT_TRUE(saved.starts_with("ok:")) << saved;
  auto saved_view = vantrel::ipc::parse_payload(saved.substr(3));
  ASSERT_TRUE(saved_view) << saved;
  const std::string draft_id = text_at(*saved_view, "id");
  std::string meta = R"({"draftId":)";
  vantrel::ipc::append_json_string(meta, draft_id);
  meta += R"(,"name":"report.bin","mime":"application/octet-stream","inline":false})";
  std::string headers = R"({"x-compose-attach":)";
  vantrel::ipc::append_json_string(headers, meta);
  headers += "}";
  const std::string attached = ben.call_raw("compose_attach", report_file, headers);
  ASSERT_TRUE(attached.starts_with("ok:")) << attached;
  std::string with_id = R"({"id":)";
  vantrel::ipc::append_json_string(with_id, draft_id);
  with_id += "," + draft_json.substr(1);
  const std::string resaved = ben.call("compose_save_draft", R"({"draft":)" + with_id + "}}", 20s);
  ASSERT_TRUE(resaved.starts_with("ok:")) << resaved;
  const std::string sent_mail =
      ben.call("compose_send", R"({"draft":)" + with_id + R"(},"request":{"undoSecs":5}})", 30s);
  ASSERT_TRUE(sent_mail.starts_with("ok:")) << sent_mail;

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
  EXPECT_EQ(ada.call("mail_open_conversation", id_args), "ok:1");
  // B's copy leaves the outbox for "sent" on A's device's receipt.
  EXPECT_TRUE(vantrel::testing::eventually([&] { return listed_with(ben, "sent", "Report") == 1; },
                                           std::chrono::seconds(30)));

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
  const std::string answer_json =
      R"({"to":[")" + ben_id + R"("],"subject":"Re: Report","html":"<p>Thanks, got it</p>")";
  const std::string answer = ada.call("compose_save_draft", R"({"draft":)" + answer_json + "}}");
  ASSERT_TRUE(answer.starts_with("ok:")) << answer;
  auto answer_view = vantrel::ipc::parse_payload(answer.substr(3));
  ASSERT_TRUE(answer_view) << answer;
  std::string answer_with_id = R"({"id":)";
  vantrel::ipc::append_json_string(answer_with_id, text_at(*answer_view, "id"));
  answer_with_id += "," + answer_json.substr(1);
  const std::string answered = ada.call(
      "compose_send", R"({"draft":)" + answer_with_id + R"(},"request":{"undoSecs":5}})", 30s);
  ASSERT_TRUE(answered.starts_with("ok:")) << answered;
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
  CommandHost again(*root_ / "ada");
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

  const std::string second_json =
      R"({"to":[")" + ada_id + R"("],"subject":"Report 2","html":"<p>Once more</p>")";
  const std::string second = ben.call("compose_save_draft", R"({"draft":)" + second_json + "}}");
  ASSERT_TRUE(second.starts_with("ok:")) << second;
  auto second_view = vantrel::ipc::parse_payload(second.substr(3));
  ASSERT_TRUE(second_view) << second;
  const std::string second_id = text_at(*second_view, "id");
  std::string second_meta = R"({"draftId":)";
  vantrel::ipc::append_json_string(second_meta, second_id);
  second_meta += R"(,"name":"report.bin","mime":"application/octet-stream","inline":false})";
  std::string second_headers = R"({"x-compose-attach":)";
  vantrel::ipc::append_json_string(second_headers, second_meta);
  ASSERT_TRUE(ben.call_raw("compose_attach", report_file, second_headers + "}").starts_with("ok:"));
  std::string second_with_id = R"({"id":)";
  vantrel::ipc::append_json_string(second_with_id, second_id);
  second_with_id += "," + second_json.substr(1);
  ben.forget_events();
  ASSERT_TRUE(ben.call("compose_send",
                       R"({"draft":)" + second_with_id + R"(},"request":{"undoSecs":5}})", 30s)
                  .starts_with("ok:"));
  ASSERT_TRUE(ben.saw_event("mail_changed", R"("reason":"status")", 60s));
  ben.crash();

  CommandHost ada_back(*root_ / "ada");
  CommandHost ben_back(*root_ / "ben");
  ASSERT_TRUE(ada_back.start());
  ASSERT_TRUE(ben_back.start());
  for (CommandHost* host : {&ada_back, &ben_back}) {
    const std::string back = host->call("session_unlock", R"({"secret":"correct horse battery"})");
    EXPECT_TRUE(back.starts_with("ok:")) << back;
  }
  EXPECT_TRUE(vantrel::testing::eventually(
      [&] { return listed_with(ben_back, "sent", "Report 2") == 1; }, std::chrono::seconds(60)));
  EXPECT_EQ(listed_with(ben_back, "outbox", "Report 2"), 0u);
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
