/*
 * Runs the compose and signature commands against a live session and, where a reply cannot show
 * enough, reads the session's store through an engine job. The world, the manual clock, the
 * session and its slot are built once and shared by the suite, while each test has its own
 * runtime, registry and `Drafts`, whose cell points at the shared slot. What a test saves
 * therefore stays in the account, so the tests delete the drafts and signatures they make. Time
 * moves only when a test sets the clock, and the fixture's constructor puts it back to the start.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "invoke_fixture.hpp"
#include "vantrel/api/app/app_session.hpp"
#include "vantrel/api/records/draft_rows.hpp"
#include "vantrel/api/session/send_jobs.hpp"
#include "vantrel/api/session/session_send.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/proto/identity/user_address.hpp"
#include "vantrel/proto/text/base64.hpp"
#include "vantrel/scan/images/reencode.hpp"
#include "vantrel/shell/compose/compose.hpp"
#include "vantrel/shell/compose/registration.hpp"
#include "vantrel/testing/eventually.hpp"
#include "vantrel/testing/session_world.hpp"

namespace vantrel::shell {
namespace {

using testing::Answers;
using testing::json_invocation;
using testing::reply_text;

constexpr const char* kSessionContact = "ada.0123-4567-89ab";
// In seconds, as the replies give it. `ManualClock` is constructed from milliseconds, hence the
// factor of 1000 in the setup, while `set_unix_secs` takes this value as it is.
constexpr std::uint64_t kSessionStart = 1'800'000'000;

// The compose commands with a running session behind the state's cell (a manual clock, one
// contact without a device), invoked as the program registers them, no window.
class ComposeE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world_ = new vantrel::testing::SessionWorld();
    clock_ = std::make_shared<proto::ManualClock>(kSessionStart * 1000);
    auto account = world_->unlock("composer");
    auto config = world_->config(true);
    config.clock = clock_;
    // With a day between dispatches, neither the few seconds the clock is moved nor the running
    // time of the tests reaches the next periodic one. A test that wants due mail taken calls
    // `session_send` itself.
    config.dispatch_period = std::chrono::hours(24);
    auto session = world_->start(account, std::move(config));
    ASSERT_TRUE(session.has_value());
    session_ = *session;
    // The lambda captures nothing and uses only static members, so its coroutine may outlive the
    // temporary lambda object.
    world_->run([]() -> rt::awaitable<void> {
      // Write access to both maps is held until the coroutine ends, so the contact's record and
      // its key entry are added in one step. The key entry is left at its defaults, which is what
      // makes this a contact without a device.
      auto keys = co_await session_->contact_records->keys.write();
      auto state = co_await session_->contact_records->state.write();
      state->contacts.emplace(kSessionContact, proto::ContactRecord{});
      (*keys)[kSessionContact] = proto::ContactKeyEntry{};
    }());
    slot_ = std::make_shared<api::SessionSlot>(
        world_->dir("composer"), [](const api::Account&) { return world_->config(true); }, nullptr);
    // The running session is put into the slot directly, so the commands find it as the current
    // one without an unlock. The account is moved only here, after `start` has used it.
    slot_->current = std::make_shared<api::AppSession>(
        std::move(account), session_, std::make_shared<api::SettingsService>(proto::AppSettings{}),
        nullptr, 0);
  }
  static void TearDownTestSuite() {
    // The slot goes first because its `AppSession` also holds the session. The world is still
    // needed to stop the session, so it is deleted last, after the handles are released.
    slot_.reset();
    world_->stop(session_);
    session_.reset();
    clock_.reset();
    delete world_;
    world_ = nullptr;
  }

  ComposeE2e() {
    add_compose_commands(registry_);
    add_signature_commands(registry_);
    auto cell = std::make_shared<SessionCell>();
    cell->set(slot_);
    // The filled cell is what sends the commands to the session; a `Drafts` without one keeps its
    // drafts in memory.
    drafts_ = std::make_shared<Drafts>(Drafts{.cell = cell});
    // The local clock is far from the session's: the replies show which one ran.
    drafts_->clock = [] { return std::uint64_t{5}; };
    auto states = std::make_shared<StateRegistry>();
    states->add(drafts_);
    states->close();
    states_ = states;
    // The clock is shared by the suite, and the dispatch test leaves it nine seconds ahead.
    clock_->set_unix_secs(kSessionStart);
  }

  std::string finish(Invocation inv) {
    return testing::invoke_and_wait(registry_, answers_, std::move(inv));
  }
  std::string call(const std::string& command, const std::string& body) {
    return finish(json_invocation(answers_, command, body, states_));
  }
  std::string attach(const std::string& header, std::vector<std::uint8_t> bytes) {
    // The header name is in lower case here and in mixed case in the command tests; both are
    // accepted, as HTTP header names ignore case.
    return finish(testing::attach_invocation(answers_, "x-compose-attach", header, std::move(bytes),
                                             states_));
  }

  rt::Runtime runtime_{rt::workers(2)};
  rt::Handle::EnterGuard entered_{runtime_.handle().enter()};
  Answers answers_;
  CommandRegistry registry_;
  std::shared_ptr<Drafts> drafts_;
  std::shared_ptr<const StateRegistry> states_;

  static inline vantrel::testing::SessionWorld* world_ = nullptr;
  static inline std::shared_ptr<proto::ManualClock> clock_;
  static inline api::SessionHandle session_;
  static inline std::shared_ptr<api::SessionSlot> slot_;
};

TEST_F(ComposeE2e, ReportWithAttachmentIsSavedScheduledAndTakenByTheDispatch) {
  // The text must begin with the object's opening brace, because an id is later spliced in right
  // behind it.
  const std::string draft = std::string(R"({"to":[")") + kSessionContact +
                            R"("],"subject":"Report","html":"<p>See attached</p>"})";
  const std::string saved = call("compose_save_draft", R"({"draft":)" + draft + "}");
  ASSERT_TRUE(saved.starts_with("ok:{\"id\":\"")) << saved;
  const std::string id = saved.substr(10, 32);
  // The session's time, and not the 5 of the local clock: the draft was saved by the session.
  EXPECT_NE(saved.find("\"savedAt\":" + std::to_string(kSessionStart)), std::string::npos) << saved;

  const std::string meta =
      R"({"draftId":")" + id +
      R"(","name":"report.bin","mime":"application/octet-stream","inline":false})";
  // `1 << 20` bytes, the 1048576 of the reply, which is far more than the short bodies of the
  // command tests.
  EXPECT_EQ(attach(meta, std::vector<std::uint8_t>(1 << 20, 0x42)),
            "ok:{\"id\":0,\"name\":\"report.bin\",\"mime\":\"application/octet-stream\",\"size\":"
            "1048576,\"inline\":false}");

  // `substr(1)` drops the opening brace, so `{"to":...` becomes `{"id":"...","to":...`. With the
  // id, the send acts on the saved draft and its attachment; without it, the reply could not
  // repeat the same id.
  const std::string with_id = R"({"id":")" + id + "\"," + draft.substr(1);
  // Due at the current time plus `undoSecs`. `scheduled` is false because the request has no
  // `sendAt`: the wait is only the time left for undo.
  EXPECT_EQ(call("compose_send", R"({"draft":)" + with_id + R"(,"request":{"undoSecs":5}})"),
            "ok:{\"id\":\"" + id + "\",\"dueAt\":" + std::to_string(kSessionStart + 5) +
                ",\"scheduled\":false}");
  const std::string listed = call("compose_drafts", "{}");
  EXPECT_NE(listed.find("\"dueAt\":" + std::to_string(kSessionStart + 5)), std::string::npos)
      << listed;

  // Undo one second before the due time brings the draft back without one; a second send
  // makes it due again.
  clock_->set_unix_secs(kSessionStart + 4);
  const std::string undone = call("compose_undo_send", R"({"id":")" + id + "\"}");
  ASSERT_TRUE(undone.starts_with("ok:")) << undone;
  EXPECT_NE(undone.find("\"dueAt\":null"), std::string::npos) << undone;
  // The wait counts from the second send and not from the first: start + 4 + 5 gives start + 9.
  EXPECT_EQ(call("compose_send", R"({"draft":)" + with_id + R"(,"request":{"undoSecs":5}})"),
            "ok:{\"id\":\"" + id + "\",\"dueAt\":" + std::to_string(kSessionStart + 9) +
                ",\"scheduled\":false}");

  // At its time the session's dispatch takes it. This contact has no device to send to, so the
  // draft comes back unscheduled and is listed again without a due time.
  clock_->set_unix_secs(kSessionStart + 9);
  // The call succeeds with an empty list: having nobody to deliver to is not an error of the
  // dispatch, and nothing is reported as sent.
  auto sent = world_->run(api::session_send(session_));
  ASSERT_TRUE(sent.has_value());
  EXPECT_TRUE(sent->empty());
  const std::string after = call("compose_drafts", "{}");
  EXPECT_NE(after.find("\"dueAt\":null"), std::string::npos) << after;

  // The store holds the draft with its attachment.
  auto rows = world_->run(mail::engine_job(
      api::session_engine(*session_),
      [](mail::MailState&, store::Store& store,
         const mail::StoreJobEnv&) -> api::JobResult<api::records::LoadedDrafts> {
        // A job reports its failures as `DeliveryError`, so the store's own error is wrapped
        // before it is returned.
        auto d = api::records::load_drafts(store);
        if (!d) return std::unexpected(mail::DeliveryError::storage(std::move(d.error())));
        return std::move(*d);
      }));
  ASSERT_TRUE(rows.has_value());
  bool found = false;
  for (const auto& [row_id, d] : *rows) {
    // The store is keyed by the parsed id, so the text from the reply is parsed before the
    // comparison. `found` makes sure the checks below ran at all, as a loop without a match would
    // pass in silence.
    if (row_id != api::compose::read_draft_id(id)) continue;
    found = true;
    ASSERT_EQ(d.attachments.size(), 1u);
    EXPECT_EQ(d.attachments[0].content.size(), 1u << 20);
    // The stored row agrees with the `null` in the listing: the failed send cleared the due time
    // in the store as well.
    EXPECT_EQ(d.draft.due, std::nullopt);
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(call("compose_delete_draft", R"({"id":")" + id + "\"}"), "ok:null");
  EXPECT_EQ(call("compose_delete_draft", R"({"id":")" + id + "\"}"),
            "err:{\"code\":\"not_found\",\"message\":\"Not found.\"}");
}

TEST_F(ComposeE2e, ARecipientWhoIsNoContactIsRefusedOnTheSessionToo) {
  // The expected message is taken from `proto::error_message`, which ties the reply to the shared
  // text for this error kind.
  EXPECT_EQ(call("compose_save_draft", R"({"draft":{"to":["bob.0123-4567-89ab"]}})"),
            "err:{\"code\":\"not_a_contact\",\"message\":\"" +
                std::string(proto::error_message(proto::ErrorKind::NotAContact)) + "\"}");
}

// A reopened draft is a forward once the account keeps a forward record for it (a forward made
// from a stored message writes one, also when it names no message); every other draft is not.
TEST_F(ComposeE2e, AReopenedDraftIsAForwardWhenItHasAForwardRecord) {
  const std::string saved =
      call("compose_save_draft", R"({"draft":{"subject":"Fwd: Minutes","html":"<p>fyi</p>"}})");
  ASSERT_TRUE(saved.starts_with("ok:{\"id\":\"")) << saved;
  const std::string id = saved.substr(10, 32);
  const std::string load = R"({"id":")" + id + "\"}";
  // The subject already begins with `Fwd:`, yet the draft is no forward: the subject line plays no
  // part in the decision.
  EXPECT_NE(call("compose_load_draft", load).find("\"forward\":false"), std::string::npos);

  const auto draft = api::compose::read_draft_id(id);
  ASSERT_TRUE(draft);
  auto written = world_->run(mail::engine_job(
      api::session_engine(*session_),
      [draft = *draft](mail::MailState&, store::Store& st,
                       const mail::StoreJobEnv&) -> std::expected<void, mail::DeliveryError> {
        auto r = api::records::record_forward(st, draft, proto::ForwardRecord{});
        if (!r) return std::unexpected(mail::DeliveryError::storage(std::move(r.error())));
        return {};
      }));
  ASSERT_TRUE(written.has_value());
  const std::string loaded = call("compose_load_draft", load);
  EXPECT_NE(loaded.find("\"forward\":true"), std::string::npos) << loaded;
  EXPECT_NE(loaded.find("\"subject\":\"Fwd: Minutes\""), std::string::npos) << loaded;
  // Ids that name no draft still answer not_found before any record is read.
  EXPECT_EQ(call("compose_load_draft", R"({"id":"00"})"),
            "err:{\"code\":\"not_found\",\"message\":\"Not found.\"}");
  // Removes the draft from the account the other tests share.
  EXPECT_EQ(call("compose_delete_draft", load), "ok:null");
}

// The signature commands read their arguments by the interface's names and answer the whole
// setup; a refusal answers its code.
TEST_F(ComposeE2e, SignatureCommandsAnswerTheSetup) {
  // The account's own address, in its text form, is the identity under which the signature
  // defaults are kept.
  const std::string me = proto::fmt_user_address(session_->identity->own_address);
  const std::string first = call("signature_setup", "{}");
  EXPECT_NE(first.find(R"("defaults":[{"identity":")" + me + R"(","newMessage":null)"),
            std::string::npos)
      << first;
  const std::string saved =
      call("signature_save", R"({"input":{"original":null,"name":" Team ","html":"<p>Team</p>"}})");
  ASSERT_TRUE(saved.starts_with("ok:")) << saved;
  EXPECT_NE(saved.find(R"("signatures":[{"name":"Team","html":"<p>Team</p>"}])"), std::string::npos)
      << saved;
  // The identity is given twice, once as the command's argument and once inside the record, and
  // both name the same address.
  const std::string chosen = call("signature_set_defaults",
                                  R"({"identity":")" + me + R"(","defaults":{"identity":")" + me +
                                      R"(","newMessage":"Team","reply":null,"forward":"Team"}})");
  EXPECT_NE(chosen.find(R"("newMessage":"Team","reply":null,"forward":"Team")"), std::string::npos)
      << chosen;
  const std::string options = call(
      "signature_set_options",
      R"({"placement":"below_quote","details":{"title":"Lead","department":"","company":"","phone":"","mobile":""}})");
  EXPECT_NE(options.find(R"("placement":"below_quote")"), std::string::npos) << options;
  EXPECT_NE(call("signature_delete", R"({"name":"Nobody"})").find("not_found"), std::string::npos);
  const std::string deleted = call("signature_delete", R"({"name":"Team"})");
  EXPECT_NE(deleted.find(R"("signatures":[])"), std::string::npos) << deleted;
  // `Team` was the choice for new messages and forwards. Deleting the signature also clears those
  // choices, so no default is left naming a signature that is gone.
  EXPECT_NE(deleted.find(R"("newMessage":null,"reply":null,"forward":null)"), std::string::npos)
      << deleted;
}

// The argument records are read strictly; the commands' bounds answer their kinds and a refusal
// leaves the setup as it was.
TEST_F(ComposeE2e, SignatureRecordsAndCommandBounds) {
  const std::string me = proto::fmt_user_address(session_->identity->own_address);
  // Tells a refused argument from a refused command: the first is a plain string after `err:` and
  // names the argument between backticks, the second is an object with a code.
  const auto refused_argument = [](const std::string& reply, const std::string& argument) {
    return reply.rfind("err:\"", 0) == 0 && reply.find("`" + argument + "`") != std::string::npos;
  };
  const auto save = [&](const std::string& input) {
    return call("signature_save", R"({"input":)" + input + "}");
  };
  const auto options = [&](const std::string& placement, const std::string& details) {
    return call("signature_set_options",
                R"({"placement":)" + placement + R"(,"details":)" + details + "}");
  };
  // The readers: the smallest record, unknown members, nulls for texts, the placement's texts.
  ASSERT_TRUE(save(R"({"name":"Plain","html":"<p>P</p>"})").starts_with("ok:"));
  // `original` may be left out, as in the call before, or be null.
  ASSERT_TRUE(save(R"({"original":null,"name":"Plain","html":"<p>P2</p>"})").starts_with("ok:"));
  EXPECT_TRUE(refused_argument(save(R"({"name":"X","html":"<p>x</p>","extra":1})"), "input"));
  EXPECT_TRUE(options(R"("below_quote")", "{}").starts_with("ok:"));
  // An absent text is accepted, as the empty record above shows, but an explicit null is not.
  EXPECT_TRUE(refused_argument(options(R"("below_quote")", R"({"title":null})"), "details"));
  // The values are raw JSON, so the row covers a wrong capital, an unknown word, a number and a
  // null. All four must fail as arguments, before the command itself runs.
  for (const char* placement : {R"("Above_quote")", R"("above")", "0", "null"}) {
    EXPECT_TRUE(refused_argument(options(placement, "{}"), "placement")) << placement;
  }
  // A DefaultsView of only newMessage reads as the empty identity, which is not the account's.
  EXPECT_NE(call("signature_set_defaults", R"({"identity":"","defaults":{"newMessage":"Plain"}})")
                .find("not_found"),
            std::string::npos);

  // Details: 128 bytes between spaces are stored trimmed; 129 are refused, nothing stored.
  const std::string longest(128, 't');
  // 132 bytes are sent, 2 + 128 + 2. They pass because the spaces are trimmed before the length is
  // checked, and 128 are stored.
  std::string stored = options(R"("above_quote")", R"({"title":"  )" + longest + R"(  "})");
  EXPECT_NE(stored.find(R"("title":")" + longest + "\""), std::string::npos) << stored;
  EXPECT_NE(
      options(R"("below_quote")", R"({"title":")" + longest + R"(t"})").find("invalid_settings"),
      std::string::npos);
  // The refused call also asked for `below_quote`. The old placement shows that a bad title
  // rejects the whole call and not just the title.
  EXPECT_NE(call("signature_setup", "{}").find(R"("placement":"above_quote")"), std::string::npos);

  // Defaults: the identity exactly as the account writes it; all three null removes them.
  std::string upper = me;
  // The cast to `unsigned char` is required: `std::toupper` is undefined for negative values,
  // which a plain `char` can hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto defaults = [&](const std::string& identity, const std::string& choice) {
    return call("signature_set_defaults", R"({"identity":")" + identity +
                                              R"(","defaults":{"identity":")" + identity + "\"," +
                                              choice + "}}");
  };
  EXPECT_NE(defaults(upper, R"("newMessage":"Plain")").find("not_found"), std::string::npos);
  // `Plain` exists and `Nobody` does not. One unknown name refuses all the choices, and the setup
  // read next shows that `Plain` was not kept either.
  EXPECT_NE(defaults(me, R"("newMessage":"Plain","forward":"Nobody")").find("not_found"),
            std::string::npos);
  EXPECT_NE(call("signature_setup", "{}").find(R"("newMessage":null,"reply":null,"forward":null)"),
            std::string::npos);
  EXPECT_NE(defaults(me, R"("newMessage":"Plain","reply":"Plain","forward":"Plain")")
                .find(R"("newMessage":"Plain","reply":"Plain","forward":"Plain")"),
            std::string::npos);
  EXPECT_NE(defaults(me, R"("newMessage":null,"reply":null,"forward":null)")
                .find(R"("newMessage":null,"reply":null,"forward":null)"),
            std::string::npos);

  // Pictures: the same one under two cids is stored once; a stored one stays referenced without
  // being sent again; 17 entries or a text data URL are refused before any is decoded.
  scan::images::RgbImage grey{6, 6, std::vector<std::uint8_t>(6 * 6 * 3, 0x80)};
  const std::string url =
      "data:image/png;base64," + proto::base64_encode(scan::images::encode_rgb_png(grey).value());
  const std::string twice = save(
      R"({"name":"Logo","html":"<p><img src=\"cid:a\"><img src=\"cid:b\"></p>","images":[{"cid":"cid:a","dataUrl":")" +
      url + R"("},{"cid":"cid:b","dataUrl":")" + url + R"("}]})");
  ASSERT_TRUE(twice.starts_with("ok:")) << twice.substr(0, 300);
  // Counts the pictures listed in a reply. A stored picture has a name starting with `sig-`, and
  // the search includes the `"cid":` key, so references inside the signatures' HTML are not
  // counted.
  const auto image_count = [](const std::string& view) {
    std::size_t n = 0;
    for (std::size_t at = view.find(R"("cid":"cid:sig-)"); at != std::string::npos;
         at = view.find(R"("cid":"cid:sig-)", at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(image_count(twice), 1u);
  // The 7 skips `"cid":"`, so the text cut out still begins with `cid:` and can be used as an
  // image source unchanged.
  const std::size_t name_at = twice.find(R"("cid":"cid:)") + 7;
  const std::string cid = twice.substr(name_at, twice.find('"', name_at) - name_at);
  // The record has no `images` member: the HTML names a picture the account already holds, and
  // that is enough to keep the reference.
  const std::string again =
      save(R"({"name":"Logo 2","html":"<p><img src=\")" + cid + R"(\"></p>"})");
  ASSERT_TRUE(again.starts_with("ok:")) << again.substr(0, 300);
  EXPECT_EQ(image_count(again), 1u);
  // All 17 entries use a valid picture, so only their number can be the reason for the refusal.
  // The comma is put before every entry but the first, and the closing brackets are added at the
  // call.
  std::string many = R"({"name":"Many","html":"<p>m</p>","images":[)";
  for (int i = 0; i < 17; ++i) {
    many += std::string(i ? "," : "") + R"({"cid":"cid:n)" + std::to_string(i) +
            R"(","dataUrl":")" + url + "\"}";
  }
  EXPECT_NE(save(many + "]}").find("invalid_draft"), std::string::npos);
  EXPECT_NE(
      save(
          R"({"name":"Text","html":"<p>t</p>","images":[{"cid":"cid:t","dataUrl":"data:text/plain;base64,QUFB"}]})")
          .find("invalid_draft"),
      std::string::npos);
  // Deleting both signatures that show the picture drops it.
  ASSERT_TRUE(call("signature_delete", R"({"name":"Logo"})").starts_with("ok:"));
  // `Logo` and `Logo 2` shared one stored picture. After the first delete it was still in use, so
  // the check waits for the second.
  const std::string last = call("signature_delete", R"({"name":"Logo 2"})");
  EXPECT_NE(last.find(R"("images":[])"), std::string::npos) << last.substr(0, 300);
  EXPECT_NE(last.find(R"("signatures":[{"name":"Plain")"), std::string::npos);
  ASSERT_TRUE(call("signature_delete", R"({"name":"Plain"})").starts_with("ok:"));
}

}  // namespace
}  // namespace vantrel::shell
