// A backup that holds a whole mailbox, brought back into a fresh install through the commands of
// whole programs (vantrel-command-host, one per install) against the local services: Ada and Ben
// exchange fifty messages, some with attachments of 0 B, 1 B, 64 KiB and 3 MiB; Ada files them in
// nested folders, labels, reads and stars some, keeps two drafts (one with an attachment), a note
// on Ben and a display name, and writes a backup. The backup restored into a new root and
// unlocked shows every folder, listing, message, attachment byte, draft, note and name as before,
// and search finds a word of an old message. Backups that are damaged or sealed to another phrase
// are refused, leave no account files, and leave the install offering set-up again.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "programs_suite.hpp"
#include "vantrel/crypto/primitives/sha2.hpp"
#include "vantrel/ipc/json/value.hpp"
#include "vantrel/ipc/json/writer.hpp"
#include "vantrel/testing/command_host_client.hpp"
#include "vantrel/testing/eventually.hpp"
#include "vantrel/testing/hex.hpp"
#include "vantrel/testing/local_services.hpp"

// A namespace of its own: the suite's sources are compiled together.
namespace backup_restore_e2e {
namespace {

using namespace std::chrono_literals;
using vantrel::testing::CommandHostClient;
using vantrel::testing::ok_reply_json;

constexpr const char* kSecret = "correct horse battery";
// A word that only one old message holds, for the search after the restore.
constexpr const char* kRareWord = "quasarwhistle";

std::string json_text(std::string_view text) {
  std::string out;
  vantrel::ipc::append_json_string(out, text);
  return out;
}

// The recovery phrase an onboarding showed, its words joined by single spaces.
std::string phrase_of(const vantrel::testing::OnboardingReplies& r) {
  auto shown = ok_reply_json(r.phrase);
  if (!shown) return {};
  const auto words = shown->root().find("words");
  std::string phrase;
  for (std::uint32_t i = 0; i < words.size(); ++i) {
    if (i != 0) phrase += ' ';
    phrase += words.element(i).as_string();
  }
  return phrase;
}

std::vector<char> read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& file, const std::vector<char>& bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(bytes.data(), std::ssize(bytes));
}

std::string sha256_hex(const std::vector<char>& bytes) {
  return vantrel::testing::to_hex(vantrel::crypto::sha256(
      vantrel::proto::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
}

// Fixed pseudo-random bytes.
std::vector<char> random_bytes(std::size_t n, unsigned seed) {
  std::vector<char> out(n);
  std::mt19937 gen(seed);
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// The files an install keeps of its account (its master.key, store and blobs): every regular file
// below a folder named "account" under the install's root.
std::vector<std::filesystem::path> account_files(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const std::string path = it->path().string();
    if (path.find("/account/") != std::string::npos) out.push_back(it->path());
  }
  return out;
}

// Everything a user would check of an install's mail, as text: the folder and label tree with
// its counts; each folder's listing (subjects, read and starred marks, labels, delivery counts);
// each conversation's messages (sender, subject, body, and each attachment's name, size and
// SHA-256 of the bytes saved from it); the drafts as they load; the contact notes; the profile.
std::string mailbox_snapshot(CommandHostClient& host, const std::filesystem::path& scratch) {
  std::string out;
  const auto line = [&out](std::string_view what, std::string_view text) {
    out.append(what).append(": ").append(text).append("\n");
  };
  const std::string folders = host.call("mail_folders");
  line("folders", folders);
  auto tree = ok_reply_json(folders);
  if (!tree) return out;
  std::vector<std::string> places;
  const auto folder_list = tree->root().find("folders");
  for (std::uint32_t i = 0; i < folder_list.size(); ++i)
    places.emplace_back(folder_list.element(i).find("id").as_string());
  std::set<std::string> conversations;
  std::vector<std::string> in_order;
  for (const auto& place : places) {
    const std::string listed =
        host.call("mail_list", R"({"folder":)" + json_text(place) + R"(,"offset":0,"limit":100})");
    line("list " + place, listed);
    auto listing = ok_reply_json(listed);
    if (!listing) continue;
    const auto items = listing->root().find("items");
    for (std::uint32_t i = 0; i < items.size(); ++i) {
      std::string id(items.element(i).find("id").as_string());
      if (conversations.insert(id).second) in_order.push_back(std::move(id));
    }
  }
  std::filesystem::create_directories(scratch);
  std::size_t saved = 0;
  for (const auto& id : in_order) {
    const std::string shown = host.call("mail_conversation", R"({"id":)" + json_text(id) + "}");
    auto conversation = ok_reply_json(shown);
    if (!conversation) {
      line("conversation " + id, shown);
      continue;
    }
    const auto messages = conversation->root().find("messages");
    for (std::uint32_t m = 0; m < messages.size(); ++m) {
      const auto message = messages.element(m);
      const std::string message_id(message.find("id").as_string());
      std::string facts = "from=" + std::string(message.find("from").find("userId").as_string()) +
                          " subject=" + std::string(message.find("subject").as_string()) +
                          " html=" + std::string(message.find("html").as_string());
      const auto attachments = message.find("attachments");
      for (std::uint32_t a = 0; a < attachments.size(); ++a) {
        const auto attachment = attachments.element(a);
        const auto copy = scratch / ("attachment-" + std::to_string(saved++));
        std::string bytes = "not saved";
        if (host.answer_dialog(copy)) {
          const std::string reply = host.call(
              "mail_attachment_save", R"({"messageId":)" + json_text(message_id) + R"(,"index":)" +
                                          std::to_string(a) + R"(,"acknowledged":true})");
          bytes = reply == "ok:true" ? sha256_hex(read_file(copy)) : reply;
        }
        facts += " attachment=" + std::string(attachment.find("name").as_string()) + "/" +
                 std::to_string(attachment.find("size").as_uint()) + "/" + bytes;
      }
      line("message " + message_id, facts);
    }
  }
  const std::string drafts = host.call("compose_drafts");
  line("drafts", drafts);
  if (auto listed = ok_reply_json(drafts)) {
    const auto root = listed->root();
    const auto items = root.find("drafts").valid() ? root.find("drafts") : root;
    for (std::uint32_t i = 0; i < items.size(); ++i) {
      const std::string id(items.element(i).find("id").as_string());
      line("draft " + id, host.call("compose_load_draft", R"({"id":)" + json_text(id) + "}"));
    }
  }
  line("notes", host.call("contacts_extras"));
  line("profile", host.call("profile_get"));
  return out;
}

// `from` sends `to` a message; with `attachment`, the file goes along under `name`.
void send_message(CommandHostClient& from, const std::string& to, const std::string& subject,
                  const std::string& body,
                  const std::optional<std::filesystem::path>& attachment = std::nullopt,
                  const std::string& name = {}) {
  const std::string draft = R"({"to":[)" + json_text(to) + R"(],"subject":)" + json_text(subject) +
                            R"(,"html":)" + json_text("<p>" + body + "</p>") + "}";
  const auto id = from.save_draft(draft);
  ASSERT_TRUE(id) << subject;
  if (attachment) {
    const std::string attached = from.attach(*id, *attachment, name, "application/octet-stream");
    ASSERT_TRUE(attached.starts_with("ok:")) << subject << ": " << attached;
  }
  const std::string sent = from.send_draft(*id, draft, 5);
  ASSERT_TRUE(sent.starts_with("ok:")) << subject << ": " << sent;
}

// The number of conversations `folder` of `host` lists.
std::uint64_t listed_total(CommandHostClient& host, const std::string& folder) {
  auto listing = ok_reply_json(
      host.call("mail_list", R"({"folder":)" + json_text(folder) + R"(,"offset":0,"limit":1})"));
  return listing ? listing->root().find("total").as_uint() : 0;
}

// The ids of the conversations `folder` of `host` lists, newest first.
std::vector<std::string> listed_ids(CommandHostClient& host, const std::string& folder) {
  std::vector<std::string> out;
  auto listing = ok_reply_json(
      host.call("mail_list", R"({"folder":)" + json_text(folder) + R"(,"offset":0,"limit":100})"));
  if (!listing) return out;
  const auto items = listing->root().find("items");
  for (std::uint32_t i = 0; i < items.size(); ++i)
    out.emplace_back(items.element(i).find("id").as_string());
  return out;
}

std::string act(CommandHostClient& host, const std::string& conversation,
                const std::string& action) {
  return host.call("mail_action", R"({"target":{"conversations":[)" + json_text(conversation) +
                                      R"(]},"action":)" + action + "}");
}

// The restore through the commands on `host`: its begin and its finish with `backup`.
std::string restore(CommandHostClient& host, const std::string& user, const std::string& phrase,
                    const std::filesystem::path& backup) {
  const std::string begun =
      host.call("onboarding_restore_begin",
                R"({"user":)" + json_text(user) + R"(,"phrase":)" + json_text(phrase) + "}");
  if (!begun.starts_with("ok:")) return begun;
  return host.call("onboarding_restore_finish",
                   R"({"backup":)" + json_text(backup.string()) +
                       R"(,"method":"password","secret":)" + json_text(kSecret) +
                       R"(,"autoLockMinutes":15})",
                   300s);
}

// `from` asks `to` for contact, and `to` accepts.
void become_contacts(CommandHostClient& from, const std::string& from_id, CommandHostClient& to,
                     const std::string& to_id) {
  ASSERT_EQ(
      from.call("discovery_send_id_request", R"({"userId":)" + json_text(to_id) + R"(,"note":""})"),
      R"(ok:"request_sent")");
  ASSERT_TRUE(to.saw_event("contacts_changed", R"("kind":"request_received")", 60s));
  ASSERT_EQ(to.call("contacts_accept_request", R"({"userId":)" + json_text(from_id) + "}"),
            "ok:null");
  ASSERT_TRUE(from.saw_event("contacts_changed", R"("kind":"contact_added")", 60s));
}

// A backup of `host`'s account into `folder`, sealed under `phrase`; its file.
std::filesystem::path back_up(CommandHostClient& host, const std::filesystem::path& folder,
                              const std::string& phrase) {
  std::filesystem::create_directories(folder);
  const std::string configured = host.call(
      "backup_configure", R"({"setup":{"location":)" + json_text(folder.string()) +
                              R"(,"intervalDays":7,"recoveryPhrase":)" + json_text(phrase) + "}}");
  EXPECT_TRUE(configured.starts_with("ok:")) << configured;
  const std::string ran = host.call("backup_run_now", "{}", 300s);
  EXPECT_NE(ran.find(R"("ok":true)"), std::string::npos) << ran;
  return folder / "mail-backup.vtbackup";
}

// Whether `folder` of `host` lists a conversation with `subject`.
bool lists_subject(CommandHostClient& host, const std::string& folder, const std::string& subject) {
  const std::string listed =
      host.call("mail_list", R"({"folder":)" + json_text(folder) + R"(,"offset":0,"limit":100})");
  return listed.find(R"("subject":)" + json_text(subject)) != std::string::npos;
}

// The ids and recovery phrases of Ada and Ben once both are set up.
struct Onboarded {
  std::string ada_id, ben_id, ada_phrase, ben_phrase;
};

class BackupRestoreE2e : public vantrel::testing::ProgramsSuite<BackupRestoreE2e> {
 public:
  static constexpr const char* kScratchPrefix = "vantrel-backup-restore";

 protected:
  // Ada and Ben started and set up under the handles `ada_handle` and `ben_handle` (the suite's
  // tests share one directory, where a handle is taken once, and one scratch folder, so each
  // test names its programs apart), both reached by the relay.
  void onboard_both(CommandHostClient& ada, CommandHostClient& ben, Onboarded& out,
                    const std::string& ada_handle = "ada", const std::string& ben_handle = "ben") {
    ASSERT_TRUE(ada.start());
    ASSERT_TRUE(ben.start());
    const auto ada_onboarded = vantrel::testing::onboard_with_password(ada, ada_handle, kSecret);
    const auto ben_onboarded = vantrel::testing::onboard_with_password(ben, ben_handle, kSecret);
    ASSERT_TRUE(ada_onboarded.finish.starts_with("ok:")) << ada_onboarded.finish;
    ASSERT_TRUE(ben_onboarded.finish.starts_with("ok:")) << ben_onboarded.finish;
    out = {ada_onboarded.user_id, ben_onboarded.user_id, phrase_of(ada_onboarded),
           phrase_of(ben_onboarded)};
    ASSERT_FALSE(out.ada_phrase.empty() || out.ben_phrase.empty());
    EXPECT_TRUE(vantrel::testing::eventually([&] { return services_->relay().connected() == 2; },
                                             std::chrono::seconds(30)));
  }
};

// Ada's account restored into a second root while her first install still runs: the restored
// install is the account's only device, Ben's view of Ada's devices follows once his window is
// used, his next mail reaches the restored install and not the old one, and the old install
// finds itself removed from the account.
TEST_F(BackupRestoreE2e, TheRestoredInstallIsTheAccountsOnlyDeviceAndContactsMailReachesIt) {
  CommandHostClient ada = program("ada-beside");
  CommandHostClient ben = program("ben-beside");
  Onboarded o;
  ASSERT_NO_FATAL_FAILURE(onboard_both(ada, ben, o, "adabeside", "benbeside"));
  const std::string& ada_id = o.ada_id;
  const std::string& ben_id = o.ben_id;
  const std::string& ada_phrase = o.ada_phrase;
  ASSERT_NO_FATAL_FAILURE(become_contacts(ada, ada_id, ben, ben_id));
  send_message(ben, ada_id, "Before the restore", "To the first install");
  ASSERT_TRUE(vantrel::testing::eventually(
      [&] { return lists_subject(ada, "inbox", "Before the restore"); }, 120s));
  auto old_devices = ok_reply_json(ada.call("devices_list"));
  ASSERT_TRUE(old_devices);
  ASSERT_EQ(old_devices->root().size(), 1u);
  const std::string old_device(old_devices->root().element(0).find("device_id").as_string());
  const std::filesystem::path backup = back_up(ada, *root_ / "backups-beside", ada_phrase);
  ASSERT_TRUE(std::filesystem::exists(backup));

  CommandHostClient restored = program("ada-restored-beside");
  ASSERT_TRUE(restored.start());
  const std::string finished = restore(restored, ada_id, ada_phrase, backup);
  ASSERT_TRUE(finished.starts_with("ok:")) << finished;
  EXPECT_NE(finished.find(R"("devicesRemoved":1,"backupRestored":true)"), std::string::npos)
      << finished;

  // The restored install lists itself alone, under a device id of its own.
  auto devices = ok_reply_json(restored.call("devices_list"));
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->root().size(), 1u);
  const std::string new_device(devices->root().element(0).find("device_id").as_string());
  EXPECT_NE(new_device, old_device);
  EXPECT_TRUE(devices->root().element(0).find("this_device").as_bool());

  // Ben uses his window: his contacts' keys are checked again (at most once a minute), and the
  // check reports Ada's devices changed.
  EXPECT_TRUE(vantrel::testing::eventually(
      [&] {
        (void)ben.call("session_activity");
        return ben.saw_event("contact_keys_changed", R"("devicesChanged":[)" + json_text(ada_id),
                             5s);
      },
      180s));

  // Ben's next mail reaches the restored install, and the old install gets none of it.
  send_message(ben, ada_id, "After the restore", "To the restored install");
  EXPECT_TRUE(vantrel::testing::eventually(
      [&] { return lists_subject(restored, "inbox", "After the restore"); }, 120s));
  EXPECT_FALSE(lists_subject(ada, "inbox", "After the restore"));
  // The old install is no longer one of the account's devices.
  EXPECT_TRUE(vantrel::testing::is_error_reply(
      ada.call("devices_remove", R"({"deviceId":)" + json_text(new_device) + "}"),
      "device_removed"));
  restored.quit();
  ada.quit();
  ben.quit();
}

TEST_F(BackupRestoreE2e, AWholeMailboxComesBackAndDamagedBackupsLeaveNothing) {
  CommandHostClient ada = program("ada");
  CommandHostClient ben = program("ben");
  Onboarded o;
  ASSERT_NO_FATAL_FAILURE(onboard_both(ada, ben, o));
  const std::string& ada_id = o.ada_id;
  const std::string& ben_id = o.ben_id;
  const std::string& ada_phrase = o.ada_phrase;
  const std::string& ben_phrase = o.ben_phrase;
  ASSERT_NO_FATAL_FAILURE(become_contacts(ada, ada_id, ben, ben_id));

  // 1. Fifty messages: Ben's 26 to Ada, four of them with a file of 0 B, 1 B, 64 KiB and 3 MiB,
  // and Ada's 24 to Ben.
  const std::filesystem::path files = *root_ / "files";
  std::filesystem::create_directories(files);
  const std::vector<std::pair<std::string, std::size_t>> sizes = {
      {"empty.bin", 0}, {"one.bin", 1}, {"sixty-four.bin", 64 << 10}, {"three.bin", 3 << 20}};
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    write_file(files / sizes[i].first, random_bytes(sizes[i].second, 100 + unsigned(i)));
    send_message(ben, ada_id, "File " + std::to_string(i), "The file " + sizes[i].first,
                 files / sizes[i].first, sizes[i].first);
  }
  for (int i = 0; i < 22; ++i) {
    const std::string body =
        i == 3 ? std::string("An old note about the ") + kRareWord + " at the harbour"
               : "Ben's message number " + std::to_string(i);
    send_message(ben, ada_id, "From Ben " + std::to_string(i), body);
  }
  for (int i = 0; i < 24; ++i)
    send_message(ada, ben_id, "From Ada " + std::to_string(i),
                 "Ada's message number " + std::to_string(i));
  // Every message arrived, and each of Ada's is delivered: the backup holds their final states.
  const auto delivered = [&] {
    const std::string sent = ada.call("mail_list", R"({"folder":"sent","offset":0,"limit":100})");
    std::size_t n = 0;
    const std::string mark = R"("delivery":{"pending":0,"delivered":1,)";
    for (auto at = sent.find(mark); at != std::string::npos; at = sent.find(mark, at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(vantrel::testing::eventually(
      [&] { return listed_total(ada, "inbox") == 26 && delivered() == 24; }, 300s))
      << listed_total(ada, "inbox") << " received, " << delivered() << " delivered";

  // 2. Ada's filing: nested folders, a label, read and starred marks, drafts, a note, a name.
  const std::string projects = ada.call("mail_folder_create", R"({"name":"Projects"})");
  ASSERT_TRUE(projects.starts_with("ok:\"folder:")) << projects;
  const std::string projects_key = projects.substr(4, projects.size() - 5);
  const std::string acme =
      ada.call("mail_folder_create", R"({"name":"Acme","parent":)" + json_text(projects_key) + "}");
  ASSERT_TRUE(acme.starts_with("ok:\"folder:")) << acme;
  const std::string acme_key = acme.substr(4, acme.size() - 5);
  const std::string label =
      ada.call("mail_label_create", R"({"name":"Receipts","color":"#3366FF"})");
  ASSERT_TRUE(label.starts_with("ok:\"label:")) << label;
  const std::string label_key = label.substr(4, label.size() - 5);
  const auto inbox = listed_ids(ada, "inbox");
  ASSERT_EQ(inbox.size(), 26u);
  for (std::size_t i = 0; i < inbox.size(); ++i) {
    if (i < 10) {
      EXPECT_EQ(act(ada, inbox[i], R"({"kind":"mark_read"})"), "ok:1");
    }
    if (i % 5 == 0) {
      EXPECT_EQ(act(ada, inbox[i], R"({"kind":"star"})"), "ok:1");
    }
    if (i % 4 == 1) {
      EXPECT_EQ(act(ada, inbox[i], R"({"kind":"add_label","label":)" + json_text(label_key) + "}"),
                "ok:1");
    }
  }
  for (std::size_t i = 20; i < 23; ++i)
    EXPECT_EQ(act(ada, inbox[i], R"({"kind":"move","folder":)" + json_text(acme_key) + "}"),
              "ok:1");
  EXPECT_EQ(act(ada, inbox[23], R"({"kind":"move","folder":)" + json_text(projects_key) + "}"),
            "ok:1");
  ASSERT_TRUE(ada.save_draft(R"({"to":[)" + json_text(ben_id) +
                             R"(],"subject":"Plans","html":"<p>Not yet sent</p>"})"));
  const auto with_file = ada.save_draft(R"({"to":[)" + json_text(ben_id) +
                                        R"(],"subject":"Drawings","html":"<p>Attached</p>"})");
  ASSERT_TRUE(with_file);
  ASSERT_TRUE(
      ada.attach(*with_file, files / "sixty-four.bin", "drawing.bin", "application/octet-stream")
          .starts_with("ok:"));
  ASSERT_EQ(ada.call("contacts_set_note", R"({"userId":)" + json_text(ben_id) +
                                              R"(,"nickname":"Benny","notes":"Met at the lab."})"),
            "ok:null");
  const std::string named = ada.call("profile_set_name", R"({"name":"Ada Lovelace"})");
  ASSERT_TRUE(named.starts_with("ok:")) << named;

  // 3. What Ada sees, every attachment saved once (which brings the bytes of any not yet fetched
  // from the sender's device into the store), then the backup.
  // A received attachment's bytes may still be on their way from Ben's device: the snapshot is
  // taken again until every file saves whole.
  const auto holds_every_file = [&](const std::string& snapshot) {
    for (const auto& [name, size] : sizes) {
      const std::string saved =
          name + "/" + std::to_string(size) + "/" + sha256_hex(read_file(files / name));
      if (snapshot.find(saved) == std::string::npos) return false;
    }
    return true;
  };
  std::string before;
  int attempt = 0;
  ASSERT_TRUE(vantrel::testing::eventually(
      [&] {
        const auto scratch = *root_ / ("saved-before-" + std::to_string(attempt++));
        before = mailbox_snapshot(ada, scratch);
        return holds_every_file(before);
      },
      120s))
      << before;
  ASSERT_NE(before.find("Ada Lovelace"), std::string::npos) << before;
  const std::filesystem::path backup = back_up(ada, *root_ / "backups", ada_phrase);
  ASSERT_TRUE(std::filesystem::exists(backup));
  ada.quit();

  // 4. Backups that cannot be restored: each refused, nothing kept, set-up offered again.
  const std::vector<char> good = read_file(backup);
  ASSERT_GT(good.size(), 200u);
  struct Refused {
    const char* name;
    std::vector<char> bytes;
    const std::string* user;
    const std::string* phrase;
  };
  std::vector<char> flipped = good;
  flipped[good.size() / 2] ^= 0x01;
  const std::vector<char> cut(good.begin(), good.end() - 16);
  const std::vector<Refused> refused = {{"flipped", flipped, &ada_id, &ada_phrase},
                                        {"cut", cut, &ada_id, &ada_phrase},
                                        {"empty", {}, &ada_id, &ada_phrase},
                                        {"other-phrase", good, &ben_id, &ben_phrase}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path file = *root_ / (std::string(c.name) + ".vtbackup");
    write_file(file, c.bytes);
    CommandHostClient fresh = program(std::string("refused-") + c.name);
    ASSERT_TRUE(fresh.start());
    const std::string finished = restore(fresh, *c.user, *c.phrase, file);
    EXPECT_TRUE(vantrel::testing::is_error_reply(finished, "backup_invalid")) << finished;
    EXPECT_EQ(account_files(*root_ / (std::string("refused-") + c.name)),
              std::vector<std::filesystem::path>{});
    EXPECT_EQ(fresh.call("onboarding_status"),
              R"(ok:{"accountExists":false,"hardwareAvailable":false,"unlocked":false})");
    EXPECT_TRUE(vantrel::testing::is_error_reply(
        fresh.call("session_unlock", R"({"secret":)" + json_text(kSecret) + "}"),
        "not_initialized"));
    fresh.quit();
  }

  // 5. The backup restored into a fresh root, then unlocked after a restart: everything is back.
  CommandHostClient restored = program("ada-restored");
  ASSERT_TRUE(restored.start());
  const std::string finished = restore(restored, ada_id, ada_phrase, backup);
  ASSERT_TRUE(finished.starts_with("ok:")) << finished;
  EXPECT_NE(finished.find(R"("devicesRemoved":1,"backupRestored":true,"unsentMessages":0)"),
            std::string::npos)
      << finished;
  restored.quit();
  CommandHostClient reopened = program("ada-restored");
  ASSERT_TRUE(reopened.start());
  EXPECT_EQ(reopened.call("onboarding_status"),
            R"(ok:{"accountExists":true,"hardwareAvailable":false,"unlocked":false})");
  const std::string unlocked =
      reopened.call("session_unlock", R"({"secret":)" + json_text(kSecret) + "}");
  ASSERT_TRUE(unlocked.starts_with("ok:")) << unlocked;
  const std::string after = mailbox_snapshot(reopened, *root_ / "saved-after");
  EXPECT_EQ(after, before);
  EXPECT_TRUE(holds_every_file(after));
  // The index is written anew from the restored mail; search answers meanwhile.
  std::string hits;
  EXPECT_TRUE(vantrel::testing::eventually(
      [&] {
        hits = reopened.call("search_messages",
                             R"({"request":{"query":)" + json_text(kRareWord) + "}}");
        return hits.find(R"("subject":"From Ben 3")") != std::string::npos;
      },
      60s))
      << hits;
  reopened.quit();
  ben.quit();
}

}  // namespace
}  // namespace backup_restore_e2e
