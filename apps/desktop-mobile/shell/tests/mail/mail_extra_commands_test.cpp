// Replies, follow-ups and calendar invitations through the registry, between two running
// sessions over QUIC on 127.0.0.1 (Ada and Bob, contacts of each other, each on a manual clock):
// a reply made with one command reaches the peer threaded into its conversation; a reminder ends
// when the peer's answer arrives; an invitation written by python3-icalendar is answered and
// its reply read back there; an invitation attached here is read by python3-icalendar.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mail/mail_fixture.hpp"
#include "support/session_slot.hpp"
#include "vantrel/api/app/app_session.hpp"
#include "vantrel/api/compose/compose_ops.hpp"
#include "vantrel/api/compose/session_compose.hpp"
#include "vantrel/api/mail/mail_views.hpp"
#include "vantrel/api/own_state/reconcile.hpp"
#include "vantrel/api/session/calendar.hpp"
#include "vantrel/api/session/follow_ups.hpp"
#include "vantrel/api/session/session_access.hpp"
#include "vantrel/api/session/synced_records.hpp"
#include "vantrel/mail/delivery/blocking_jobs.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/mailbox/item_actions.hpp"
#include "vantrel/mail/sync/local_ops.hpp"
#include "vantrel/mail/sync/synced_records.hpp"
#include "vantrel/proto/text/id_text.hpp"
#include "vantrel/shell/compose/compose.hpp"
#include "vantrel/testing/python.hpp"
#include "vantrel/testing/session_contacts.hpp"
#include "vantrel/testing/session_world.hpp"

namespace vantrel::shell {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace compose = api::compose;

// The replies are compared as whole strings, so the error code, the wording and the order of the
// two JSON keys are all fixed by these constants. A changed message text needs a change here too.
const std::string kNotFound = R"(err:{"code":"not_found","message":"Not found."})";
const std::string kInvalidSetting =
    R"(err:{"code":"invalid_setting","message":"That setting is not one of the available choices."})";
const std::string kInvalidSettings =
    R"(err:{"code":"invalid_settings","message":"That setting is not valid."})";
const std::string kInvalidDraft =
    R"(err:{"code":"invalid_draft","message":"Part of this message is not valid."})";
const std::string kNoRecipients =
    R"(err:{"code":"no_recipients","message":"Add at least one recipient."})";

// The mail and compose commands of one account, reached through its own slot.
struct AccountWorld {
  // The compose state is built on the mail state's cell, so one session slot placed in that cell
  // serves both command sets. The registry, `mail` and `states` already exist when this body runs,
  // although they are declared further down, because members are initialised before it.
  AccountWorld() {
    add_mail_commands(registry);
    add_compose_commands(registry);
    states->add(mail);
    states->add(drafts_state_new(mail->cell));
    states->close();
  }
  // Runs one command as the front end would and gives its reply as text, "ok:" or "err:" followed
  // by JSON. A command that never answers yields "none", which equals no expected reply and starts
  // with neither prefix.
  std::string invoke(const std::string& command, const std::string& body) {
    testing::Answers answers;
    Invocation inv = testing::json_invocation(answers, command, body, states);
    inv.set_app(app);
    // The coroutine captures `inv` by reference and moves it into the handler. That holds because
    // block_on below runs it to its end while `inv` and `start` are still in scope.
    auto start = [&]() -> rt::awaitable<void> {
      EXPECT_TRUE(registry.ipc_invoke_handler(std::move(inv))) << command;
      co_return;
    };
    rt::block_on(runtime.handle(), start());
    // The handler may return before the command has answered, so the reply is waited for
    // separately, up to 60 s. Exactly one reply is expected.
    EXPECT_TRUE(vantrel::testing::eventually([&] { return answers.size() == 1; }, 60s)) << command;
    auto got = answers.take();
    return got.empty() ? "none" : testing::reply_text(got[0].reply);
  }
  // The reply of a command that must succeed, as JSON.
  json ok(const std::string& command, const std::string& body) {
    // On a refusal this records a test failure and hands back a null JSON instead of stopping the
    // test, so a caller that retries or goes on can test the result with is_object().
    const std::string r = invoke(command, body);
    EXPECT_TRUE(r.starts_with("ok:")) << command << " " << body << " -> " << r;
    return r.starts_with("ok:") ? json::parse(r.substr(3)) : json();
  }

  // The runtime is declared first and therefore destroyed last, after this object has let go of
  // the registry, the states and the app.
  rt::Runtime runtime;
  CommandRegistry registry;
  std::shared_ptr<Mail> mail = std::make_shared<Mail>();
  std::shared_ptr<StateRegistry> states = std::make_shared<StateRegistry>();
  std::shared_ptr<testing::MailTestApp> app = std::make_shared<testing::MailTestApp>();
};

// One attachment for send(). The content is held as a string, so calendar text and plain text are
// passed the same way.
struct SentFile {
  std::string name;
  std::string mime;
  std::string bytes;
};

// The sessions are started once and shared by the tests, so mail from one test is still in the
// mailboxes during the next. Each test sends under subjects of its own, which is how listed()
// tells the messages apart. The command worlds `ada` and `bob` are new for each test.
class MailExtraCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world_ = new vantrel::testing::SessionWorld();
    world_->install_own("mx-ada", "ada");
    world_->install_own("mx-bob", "bob");
    world_->install_own("mx-cyd", "cyd");
    // Both clocks begin at the same real time in milliseconds and then stand still until advance()
    // is called. Tests rely on that to compare times for equality.
    const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    for (auto* c : {&ada_clock_, &bob_clock_})
      *c = std::make_shared<proto::ManualClock>(static_cast<std::uint64_t>(wall.count()));
    // The accounts stay in local variables because they are used more than once: to start the
    // session, for Ada also to open the sync log, and at the end they are moved into the slots.
    auto ada_account = world_->unlock("mx-ada");
    auto bob_account = world_->unlock("mx-bob");
    auto ada_config = world_->config();
    ada_config.clock = ada_clock_;
    auto bob_config = world_->config();
    bob_config.clock = bob_clock_;
    auto a = world_->start(ada_account, std::move(ada_config));
    auto b = world_->start(bob_account, std::move(bob_config));
    ASSERT_TRUE(a && b);
    ada_ = *a;
    bob_ = *b;
    // The contact has to exist before the tests run: the follow-up list is expected to show Bob by
    // his handle, which comes from his card.
    ASSERT_TRUE(world_->run(vantrel::testing::make_contacts(ada_, bob_)));
    // Cy is one more of Ada's contacts, offline once known.
    auto cy_account = world_->unlock("mx-cyd");
    auto c = world_->start(cy_account);
    ASSERT_TRUE(c);
    ASSERT_TRUE(world_->run(vantrel::testing::make_contacts(ada_, *c)));
    // The address is taken while the session still runs. Later tests need nothing else of this
    // account, which serves as a Cc recipient.
    cy_address_ = address(*c);
    world_->stop(*c);
    // Ada's account keeps a sync log, as one of several devices does; her other device has one.
    ASSERT_TRUE(open_sync_log(ada_, ada_account));
    world_->install_own("mx-ada-other", "adaother");
    // Held on the heap because the session started from it lives as long as the suite.
    // TearDownTestSuite deletes it only after that session has been stopped.
    other_account_ = new api::Account(world_->unlock("mx-ada-other"));
    // This session is started without either manual clock, so advance() does not move its time.
    auto other = world_->start(*other_account_);
    ASSERT_TRUE(other);
    other_ = *other;
    ASSERT_TRUE(open_sync_log(other_, *other_account_));
    // Moving the accounts into the slots comes last, since `ada_account` was still read when the
    // sync log was opened. From here commands reach a session through its slot, while the static
    // helpers use `ada_` and `bob_` directly.
    ada_slot_ = testing::slot_holding(*world_, "mx-ada", std::move(ada_account), ada_);
    bob_slot_ = testing::slot_holding(*world_, "mx-bob", std::move(bob_account), bob_);
  }
  static void TearDownTestSuite() {
    // The slots were built from the session handles, so they are dropped before the sessions stop.
    // The account and the world go last because the sessions were started from them.
    ada_slot_.reset();
    bob_slot_.reset();
    for (auto* s : {&ada_, &bob_, &other_}) {
      // A setup that ended early at a failed assertion leaves some handles empty, hence the check
      // before stopping.
      if (*s) world_->stop(*s);
      s->reset();
    }
    delete other_account_;
    delete world_;
  }
  void SetUp() override {
    // The fixture object is new for each test and its cells start without a slot, so the shared
    // slots are put in again here. No command can reach a session before this.
    ada.mail->cell->set(ada_slot_);
    bob.mail->cell->set(bob_slot_);
  }

  // The sync log opened as the engine opens it for an account of several devices.
  static bool open_sync_log(const api::SessionHandle& s, const api::Account& account) {
    // The key set and the device list are copied out of the session and the account, so the job
    // owns what it works with and does not refer back to this function's arguments.
    auto keys = std::make_shared<const crypto::DeviceKeySet>(s->identity->device_secrets);
    std::vector<proto::DeviceListEntry> devices(account.own_device.device_list.devices.begin(),
                                                account.own_device.device_list.devices.end());
    auto opened = world_->run(mail::engine_job(
        api::session_engine(*s),
        mail::install_device_list_job(keys, std::move(devices), s->contact_records, nullptr)));
    return opened.has_value();
  }
  // Ada's "follow_ups" value as her sync log holds it, taken into the other device's log, then
  // the other device's own-state pass.
  static void carry_follow_ups() {
    // The result is nested: the outer level says whether the job succeeded, the inner one whether
    // the log holds such a value. Both are checked before the double dereference below.
    auto value =
        world_->run(mail::sync_read_account_value(api::session_engine(*ada_), "follow_ups"));
    ASSERT_TRUE(value && *value) << "the reminders are not in the sync log";
    // The value is written straight into the other log, in place of an exchange between the two
    // devices. It shows up in the other device's reminders after the own-state pass that follows.
    ASSERT_TRUE(world_->run(
        mail::sync_write_account_value(api::session_engine(*other_), "follow_ups", **value)));
    auto pass = world_->run(api::own_state::sync_own_state(other_));
    ASSERT_TRUE(pass) << proto::error_code(pass.error());
  }

  static std::string address(const api::SessionHandle& s) {
    return vantrel::testing::session_address_text(*s);
  }
  // Both clocks move on together, so that the two mailboxes' dates keep their order.
  static void advance(std::chrono::milliseconds by) {
    // `by` must not be negative: the cast to an unsigned count would turn -1 ms into
    // 18446744073709551615 ms.
    ada_clock_->advance_millis(static_cast<std::uint64_t>(by.count()));
    bob_clock_->advance_millis(static_cast<std::uint64_t>(by.count()));
  }

  // `in` saved with `files` attached and sent by `from` once the 5 s undo window passed.
  static void send(const api::SessionHandle& from, ipc::DraftInput in,
                   std::vector<SentFile> files = {}) {
    // Saving, attaching and building run in one compose job, and the first step that fails ends it
    // with its error. The job holds its own copies of `in` and `files`, so the caller's input
    // keeps its id unset and can be reused for another message.
    auto sent = world_->run(compose::session_compose<ipc::SendScheduled>(
        from,
        [in, files](compose::ComposeStore& s,
                    std::uint64_t now) mutable -> compose::ComposeResult<ipc::SendScheduled> {
          // An input that already has an id names an existing draft, such as one made by
          // mail_reply, and is not saved again. Otherwise the new draft's id is filled in, because
          // the attachments and the send below refer to the draft by it.
          if (!in.id) {
            auto saved = compose::save_draft(s, in, now);
            if (!saved) return std::unexpected(saved.error());
            in.id = saved->id;
          }
          for (auto& f : files) {
            auto a = compose::attachment_from_bytes(
                s, *in.id, f.name, f.mime,
                std::vector<std::uint8_t>(f.bytes.begin(), f.bytes.end()), false);
            if (!a) return std::unexpected(a.error());
          }
          // The 5 is the undo window in seconds and the empty option means no chosen send time.
          // The window runs on the manual clock, so the message stays put until the advance(5s)
          // after this job.
          return compose::build_outgoing_message(s, in, ipc::SendRequest{5, std::nullopt}, now);
        }));
    // A failed assertion leaves this helper but not the test that called it. Such a test then
    // stops at its own check of listed().
    ASSERT_TRUE(sent) << proto::error_code(sent.error());
    // Each sent message moves both clocks 5 s on. Two messages sent in a row thus differ in date,
    // and reminders set earlier come 5 s closer.
    advance(5s);
  }

  // The id of the message with `subject` in `folder`, once it is there.
  static std::optional<std::string> listed(const api::SessionHandle& s, const std::string& folder,
                                           const std::string& subject) {
    // Stays empty when the message has not appeared within 60 s, so callers assert on the result
    // before using it.
    std::optional<std::string> found;
    vantrel::testing::eventually(
        [&] {
          // The lambda refers to `found`, `folder` and `subject` by reference, which is sound
          // because world_->run waits for the job and returns its result.
          auto job = [&](mail::MailState& state, store::Store& st,
                         const mail::StoreJobEnv&) -> std::expected<bool, mail::DeliveryError> {
            auto l = api::list_folder(state.mailbox, &st, folder, 0, 200,
                                      ipc::ListOptions{ipc::ListSort::Newest, false});
            if (!l) return false;
            // The loop does not stop at the first match. With several items of the same subject
            // the last one in the list wins, which in a newest-first listing is the oldest.
            for (auto& item : l->items)
              if (item.subject == subject) found = item.id;
            return found.has_value();
          };
          auto r = world_->run(mail::engine_job(api::session_engine(*s), std::move(job)));
          return r && *r;
        },
        60s);
    return found;
  }

  static proto::MailItem item_of(const api::SessionHandle& s, const std::string& id) {
    // The item is looked up under the state lock and returned as a copy, since the pointer belongs
    // to the mailbox. `id` must be a well-formed id; one that names no item gives an empty
    // MailItem.
    auto state = api::session_engine(*s)->mail_state->lock_blocking();
    const auto* it = mail::mailbox_find(state->mailbox, *api::parse_id_text(id));
    return it != nullptr ? *it : proto::MailItem{};
  }

  static std::optional<compose::ComposeDraft> draft_of(const api::SessionHandle& s,
                                                       const std::string& id) {
    // Reads the draft from the store, not the view the compose commands return, so tests can reach
    // the attachment bytes. A draft that cannot be read gives an empty option.
    auto d = world_->run(compose::session_compose<compose::ComposeDraft>(
        s,
        [id](compose::ComposeStore& st,
             std::uint64_t) -> compose::ComposeResult<compose::ComposeDraft> {
          auto found = st.get_draft(*compose::read_draft_id(id));
          if (!found) return std::unexpected(proto::ErrorKind::NotFound);
          return *found;
        }));
    if (!d) return std::nullopt;
    return std::move(*d);
  }

  // The calendar attachment `index` of a received message, once its content is in.
  static std::string calendar_of(const api::SessionHandle& s, const std::string& id,
                                 std::uint32_t index) {
    std::string text;
    // An error and a result without an invitation both count as not there yet and are tried again.
    // After 60 s the text is still empty, and callers check for that.
    vantrel::testing::eventually(
        [&] {
          auto r = world_->run(api::read_invitation(s, *api::parse_id_text(id), index));
          if (r && r->invitation) text.assign(r->invitation->begin(), r->invitation->end());
          return !text.empty();
        },
        60s);
    return text;
  }

  // `ada` and `bob` run commands and belong to one test; `ada_` and `bob_` are the shared sessions
  // beneath them. A change made through one is seen through the other.
  AccountWorld ada;
  AccountWorld bob;
  static inline vantrel::testing::SessionWorld* world_ = nullptr;
  static inline std::shared_ptr<proto::ManualClock> ada_clock_;
  static inline std::shared_ptr<proto::ManualClock> bob_clock_;
  static inline api::SessionHandle ada_;
  static inline api::SessionHandle bob_;
  static inline std::shared_ptr<api::SessionSlot> ada_slot_;
  static inline std::shared_ptr<api::SessionSlot> bob_slot_;
  static inline std::string cy_address_;
  static inline api::Account* other_account_ = nullptr;
  static inline api::SessionHandle other_;
};

// The quote's wording comes from the caller, not from the command. With these texts a reply to
// Ada's mail opens with "On Monday, ", where {date} took the value of dateText, and a forward
// shows "Date: Monday".
const std::string kQuoteTexts =
    R"({"wrote":"On {date}, {name} wrote:","forwarded":"Forwarded message","from":"From",)"
    R"("date":"Date","subject":"Subject","to":"To","cc":"Cc","dateText":"Monday"})";

// The user ids of a draft view's recipient list.
std::vector<std::string> recipient_user_ids(const json& recipients) {
  // The order of the list is kept, so comparing the result also checks the order of the
  // recipients.
  std::vector<std::string> out;
  for (const auto& r : recipients) out.push_back(r["userId"]);
  return out;
}

std::string mail_reply_args(const std::string& id, const std::string& kind,
                            const std::string& text = kQuoteTexts) {
  // `text` goes in as raw JSON, which lets tests pass arrays, numbers or repeated keys. `id` and
  // `kind` are put between quotes without escaping and must not contain quotes themselves.
  return R"({"id":")" + id + R"(","kind":")" + kind + R"(","text":)" + text + "}";
}

// One message with one attachment is answered and forwarded in four ways, and the drafts are
// compared with a table. The plain reply is then really sent, to follow its threading from Bob's
// draft to Ada's mailbox.
TEST_F(MailExtraCommands, RepliesAndForwardsOpenAsDraftsAndAReplyThreadsAtThePeer) {
  const std::string ada_address = address(ada_);
  const std::string bob_address = address(bob_);
  ipc::DraftInput in;
  in.to = {bob_address};
  in.subject = "Harbour plans";
  in.html = "<p>The <b>harbour</b> plans.</p>";
  send(ada_, in, {SentFile{"chart.txt", "text/plain", "rows of numbers"}});
  const auto received = listed(bob_, "inbox", "Harbour plans");
  ASSERT_TRUE(received);
  const auto sent = listed(ada_, "sent", "Harbour plans");
  ASSERT_TRUE(sent);

  struct Case {
    std::string kind;
    std::vector<std::string> to;
    std::string subject;
    std::vector<std::string> attachments;  // names
    bool quoted;                           // the source body is in the draft
    bool reference;                        // inReplyTo names the source
  };
  // Bob was the one recipient, so reply and reply_all both address just Ada and Bob himself is not
  // added. A forward starts without recipients or a reference; the last kind packs the source into
  // an .eml file named after its subject and leaves the body unquoted.
  const Case cases[] = {
      {"reply", {ada_address}, "Re: Harbour plans", {}, true, true},
      {"reply_all", {ada_address}, "Re: Harbour plans", {}, true, true},
      {"forward", {}, "Fwd: Harbour plans", {"chart.txt"}, true, false},
      {"forward_attachment", {}, "Fwd: Harbour plans", {"Harbour plans.eml"}, false, false},
  };
  std::string reply_draft;
  for (const auto& c : cases) {
    // The forward's attachment is copied only once the received content is in.
    json made;
    // Every try asks for a draft anew, until no attachment is reported missing. The checks after
    // the loop look at the draft of the last try.
    ASSERT_TRUE(vantrel::testing::eventually(
        [&] {
          made = bob.ok("mail_reply", mail_reply_args(*received, c.kind));
          return made.is_object() && made["attachmentsMissing"] == 0;
        },
        60s))
        << c.kind;
    EXPECT_EQ(made["leftOut"], 0) << c.kind;
    const json view =
        bob.ok("compose_load_draft", R"({"id":")" + made["draftId"].get<std::string>() + "\"}");
    EXPECT_EQ(recipient_user_ids(view["to"]), c.to) << c.kind;
    EXPECT_EQ(view["subject"], c.subject) << c.kind;
    const std::string html = view["html"];
    // Compares the presence of the source text with the expected flag, so the check works both
    // ways: for forward_attachment the body must not appear, although the forward heading does.
    EXPECT_EQ(html.find("The <b>harbour</b> plans.") != std::string::npos, c.quoted)
        << c.kind << " " << html;
    if (c.kind.starts_with("reply")) {
      EXPECT_NE(html.find("On Monday, "), std::string::npos) << html;
      EXPECT_NE(html.find("<blockquote>"), std::string::npos) << html;
    } else {
      EXPECT_NE(html.find("---------- Forwarded message ----------"), std::string::npos) << html;
      EXPECT_NE(html.find("Date: Monday<br>Subject: Harbour plans"), std::string::npos) << html;
    }
    std::vector<std::string> names;
    for (const auto& a : view["attachments"]) names.push_back(a["name"]);
    EXPECT_EQ(names, c.attachments) << c.kind;
    // The key is looked for first because reading an absent key of a const JSON object is not
    // allowed. A missing, null or different value all count as no reference.
    EXPECT_EQ(view.contains("inReplyTo") && view["inReplyTo"] == *received, c.reference)
        << c.kind << " " << view.dump();
    // The draft of kind "reply" is the one sent further down; the other three stay behind unsent.
    if (c.kind == "reply") reply_draft = made["draftId"];
  }
  // A reply to one's own sent message goes to its recipients.
  const json own = ada.ok("mail_reply", mail_reply_args(*sent, "reply"));
  const json own_view =
      ada.ok("compose_load_draft", R"({"id":")" + own["draftId"].get<std::string>() + "\"}");
  EXPECT_EQ(recipient_user_ids(own_view["to"]), std::vector<std::string>{bob_address});

  // Bob sends the reply; Ada receives it in the conversation of her message.
  const auto draft = draft_of(bob_, reply_draft);
  ASSERT_TRUE(draft);
  // The input is built afresh from the stored draft, and as it carries an id, send() skips the
  // save. The reference to the received message therefore has to be set again here.
  ipc::DraftInput answer;
  answer.id = reply_draft;
  answer.to = draft->to;
  answer.subject = draft->subject;
  answer.html = draft->html;
  answer.in_reply_to = *received;
  send(bob_, answer);
  const auto arrived = listed(ada_, "inbox", "Re: Harbour plans");
  ASSERT_TRUE(arrived);
  const auto first = item_of(ada_, *sent);
  const auto reply = item_of(ada_, *arrived);
  // Bob named the source by its id in his own mailbox, yet at Ada's side the reference must equal
  // the message_id of the item she sent. The conversation ids are then compared to show that both
  // items fall into one thread.
  EXPECT_EQ(reply.in_reply_to, first.message_id);
  EXPECT_EQ(mail::conversation_id_of(reply), mail::conversation_id_of(first));
}

// A forward whose send is taken back opens again as a forward, as a stored forward loads.
TEST_F(MailExtraCommands, AForwardTakenBackFromItsSendReopensAsAForward) {
  ipc::DraftInput in;
  in.to = {address(bob_)};
  in.subject = "Ferry times";
  in.html = "<p>At nine.</p>";
  send(ada_, in);
  const auto received = listed(bob_, "inbox", "Ferry times");
  ASSERT_TRUE(received);
  const json made = bob.ok("mail_reply", mail_reply_args(*received, "forward"));
  const std::string id = made["draftId"];
  // The forward mark is checked once on the fresh draft, so that the later check after the undo
  // has a known starting point.
  const json loaded = bob.ok("compose_load_draft", R"({"id":")" + id + "\"}");
  EXPECT_EQ(loaded["forward"], true);
  const json draft = {{"id", id},
                      {"inReplyTo", nullptr},
                      {"to", {address(ada_)}},
                      {"cc", json::array()},
                      {"bcc", json::array()},
                      {"subject", loaded["subject"]},
                      {"html", loaded["html"]},
                      {"hideIfForwarded", false},
                      {"readReceipt", false},
                      {"disappearAfterSecs", nullptr}};
  // The clock is not moved between send and undo, so the 30 s window is still open when the send
  // is taken back.
  const json request = {{"undoSecs", 30}, {"sendAt", nullptr}};
  const json sent = bob.ok("compose_send", json{{"draft", draft}, {"request", request}}.dump());
  ASSERT_TRUE(sent.is_object());
  const json back = bob.ok("compose_undo_send", R"({"id":")" + id + "\"}");
  EXPECT_EQ(back["forward"], true) << back.dump();
  // Taking the send back also removes the due time; the draft is an ordinary one again.
  EXPECT_EQ(back["dueAt"], nullptr);
  // A reply taken back stays a reply.
  const json reply = bob.ok("mail_reply", mail_reply_args(*received, "reply"));
  const std::string reply_id = reply["draftId"];
  // The same input is reused and only the id changes: the subject and body are still the forward's
  // and inReplyTo is still null. The differing "forward" values can therefore not come from the
  // input; they belong to the stored drafts.
  json answer = draft;
  answer["id"] = reply_id;
  ASSERT_TRUE(
      bob.ok("compose_send", json{{"draft", answer}, {"request", request}}.dump()).is_object());
  EXPECT_EQ(bob.ok("compose_undo_send", R"({"id":")" + reply_id + "\"}")["forward"], false);
  // The sessions outlive this test, so its drafts are deleted instead of being left in Bob's
  // mailbox.
  for (const auto& d : {id, reply_id}) bob.ok("compose_delete_draft", R"({"id":")" + d + "\"}");
}

// A draft whose send waits out its undo window is in the "scheduled" view and counted in the
// folder pane; once the send is taken back it is neither.
TEST_F(MailExtraCommands, ADraftWaitingToBeSentIsScheduledUntilItsSendIsTakenBack) {
  // Gives the view's total and unread counts. A view missing from the folder pane gives -1 and -1,
  // which cannot be mistaken for an empty view with 0 and 0.
  const auto scheduled = [&] {
    const json folders = ada.ok("mail_folders", "{}");
    for (const auto& v : folders["views"])
      if (v["id"] == "scheduled")
        return std::make_pair(v["total"].get<int>(), v["unread"].get<int>());
    return std::make_pair(-1, -1);
  };
  // The ids the view lists.
  const auto in_view = [&] {
    std::vector<std::string> out;
    const json page = ada.ok("mail_list", R"({"folder":"scheduled","offset":0,"limit":50})");
    for (const auto& item : page["items"]) out.push_back(item["id"]);
    return out;
  };
  // The empty start relies on earlier tests leaving no send waiting. send() moves the clock past
  // the undo window, and a send with a longer window has to be taken back.
  const auto before = scheduled();
  EXPECT_EQ(before, std::make_pair(0, 0));
  EXPECT_TRUE(in_view().empty());

  const json draft = {{"id", nullptr},
                      {"inReplyTo", nullptr},
                      {"to", {address(bob_)}},
                      {"cc", json::array()},
                      {"bcc", json::array()},
                      {"subject", "Quarterly figures"},
                      {"html", "<p>The figures.</p>"},
                      {"hideIfForwarded", false},
                      {"readReceipt", false},
                      {"disappearAfterSecs", nullptr}};
  const json request = {{"undoSecs", 30}, {"sendAt", nullptr}};
  const json sent = ada.ok("compose_send", json{{"draft", draft}, {"request", request}}.dump());
  // The input had a null id, so the draft's id is known only from this answer.
  const std::string id = sent["id"];
  EXPECT_EQ(scheduled().first, 1);
  EXPECT_EQ(in_view(), std::vector<std::string>{id});
  // A draft without a due time is no scheduled one.
  const json plain = ada.ok("compose_save_draft", json{{"draft", draft}}.dump());
  EXPECT_EQ(scheduled().first, 1);

  ada.ok("compose_undo_send", R"({"id":")" + id + "\"}");
  EXPECT_EQ(scheduled(), before);
  EXPECT_TRUE(in_view().empty());
  // Both drafts are removed: the one whose send was taken back and the one that was only saved.
  for (const std::string& d : {id, plain["id"].get<std::string>()})
    ada.ok("compose_delete_draft", R"({"id":")" + d + "\"}");
}

// A reply being written joins its conversation as a draft: the conversation keeps its place,
// subject and preview in the inbox, the draft is no signed message of a sender, another reply to
// the received message is still made, and the drafts deleted leave the conversation as it was.
TEST_F(MailExtraCommands, AReplyBeingWrittenStaysADraftOfItsConversation) {
  ipc::DraftInput in;
  in.to = {address(bob_)};
  in.subject = "Tide tables";
  in.html = "<p>High water at six.</p>";
  send(ada_, in);
  const auto received = listed(bob_, "inbox", "Tide tables");
  ASSERT_TRUE(received);
  // The row is found by the exact subject "Tide tables". Were the reply draft to give the
  // conversation its "Re:" subject, no row would match and the result would be a null JSON.
  const auto row = [&] {
    const json page = bob.ok("mail_list", R"({"folder":"inbox","offset":0,"limit":50})");
    for (const auto& item : page["items"])
      if (item["subject"] == "Tide tables") return item;
    return json();
  };
  const json before = row();
  ASSERT_TRUE(before.is_object());
  // Puts the draft a minute later than the received message. Without the gap, an unchanged
  // "latest" would prove nothing, as both could carry the same time.
  advance(60s);
  const json made = bob.ok("mail_reply", mail_reply_args(*received, "reply"));
  const std::string draft = made["draftId"];
  const json after = row();
  EXPECT_EQ(after["latest"], before["latest"]) << after.dump();
  EXPECT_EQ(after["preview"], before["preview"]) << after.dump();
  EXPECT_EQ(after["participants"], before["participants"]) << after.dump();
  // The draft counts as a message of the conversation, even though the row's date, preview and
  // participants stay those of the received message.
  EXPECT_EQ(after["messageCount"], 2) << after.dump();
  const std::string conversation = after["id"];
  const json view = bob.ok("mail_conversation", R"({"id":")" + conversation + "\"}");
  // The size must be asserted before the two messages are read by position: the received one comes
  // first and the draft second.
  ASSERT_EQ(view["messages"].size(), 2u) << view.dump();
  EXPECT_EQ(view["subject"], "Tide tables");
  const json& shown = view["messages"][1];
  EXPECT_EQ(shown["id"], draft);
  EXPECT_EQ(shown["origin"], "draft");
  // The received message is verified and the draft is not, so one conversation can hold both
  // states.
  EXPECT_EQ(shown["verified"], false);
  EXPECT_EQ(view["messages"][0]["verified"], true);
  // A second reply to the received message is made beside the first; the draft itself is no
  // message to answer.
  const json second = bob.ok("mail_reply", mail_reply_args(*received, "reply"));
  EXPECT_NE(second["draftId"], draft);
  // The draft has a valid id and is in the mailbox, yet it is refused like an unknown message.
  EXPECT_EQ(bob.invoke("mail_reply", mail_reply_args(draft, "reply")), kNotFound);
  for (const std::string& id : {draft, second["draftId"].get<std::string>()})
    EXPECT_EQ(bob.invoke("compose_delete_draft", R"({"id":")" + id + "\"}"), "ok:null");
  // With both drafts deleted, the conversation is back to the received message alone, and so is
  // the inbox count.
  const json left = bob.ok("mail_conversation", R"({"id":")" + conversation + "\"}");
  EXPECT_EQ(left["messages"].size(), 1u) << left.dump();
  EXPECT_EQ(row()["messageCount"], 1);
}

TEST_F(MailExtraCommands, QuoteTextsAndKindsAreCheckedBeforeTheMessageIsRead) {
  // It has the length of a real id but names no message. A not_found reply to it shows that the
  // earlier checks were passed.
  const std::string nowhere(32, 'e');
  // 512 characters are the most one text may have, and 513 are refused. The two cases use
  // different fields, so the limit is seen on more than one of them.
  const std::string at_512 = R"({"wrote":")" + std::string(512, 'w') + R"("})";
  const std::string at_513 = R"({"dateText":")" + std::string(513, 'd') + R"("})";
  // A text that fits reaches the message look-up; one that does not is refused first.
  EXPECT_EQ(bob.invoke("mail_reply", mail_reply_args(nowhere, "reply", at_512)), kNotFound);
  EXPECT_EQ(bob.invoke("mail_reply", mail_reply_args(nowhere, "reply", at_513)), kInvalidSettings);
  // Both the id and the text are wrong here, and the reply is about the text. So the texts are
  // checked before the id is even parsed.
  EXPECT_EQ(bob.invoke("mail_reply", mail_reply_args("not-an-id", "reply", at_513)),
            kInvalidSettings);
  // The texts may also come as an array, and fewer than the full set is accepted, down to an empty
  // object in the next check.
  EXPECT_EQ(bob.invoke("mail_reply", mail_reply_args(nowhere, "forward", R"(["a","b","c"])")),
            kNotFound);
  EXPECT_EQ(bob.invoke("mail_reply", mail_reply_args("not-an-id", "forward", "{}")), kNotFound);
  // The argument reader's refusals name the argument.
  const std::string refused[] = {
      mail_reply_args(nowhere, "reply", R"(["1","2","3","4","5","6","7","8","9"])"),
      mail_reply_args(nowhere, "reply", R"({"wrote":"a","wrote":"b"})"),
      mail_reply_args(nowhere, "reply", R"({"signature":"x"})"),
      mail_reply_args(nowhere, "reply", R"([1])"),
      mail_reply_args(nowhere, "reply", R"("text")"),
      mail_reply_args(nowhere, "answer", "{}"),
  };
  for (const auto& body : refused) {
    const std::string r = bob.invoke("mail_reply", body);
    EXPECT_TRUE(r.starts_with("err:\"invalid args `")) << body << " -> " << r;
  }
}

// Two reminders end in different ways: the one for the lanterns by Bob's answer, the one for the
// rope by the removal of its message. The steps depend on each other, since the due times are set
// against one reading of the clock.
TEST_F(MailExtraCommands, FollowUpsEndWhenTheAnswerArrivesOrTheMessageGoes) {
  const std::string bob_address = address(bob_);
  ipc::DraftInput in;
  in.to = {bob_address};
  in.subject = "Lantern order";
  in.html = "<p>Did the lanterns ship?</p>";
  send(ada_, in);
  // send() worked on a copy, so `in` still has no id and this becomes a second message, dated 5 s
  // after the first.
  in.subject = "Rope order";
  send(ada_, in);
  const auto lantern = listed(ada_, "sent", "Lantern order");
  const auto rope = listed(ada_, "sent", "Rope order");
  const auto at_bob = listed(bob_, "inbox", "Lantern order");
  ASSERT_TRUE(lantern && rope && at_bob);

  auto set = [&](const std::string& id, std::uint64_t due) {
    return ada.invoke("mail_follow_up_set",
                      R"({"messageId":")" + id + R"(","due":)" + std::to_string(due) + "}");
  };
  // The clock stands still until the next advance, so the limits below can be tested to the exact
  // second.
  const std::uint64_t now = api::session_now_secs(*ada_);
  // A due time must lie after now and at most 31,622,400 s ahead: now + 1 and now + 31,622,400
  // pass, their outer neighbours fail. The order matters, since a later set replaces the earlier
  // one. The last row leaves the lantern reminder due at now + 1, which the checks on order and
  // isDue below need.
  const struct {
    std::uint64_t due;
    std::string reply;
  } bounds[] = {
      {now, kInvalidSetting},
      {now + 31'622'401, kInvalidSetting},
      {now + 31'622'400, "ok:null"},
      {now + 1, "ok:null"},
  };
  for (const auto& b : bounds) EXPECT_EQ(set(*lantern, b.due), b.reply) << b.due - now;
  // An unknown id and a text that is no id at all get the same reply.
  EXPECT_EQ(set(std::string(32, 'c'), now + 60), kNotFound);
  EXPECT_EQ(set("lantern", now + 60), kNotFound);
  // A negative time does not reach the range check; the argument reader refuses it with its own
  // kind of error.
  const std::string negative =
      ada.invoke("mail_follow_up_set", R"({"messageId":")" + *lantern + R"(","due":-5})");
  EXPECT_TRUE(negative.starts_with("err:\"invalid args `")) << negative;
  // Due at now + 100, well after the lantern reminder. The test moves the clock by 2 s and twice
  // by 5 s, so this one is still not due at the end.
  EXPECT_EQ(set(*rope, now + 100), "ok:null");

  json listed_now = ada.ok("mail_follow_ups", "{}");
  ASSERT_EQ(listed_now.size(), 2u) << listed_now.dump();
  EXPECT_EQ(listed_now[0]["messageId"], *lantern);  // due first
  EXPECT_EQ(listed_now[0]["subject"], "Lantern order");
  // Bob is Ada's contact: the message named him as his card does (his handle).
  EXPECT_EQ(listed_now[0]["to"], json({"bob"}));
  EXPECT_EQ(listed_now[0]["isDue"], false);
  // Moves the clock to now + 2, past the lantern reminder at now + 1.
  advance(2s);
  listed_now = ada.ok("mail_follow_ups", "{}");
  EXPECT_EQ(listed_now[0]["isDue"], true);

  // Ada's own later message in the conversation does not answer it; Bob's answer does.
  const json own = ada.ok("mail_reply", mail_reply_args(*lantern, "reply"));
  const auto own_draft = draft_of(ada_, own["draftId"]);
  ASSERT_TRUE(own_draft);
  ipc::DraftInput again;
  again.id = own["draftId"].get<std::string>();
  again.to = own_draft->to;
  // A subject of its own lets listed() find this message, not the first one in the same
  // conversation.
  again.subject = "Re: Lantern order (again)";
  again.html = "<p>Any news?</p>";
  again.in_reply_to = *lantern;
  send(ada_, again);
  ASSERT_TRUE(listed(ada_, "sent", "Re: Lantern order (again)"));
  // The reminder would end here if any later message of the conversation counted as an answer,
  // whoever had sent it.
  EXPECT_EQ(ada.ok("mail_follow_ups", "{}").size(), 2u);

  const json answer = bob.ok("mail_reply", mail_reply_args(*at_bob, "reply"));
  const auto answer_draft = draft_of(bob_, answer["draftId"]);
  ASSERT_TRUE(answer_draft);
  ipc::DraftInput back;
  back.id = answer["draftId"].get<std::string>();
  back.to = answer_draft->to;
  back.subject = "Re: Lantern order";
  back.html = "<p>Shipped.</p>";
  back.in_reply_to = *at_bob;
  // Ada's reminder ends through the arrival of this message alone; no command of hers clears it.
  // The wait for the message below is needed before her list is read.
  send(bob_, back);
  ASSERT_TRUE(listed(ada_, "inbox", "Re: Lantern order"));
  listed_now = ada.ok("mail_follow_ups", "{}");
  ASSERT_EQ(listed_now.size(), 1u) << listed_now.dump();
  EXPECT_EQ(listed_now[0]["messageId"], *rope);
  auto record = world_->run(api::load_follow_ups(*ada_));
  ASSERT_TRUE(record);
  // The entry is not erased from the record: at() would throw for a missing id. It remains with
  // its flag set and is left out of the list.
  EXPECT_TRUE(record->entries.at(*lantern).flag);  // stored as cleared

  // The rope message leaves the mailbox: its reminder is dropped and stored as cleared.
  auto gone = world_->run(mail::mailbox_call(api::session_engine(*ada_), [&](mail::Mailbox& m) {
    const proto::Id16 ids[] = {*api::parse_id_text(*rope)};
    return mail::remove_items(m, ids).size();
  }));
  ASSERT_TRUE(gone);
  EXPECT_EQ(ada.ok("mail_follow_ups", "{}"), json::array());
  record = world_->run(api::load_follow_ups(*ada_));
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->entries.at(*rope).flag);

  // Clearing twice changes nothing; a message that never had one is no error.
  EXPECT_EQ(ada.invoke("mail_follow_up_clear", R"({"messageId":")" + *rope + "\"}"), "ok:null");
  EXPECT_EQ(ada.invoke("mail_follow_up_clear", R"({"messageId":")" + std::string(32, 'd') + "\"}"),
            "ok:null");
  EXPECT_EQ(ada.invoke("mail_follow_up_clear", R"({"messageId":"x"})"), kNotFound);
}

// Ada's other device takes in her reminders from the sync log and lists the same ones; a clear
// reaches it the same way.
TEST_F(MailExtraCommands, TheOtherDeviceListsTheSameReminders) {
  ipc::DraftInput in;
  in.to = {address(bob_)};
  in.subject = "Anchor order";
  in.html = "<p>Two anchors, please.</p>";
  send(ada_, in);
  const auto sent = listed(ada_, "sent", "Anchor order");
  ASSERT_TRUE(sent);
  // Ten minutes ahead on Ada's clock, so the reminder is not due during the test.
  const std::uint64_t due = api::session_now_secs(*ada_) + 600;
  EXPECT_EQ(ada.invoke("mail_follow_up_set",
                       R"({"messageId":")" + *sent + R"(","due":)" + std::to_string(due) + "}"),
            "ok:null");
  // The other device holds the message too, as its own sync would give it.
  const proto::MailItem item = item_of(ada_, *sent);
  ASSERT_TRUE(
      world_->run(mail::mailbox_call(api::session_engine(*other_), [item](mail::Mailbox& m) {
        mail::put_item(m, item);
        return true;
      })));
  carry_follow_ups();
  // The lists are read through the API, because the other device has no command world of its own.
  auto here = world_->run(api::follow_ups_list(ada_));
  auto there = world_->run(api::follow_ups_list(other_));
  ASSERT_TRUE(here && there);
  // Compares just the message ids and due times. Fields such as isDue follow each device's own
  // clock, and the other device does not run on Ada's.
  auto keyed = [](const std::vector<ipc::FollowUpView>& views) {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    for (const auto& v : views) out.emplace_back(v.message_id, v.due);
    return out;
  };
  const auto listed_there = keyed(*there);
  EXPECT_EQ(listed_there, keyed(*here));
  // Two empty lists would also be equal, so the new reminder is looked for by itself.
  EXPECT_NE(std::find(listed_there.begin(), listed_there.end(), std::pair{*sent, due}),
            listed_there.end());

  EXPECT_EQ(ada.invoke("mail_follow_up_clear", R"({"messageId":")" + *sent + "\"}"), "ok:null");
  // The clear has to be carried over as well. Until then the other device's log still holds the
  // reminder as set.
  carry_follow_ups();
  there = world_->run(api::follow_ups_list(other_));
  ASSERT_TRUE(there);
  for (const auto& v : *there) EXPECT_NE(v.message_id, *sent);
}

// Four invitations written by python3-icalendar, each as the text after a line "--".
const char* kPythonInvitations = R"(
import sys, datetime
from icalendar import Calendar, Event, vCalAddress
ada, bob = open(sys.argv[1]).read().split()
def invitation(uid, method, start, end):
    cal = Calendar()
    cal.add('prodid', '-//Harbour tests//EN')
    cal.add('version', '2.0')
    if method is not None:
        cal['method'] = method
    ev = Event()
    ev.add('uid', uid)
    ev.add('summary', 'Harbour walk, then lunch; ' + uid)
    ev.add('dtstamp', datetime.datetime(2026, 12, 1, 8, 0, 0, tzinfo=datetime.timezone.utc))
    zone = {'TZID': 'Europe/Berlin'} if isinstance(start, datetime.datetime) else {}
    ev.add('dtstart', start, parameters=zone)
    ev.add('dtend', end, parameters=zone)
    if uid == 'u-day@example.test':
        ev.add('sequence', 3)
    org = vCalAddress('mailto:' + ada)
    org.params['cn'] = 'Ada'
    ev['organizer'] = org
    att = vCalAddress('mailto:' + bob)
    att.params['partstat'] = 'NEEDS-ACTION'
    ev.add('attendee', att)
    cal.add_component(ev)
    return cal.to_ical().decode()
print('--')
print(invitation('u-day@example.test', None, datetime.date(2027, 3, 1), datetime.date(2027, 3, 2)))
print('--')
print(invitation('u-zone@example.test', 'PUBLISH', datetime.datetime(2027, 3, 1, 9, 30),
                 datetime.datetime(2027, 3, 1, 10, 30)))
print('--')
print(invitation('u-lower@example.test', 'request', datetime.date(2027, 4, 1), datetime.date(2027, 4, 2)))
print('--')
print(invitation('u-cancel@example.test', 'CANCEL', datetime.date(2027, 5, 1), datetime.date(2027, 5, 2)))
)";

// What python3-icalendar reads of a reply: its method, then per event the UID, SEQUENCE, the
// DTSTART's VALUE and TZID parameters and value, and each attendee with its PARTSTAT.
const char* kPythonReadReply = R"(
import sys
from icalendar import Calendar
cal = Calendar.from_ical(open(sys.argv[1], 'rb').read())
print(str(cal.get('method')))
for ev in cal.walk('VEVENT'):
    print(str(ev.get('uid')))
    print(ev.get('sequence'))
    start = ev.get('dtstart')
    print(start.params.get('VALUE'), start.params.get('TZID'), start.to_ical().decode())
    print(str(ev.get('summary')))
    a = ev.get('attendee')
    print(str(a), a.params.get('PARTSTAT'))
)";

// Cuts the script's output at its "--" lines. For "--\nA\n--\nB\n" the first marker is at 0 and
// the next "\n--\n" at 4, which gives "A"; the search goes on at 5 and the rest gives "B\n".
// Output without a marker gives an empty list, which the caller's size check catches.
std::vector<std::string> split_invitations(const std::string& output) {
  std::vector<std::string> out;
  std::size_t at = output.find("--\n");
  while (at != std::string::npos) {
    const std::size_t next = output.find("\n--\n", at + 3);
    std::string one =
        output.substr(at + 3, next == std::string::npos ? std::string::npos : next - at - 3);
    out.push_back(std::move(one));
    // `next` points at the newline before the marker, so one further is the marker itself, where
    // the next round expects `at` to be.
    at = next == std::string::npos ? next : next + 1;
  }
  return out;
}

TEST_F(MailExtraCommands, AnInvitationIsAnsweredAndTheOrganizersCalendarReadsTheReply) {
  VANTREL_PYTHON_WITH(python, "icalendar");
  const std::string ada_address = address(ada_);
  const std::string bob_address = address(bob_);
  // The script opens its first argument as a file, so the two addresses are passed as content and
  // split there at the space.
  const auto made = vantrel::testing::run_python_script(python, kPythonInvitations,
                                                        ada_address + " " + bob_address);
  ASSERT_EQ(made.status, 0) << made.output;
  const auto texts = split_invitations(made.output);
  ASSERT_EQ(texts.size(), 4u) << made.output;
  ipc::DraftInput in;
  in.to = {bob_address};
  in.subject = "Harbour walk";
  in.html = "<p>Four invitations.</p>";
  // The position in this list is the attachment index used by the answers below. The four differ
  // on purpose: an all-day event without METHOD and with SEQUENCE 3, a zoned one with PUBLISH, a
  // lower-case "request" known as a calendar only by its .ICS name, and a cancellation.
  send(ada_, in,
       {SentFile{"day.ics", "text/calendar", texts[0]},
        SentFile{"zone.ics", "text/calendar", texts[1]},
        SentFile{"invite.ICS", "application/octet-stream", texts[2]},
        SentFile{"cancel.ics", "text/calendar; method=CANCEL", texts[3]}});
  const auto received = listed(bob_, "inbox", "Harbour walk");
  const auto sent = listed(ada_, "sent", "Harbour walk");
  ASSERT_TRUE(received && sent);
  // The refusals below are asked for once, without a retry. Waiting for the last attachment first
  // makes sure that index 3 is judged by its content.
  ASSERT_FALSE(calendar_of(bob_, *received, 3).empty());  // the content is in

  // With 2,000 answers recorded (all sorting after the new ones, all answered long ago), a new
  // answer is kept and the oldest leaves.
  proto::InviteAnswers full;
  // The keys run from z-10000 to z-11999 and the times from 1000 to 2999, so a lower number means
  // an older answer. The equal width keeps text order and number order the same, and "z" sorts
  // behind the "u-" ids of the invitations.
  for (int i = 0; i < 2000; ++i)
    full.entries["z-" + std::to_string(10000 + i)] = {proto::InviteAnswer::Accepted,
                                                      static_cast<std::uint64_t>(1000 + i)};
  auto encoded = proto::encode_invite_answers(full);
  ASSERT_TRUE(encoded);
  ASSERT_TRUE(world_->run(
      api::store_synced_record(*bob_, api::SyncedRecordKind::InviteAnswers, std::move(*encoded))));

  // The comment is written through the JSON library because it may hold line breaks; the other
  // values are put in as they are.
  auto respond = [&](const std::string& id, int index, const std::string& answer,
                     const std::string& comment) {
    return bob.invoke("mail_invite_respond",
                      R"({"messageId":")" + id + R"(","index":)" + std::to_string(index) +
                          R"(,"answer":")" + answer +
                          R"(","subject":"Answer: Harbour walk","comment":)" +
                          json(comment).dump() + "}");
  };
  // Refusals send nothing and record nothing.
  const struct {
    std::string id;
    int index;
    std::string comment;
    std::string reply;
  } refused[] = {
      {*received, 3, "", kInvalidSetting},                      // METHOD:CANCEL
      {*received, 4, "", kNotFound},                            // past the attachments
      {"not-an-id", 0, "", kNotFound},                          //
      {*received, 0, std::string(2001, 'x'), kInvalidDraft},    // the comment bound
      {"not-an-id", 0, std::string(2001, 'x'), kInvalidDraft},  // checked first
  };
  for (const auto& r : refused)
    EXPECT_EQ(respond(r.id, r.index, "accepted", r.comment), r.reply) << r.index << " " << r.id;
  // Ada's copy of the message she sent offers nothing to answer.
  EXPECT_EQ(
      ada.invoke("mail_invite_respond",
                 R"({"messageId":")" + *sent + R"(","index":0,"answer":"accepted","subject":"x"})"),
      kNotFound);
  EXPECT_EQ(world_->run(api::load_invite_answers(*bob_))->entries.size(), 2000u);
  // The answer is one of a fixed set of words. Index 0 can be answered, so it is the word "maybe"
  // that the argument reader refuses.
  const std::string bad = respond(*received, 0, "maybe", "");
  EXPECT_TRUE(bad.starts_with("err:\"invalid args `")) << bad;

  // The answers that go out: tentative to the all-day one (no METHOD), accepted to the zoned
  // PUBLISH one, accepted to the lower-case "request" in an octet-stream "invite.ICS".
  const std::string t0 = respond(*received, 0, "declined", std::string(2000, 'y'));
  EXPECT_TRUE(t0.starts_with("ok:\"")) << t0;
  // The outer spaces, the "<" and the line break each test one step: trimming, escaping and the
  // turn into <br>. The body expected further down is "<p>a&lt;b<br>c</p>".
  const std::string t1 = respond(*received, 0, "tentative", "  a<b\nc  ");
  ASSERT_TRUE(t1.starts_with("ok:\"")) << t1;
  const std::string reply_id = json::parse(t1.substr(3));
  EXPECT_EQ(reply_id.size(), 32u);
  EXPECT_TRUE(respond(*received, 1, "accepted", "").starts_with("ok:\""));
  EXPECT_TRUE(respond(*received, 2, "accepted", "").starts_with("ok:\""));

  const json answers = bob.ok("mail_invite_answers", "{}")["answers"];
  // Four answers concern three events, so three new keys came in. The record still has 2,000
  // entries, which means z-10000, z-10001 and z-10002 left and z-10003 is the first old key
  // remaining.
  ASSERT_EQ(answers.size(), 2000u);
  std::vector<std::string> first_keys;
  // This JSON type keeps object keys sorted, so the loop sees the smallest keys first: the three
  // "u-" ids and then the oldest entry left.
  for (auto it = answers.begin(); it != answers.end() && first_keys.size() < 4; ++it)
    first_keys.push_back(it.key());
  EXPECT_EQ(first_keys, (std::vector<std::string>{"u-day@example.test", "u-lower@example.test",
                                                  "u-zone@example.test", "z-10003"}));
  EXPECT_EQ(answers["u-day@example.test"][0], "tentative");
  // The second value is the time of the answer. The clock has not moved since, so it can be
  // compared for equality.
  EXPECT_EQ(answers["u-day@example.test"][1], api::session_now_secs(*bob_));
  EXPECT_FALSE(answers.contains("z-10000"));  // the three answered longest ago left

  // The reply the organizer receives: reply.ics with the answer, the UID, the SEQUENCE kept and
  // the start in the form it was written, and the comment as the body. The replies leave once
  // their undo window passed, as every sent message does.
  advance(5s);
  ASSERT_TRUE(listed(ada_, "inbox", "Answer: Harbour walk"));
  struct Expected {
    std::string uid;
    std::vector<std::string> lines;
  };
  // Lists two of the four replies, as the lines kPythonReadReply prints. The all-day event keeps
  // its SEQUENCE 3 and a DATE start without a zone. The zoned event had no SEQUENCE and is
  // answered with 0, its start still in Europe/Berlin local time.
  const Expected expected[] = {
      {"u-day@example.test",
       {"REPLY", "u-day@example.test", "3", "DATE None 20270301",
        "Harbour walk, then lunch; u-day@example.test", "mailto:" + bob_address + " TENTATIVE"}},
      {"u-zone@example.test",
       {"REPLY", "u-zone@example.test", "0", "None Europe/Berlin 20270301T093000",
        "Harbour walk, then lunch; u-zone@example.test", "mailto:" + bob_address + " ACCEPTED"}},
  };
  std::vector<std::string> seen;
  ASSERT_TRUE(vantrel::testing::eventually(
      [&] {
        // Every answer Ada received, by its id in her mailbox.
        seen.clear();
        // listed() would return a single id, but here all four replies are needed. The list is
        // cleared before each try, as ids from a partial round would otherwise be counted twice.
        auto job = [&](mail::MailState& state, store::Store& st,
                       const mail::StoreJobEnv&) -> std::expected<bool, mail::DeliveryError> {
          auto l = api::list_folder(state.mailbox, &st, "inbox", 0, 200,
                                    ipc::ListOptions{ipc::ListSort::Newest, false});
          if (!l) return false;
          for (auto& item : l->items)
            if (item.subject == "Answer: Harbour walk") seen.push_back(item.id);
          return true;
        };
        world_->run(mail::engine_job(api::session_engine(*ada_), std::move(job)));
        return seen.size() == 4u;
      },
      60s));
  std::size_t matched = 0;
  // The four replies left at the same clock time, so their order is not relied on. Each one is
  // compared with both expected entries, and the matches are counted.
  for (const auto& id : seen) {
    const std::string reply = calendar_of(ada_, id, 0);
    ASSERT_FALSE(reply.empty());
    const auto read = vantrel::testing::run_python_script(python, kPythonReadReply, reply);
    ASSERT_EQ(read.status, 0) << read.output << reply;
    for (const auto& e : expected) {
      if (read.lines() == e.lines) ++matched;
    }
    // Checked on the raw text, because the Python reader has already removed the backslashes
    // before the comma and the semicolon.
    EXPECT_NE(reply.find("SUMMARY:Harbour walk\\, then lunch\\; u-"), std::string::npos) << reply;
  }
  // The declined reply has the UID of the first entry but another PARTSTAT, and the "u-lower"
  // event is not in the table, so neither adds to the count.
  EXPECT_EQ(matched, 2u);  // the tentative answer and the zoned one (the others answer too)
  // The tentative answer's body is the trimmed comment, escaped; an answer without a comment has
  // no body.
  std::vector<std::string> bodies;
  for (const auto& id : seen) {
    const json conversation = ada.ok("mail_conversation", R"({"id":")" + id + "\"}");
    // The command returns the whole conversation, from which only the message with this id is
    // taken.
    for (const auto& m : conversation["messages"])
      if (m["id"] == id) bodies.push_back(m["html"]);
  }
  // Sorting gives the bodies fixed places: the two empty ones first, then "<p>a" before "<p>y".
  std::sort(bodies.begin(), bodies.end());
  ASSERT_EQ(bodies.size(), 4u);
  EXPECT_EQ(bodies[0], "");
  EXPECT_EQ(bodies[1], "");
  EXPECT_EQ(bodies[2], "<p>a&lt;b<br>c</p>");
  EXPECT_EQ(bodies[3], "<p>" + std::string(2000, 'y') + "</p>");
}

TEST_F(MailExtraCommands, AMeetingInvitationIsAttachedForTheDraftsRecipients) {
  VANTREL_PYTHON_WITH(python, "icalendar");
  const std::string ada_address = address(ada_);
  const std::string bob_address = address(bob_);
  // One recipient in To and one in Cc, so that the attendee list at the end can show that both
  // fields are used.
  const json saved =
      ada.ok("compose_save_draft", R"({"draft":{"to":[")" + bob_address + R"("],"cc":[")" +
                                       cy_address_ + R"("],"subject":"Walk"}})");
  const std::string id = saved["id"];
  auto attach = [&](const std::string& draft, const std::string& invite) {
    return ada.invoke("compose_attach_invite",
                      R"({"draftId":")" + draft + R"(","invite":)" + invite + "}");
  };
  // A fragment without the closing brace, so that each case can add fields before or after it. It
  // holds a valid one-hour event, which leaves the other fields as the reason for a refusal.
  const std::string timed = R"("start":1798794000,"end":1798797600)";  // 2027-01-01 09:00-10:00Z
  // For an all-day event endDate is the last day, while DTEND is the day after: 1 March to 1 March
  // gives DTEND 20260302. The dates may lie at most 366 days apart. 2028 is a leap year, so
  // 2028-01-01 to 2029-01-01 is just allowed and one day more is refused.
  const struct {
    std::string invite;
    // Dates may lack leading zeros or carry a plus sign, but they need exactly three parts and a
    // real month. Also refused are a missing start date despite valid times, an end before its
    // start, a timed event of no length and a summary of blanks.
    std::string reply;  // "" for a success
    std::vector<std::string> lines;
  } cases[] = {
      {R"({"summary":"Walk",)" + timed + "}",
       "",
       {"DTSTART:20270101T090000Z", "DTEND:20270101T100000Z"}},
      {R"({"summary":"Walk","start":0,"end":0,"allDay":true,"startDate":"2026-3-1","endDate":"+2026-03-01"})",
       "",
       {"DTSTART;VALUE=DATE:20260301", "DTEND;VALUE=DATE:20260302"}},
      {R"({"summary":"Walk","start":0,"end":0,"allDay":true,"startDate":"2026-01-01","endDate":"2027-01-01"})",
       "",
       {"DTSTART;VALUE=DATE:20260101", "DTEND;VALUE=DATE:20270102"}},  // 365 days
      {R"({"summary":"Walk","start":0,"end":0,"allDay":true,"startDate":"2028-01-01","endDate":"2029-01-01"})",
       "",
       {"DTEND;VALUE=DATE:20290102"}},  // 366 days
      {R"({"summary":"Walk","start":0,"end":0,"allDay":true,"startDate":"2028-01-01","endDate":"2029-01-02"})",
       kInvalidDraft,
       {}},  // 367 days
      {R"({"summary":"Walk","start":0,"end":0,"allDay":true,"startDate":"2026-03-02","endDate":"2026-03-01"})",
       kInvalidDraft,
       {}},
      {R"({"summary":"Walk",)" + timed +
           R"(,"allDay":true,"startDate":null,"endDate":"2026-03-01"})",
       kInvalidDraft,
       {}},
      {R"({"summary":"Walk","start":0,"end":0,"allDay":true,"startDate":"2026-13-01","endDate":"2026-13-01"})",
       kInvalidDraft,
       {}},
      {R"({"summary":"Walk","start":0,"end":0,"allDay":true,"startDate":"2026-03","endDate":"2026-03"})",
       kInvalidDraft,
       {}},
      {R"({"summary":"Walk","start":0,"end":0,"allDay":true,"startDate":"2026-03-01-1","endDate":"2026-03-01"})",
       kInvalidDraft,
       {}},
      {R"({"summary":"Walk","start":5,"end":5})", kInvalidDraft, {}},
      {R"({"summary":"   ",)" + timed + "}", kInvalidDraft, {}},
  };
  // Counts the invitations attached so far. It gives the number in the next expected name, "invite
  // (2).ics" after the first, and the number of attachments the draft must hold, which a refused
  // case must not change.
  std::size_t attached = 0;
  for (const auto& c : cases) {
    const std::string r = attach(id, c.invite);
    if (!c.reply.empty()) {
      EXPECT_EQ(r, c.reply) << c.invite;
      continue;
    }
    ASSERT_TRUE(r.starts_with("ok:")) << c.invite << " -> " << r;
    const json view = json::parse(r.substr(3));
    // The first is "invite.ics"; later ones beside it take the draft's next free name.
    EXPECT_EQ(view["name"],
              attached == 0 ? "invite.ics" : "invite (" + std::to_string(attached + 1) + ").ics");
    EXPECT_EQ(view["mime"], "text/calendar");
    ++attached;
    const auto draft = draft_of(ada_, id);
    ASSERT_TRUE(draft);
    ASSERT_EQ(draft->attachments.size(), attached);
    // A new attachment goes to the end of the list, so the last one belongs to this case.
    const auto& file = draft->attachments.back();
    EXPECT_EQ(view["size"], file.data.size());
    const std::string text(file.data.begin(), file.data.end());
    // The line breaks on both sides make sure that the property fills a whole line and is not just
    // part of a longer one.
    for (const auto& line : c.lines)
      EXPECT_NE(text.find("\r\n" + line + "\r\n"), std::string::npos) << line << "\n" << text;
  }
  // The last invitation, with a description and a long summary, read by python3-icalendar.
  const std::string long_summary(2500, 's');
  const std::string r = attach(
      id, R"({"summary":")" + long_summary +
              R"(","location":" Pier 4 ","description":"Bring boots.\nAnd rope.",)" + timed + "}");
  ASSERT_TRUE(r.starts_with("ok:")) << r;
  const auto draft = draft_of(ada_, id);
  ASSERT_TRUE(draft);
  const auto& file = draft->attachments.back();
  const std::string text(file.data.begin(), file.data.end());
  // The line break of the description must appear in the file as a backslash and an "n", since a
  // real one would end the property.
  EXPECT_NE(text.find("DESCRIPTION:Bring boots.\\nAnd rope.\r\n"), std::string::npos) << text;
  const auto read = vantrel::testing::run_python_script(python, R"(
import sys
from icalendar import Calendar
cal = Calendar.from_ical(open(sys.argv[1], 'rb').read())
print(str(cal.get('method')))
for ev in cal.walk('VEVENT'):
    print(len(str(ev.get('summary'))), str(ev.get('location')), str(ev.get('status')))
    print(str(ev.get('uid')).endswith('@vantrel'), len(str(ev.get('uid'))))
    print(str(ev.get('organizer')))
    atts = ev.get('attendee')
    atts = atts if isinstance(atts, list) else [atts]
    for a in atts:
        print(str(a), a.params.get('ROLE'), a.params.get('PARTSTAT'), a.params.get('RSVP'))
)",
                                                        text);
  ASSERT_EQ(read.status, 0) << read.output;
  // The UID is 40 characters long: 32 and then "@vantrel", which has 8. The draft's sender is the
  // organizer, and the attendees follow with To before Cc.
  EXPECT_EQ(read.lines(),
            (std::vector<std::string>{
                "REQUEST", "2000 Pier 4 CONFIRMED", "True 40", "mailto:" + ada_address,
                "mailto:" + bob_address + " REQ-PARTICIPANT NEEDS-ACTION TRUE",
                "mailto:" + cy_address_ + " REQ-PARTICIPANT NEEDS-ACTION TRUE"}));

  // A draft with only Bcc recipients, an unknown draft, and the strict record.
  const json hidden =
      ada.ok("compose_save_draft", R"({"draft":{"bcc":[")" + bob_address + R"("],"subject":"B"}})");
  EXPECT_EQ(attach(hidden["id"], R"({"summary":"Walk",)" + timed + "}"), kNoRecipients);
  EXPECT_EQ(attach(std::string(32, 'a'), R"({"summary":"Walk",)" + timed + "}"), kNotFound);
  EXPECT_EQ(attach("draft", R"({"summary":"Walk",)" + timed + "}"), kNotFound);
  // An unknown field, a repeated one, a null location and a missing end. Unlike the invalid values
  // in the table above, these do not fit the record and are refused while the arguments are read.
  for (const std::string& invite :
       std::vector<std::string>{R"({"summary":"Walk","timezone":"UTC",)" + timed + "}",
                                R"({"summary":"Walk","summary":"Run",)" + timed + "}",
                                R"({"summary":"Walk","location":null,)" + timed + "}",
                                std::string(R"({"summary":"Walk","start":1})")}) {
    const std::string refused = attach(id, invite);
    EXPECT_TRUE(refused.starts_with("err:\"invalid args `")) << invite << " -> " << refused;
  }
  // The one added is the invitation with the long summary, which was not counted in `attached`.
  // None of the refused calls left an attachment behind.
  EXPECT_EQ(draft_of(ada_, id)->attachments.size(), attached + 1);
}

}  // namespace
}  // namespace vantrel::shell
