/*
 * Drives the mail folder and label commands as the shell receives them: a JSON body goes in, a
 * text reply starting with ok: or err: comes out, and the mailbox is then read back to see what
 * really changed. The fixture's helpers create folders and labels through those commands and hand
 * back node numbers, from which later bodies are built; messages are put straight into the store,
 * so a test decides exactly where they lie. Tests of one suite work on the same mailbox, so what
 * one leaves behind is still there for the next, and a new test needs names that are free at their
 * level. Tests that depend on an exact total of folders belong in a suite of their own.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mail/mail_fixture.hpp"
#include "mail/mail_session_suite.hpp"
#include "vantrel/api/mail/mail_actions.hpp"
#include "vantrel/api/session/session_index.hpp"
#include "vantrel/mail/mailbox/item_actions.hpp"
#include "vantrel/mail/mailbox/trees.hpp"
#include "vantrel/mail/store/mailbox.hpp"

namespace vantrel::shell {
namespace {

using proto::FolderRef;
using testing::kInvalidName;
using testing::kInvalidSetting;
using testing::kNotFound;
using testing::mail_id;
using testing::mail_item;

// The whole reply of a command that succeeded and has no value to return. A move that changes
// nothing gives it too, so it alone does not prove a change.
const std::string kNull = "ok:null";

// Holds no tests itself. The classes derived from it are separate googletest suites, and the suite
// set-up inherited from the base runs once for each of them.
class TreeSuite : public testing::MailSessionSuite {
 protected:
  std::string call(const std::string& command, const std::string& body) {
    return w.invoke(command, body);
  }
  // A copy taken inside change(), so it does not follow later commands; tests call it again after
  // each change they want to see, or keep an old copy to compare with.
  proto::MailboxMeta meta() {
    proto::MailboxMeta out;
    change([&](mail::Mailbox& m) { out = mail::meta_of(m); });
    return out;
  }
  // The number in a creation's reply ("folder:N" or "label:N"), 0 when it is none.
  static std::uint32_t node_of(const std::string& reply) {
    // The search starts at 4 to pass the colon of the leading ok: itself. In ok:"folder:12" the
    // colon found is at index 10, and the text after it is 12 and a closing quote. An err: reply
    // holds colons as well, so the test of the prefix below is what turns it into 0.
    const auto colon = reply.find(':', 4);
    if (reply.rfind("ok:\"", 0) != 0 || colon == std::string::npos) return 0;
    // std::stoul stops at the first character that is no digit, here the closing quote, so that
    // needs no trimming.
    return static_cast<std::uint32_t>(std::stoul(reply.substr(colon + 1)));
  }
  // An empty parent leaves the member out, which means the top level; sent as an empty text it
  // would be refused as not found. The name goes into the JSON unescaped, so it must hold no quote
  // or backslash. For a path the number returned is that of the last part. A failed creation is
  // reported but does not stop the test, which goes on with 0.
  std::uint32_t folder(const std::string& name, const std::string& parent = "") {
    const auto r = call("mail_folder_create",
                        R"({"name":")" + name + "\"" +
                            (parent.empty() ? "" : R"(,"parent":")" + parent + "\"") + "}");
    EXPECT_NE(node_of(r), 0u) << name << ": " << r;
    return node_of(r);
  }
  std::uint32_t label(const std::string& name) {
    const auto r = call("mail_label_create", R"({"name":")" + name + "\"}");
    EXPECT_NE(node_of(r), 0u) << name << ": " << r;
    return node_of(r);
  }
  // A message of its own conversation in `where`.
  proto::Id16 message(FolderRef where, std::optional<FolderRef> previous = std::nullopt) {
    // The id serves as message id and conversation id alike, so tests can pass it wherever a
    // conversation is asked for.
    const auto id = mail_id(next_message_++, 0xB7);
    change([&](mail::Mailbox& m) {
      // next_message_ has already been raised here: the first message of a test has number 1 and
      // gets 2'002.
      auto it = mail_item(id, id, 2'000 + next_message_, where);
      it.previous_folder = previous;
      mail::put_item(m, it);
    });
    return id;
  }
  // Looks through the whole tree, whatever the parent, compares the case exactly and returns the
  // first match. It is only a sure answer for a name that occurs once in the mailbox.
  static std::optional<std::uint32_t> named(const proto::MailboxMeta& meta,
                                            const std::string& name) {
    for (const auto& [id, e] : meta.folders) {
      if (e.name == name) return id;
    }
    return std::nullopt;
  }
  // The written form in which commands take a node: key(7) gives folder:7 and key(7, "label")
  // gives label:7. It rests on the number, so it stays valid after a rename or a move.
  static std::string key(std::uint32_t node, const char* kind = "folder") {
    return std::string(kind) + ":" + std::to_string(node);
  }
  // Starts at 1 again in each test, because googletest builds a new fixture object for each, while
  // the mailbox lives on. Message numbers therefore repeat within a suite, and a test should look
  // only at messages it has put itself.
  std::uint32_t next_message_ = 1;
};

class MailFolderCommands : public TreeSuite {};

TEST_F(MailFolderCommands, CreatePaths) {
  // Counted from the folders the suite's earlier tests left.
  const std::size_t folders_before = meta().folders.size();
  const auto acme = folder("Clients/Acme");
  auto m = meta();
  const auto clients = named(m, "Clients");
  ASSERT_TRUE(clients.has_value());
  EXPECT_EQ(m.folders.at(acme).parent, clients);
  // The first part is found again in another case; only the last is made.
  const auto beta = folder("clients/Beta");
  m = meta();
  EXPECT_EQ(m.folders.at(beta).parent, clients);
  // Three more, not four: Clients and Acme from the first path, Beta alone from the second.
  EXPECT_EQ(m.folders.size(), folders_before + 3);
  // Spaces around the name are dropped before it is stored.
  const auto work = folder("  Work  ");
  EXPECT_EQ(named(meta(), "Work"), work);
  EXPECT_NE(folder("Sub", key(*clients)), 0u);

  // One part plus sixteen more makes 17, one too many; the path of 16 below is accepted at the end
  // of the test. The two use different letters, so neither can meet a folder of the other.
  std::string seventeen = "p";
  for (int i = 0; i < 16; ++i) seventeen += "/p";
  std::string sixteen = "q";
  for (int i = 0; i < 15; ++i) sixteen += "/q";
  const std::string long_name(129, 'x');
  struct Case {
    std::string body;
    std::string reply;
  };
  const std::vector<Case> refused = {
      {R"({"name":")" + seventeen + "\"}", kInvalidName},
      {R"({"name":"a//b"})", kInvalidName},
      {R"({"name":"/a"})", kInvalidName},
      {R"({"name":"a/"})", kInvalidName},
      {R"({"name":"   "})", kInvalidName},
      {R"({"name":")" + long_name + "\"}", kInvalidName},
      {R"({"name":"a\tb"})", kInvalidName},
      {R"({"name":"clients/acme"})", kInvalidName},
      // A later part refused: the new first part is not made either.
      {R"({"name":"Fresh/x\u0007y"})", kInvalidName},
      {R"({"name":"A","parent":"inbox"})", kInvalidSetting},
      {R"({"name":"A","parent":"unread"})", kNotFound},
      {R"({"name":"A","parent":"label:1"})", kNotFound},
      {R"({"name":"A","parent":"folder:999"})", kNotFound},
      {R"({"name":"A","parent":""})", kNotFound},
  };
  const auto before = meta();
  for (const auto& c : refused) {
    EXPECT_EQ(call("mail_folder_create", c.body), c.reply) << c.body;
  }
  // The whole map is compared, so a path made halfway before its refusal, such as Fresh, would
  // show here.
  EXPECT_EQ(meta().folders, before.folders);
  EXPECT_NE(folder(std::string(64, 'y') + std::string(64, 'z')), 0u);  // 128 bytes
  EXPECT_NE(folder(sixteen), 0u);
  // Without a name the arguments themselves are refused. Only the start of the reply is checked,
  // not its wording.
  EXPECT_EQ(call("mail_folder_create", R"({"parent":"inbox"})").rfind("err:", 0), 0u);
}

TEST_F(MailFolderCommands, RenameAndMove) {
  const auto work = folder("Job");
  const auto home = folder("House");
  const auto child = folder("Job/Child");
  const auto grandchild = folder("Job/Child/Grand");
  struct Case {
    std::string command;
    std::string body;
    std::string reply;
  };
  // These run in order on one tree, and the order counts. Job holds Child, which holds Grand, so
  // moving Job below Grand would close a loop and is refused; the last case takes Child to House,
  // after which Grand would no longer lie below Job. HOUSE clashes with the sibling House, while
  // JOB meets only the folder being renamed and passes.
  const std::vector<Case> cases = {
      {"mail_folder_rename", R"({"folder":"inbox","name":"X"})", kInvalidSetting},
      {"mail_folder_rename", R"({"folder":"folder:999","name":"X"})", kNotFound},
      {"mail_folder_rename", R"({"folder":")" + key(work) + R"(","name":"a/b"})", kInvalidName},
      {"mail_folder_rename", R"({"folder":")" + key(work) + R"(","name":"HOUSE"})", kInvalidName},
      {"mail_folder_rename", R"({"folder":")" + key(work) + R"(","name":"JOB"})", kNull},
      {"mail_folder_move",
       R"({"folder":")" + key(work) + R"(","parent":")" + key(grandchild) + "\"}", kInvalidSetting},
      {"mail_folder_move", R"({"folder":")" + key(work) + R"(","parent":")" + key(work) + "\"}",
       kInvalidSetting},
      {"mail_folder_move", R"({"folder":")" + key(work) + R"(","parent":"archive"})",
       kInvalidSetting},
      {"mail_folder_move", R"({"folder":"sent"})", kInvalidSetting},
      {"mail_folder_move", R"({"folder":")" + key(child) + R"(","parent":"label:5"})", kNotFound},
      {"mail_folder_move", R"({"folder":")" + key(child) + R"(","parent":")" + key(home) + "\"}",
       kNull},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.command, c.body), c.reply) << c.body;
  auto m = meta();
  EXPECT_EQ(m.folders.at(work).name, "JOB");
  EXPECT_EQ(m.folders.at(child).parent, home);
  // Grand was not named in any move: it keeps Child as its parent and so travels with it.
  EXPECT_EQ(m.folders.at(grandchild).parent, child);

  // To the present parent: null, nothing written.
  EXPECT_EQ(call("mail_folder_move",
                 R"({"folder":")" + key(child) + R"(","parent":")" + key(home) + "\"}"),
            kNull);
  EXPECT_EQ(meta(), m);
  // To the top beside a folder of the same name in another case.
  folder("grand");
  EXPECT_EQ(call("mail_folder_move", R"({"folder":")" + key(grandchild) + "\"}"), kInvalidName);
}

TEST_F(MailFolderCommands, DeleteModes) {
  const auto clients = folder("Customers");
  const auto acme = folder("Acme", key(clients));
  const auto beta = folder("Beta", key(clients));
  // Lies at the top level to clash with Acme, which comes up from Customers when that is deleted.
  folder("acme");
  const auto in_clients = message(FolderRef::user(clients));
  const auto in_acme = message(FolderRef::user(acme));
  // Lies in the trash with Customers as the folder it would return to. That reference has to be
  // changed on deletion too, or it would point to a folder that no longer exists.
  const auto trashed = message(FolderRef::of(FolderRef::kTrash), FolderRef::user(clients));

  // Modes are matched with their exact case, unlike folder names. The refusal names the argument
  // and the command and lists the accepted values.
  const auto wrong =
      call("mail_folder_delete", R"({"folder":")" + key(clients) + R"(","mode":"Move_up"})");
  EXPECT_NE(wrong.find("invalid args `mode` for command `mail_folder_delete`"), std::string::npos)
      << wrong;
  EXPECT_NE(wrong.find("move_up"), std::string::npos) << wrong;
  EXPECT_NE(wrong.find("archive_all"), std::string::npos) << wrong;
  EXPECT_EQ(call("mail_folder_delete", R"({"folder":"trash"})"), kInvalidSetting);
  EXPECT_EQ(call("mail_folder_delete", R"({"folder":"unread"})"), kNotFound);

  // No mode: the folder alone goes, its children come up (the clashing one renamed), its mail to
  // archive, also the return folder of what is in the trash.
  EXPECT_EQ(call("mail_folder_delete", R"({"folder":")" + key(clients) + "\"}"), kNull);
  auto m = meta();
  EXPECT_FALSE(m.folders.contains(clients));
  // Acme meets acme at the top level and gets a number; Beta meets nothing and keeps its name.
  EXPECT_EQ(m.folders.at(acme).name, "Acme (2)");
  EXPECT_EQ(m.folders.at(acme).parent, std::nullopt);
  EXPECT_EQ(m.folders.at(beta).name, "Beta");
  EXPECT_EQ(m.folders.at(beta).parent, std::nullopt);
  EXPECT_EQ(item(in_clients).folder, FolderRef::of(FolderRef::kArchive));
  // The child folder keeps its number when it comes up, so the mail in it needs no move.
  EXPECT_EQ(item(in_acme).folder, FolderRef::user(acme));
  EXPECT_EQ(item(trashed).previous_folder, FolderRef::of(FolderRef::kArchive));

  // Under a parent, "move_up" files the mail in the parent.
  const auto parent = folder("Parent");
  const auto middle = folder("Middle", key(parent));
  const auto in_middle = message(FolderRef::user(middle));
  EXPECT_EQ(call("mail_folder_delete", R"({"folder":")" + key(middle) + R"(","mode":"move_up"})"),
            kNull);
  EXPECT_EQ(item(in_middle).folder, FolderRef::user(parent));

  // "archive_all": the whole subtree.
  const auto top = folder("Top/Mid/Leaf");
  m = meta();
  // The variable top holds the number of Leaf, the last part of the path, so Top itself has to be
  // looked up by name.
  const auto top_id = *named(m, "Top");
  const auto in_leaf = message(FolderRef::user(top));
  const auto from_leaf = message(FolderRef::of(FolderRef::kTrash), FolderRef::user(top));
  EXPECT_EQ(
      call("mail_folder_delete", R"({"folder":")" + key(top_id) + R"(","mode":"archive_all"})"),
      kNull);
  m = meta();
  EXPECT_FALSE(named(m, "Top") || named(m, "Mid") || named(m, "Leaf"));
  EXPECT_EQ(item(in_leaf).folder, FolderRef::of(FolderRef::kArchive));
  // Leaf lies two levels below the deleted folder, so return folders are corrected for the whole
  // subtree.
  EXPECT_EQ(item(from_leaf).previous_folder, FolderRef::of(FolderRef::kArchive));
}

TEST_F(MailFolderCommands, AutoTag) {
  const auto tagged = folder("Tagged");
  const auto tag = label("Receipts");
  EXPECT_EQ(
      call("mail_folder_auto_tag", R"({"folder":"inbox","label":")" + key(tag, "label") + "\"}"),
      kInvalidSetting);
  // An empty label text is refused as not found; clearing the tag takes a JSON null, as at the end
  // of this test.
  EXPECT_EQ(call("mail_folder_auto_tag", R"({"folder":")" + key(tagged) + R"(","label":""})"),
            kNotFound);
  // A plus sign before the number is accepted and not kept: label:+3 means label 3, and the number
  // stored is compared next.
  EXPECT_EQ(call("mail_folder_auto_tag", R"({"folder":")" + key(tagged) + R"(","label":"label:+)" +
                                             std::to_string(tag) + "\"}"),
            kNull);
  EXPECT_EQ(meta().folders.at(tagged).auto_tag, tag);
  // Put into the folder through the store after the tag was set, yet it stays without a label: the
  // move action applies the tag, not the mere presence in the folder. Moving another message there
  // does not tag it later either.
  const auto before = message(FolderRef::user(tagged));
  const auto a = message(FolderRef::of(FolderRef::kInbox));
  const auto b = message(FolderRef::of(FolderRef::kInbox));
  const auto target = [](const proto::Id16& id) {
    return R"({"conversations":[")" + api::id_text(id) + "\"]}";
  };
  const std::string move = R"({"kind":"move","folder":")" + key(tagged) + "\"}";
  EXPECT_EQ(act("mail_action", target(a), move), "ok:1");
  EXPECT_EQ(item(a).labels, std::set<std::uint32_t>{tag});
  EXPECT_TRUE(item(before).labels.empty());
  // The counterpart to the move above: an action that leads to some other folder adds no label.
  EXPECT_EQ(act("mail_action", target(b), R"({"kind":"archive"})"), "ok:1");
  EXPECT_TRUE(item(b).labels.empty());
  EXPECT_EQ(call("mail_folder_auto_tag", R"({"folder":")" + key(tagged) + R"(","label":null})"),
            kNull);
  EXPECT_EQ(meta().folders.at(tagged).auto_tag, std::nullopt);
}

// A deletion moves its messages and leaves their documents as the index has them: the search
// command finds them in the archive, and no longer in their old folders, as soon as it answers;
// by a word's beginning too.
TEST_F(MailFolderCommands, ADeletedFoldersMessagesAreFoundInTheArchiveAtOnce) {
  const auto index = api::session_index(*session_);
  ASSERT_NE(index, nullptr);
  const auto gone = folder("Goner");
  const auto child = folder("Kept", key(gone));
  const auto id = message(FolderRef::user(gone));
  const auto inner = message(FolderRef::user(child));
  const auto other = message(FolderRef::of(FolderRef::kInbox));
  // The three texts share one invented word, so a search for it depends on these messages alone,
  // and the folder filters are what tells them apart.
  testing::store_text(*world_, session_, id, "wombatcello gone");
  testing::store_text(*world_, session_, inner, "wombatcello kept");
  testing::store_text(*world_, session_, other, "wombatcello inbox");
  const std::vector<proto::Id16> written{id, inner, other};
  // The test's only write to the index, made before the deletion. What the searches find
  // afterwards in other folders therefore comes from these same documents.
  ASSERT_TRUE(index->update_messages(written, {}).has_value());
  using Ids = std::set<proto::Id16>;
  ASSERT_EQ(testing::found(session_, "wombatcello"), (Ids{id, inner, other}));
  // The ids among the search command's hits.
  const auto hits = [&](const std::string& query) {
    const auto reply = call("search_messages", R"({"request":{"query":")" + query + R"("}})");
    EXPECT_EQ(reply.rfind("ok:", 0), 0u) << reply;
    Ids out;
    // Looks for each written id, in quotes, in the raw reply. A hit on any other message would go
    // unnoticed, which is why the searched word must be this test's own.
    for (const auto& m : written) {
      if (reply.find('"' + api::id_text(m) + '"') != std::string::npos) out.insert(m);
    }
    return out;
  };
  // The folder filter ignores case and does not reach into subfolders: the message in Kept is
  // missing here and is found only by the full path.
  EXPECT_EQ(hits("wombatcello in:goner"), Ids{id});
  EXPECT_EQ(hits("wombatcello in:goner/kept"), Ids{inner});
  EXPECT_EQ(call("mail_folder_delete", R"({"folder":")" + key(gone) + R"(","mode":"archive_all"})"),
            kNull);
  EXPECT_EQ(item(id).folder, FolderRef::of(FolderRef::kArchive));
  EXPECT_EQ(item(inner).folder, FolderRef::of(FolderRef::kArchive));
  // The deletion has queued no documents to be written again, so the results below do not wait for
  // an indexing run.
  EXPECT_TRUE(index->pending().empty());
  EXPECT_EQ(hits("wombatcello in:archive"), (Ids{id, inner}));
  // Naming a folder that is gone is no error: hits() expects a reply starting with ok:, and this
  // one just holds none of the ids.
  EXPECT_EQ(hits("wombatcello in:goner"), Ids{});
  EXPECT_EQ(hits("wombatcello in:goner/kept"), Ids{});
  EXPECT_EQ(hits("wombatcello in:inbox"), Ids{other});
  EXPECT_EQ(hits("wombatcello"), (Ids{id, inner, other}));
  // A word's beginning, alone and within a folder.
  EXPECT_EQ(hits("wombat"), Ids{});
  // Without the star only whole words match, so wombat alone found nothing. With it the beginning
  // is enough, and case is ignored.
  EXPECT_EQ(hits("WOMBAT*"), (Ids{id, inner, other}));
  EXPECT_EQ(hits("wombat* in:archive"), (Ids{id, inner}));
}

// A suite of its own, because the limit counts all folders of the mailbox and those left by other
// tests would use up part of it.
class MailFolderLimit : public TreeSuite {};

TEST_F(MailFolderLimit, TheThousandAndFirstIsRefused) {
  // The store makes f0 to f998 in one change, the command then makes the thousandth, and the next
  // is refused. A failed ASSERT_TRUE leaves only this lambda, not the test; the count at the end
  // would then show the shortfall.
  change([](mail::Mailbox& m) {
    for (int i = 0; i < 999; ++i) ASSERT_TRUE(mail::create_folder(m, "f" + std::to_string(i), {}));
  });
  EXPECT_NE(folder("last"), 0u);
  EXPECT_EQ(call("mail_folder_create", R"({"name":"one more"})"), kInvalidName);
  EXPECT_EQ(meta().folders.size(), 1'000u);
}

class MailLabelCommands : public TreeSuite {};

TEST_F(MailLabelCommands, CreateRenameMove) {
  const auto made = call("mail_label_create", R"({"name":"Clients/Acme","color":"#3366FF"})");
  const auto acme = node_of(made);
  ASSERT_NE(acme, 0u) << made;
  auto m = meta();
  const auto clients = m.labels.at(acme).parent;
  ASSERT_TRUE(clients.has_value());
  EXPECT_EQ(m.labels.at(acme).color, "#3366FF");
  // The colour belongs to the last part of the path; a parent made on the way gets none.
  EXPECT_EQ(m.labels.at(*clients).color, std::nullopt);
  const auto beta = node_of(call("mail_label_create", R"({"name":"clients/Beta"})"));
  EXPECT_EQ(meta().labels.at(beta).parent, clients);

  // A colour is # and exactly six hex digits: these have five digits, no #, seven digits, a letter
  // beyond F, and nothing at all. A bad colour gets the same reply as a bad name, so each case has
  // a new, valid name to leave the colour as the only reason.
  for (const char* colour : {"#3366f", "3366ff", "#3366ffa", "#GG66ff", ""}) {
    EXPECT_EQ(call("mail_label_create",
                   R"({"name":"C)" + std::string(colour) + R"(","color":")" + colour + "\"}"),
              kInvalidName)
        << colour;
  }
  const auto cased = node_of(call("mail_label_create", R"({"name":"Cased","color":"#ABCdef"})"));
  // The letters of a colour are stored in the case they were given.
  EXPECT_EQ(meta().labels.at(cased).color, "#ABCdef");

  // A folder's key, a bare name and an empty text are all no label; labels are addressed by their
  // key alone.
  for (const char* parent : {"folder:3", "Work", ""}) {
    EXPECT_EQ(call("mail_label_create", R"({"name":"P","parent":")" + std::string(parent) + "\"}"),
              kNotFound)
        << parent;
  }
  const auto under = node_of(call("mail_label_create", R"({"name":"Under","parent":"label:+)" +
                                                           std::to_string(*clients) + "\"}"));
  EXPECT_EQ(meta().labels.at(under).parent, clients);

  // A rename without a colour clears it; another case of the own name passes, a sibling's not.
  EXPECT_EQ(call("mail_label_rename", R"({"label":")" + key(acme, "label") + R"(","name":"ACME"})"),
            kNull);
  EXPECT_EQ(meta().labels.at(acme).color, std::nullopt);
  EXPECT_EQ(meta().labels.at(acme).name, "ACME");
  EXPECT_EQ(call("mail_label_rename", R"({"label":")" + key(acme, "label") + R"(","name":"beta"})"),
            kInvalidName);
  EXPECT_EQ(call("mail_label_rename",
                 R"({"label":")" + key(acme, "label") + R"(","name":"Acme","color":"#zzzzzz"})"),
            kInvalidName);
  EXPECT_EQ(call("mail_label_rename", R"({"label":"label:999","name":"X"})"), kNotFound);

  // A folder of the same name does not clash.
  EXPECT_NE(folder("Cased"), 0u);

  const auto leaf = node_of(call("mail_label_create", R"({"name":"A1/B1/C1"})"));
  // Two steps up from C1: first to B1, then to A1.
  const auto a1 = *meta().labels.at(*meta().labels.at(leaf).parent).parent;
  EXPECT_EQ(call("mail_label_move", R"({"label":")" + key(a1, "label") + R"(","parent":")" +
                                        key(leaf, "label") + "\"}"),
            kInvalidSetting);
  // A1 is already at the top level, and a move without a parent asks for just that, so nothing may
  // change.
  const auto before = meta();
  EXPECT_EQ(call("mail_label_move", R"({"label":")" + key(a1, "label") + "\"}"), kNull);
  EXPECT_EQ(meta(), before);
  EXPECT_EQ(call("mail_label_move", R"({"label":")" + key(a1, "label") + R"(","parent":")" +
                                        key(*clients, "label") + "\"}"),
            kNull);
  EXPECT_EQ(meta().labels.at(a1).parent, clients);
}

TEST_F(MailLabelCommands, DeleteClearsMessagesAndAutoTags) {
  const auto top = label("Urgent");
  const auto acme = node_of(call("mail_label_create", R"({"name":"Urgent/Acme"})"));
  // Takes the name at the top level, so that Urgent's child has to become Acme (2) when it comes
  // up.
  const auto other = label("acme");
  const auto tagged = folder("Tagged");
  ASSERT_EQ(call("mail_folder_auto_tag",
                 R"({"folder":")" + key(tagged) + R"(","label":")" + key(top, "label") + "\"}"),
            kNull);
  const auto id = message(FolderRef::of(FolderRef::kInbox));
  change([&](mail::Mailbox& m) {
    // A copy of the stored item, so the new labels count only once put_item writes it back.
    auto it = *mail::mailbox_find(m, id);
    it.labels = {top, other};
    mail::put_item(m, it);
  });
  EXPECT_EQ(call("mail_label_delete", R"({"label":"Urgent"})"), kNotFound);
  EXPECT_EQ(call("mail_label_delete", R"({"label":")" + key(top, "label") + "\"}"), kNull);
  const auto m = meta();
  EXPECT_FALSE(m.labels.contains(top));
  EXPECT_EQ(m.labels.at(acme).name, "Acme (2)");
  EXPECT_EQ(m.labels.at(acme).parent, std::nullopt);
  // The folder must lose its tag with the label, or later moves into it would apply a number that
  // no label has.
  EXPECT_EQ(m.folders.at(tagged).auto_tag, std::nullopt);
  // Only the deleted label goes; the message keeps its other one and stays in its folder.
  EXPECT_EQ(item(id).labels, std::set<std::uint32_t>{other});
  EXPECT_EQ(item(id).folder, FolderRef::of(FolderRef::kInbox));
}

// Without a running session every tree command answers not_initialized.
TEST(MailTreeWithoutSession, NotInitialized) {
  testing::MailWorld w;
  // Ends before the message text, which is left open. Both bodies below are well formed, so the
  // refusal comes from the absent session and not from the arguments.
  const std::string none = R"(err:{"code":"not_initialized","message":)";
  EXPECT_EQ(w.invoke("mail_folder_create", R"({"name":"A"})").rfind(none, 0), 0u);
  EXPECT_EQ(w.invoke("mail_label_delete", R"({"label":"label:1"})").rfind(none, 0), 0u);
}

}  // namespace
}  // namespace vantrel::shell
