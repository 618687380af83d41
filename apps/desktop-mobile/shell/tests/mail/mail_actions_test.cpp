/*
 * Sends mail commands by name with JSON arguments and compares the reply text, then looks past the
 * reply at what the command left in the mailbox, the search index, the engine's events or the list
 * of opened links. Each test adds the conversations it acts on and rebuilds their message ids with
 * mail_id. Tests that break, stop or do without the search index start a separate session through
 * OwnSession, which takes over the commands' slot and gives it back at the end of its scope. The
 * last test drives the undo log directly, with times passed in as plain numbers.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <variant>

#include "mail/mail_fixture.hpp"
#include "mail/mail_session_suite.hpp"
#include "vantrel/api/mail/mail_actions.hpp"
#include "vantrel/api/mail/mail_views.hpp"
#include "vantrel/api/session/session_index.hpp"
#include "vantrel/mail/delivery/blocking_jobs.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/mailbox/trees.hpp"
#include "vantrel/mail/store/content_records.hpp"
#include "vantrel/shell/host/fake_desktop_services.hpp"
#include "vantrel/testing/session_world.hpp"

namespace vantrel::shell {
namespace {

using proto::FolderRef;
using testing::found;
using testing::kInvalidSetting;
using testing::kNotFound;
using testing::mail_id;
using testing::mail_item;
using testing::MailSessionSuite;
using testing::MailWorld;
using testing::store_text;

class MailActions : public MailSessionSuite {};

TEST_F(MailActions, Table) {
  // Three received messages and two sent ones. The first byte of the conversation id is the tag
  // from which mail_id rebuilds the message ids: 0 to 2 are the inbox messages, 3 and 4 the sent
  // ones.
  const auto a = conversation(3, 2);
  // Naming a folder limits the action to the messages in it, so 3 of the 5 move and the sent ones
  // stay put. Without a folder the action reaches the whole conversation, hence "ok:5" below,
  // trashed messages included.
  EXPECT_EQ(act("mail_action", conv(a, "inbox"), R"({"kind":"trash"})"), "ok:3");
  EXPECT_EQ(item(mail_id(0, a[0])).folder, FolderRef::of(FolderRef::kTrash));
  EXPECT_EQ(item(mail_id(4, a[0])).folder, FolderRef::of(FolderRef::kSent));
  EXPECT_EQ(act("mail_action", conv(a), R"({"kind":"mark_unread"})"), "ok:5");

  const auto b = conversation(2, 0);
  const auto c = conversation(2, 0);
  // Moving to the archive and archiving must be the same action, so two equal conversations are
  // sent through the two forms and compared by reply and by resulting folder.
  EXPECT_EQ(act("mail_action", conv(b), R"({"kind":"move","folder":"archive"})"),
            act("mail_action", conv(c), R"({"kind":"archive"})"));
  EXPECT_EQ(item(mail_id(1, b[0])).folder, item(mail_id(1, c[0])).folder);
  // Drafts is a real folder but no valid target for a move, so the setting is invalid. A label
  // that can't be resolved is reported as not found instead.
  EXPECT_EQ(act("mail_action", conv(b), R"({"kind":"move","folder":"drafts"})"), kInvalidSetting);
  EXPECT_EQ(act("mail_action", conv(b), R"({"kind":"add_label","label":"Work"})"), kNotFound);

  // The furthest snooze is 366 days: 366 * 86,400 = 31,622,400 seconds. If the clock ticks between
  // this reading and the command, the accepted value only moves further inside the limit. The
  // refused one lies 60 seconds beyond it, so that a slow run doesn't bring it into range.
  const auto t = now();
  EXPECT_EQ(
      act("mail_action", conv(c), R"({"kind":"snooze","until":)" + std::to_string(t - 1) + "}"),
      kInvalidSetting);
  EXPECT_EQ(act("mail_action", conv(c),
                R"({"kind":"snooze","until":)" + std::to_string(t + 31'622'400) + "}"),
            "ok:2");
  EXPECT_EQ(act("mail_action", conv(c),
                R"({"kind":"snooze","until":)" + std::to_string(t + 31'622'400 + 60) + "}"),
            kInvalidSetting);

  // 10,000 ids pass the count and are looked up; 10,001 are refused before any lookup.
  std::string ids;
  // Every entry is the same well-formed id that no conversation has. The limit therefore counts
  // list entries, not distinct ids, and the separator is left out only before the first one.
  for (int i = 0; i < 10'000; ++i)
    ids += std::string(i ? "," : "") + "\"" + std::string(32, 'f') + "\"";
  EXPECT_EQ(act("mail_action", R"({"conversations":[)" + ids + "]}", R"({"kind":"mark_read"})"),
            kNotFound);
  ids += ",\"x\"";
  EXPECT_EQ(act("mail_action", R"({"conversations":[)" + ids + "]}", R"({"kind":"mark_read"})"),
            kInvalidSetting);
}

TEST_F(MailActions, AllOfTheInbox) {
  const auto a = conversation(2, 1);
  EXPECT_EQ(act("mail_action", conv(a), R"({"kind":"mark_unread"})"), "ok:3");
  const auto r = act("mail_action", R"({"all":"inbox"})", R"({"kind":"mark_read"})");
  // The prefix is checked with an assertion because stoul below would throw on the text of an
  // error reply. The three characters skipped there are "ok:".
  ASSERT_EQ(r.rfind("ok:", 0), 0u) << r;
  // Only a lower bound holds here, since the inbox may contain conversations other than this one.
  EXPECT_GE(std::stoul(r.substr(3)), 2u);
  EXPECT_TRUE(item(mail_id(0, a[0])).read);
  EXPECT_TRUE(item(mail_id(1, a[0])).read);
  // Marking acts on whole conversations: the reply in sent is read too.
  EXPECT_TRUE(item(mail_id(2, a[0])).read);
  EXPECT_EQ(w.invoke("mail_locate", R"({"id":")" + api::id_text(mail_id(2, a[0])) + "\"}"),
            R"(ok:{"conversationId":")" + api::id_text(a) + R"(","folder":"sent"})");
}

TEST_F(MailActions, TheIndexFollowsTheirMessages) {
  // The rest of the test needs a session that has an index, so it stops here without one.
  ASSERT_NE(api::session_index(*session_), nullptr);
  const auto a = conversation(2, 0);
  const auto first = mail_id(0, a[0]);
  const auto second = mail_id(1, a[0]);
  // store_text puts the bodies in the store only. The first search coming back empty proves that
  // no document exists until an action writes one.
  store_text(*world_, session_, first, "quokkaflute alpha");
  store_text(*world_, session_, second, "quokkaflute beta");
  using Ids = std::set<proto::Id16>;
  EXPECT_EQ(found(session_, "quokkaflute"), Ids{});
  // Flags are not in the documents: marking writes none of them.
  EXPECT_EQ(act("mail_action", conv(a), R"({"kind":"mark_unread"})"), "ok:2");
  EXPECT_EQ(found(session_, "quokkaflute"), Ids{});
  // A new folder is: both documents are written, each findable by its own words.
  EXPECT_EQ(act("mail_action", conv(a), R"({"kind":"archive"})"), "ok:2");
  EXPECT_EQ(found(session_, "quokkaflute"), (Ids{first, second}));
  EXPECT_EQ(found(session_, "quokkaflute beta"), Ids{second});
  // A message removed from the mailbox stops being found.
  auto removed = world_->run(
      mail::expire_items(api::session_engine(*session_), std::vector<proto::Id16>{second}));
  // The removal went through the engine and not through a command, so this also shows that the
  // index follows the mailbox whoever changes it.
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(found(session_, "quokkaflute"), Ids{first});
}

// A session of its own, current in the commands' slot while it lives (the `Mail` state's cell
// is set once, so the slot's current session is swapped instead).
struct OwnSession {
  // Starts the named account and puts it in the slot. When the start fails, the constructor
  // returns early with a null session and an untouched slot, and the destructor then has nothing
  // to undo. Tests must check session before they use it.
  OwnSession(vantrel::testing::SessionWorld& world, std::shared_ptr<api::SessionSlot> slot,
             const std::string& name, bool search_on)
      : world(world), slot(std::move(slot)) {
    auto account = world.unlock(name);
    auto config = world.config(true);
    // With this off the session runs without an index and session_index answers null.
    config.search_on = search_on;
    // The account is passed here first and moved into the AppSession afterwards; the other order
    // would start the session with a moved-from account.
    auto started = world.start(account, std::move(config));
    EXPECT_TRUE(started.has_value())
        << (started ? std::string_view() : proto::error_kind_name(started.error()));
    if (!started) return;
    session = *started;
    // The constructor's parameter hides the member of the same name and has already been moved
    // from, so this-> is needed to reach the pointer that still holds the slot.
    std::unique_lock lock(this->slot->current_mutex);
    previous = std::exchange(
        this->slot->current,
        std::make_shared<api::AppSession>(
            std::move(account), session,
            std::make_shared<api::SettingsService>(proto::AppSettings{}), nullptr, 0));
  }
  // The earlier session returns to the slot before this one is stopped, so that commands don't
  // find a stopped session there. The lock is released at the end of the inner block and isn't
  // held during the stop. A test that stopped the session itself must reset the handle, or it
  // would be stopped twice.
  ~OwnSession() {
    if (previous) {
      std::unique_lock lock(slot->current_mutex);
      slot->current = std::move(previous);
    }
    if (session) world.stop(session);
  }
  // Three inbox messages of one conversation, each with a stored body.
  proto::Id16 conversation(const std::string& text) {
    // The tag is fixed, so tests can name the messages as mail_id(k, 0x70), and the conversation
    // shares its id with message 0. Sessions don't collide because each test uses an account name
    // of its own.
    const auto thread = mail_id(0, 0x70);
    auto put = [&](mail::Mailbox& m) {
      for (std::uint32_t k = 0; k < 3; ++k) {
        mail::put_item(
            m, mail_item(mail_id(k, 0x70), thread, 1'000 + k, FolderRef::of(FolderRef::kInbox)));
      }
    };
    // The items are put straight into the mailbox through the engine, not by a command, and the
    // bodies follow once the items exist.
    auto r = world.run(mail::mailbox_call(api::session_engine(*session), put));
    EXPECT_TRUE(r.has_value());
    for (std::uint32_t k = 0; k < 3; ++k) {
      store_text(world, session, mail_id(k, 0x70), text);
    }
    return thread;
  }
  proto::FolderRef folder(const proto::Id16& id) {
    // An unknown id leaves this at its default value and raises no failure. The folder is copied
    // out inside the call, so no pointer into the mailbox outlives it.
    proto::FolderRef out;
    auto r = world.run(mail::mailbox_call(api::session_engine(*session), [&](mail::Mailbox& m) {
      if (const auto* it = mail::mailbox_find(m, id)) out = it->folder;
    }));
    EXPECT_TRUE(r.has_value());
    return out;
  }

  vantrel::testing::SessionWorld& world;
  std::shared_ptr<api::SessionSlot> slot;
  api::AppSessionHandle previous;
  api::SessionHandle session;
};

TEST_F(MailActions, AFailingIndexJobAnswersItsKindWhileTheActionStays) {
  OwnSession own(*world_, slot_, "mailer-broken-index", true);
  ASSERT_NE(own.session, nullptr);
  const auto a = own.conversation("numbatharp");
  // The index's folder of sealed files replaced by a plain file: no index file can be written.
  std::filesystem::path folder;
  // The search folder is found by its name somewhere below the account's directory. It is renamed
  // and not deleted, so that the real index can be put back at the end.
  for (const auto& e :
       std::filesystem::recursive_directory_iterator(world_->dir("mailer-broken-index"))) {
    if (e.is_directory() && e.path().filename() == "search") folder = e.path();
  }
  ASSERT_FALSE(folder.empty());
  std::filesystem::rename(folder, folder.string() + ".moved");
  std::ofstream(folder) << "not a folder";
  // Subscribed before the action, so that the action's own event is received.
  auto events = api::session_engine(*own.session)->events.subscribe();
  const auto reply = act("mail_action", conv(a), R"({"kind":"trash"})");
  // Only the start of the reply is compared: the code is fixed, the message text after it isn't
  // part of the check.
  EXPECT_EQ(reply.rfind(R"(err:{"code":"storage_failed")", 0), 0u) << reply;
  // The mailbox change comes before the index write and isn't rolled back when that write fails.
  EXPECT_EQ(own.folder(mail_id(2, 0x70)), FolderRef::of(FolderRef::kTrash));
  std::size_t changed = 0;
  // Empties the queue without waiting. Other events are passed over; at least one Changed must be
  // there, so listeners learn of the move although the command answered with an error.
  for (auto e = events.try_recv(); e; e = events.try_recv()) {
    if (std::holds_alternative<mail::engine_event::Changed>(e->value)) ++changed;
  }
  EXPECT_GE(changed, 1u);
  // The undoable form answers the same kind and keeps no entry.
  const auto undoable = act("mail_action_undoable", conv(a), R"({"kind":"restore"})");
  EXPECT_EQ(undoable.rfind(R"(err:{"code":"storage_failed")", 0), 0u) << undoable;
  EXPECT_EQ(own.folder(mail_id(2, 0x70)), FolderRef::of(FolderRef::kInbox));
  // Token "1" would be the first one handed out, so not finding it shows that the failed action
  // left nothing to undo.
  EXPECT_EQ(w.invoke("mail_undo", R"({"token":"1"})"), kNotFound);
  // The plain file has to go first, since a directory can't be renamed onto it. Both steps run
  // before own is destroyed, so the session stops with its real folder in place.
  std::filesystem::remove(folder);
  std::filesystem::rename(folder.string() + ".moved", folder);
}

TEST_F(MailActions, TheIndexLivesWithTheSession) {
  const auto a = [&] {
    OwnSession own(*world_, slot_, "mailer-index-life", true);
    // This lambda returns a value, so the fatal ASSERT macros, which return nothing, wouldn't
    // compile here.
    EXPECT_NE(own.session, nullptr);
    const auto thread = own.conversation("dingoviol");
    EXPECT_EQ(act("mail_action", conv(thread), R"({"kind":"trash"})"), "ok:3");
    EXPECT_EQ(found(own.session, "dingoviol").size(), 3u);
    // The stop closes the index before the store.
    auto index = api::session_index(*own.session);
    world_->stop(own.session);
    // Without the reset the destructor of own would stop the session a second time.
    own.session.reset();
    const auto after = index->matching_ids("dingoviol", {}, 10);
    EXPECT_FALSE(after.has_value());
    if (!after) {
      EXPECT_EQ(after.error(),
                (search::SearchError{search::SearchError::Kind::Index, "writer unavailable"}));
    }
    return thread;
  }();
  // The next session of the account opens the same index with its documents.
  OwnSession again(*world_, slot_, "mailer-index-life", true);
  ASSERT_NE(again.session, nullptr);
  // Nothing has been written in this session yet, so the three hits can only come from documents
  // the earlier session left on disk.
  EXPECT_EQ(found(again.session, "dingoviol").size(), 3u);
  EXPECT_EQ(act("mail_action", conv(a), R"({"kind":"restore"})"), "ok:3");
  EXPECT_EQ(found(again.session, "dingoviol").size(), 3u);
}

TEST_F(MailActions, WithoutAnIndexActionsWorkAsBefore) {
  OwnSession own(*world_, slot_, "mailer-no-index", false);
  ASSERT_NE(own.session, nullptr);
  EXPECT_EQ(api::session_index(*own.session), nullptr);
  const auto a = own.conversation("bilbyoboe");
  EXPECT_EQ(act("mail_action", conv(a), R"({"kind":"trash"})"), "ok:3");
  // These messages were in the trash before this action, and the undo puts them back there and not
  // in the inbox: it reverses one action, not the whole history.
  EXPECT_EQ(act("mail_action_undoable", conv(a), R"({"kind":"archive"})"),
            R"(ok:{"changed":3,"undo":"1"})");
  EXPECT_EQ(w.invoke("mail_undo", R"({"token":"1"})"), "ok:3");
  EXPECT_EQ(own.folder(mail_id(1, 0x70)), FolderRef::of(FolderRef::kTrash));
}

class MailOpen : public MailSessionSuite {};

TEST_F(MailOpen, MarksTheUnreadOnce) {
  const auto a = conversation(3, 1);
  EXPECT_EQ(act("mail_action", conv(a), R"({"kind":"mark_unread"})"), "ok:4");
  const std::string open = R"({"id":")" + api::id_text(a) + "\"}";
  // The sent message counts too, so 3 + 1 = 4 are marked. The second call finds nothing unread and
  // answers 0 instead of failing.
  EXPECT_EQ(w.invoke("mail_open_conversation", open), "ok:4");
  EXPECT_TRUE(item(mail_id(3, a[0])).read_at.has_value());
  EXPECT_EQ(w.invoke("mail_open_conversation", open), "ok:0");
  // A message id marks that message only.
  EXPECT_EQ(act("mail_action", conv(a), R"({"kind":"mark_unread"})"), "ok:4");
  EXPECT_EQ(
      w.invoke("mail_open_conversation", R"({"id":")" + api::id_text(mail_id(2, a[0])) + "\"}"),
      "ok:1");
  EXPECT_FALSE(item(mail_id(1, a[0])).read);
  // A well-formed id that matches nothing is simply a mark of zero messages, while a text that
  // can't be an id is not found.
  EXPECT_EQ(w.invoke("mail_open_conversation", R"({"id":")" + std::string(32, 'e') + "\"}"),
            "ok:0");
  EXPECT_EQ(w.invoke("mail_open_conversation", R"({"id":"e"})"), kNotFound);
}

class MailLinks : public MailSessionSuite {};

TEST_F(MailLinks, OnlyOpenableLinksAreOpened) {
  const auto a = conversation(1, 0);
  const auto id = mail_id(0, a[0]);
  // The links are numbered from 0 in document order. 0 and 1 can be opened; 2 is a file path, 3
  // inline data, 4 a web scheme without a host and 5 an address with a space in it.
  const std::string html =
      R"(<p><a href="mailto:bob@example.org">mail</a> <a href="https://example.org/a?b=1">web</a>)"
      R"( <a href="file:///etc/passwd">f</a> <a href="data:text/html,x">d</a>)"
      R"( <a href="http:">h</a> <a href="https://example.org/a b">s</a></p>)";
  store_text(*world_, session_, id, html, true);
  auto opener = std::make_shared<testing::FakeOpener>();
  // The fake records each address and launches nothing.
  w.mail->opener = opener;
  auto open = [&](std::uint32_t index, bool confirmed) {
    return w.invoke("mail_open_link", R"({"messageId":")" + api::id_text(id) + R"(","index":)" +
                                          std::to_string(index) + R"(,"confirmed":)" +
                                          (confirmed ? "true" : "false") + "}");
  };
  EXPECT_EQ(open(0, true), "ok:null");
  EXPECT_EQ(open(1, true), "ok:null");
  // Index 6 lies past the last link and gets the same answer as the refused ones.
  for (std::uint32_t refused : {2u, 3u, 4u, 5u, 6u})
    EXPECT_EQ(open(refused, true), kNotFound) << refused;
  // Even an openable link needs the confirmation. The list below holds exactly two entries, so
  // neither this call nor the refused ones reached the opener.
  EXPECT_EQ(open(0, false), kNotFound);
  EXPECT_EQ(opener->opened(),
            (std::vector<std::string>{"mailto:bob@example.org", "https://example.org/a?b=1"}));
}

class MailUndo : public MailSessionSuite {};

TEST_F(MailUndo, TokensAndRestore) {
  const auto a = conversation(3, 0);
  EXPECT_EQ(act("mail_action_undoable", conv(a), R"({"kind":"trash"})"),
            R"(ok:{"changed":3,"undo":"1"})");
  // Everything is in the trash already, so nothing changes and no token is given out.
  EXPECT_EQ(act("mail_action_undoable", conv(a), R"({"kind":"trash"})"),
            R"(ok:{"changed":0,"undo":null})");
  // In turn: trailing letters, a negative number, an empty text, 21 digits that overflow 64 bits,
  // and a number never issued. None of them uses up the entry for "1".
  for (const char* bad : {"3a", "-3", "", "123456789012345678901", "2"}) {
    EXPECT_EQ(w.invoke("mail_undo", std::string(R"({"token":")") + bad + "\"}"), kNotFound) << bad;
  }
  // The token is read as a number, so a leading plus sign still means 1.
  EXPECT_EQ(w.invoke("mail_undo", R"({"token":"+1"})"), "ok:3");
  EXPECT_EQ(item(mail_id(2, a[0])).folder, FolderRef::of(FolderRef::kInbox));
  EXPECT_EQ(w.invoke("mail_undo", R"({"token":"1"})"), kNotFound);  // used once
}

TEST_F(MailUndo, RewritesTheDocumentsItRestores) {
  const auto a = conversation(1, 0);
  const auto id = mail_id(0, a[0]);
  store_text(*world_, session_, id, "wombatlyre");
  // The body alone isn't searchable; it is this move to the trash that writes the document the
  // test then deletes.
  EXPECT_EQ(act("mail_action_undoable", conv(a), R"({"kind":"trash"})"),
            R"(ok:{"changed":1,"undo":"1"})");
  EXPECT_EQ(found(session_, "wombatlyre"), std::set<proto::Id16>{id});
  // The document dropped behind the mailbox's back; the undo writes it again.
  auto index = api::session_index(*session_);
  ASSERT_TRUE(index->delete_message(id).has_value());
  ASSERT_TRUE(index->write_messages().has_value());
  EXPECT_EQ(found(session_, "wombatlyre"), std::set<proto::Id16>{});
  EXPECT_EQ(w.invoke("mail_undo", R"({"token":"1"})"), "ok:1");
  EXPECT_EQ(found(session_, "wombatlyre"), std::set<proto::Id16>{id});
}

TEST_F(MailUndo, TwentyKept) {
  const auto a = conversation(1, 0);
  // The kinds alternate so that each round really changes the message and earns a token, "1" to
  // "21". The 21st entry pushes out the oldest, which leaves "2" to "21".
  for (int i = 0; i < 21; ++i) {
    const auto r = act("mail_action_undoable", conv(a),
                       i % 2 == 0 ? R"({"kind":"mark_unread"})" : R"({"kind":"mark_read"})");
    EXPECT_EQ(r, R"(ok:{"changed":1,"undo":")" + std::to_string(i + 1) + "\"}");
  }
  EXPECT_EQ(w.invoke("mail_undo", R"({"token":"1"})"), kNotFound);
  EXPECT_EQ(w.invoke("mail_undo", R"({"token":"21"})"), "ok:1");
  // Entries can be taken out of order. Undoing "21" left the message read, and entry "2" remembers
  // it as unread, so one message changes again.
  EXPECT_EQ(w.invoke("mail_undo", R"({"token":"2"})"), "ok:1");
}

TEST_F(MailUndo, LabelKeptWhereItWas) {
  std::uint32_t label = 0;
  // A failed assertion inside this lambda only leaves the lambda. The running tag in the name
  // keeps it distinct from other labels.
  change([&](mail::Mailbox& m) {
    auto l = mail::create_label(m, "Undo label " + std::to_string(next_tag_), std::nullopt,
                                std::nullopt);
    ASSERT_TRUE(l.has_value());
    label = *l;
  });
  const auto a = conversation(2, 0);
  change([&](mail::Mailbox& m) {
    // A copy is edited and written back, and the views are refreshed afterwards because this
    // bypasses the commands. The first message now has the label and the second doesn't.
    auto it = *mail::mailbox_find(m, mail_id(0, a[0]));
    it.labels.insert(label);
    mail::write_item(m, it);
    mail::refresh_views(m, std::vector<proto::Id16>{it.id});
  });
  const std::string key = "label:" + std::to_string(label);
  // Only the second message lacks the label, so the count is 1 and the entry covers that message
  // alone. An undo that stripped the label from the whole conversation would fail the check on the
  // first message.
  EXPECT_EQ(act("mail_action_undoable", conv(a), R"({"kind":"add_label","label":")" + key + "\"}"),
            R"(ok:{"changed":1,"undo":"1"})");
  EXPECT_EQ(w.invoke("mail_undo", R"({"token":"1"})"), "ok:1");
  EXPECT_TRUE(item(mail_id(0, a[0])).labels.contains(label));
  EXPECT_FALSE(item(mail_id(1, a[0])).labels.contains(label));
}

TEST(MailUndoLog, LifetimeAndSessions) {
  api::UndoLog log;
  EXPECT_EQ(log.push({}, 1'000), "1");
  EXPECT_EQ(log.push({}, 1'000), "2");
  // An entry lives for less than 600 units of time: at 1,599 its age is 599 and it is returned, at
  // 1,600 its age is 600 and it is gone.
  EXPECT_TRUE(log.take("1", 1'599));
  EXPECT_FALSE(log.take("2", 1'600));
  // Each session has a log of its own: a new session finds no earlier token.
  rt::Runtime runtime;
  Mail mail;
  auto first = std::make_shared<api::Session>(runtime.handle(), api::new_change_channel());
  auto second = std::make_shared<api::Session>(runtime.handle(), api::new_change_channel());
  // Both logs start counting at "1", so the same token and the same time are used on the other
  // session to show that the log is chosen by session.
  EXPECT_EQ(mail.undo_log(first)->push({}, 5), "1");
  EXPECT_FALSE(mail.undo_log(second)->take("1", 5));
}

}  // namespace
}  // namespace vantrel::shell
