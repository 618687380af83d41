/*
 * Drives the registered compose commands against drafts held in memory and compares the reply
 * text, which starts with `ok:` or `err:`. The helpers `call` and `attach` build an invocation
 * that carries `states_`, then wait for its answer. The commands reach the drafts through those
 * states, so saved drafts, attachment ids and groups carry over from one call to the next inside a
 * test. Each test gets a new fixture and so starts with an empty store. The clock stands still at
 * a known second, which lets replies with a saved time be compared whole.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "invoke_fixture.hpp"
#include "vantrel/shell/compose/compose.hpp"
#include "vantrel/testing/eventually.hpp"

namespace vantrel::shell {
namespace {

using testing::Answers;
using testing::json_invocation;
using testing::reply_text;

// The compose commands as the program registers them, with their state, and no window.
class ComposeCommands : public ::testing::Test {
 protected:
  ComposeCommands() {
    add_compose_commands(registry_);
    build_states();
  }

  // Replaces both `drafts_` and `states_`, so a second call in the middle of a test gives the same
  // registry an empty store. The states are closed once the drafts are added, and from then on
  // they are held as const.
  void build_states() {
    drafts_ = std::make_shared<Drafts>();
    // The clock reads a member of the fixture through `this`, so the drafts must not be asked for
    // the time after the fixture is gone. The value is atomic because a command may read it on a
    // runtime worker.
    drafts_->clock = [this] { return now_.load(); };
    auto states = std::make_shared<StateRegistry>();
    states->add(drafts_);
    states->close();
    states_ = states;
  }

  std::string finish(Invocation inv) {
    return testing::invoke_and_wait(registry_, answers_, std::move(inv));
  }
  std::string call(const std::string& command, const std::string& body) {
    return finish(json_invocation(answers_, command, body, states_));
  }
  // The attachment's description travels as JSON in a header, while the body holds nothing but the
  // file's raw bytes.
  std::string attach(const std::string& header, std::vector<std::uint8_t> bytes) {
    return finish(testing::attach_invocation(answers_, "X-Compose-Attach", header, std::move(bytes),
                                             states_));
  }
  // The id of a new draft without recipients.
  std::string new_draft() {
    // The prefix `ok:{"id":"` is 10 characters long and the id after it takes 32, hence
    // `substr(10, 32)`. The check is an EXPECT because gtest's fatal assertions can only stand in
    // a function that returns void.
    const std::string r = call("compose_save_draft", R"({"draft":{}})");
    EXPECT_TRUE(r.starts_with("ok:{\"id\":\"")) << r;
    return r.substr(10, 32);
  }

  // The runtime is declared before the guard that enters it: members are built in this order and
  // destroyed in reverse, so the guard is gone before its runtime. While the guard lives, a test
  // can call `rt::spawn` without naming a runtime.
  rt::Runtime runtime_{rt::workers(2)};
  rt::Handle::EnterGuard entered_{runtime_.handle().enter()};
  Answers answers_;
  CommandRegistry registry_;
  std::shared_ptr<Drafts> drafts_;
  std::shared_ptr<const StateRegistry> states_;
  std::atomic<std::uint64_t> now_{1'700'000'000};
};

// These empty classes only give the tests their suite names; the fixture is the same for all four.
class ComposeFrame : public ComposeCommands {};
class ComposeSend : public ComposeCommands {};
class ComposeAttach : public ComposeCommands {};
class ComposeGroups : public ComposeCommands {};

TEST_F(ComposeFrame, LocalDraftSavesListsAndIsGoneWithNewStates) {
  const std::string saved = call("compose_save_draft", R"({"draft":{"subject":"Hi"}})");
  ASSERT_TRUE(saved.starts_with("ok:{\"id\":\"")) << saved;
  EXPECT_TRUE(saved.ends_with("\",\"savedAt\":1700000000}")) << saved;
  const std::string id = saved.substr(10, 32);
  EXPECT_EQ(call("compose_drafts", "{}"),
            "ok:[{\"id\":\"" + id +
                "\",\"subject\":\"Hi\",\"to\":[],\"savedAt\":1700000000,"
                "\"dueAt\":null}]");
  const std::string loaded = call("compose_load_draft", R"({"id":")" + id + R"("})");
  EXPECT_TRUE(loaded.starts_with("ok:{\"id\":\"" + id + "\",\"inReplyTo\":null,\"forward\":false"))
      << loaded;
  // Any recipient: the in-memory contact list is empty.
  EXPECT_EQ(call("compose_save_draft", R"({"draft":{"to":["someone"]}})"),
            "err:{\"code\":\"not_a_contact\",\"message\":\"Mail can only be sent to your "
            "contacts.\"}");
  // Only the states are new here, the registry is not. The empty list shows that local drafts live
  // in the `Drafts` object and that the commands keep no copy of their own.
  build_states();
  EXPECT_EQ(call("compose_drafts", "{}"), "ok:[]");
}

TEST_F(ComposeFrame, ErrorsAnswerCommandErrors) {
  // An id of two characters, far shorter than a real one, is answered like an unknown draft and
  // not as a malformed argument.
  EXPECT_EQ(call("compose_load_draft", R"({"id":"00"})"),
            "err:{\"code\":\"not_found\",\"message\":\"Not found.\"}");
  const std::string id = new_draft();
  EXPECT_EQ(call("compose_delete_draft", R"({"id":")" + id + R"("})"), "ok:null");
  // The same id a second time: the first delete took the draft out of the store, so a repeat is an
  // error and not a silent success.
  EXPECT_EQ(call("compose_delete_draft", R"({"id":")" + id + R"("})"),
            "err:{\"code\":\"not_found\",\"message\":\"Not found.\"}");
  // An argument the glue refuses never reaches the store.
  const std::string bad = call("compose_save_draft", R"({"draft":{"Subject":"x"}})");
  // Member names are matched with their case, so `Subject` is not `subject`. The check searches
  // for the argument and the command and leaves the rest of the reader's message open.
  EXPECT_TRUE(bad.starts_with("err:")) << bad;
  EXPECT_NE(bad.find("invalid args `draft` for command `compose_save_draft`"), std::string::npos)
      << bad;
}

TEST_F(ComposeFrame, PoisonedLocalStoreAnswersInternalFromThenOn) {
  // The job throws where it should return a result. The exception does not escape the coroutine
  // that awaits it: it comes back in `r` as an `internal` error.
  auto failing = run_compose<int>(
      *drafts_, [](api::compose::ComposeStore&, std::uint64_t) -> api::compose::ComposeResult<int> {
        throw std::runtime_error("operation failed");
      });
  // `r` is a plain object written on another thread. It is assigned before `done` is set, and the
  // test reads it only after seeing `done` true, so the atomic flag also makes that read well
  // ordered.
  std::atomic<bool> done{false};
  std::expected<int, ipc::CommandError> r;
  // The coroutine reads its captures through the lambda: the lambda outlives it.
  auto poison = [&]() -> rt::awaitable<void> {
    r = co_await std::move(failing);
    done = true;
  };
  rt::spawn("poison", poison());
  ASSERT_TRUE(vantrel::testing::eventually([&] { return done.load(); }));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "internal");
  // One throwing job spoils the store for good: commands that did nothing wrong now fail as well,
  // even the normalizing one, whose only input is HTML.
  EXPECT_EQ(call("compose_drafts", "{}"),
            "err:{\"code\":\"internal\",\"message\":\"Something went wrong.\"}");
  EXPECT_EQ(call("compose_normalize", R"({"html":"<p>x</p>"})"),
            "err:{\"code\":\"internal\",\"message\":\"Something went wrong.\"}");
}

// A refused draft says which member of the input its check refused, so the interface can show
// the refusal beside that field; a refusal that is not the draft's own names none.
TEST_F(ComposeSend, InvalidDraftNamesThePartItRefused) {
  // One byte over the limit of 998.
  const std::string long_subject(999, 's');
  // The rows also pin the order of the checks. In a send, `undoSecs` 1 and a `sendAt` of 5, long
  // before the clock's 1700000000, are reported although `x` is no contact, so the request is
  // checked before the recipients. In the last row the request passes and the recipient is refused
  // before the subject of 999 bytes is looked at. When a saved draft has both a bad subject and a
  // bad `disappearAfterSecs`, the latter is named.
  const struct {
    const char* what;
    std::string command;
    std::string body;
    std::string part;  // empty: another answer than invalid_draft
  } cases[] = {
      {"subject over 998 bytes", "compose_save_draft",
       R"({"draft":{"subject":")" + long_subject + R"("}})", "subject"},
      {"disappearing too soon", "compose_save_draft", R"({"draft":{"disappearAfterSecs":10}})",
       "disappearAfterSecs"},
      {"the subject before the body", "compose_save_draft",
       R"({"draft":{"subject":")" + long_subject + R"(","disappearAfterSecs":10}})",
       "disappearAfterSecs"},
      {"undo too short", "compose_send", R"({"draft":{"to":["x"]},"request":{"undoSecs":1}})",
       "undoSecs"},
      {"send time passed", "compose_send",
       R"({"draft":{"to":["x"]},"request":{"undoSecs":10,"sendAt":5}})", "sendAt"},
      {"a stranger is refused before the subject", "compose_send",
       R"({"draft":{"to":["x"],"subject":")" + long_subject + R"("},"request":{"undoSecs":10}})",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string r = call(c.command, c.body);
    if (c.part.empty()) {
      EXPECT_EQ(r.find("\"part\""), std::string::npos) << r;
      continue;
    }
    EXPECT_EQ(r,
              "err:{\"code\":\"invalid_draft\",\"message\":\"Part of this message is not "
              "valid.\",\"part\":\"" +
                  c.part + "\"}");
  }
  // The draft that was refused was not kept.
  EXPECT_EQ(call("compose_drafts", "{}"), "ok:[]");
}

TEST_F(ComposeSend, AndUndoThroughTheCommands) {
  // Without contacts a send has no recipient it may take: no_recipients comes first.
  EXPECT_EQ(call("compose_send", R"({"draft":{},"request":{"undoSecs":10}})"),
            "err:{\"code\":\"no_recipients\",\"message\":\"Add at least one recipient.\"}");
  // A record may also come as an array, read by position: 4 lands in `undoSecs`. It is a readable
  // number outside the allowed range, so the answer is a refused draft and not a refused argument.
  EXPECT_EQ(call("compose_send", R"({"draft":{},"request":[4]})"),
            "err:{\"code\":\"invalid_draft\",\"message\":\"Part of this message is not "
            "valid.\",\"part\":\"undoSecs\"}");
  // This draft was saved but never sent. With no pending send to take back, undo gives the same
  // answer as for a message that has already left.
  const std::string id = new_draft();
  EXPECT_EQ(call("compose_undo_send", R"({"id":")" + id + R"("})"),
            "err:{\"code\":\"already_sent\",\"message\":\"Too late to undo: the message has been "
            "sent.\"}");
  // 4294967296 is 2^32, one more than an unsigned 32-bit number holds. The reader refuses it, so
  // the reply is a plain string after `err:` and not an object with a code.
  const std::string big = call("compose_send", R"({"draft":{},"request":{"undoSecs":4294967296}})");
  EXPECT_TRUE(big.starts_with("err:\"invalid args `request`")) << big;
  // The positional form has bounds too: an empty array lacks `undoSecs`, and three elements are
  // too many.
  for (const char* arity : {"[]", "[10, null, 1]"}) {
    const std::string r =
        call("compose_send", std::string(R"({"draft":{},"request":)") + arity + "}");
    EXPECT_TRUE(r.starts_with("err:\"invalid args `request`")) << arity << " " << r;
  }
}

TEST_F(ComposeAttach, HeaderAndBody) {
  const std::string id = new_draft();
  // Only the last component of the Windows path survives as the name. The type comes back in lower
  // case without its trailing space, and the size is counted from the five body bytes.
  const std::string meta = R"({"draftId":")" + id +
                           R"(","name":"C:\\x\\report.pdf","mime":"Text/Plain ","inline":false})";
  EXPECT_EQ(attach(meta, {'h', 'e', 'l', 'l', 'o'}),
            "ok:{\"id\":0,\"name\":\"report.pdf\",\"mime\":\"text/plain\",\"size\":5,\"inline\":"
            "false}");
  // By position the order is draft id, name, type, inline. The new attachment gets id 1, as ids
  // count up within the draft.
  const std::string as_array = R"([")" + id + R"(","notes","text/plain",false])";
  EXPECT_EQ(attach(as_array, {'a'}),
            "ok:{\"id\":1,\"name\":\"notes\",\"mime\":\"text/plain\",\"size\":1,\"inline\":false}");
  // A name outside ASCII comes escaped in the header's JSON, as the interface writes it.
  const std::string escaped =
      R"({"draftId":")" + id +
      R"(","name":"r\u00e9sum\u00e9 \ud83d\udcc4.txt","mime":"text/plain","inline":false})";
  EXPECT_EQ(attach(escaped, {'b'}),
            "ok:{\"id\":2,\"name\":\"r\xc3\xa9sum\xc3\xa9 \xf0\x9f\x93\x84.txt\","
            "\"mime\":\"text/plain\",\"size\":1,\"inline\":false}");
  const std::string cjk =
      R"({"draftId":")" + id +
      R"(","name":"\u5831\u544a\u66f8.txt","mime":"text/plain","inline":false})";
  EXPECT_EQ(attach(cjk, {'c'}),
            "ok:{\"id\":3,\"name\":\"\xe5\xa0\xb1\xe5\x91\x8a\xe6\x9b\xb8.txt\","
            "\"mime\":\"text/plain\",\"size\":1,\"inline\":false}");
  const std::string invalid =
      "err:{\"code\":\"invalid_draft\",\"message\":\"Part of this message is not "
      "valid.\",\"part\":\"attachment\"}";
  const struct {
    const char* name;
    std::string header;
  } refused[] = {
      {"non-ASCII byte", R"({"draftId":")" + id +
                             "\",\"name\":\"r\xc3\xa9.txt\",\"mime\":\"x\","
                             "\"inline\":false}"},
      {"missing field", R"({"draftId":")" + id + R"(","name":"a","mime":"x"})"},
      {"unknown field",
       R"({"draftId":")" + id + R"(","name":"a","mime":"x","inline":false,"y":1})"},
      {"over 4,096 bytes", R"({"draftId":")" + id + R"(","name":")" + std::string(4100, 'a') +
                               R"(","mime":"x","inline":false})"},
      {"not JSON", "draft"},
  };
  for (const auto& c : refused) EXPECT_EQ(attach(c.header, {'a'}), invalid) << c.name;
  // A JSON body in place of the raw bytes.
  EXPECT_EQ(call("compose_attach", R"({"draftId":")" + id + R"("})"), invalid);
  EXPECT_EQ(call("compose_detach", R"({"draftId":")" + id + R"(","attachmentId":0})"), "ok:null");
  // The draft and its other attachments still exist, so `not_found` here speaks of the attachment
  // id alone.
  EXPECT_EQ(call("compose_detach", R"({"draftId":")" + id + R"(","attachmentId":0})"),
            "err:{\"code\":\"not_found\",\"message\":\"Not found.\"}");
}

TEST_F(ComposeGroups, AndSnippetsThroughTheCommands) {
  EXPECT_EQ(call("compose_groups", "{}"), "ok:[]");
  // A group may be empty, and its name is trimmed before it is stored.
  EXPECT_EQ(call("compose_save_group", R"({"name":" Team ","members":[]})"),
            "ok:{\"id\":0,\"name\":\"Team\",\"members\":[]}");
  EXPECT_EQ(call("compose_delete_group", R"({"id":0})"), "ok:null");
  EXPECT_EQ(call("compose_delete_group", R"({"id":0})"),
            "err:{\"code\":\"not_found\",\"message\":\"Not found.\"}");
  EXPECT_EQ(call("compose_save_snippet",
                 R"({"kind":"template","name":" Thanks ","html":"<p>Thanks</p>"})"),
            "ok:{\"name\":\"Thanks\",\"html\":\"<p>Thanks</p>\"}");
  EXPECT_EQ(
      call("compose_snippets", "{}"),
      "ok:{\"signatures\":[],\"templates\":[{\"name\":\"Thanks\",\"html\":\"<p>Thanks</p>\"}]}");
  // The kind is part of a snippet's key: a template called `Thanks` is not found as a signature,
  // and the failed delete leaves it in place for the next call.
  EXPECT_EQ(call("compose_delete_snippet", R"({"kind":"signature","name":"Thanks"})"),
            "err:{\"code\":\"not_found\",\"message\":\"Not found.\"}");
  EXPECT_EQ(call("compose_delete_snippet", R"({"kind":"template","name":"Thanks"})"), "ok:null");
  EXPECT_EQ(call("compose_contacts", R"({"query":""})"), "ok:[]");
}

}  // namespace
}  // namespace vantrel::shell
