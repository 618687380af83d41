// The mail commands over two running sessions, Ada's mail sent to Bob over QUIC on 127.0.0.1:
// Bob lists and opens it, his conversation shows each attachment's scan record and each link,
// the risk gate judges by the record, the save writes where the dialog answers, the open hands a
// private marked copy to the opener, the preview renders only what the record allows, and the
// first open sends the read receipt Ada asked for.

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "mail_fixture.hpp"
#include "shell/shell_fixture.hpp"
#include "support/session_slot.hpp"
#include "vantrel/api/app/app_session.hpp"
#include "vantrel/api/compose/compose_ops.hpp"
#include "vantrel/api/compose/session_compose.hpp"
#include "vantrel/api/mail/attachment_scan.hpp"
#include "vantrel/api/mail/attachments.hpp"
#include "vantrel/api/mail/delivery_views.hpp"
#include "vantrel/api/mail/mail_views.hpp"
#include "vantrel/ipc/json/value.hpp"
#include "vantrel/mail/delivery/blocking_jobs.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/mailbox/item_actions.hpp"
#include "vantrel/mail/store/pending_frames.hpp"
#include "vantrel/scan/attachments/archive.hpp"
#include "vantrel/shell/host/fake_desktop_services.hpp"
#include "vantrel/shell/mail/attachment_files.hpp"
#include "vantrel/testing/session_contacts.hpp"
#include "vantrel/testing/session_world.hpp"

namespace vantrel::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Two sessions that know each other; Bob's is current in the mail world's cell.
class MailCommandsE2e : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so the tests share both sessions and their mailboxes. That is
  // why each test uses its own subject, looks its mail up by that subject, and puts back a changed
  // setting that others rely on.
  static void SetUpTestSuite() {
    world_ = new vantrel::testing::SessionWorld();
    world_->install_own("save-ada", "ada");
    world_->install_own("save-bob", "bob");
    ada_account_ = new api::Account(world_->unlock("save-ada"));
    auto bob_account = world_->unlock("save-bob");
    // Ada's clock is moved past the undo window instead of waiting it out.
    const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // Starts at the real time, so Ada's dates fit with Bob's, whose session gets no clock from
    // here. From then on ada_sends moves it forward.
    ada_clock_ = std::make_shared<proto::ManualClock>(static_cast<std::uint64_t>(wall.count()));
    auto ada_config = world_->config();
    ada_config.clock = ada_clock_;
    auto a = world_->start(*ada_account_, std::move(ada_config));
    auto b = world_->start(bob_account);
    ASSERT_TRUE(a && b);
    ada_ = *a;
    bob_ = *b;
    // The sessions must know each other before the first test sends mail between them.
    ASSERT_TRUE(world_->run(vantrel::testing::make_contacts(ada_, bob_)));
    // The account moves into the slot together with Bob's handle, so the commands find a current
    // session. `bob_` stays usable for engine jobs.
    slot_ = testing::slot_holding(*world_, "save-bob", std::move(bob_account), bob_);
  }
  // The order matters: the slot lets go of Bob's session first, then both sessions are stopped
  // through the world, and the world goes last. The handle check covers a setup that ended before
  // the sessions started.
  static void TearDownTestSuite() {
    slot_.reset();
    for (auto* s : {&ada_, &bob_}) {
      if (*s) world_->stop(*s);
      s->reset();
    }
    delete ada_account_;
    delete world_;
  }
  // The mail world and the dialogs are new for each test, while the slot is shared, so each new
  // world has to be pointed at Bob's session again.
  void SetUp() override {
    mail_.mail->cell->set(slot_);
    mail_.mail->dialogs = dialogs_;
  }

  struct Attachment {
    std::string name;
    std::string mime;
    std::vector<std::uint8_t> content;
  };
  // Ada's draft to Bob with one attachment, sent once her clock passed its 5 s undo window.
  static void ada_sends(const std::string& subject, std::string name,
                        std::vector<std::uint8_t> content) {
    // The short form for one plain-text attachment, with no read receipt asked for and the default
    // body.
    ada_sends(subject, {{std::move(name), "text/plain", std::move(content)}});
  }
  static void ada_sends(const std::string& subject, std::vector<Attachment> attachments,
                        bool read_receipt = false, std::string html = "<p>For you.</p>") {
    ipc::DraftInput in;
    in.to = {vantrel::testing::session_address_text(*bob_)};
    in.subject = subject;
    in.html = std::move(html);
    in.read_receipt = read_receipt;
    using api::compose::ComposeStore;
    // The draft is saved first because attachments are added under its id. The closure takes its
    // own copy of the input.
    auto saved = world_->run(api::compose::session_compose<ipc::DraftSaved>(
        ada_,
        [in](ComposeStore& s, std::uint64_t now) { return api::compose::save_draft(s, in, now); }));
    ASSERT_TRUE(saved);
    // From here on the input names the saved draft, so the send below concerns that draft with its
    // attachments and not a new one.
    in.id = saved->id;
    for (auto& a : attachments) {
      // The attachment is moved into the closure and its content out of it again, which is why the
      // lambda has to be mutable and the loop takes non-const references.
      auto att = world_->run(api::compose::session_compose<ipc::DraftAttachmentView>(
          ada_, [id = saved->id, a = std::move(a)](ComposeStore& s, std::uint64_t) mutable {
            return api::compose::attachment_from_bytes(s, id, a.name, a.mime, std::move(a.content),
                                                       false);
          }));
      ASSERT_TRUE(att);
    }
    auto sent = world_->run(api::compose::session_compose<
                            ipc::SendScheduled>(ada_, [in](ComposeStore& s, std::uint64_t now) {
      return api::compose::build_outgoing_message(s, in, ipc::SendRequest{5, std::nullopt}, now);
    }));
    ASSERT_TRUE(sent);
    // 5'000 ms is exactly the 5 seconds given in the send request above, so the undo window is
    // over without any waiting.
    ada_clock_->advance_millis(5'000);
  }
  // The id of Bob's message with that subject, once its attachment's chunks are in.
  static std::optional<std::string> bob_has(const std::string& subject) {
    std::optional<std::string> id;
    // Delivery runs in the background, so the inbox is polled for up to 40 seconds. A timeout
    // gives an empty result, which the tests assert on.
    const bool in = vantrel::testing::eventually(
        [&] {
          auto r = world_->run(mail::engine_job(
              api::session_engine(*bob_),
              [subject](mail::MailState& state, store::Store& st, const mail::StoreJobEnv&)
                  -> std::expected<std::optional<std::string>, mail::DeliveryError> {
                // Unthreaded, so the ids are message ids, as the attachment commands need. The
                // page of 50 must be able to hold the mail of all tests in the suite, as they
                // share one inbox.
                auto l = api::list_folder(state.mailbox, &st, "inbox", 0, 50,
                                          ipc::ListOptions{ipc::ListSort::Newest, false});
                if (!l) return std::nullopt;
                for (const auto& item : l->items) {
                  if (item.subject != subject) continue;
                  // Asks whether attachment 0 could be saved once acknowledged, which needs its
                  // content to be there. Other attachments are not looked at, so a test that
                  // depends on their scans has to wait for those itself.
                  auto rel = api::attachment_release(state.mailbox, &st, item.id, 0,
                                                     api::AttachmentPurpose::Save, true);
                  if (rel) return item.id;
                }
                return std::nullopt;
              }));
          // Two layers: the job may fail, and a job that succeeds may have found nothing yet. In
          // both cases the poll goes on.
          if (r && *r) id = **r;
          return id.has_value();
        },
        40s);
    if (!in) return std::nullopt;
    return id;
  }

  // Static because the suite's setup and teardown are static functions; the raw pointers are
  // deleted explicitly in the teardown.
  static inline vantrel::testing::SessionWorld* world_ = nullptr;
  static inline api::Account* ada_account_ = nullptr;
  static inline std::shared_ptr<proto::ManualClock> ada_clock_;
  static inline api::SessionHandle ada_;
  static inline api::SessionHandle bob_;
  static inline std::shared_ptr<api::SessionSlot> slot_;
  testing::MailWorld mail_;
  // Holds the answer for the save dialog and records each call, so a test can tell whether a
  // dialog was shown and what name it proposed.
  std::shared_ptr<testing::FakeDialogs> dialogs_ = std::make_shared<testing::FakeDialogs>();
  testing::ScratchDir dir_;
};

TEST_F(MailCommandsE2e, TheReceivedFileIsWrittenWhereTheUserChoseAndMarked) {
  const std::string text = "net 1,204\ngross 1,530\n";
  // The sender's name is a whole Windows path. The dialog must propose the last part alone, which
  // is checked below.
  ada_sends("Totals", "C:\\reports\\totals.txt", {text.begin(), text.end()});
  auto id = bob_has("Totals");
  ASSERT_TRUE(id);
  const std::string args = R"({"messageId":")" + *id + R"(","index":0,"acknowledged":false})";

  // The user cancels: nothing written, false.
  dialogs_->save_answer.reset();
  EXPECT_EQ(mail_.invoke("mail_attachment_save", args), "ok:false");
  // The user picks a path: the bytes are there, marked, and the dialog proposed the safe name.
  const fs::path target = dir_.path() / "saved totals.txt";
  dialogs_->save_answer = target.string();
  EXPECT_EQ(mail_.invoke("mail_attachment_save", args), "ok:true");
  // Opened in binary mode so that the comparison is over the exact bytes.
  std::ifstream in(target, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
  char mark[64];
  // Returns a negative value where the attribute cannot be read, for instance on a file system
  // without extended attributes; the mark is compared just where it can be read. The value has no
  // terminating zero, so its length comes from the return value.
  const auto n = ::getxattr(target.c_str(), kZoneIdentifierAttribute.data(), mark, sizeof mark);
  if (n >= 0) {
    EXPECT_EQ(std::string_view(mark, static_cast<std::size_t>(n)), kZoneIdentifier);
  }
  // Two dialogs: the cancelled one counts as well, and the entry at index 1 is the save that went
  // through.
  ASSERT_EQ(dialogs_->saves.size(), 2u);
  EXPECT_EQ(dialogs_->saves[1].first, "totals.txt");

  // A missing attachment, a malformed id: not_found, no dialog.
  const std::string missing = R"({"messageId":")" + *id + R"(","index":1,"acknowledged":true})";
  EXPECT_EQ(mail_.invoke("mail_attachment_save", missing),
            R"(err:{"code":"not_found","message":"Not found."})");
  EXPECT_EQ(
      mail_.invoke("mail_attachment_save", R"({"messageId":"xyz","index":0,"acknowledged":true})"),
      R"(err:{"code":"not_found","message":"Not found."})");
  // Still two, so both failing requests ended before a dialog was shown.
  EXPECT_EQ(dialogs_->saves.size(), 2u);
}

std::vector<std::uint8_t> content_of(std::string_view s) { return {s.begin(), s.end()}; }

// A member that is not there becomes a visible marker, so a failed comparison says so instead of
// showing an empty string.
std::string json_text(ipc::JsonRef r) {
  return r.valid() ? std::string(r.as_string()) : "<missing>";
}

// The sent copy of `subject`: its recipients' delivery counts, once it is listed with them.
rt::awaitable<std::optional<ipc::DeliveryCountsView>> sent_counts(api::SessionHandle session,
                                                                  std::string subject) {
  // Runs on the engine and looks through the newest 50 sent messages. The coroutine takes its
  // parameters by value, so they stay alive in its frame while it waits for the job.
  auto job = [subject](mail::MailState& state, store::Store& st, const mail::StoreJobEnv&)
      -> std::expected<std::optional<ipc::DeliveryCountsView>, mail::DeliveryError> {
    auto l = api::list_folder(state.mailbox, &st, "sent", 0, 50,
                              ipc::ListOptions{ipc::ListSort::Newest, false});
    if (!l) return std::nullopt;
    // Has to come before the loop: the listing gets its delivery counts in this step, and the loop
    // passes over items without them.
    api::fill_listing_delivery(*l, state.mailbox, state.outbox);
    for (const auto& item : l->items)
      if (item.subject == subject && item.delivery) return item.delivery;
    return std::nullopt;
  };
  auto r = co_await mail::engine_job(api::session_engine(*session), std::move(job));
  // A failed job and a message not listed yet look the same to the caller, which suits the polling
  // done with it.
  co_return r ? *r : std::nullopt;
}

// Of the sent copy of `subject`: the count of its recipients that read it.
std::optional<std::uint32_t> read_count(vantrel::testing::SessionWorld& world,
                                        const api::SessionHandle& session, std::string subject) {
  // Empty means that the message has no counts yet, which stays distinct from a count of zero
  // readers.
  auto counts = world.run(sent_counts(session, std::move(subject)));
  if (!counts) return std::nullopt;
  return counts->read;
}

TEST_F(MailCommandsE2e, TheFirstOpenSendsTheReadReceiptTheSenderAskedFor) {
  // Both settings are set explicitly, because the sessions are shared and the test must not depend
  // on what ran before it.
  const auto attachments = proto::AttachmentPolicy::All;
  for (const auto* s : {&ada_, &bob_})
    ASSERT_TRUE(world_->run(mail::set_privacy_flags(api::session_engine(**s), true, attachments)));
  ada_sends("Read me", {{"r.txt", "text/plain", content_of("r")}}, true);
  auto id = bob_has("Read me");
  ASSERT_TRUE(id);
  const std::string open = R"({"id":")" + *id + R"("})";
  // The reply is the number of messages newly marked as read, so the second open below answers 0.
  EXPECT_EQ(mail_.invoke("mail_open_conversation", open), "ok:1");
  // The receipt leaves at once: Ada's copy counts its recipient read.
  EXPECT_TRUE(vantrel::testing::eventually(
      [&] { return read_count(*world_, ada_, "Read me") == std::optional<std::uint32_t>(1); },
      30s));
  // Opened again: nothing marked, nothing queued.
  EXPECT_EQ(mail_.invoke("mail_open_conversation", open), "ok:0");

  // With Bob's read-receipt setting off the message is still marked read, and no receipt goes.
  ASSERT_TRUE(world_->run(mail::set_privacy_flags(api::session_engine(*bob_), false, attachments)));
  // Ada asks for a receipt here too, so its absence can come from Bob's setting alone.
  ada_sends("Quietly", {{"q.txt", "text/plain", content_of("q")}}, true);
  auto quiet = bob_has("Quietly");
  ASSERT_TRUE(quiet);
  EXPECT_EQ(mail_.invoke("mail_open_conversation", R"({"id":")" + *quiet + R"("})"), "ok:1");
  auto pending_receipts =
      [](mail::MailState&, store::Store& st,
         const mail::StoreJobEnv&) -> std::expected<std::size_t, mail::DeliveryError> {
    auto rows = mail::load_pending_receipts(st);
    return rows ? rows->size() : 0;
  };
  // Looks into Bob's store for queued receipts, since waiting for one that does not arrive would
  // prove little.
  auto pending =
      world_->run(mail::engine_job(api::session_engine(*bob_), std::move(pending_receipts)));
  ASSERT_TRUE(pending);
  EXPECT_EQ(*pending, 0u);
  // Ada files Bob's delivery receipt in a job of her own, after he stored the message: once it
  // is filed, her copy counts him delivered, not read.
  std::optional<ipc::DeliveryCountsView> counts;
  // Waits for the sum of delivered and read, so a read receipt sent by mistake would also end the
  // wait and then show up as read = 1 in the check below.
  EXPECT_TRUE(vantrel::testing::eventually(
      [&] {
        counts = world_->run(sent_counts(ada_, "Quietly"));
        return counts && counts->delivered + counts->read == 1;
      },
      30s));
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->read, 0u);
  // Turned on again, because the other tests use the same session for Bob.
  ASSERT_TRUE(world_->run(mail::set_privacy_flags(api::session_engine(*bob_), true, attachments)));
}

// The whole path of one message with a 3 MiB attachment: listed, shown with its scan record and
// links, saved byte for byte, and opened, which reads it and sends Ada her receipt.
TEST_F(MailCommandsE2e, ALargeAttachmentIsListedShownSavedAndItsOpenSendsTheReceipt) {
  const auto attachments = proto::AttachmentPolicy::All;
  for (const auto* s : {&ada_, &bob_})
    ASSERT_TRUE(world_->run(mail::set_privacy_flags(api::session_engine(**s), true, attachments)));
  std::string table;
  // Adds rows until there are at least 3 MiB, then cuts to exactly 3 x 1'048'576 = 3'145'728
  // bytes. The second column varies but is the same on each run: row 1 gives 7919, row 13 gives
  // 102'947 - 100'003 = 2'944.
  for (std::uint32_t row = 0; table.size() < (3u << 20); ++row)
    table += "row " + std::to_string(row) + ";" + std::to_string(row * 7919u % 100'003u) + "\n";
  table.resize(3u << 20);
  // Three kinds of link: a plain one, one whose text names a different site than its target, and a
  // mail address.
  ada_sends("Figures", {{"figures.csv", "text/csv", content_of(table)}}, true,
            R"(<p>The <a href="https://reports.example/q3">report</a>, )"
            R"(<a href="https://track.example/r?to=bank">www.bank.example</a> and )"
            R"(<a href="mailto:ada@reports.example">a question</a>.</p>)");
  auto id = bob_has("Figures");
  ASSERT_TRUE(id);

  // Listed on Bob's side as one unread conversation with an attachment.
  const std::string listed =
      mail_.invoke("mail_list", R"({"folder":"inbox","offset":0,"limit":50})");
  ASSERT_TRUE(listed.starts_with("ok:")) << listed;
  auto list = ipc::parse_payload(std::string_view(listed).substr(3));
  ASSERT_TRUE(list) << listed;
  std::optional<std::string> conversation;
  const auto items = list->root().find("items");
  // The inbox also holds mail from other tests, so the row is found by its subject and not by its
  // position.
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto item = items.element(i);
    if (json_text(item.find("subject")) != "Figures") continue;
    conversation = json_text(item.find("id"));
    EXPECT_EQ(item.find("unread").as_uint(), 1u);
    EXPECT_TRUE(item.find("hasAttachments").as_bool());
  }
  ASSERT_TRUE(conversation) << listed;

  // Its conversation shows the attachment with its scan record, and the links of the body.
  std::string reply;
  // The scan may finish after the mail has arrived, so the view is polled until nothing is
  // pending. The "ok:" test is needed too, because an error reply would not contain the pending
  // text either. The last reply stays in `reply` and is parsed below.
  ASSERT_TRUE(vantrel::testing::eventually(
      [&] {
        reply = mail_.invoke("mail_conversation", R"({"id":")" + *conversation + R"("})");
        return reply.starts_with("ok:") && reply.find(R"("scan":"pending")") == std::string::npos;
      },
      30s))
      << reply.substr(0, 200);
  auto doc = ipc::parse_payload(std::string_view(reply).substr(3));
  ASSERT_TRUE(doc);
  const auto message = doc->root().find("messages").element(0);
  // The listing gave a conversation id; here the message inside it must be the one that bob_has
  // found.
  EXPECT_EQ(json_text(message.find("id")), *id);
  const auto attachment = message.find("attachments").element(0);
  EXPECT_EQ(json_text(attachment.find("name")), "figures.csv");
  EXPECT_EQ(attachment.find("size").as_uint(), 3u << 20);
  EXPECT_EQ(json_text(attachment.find("scan")), "scanned");
  EXPECT_EQ(json_text(attachment.find("risk")), "normal");
  EXPECT_EQ(json_text(attachment.find("handling")), "clean");
  // The content is on this device, so no devices are named to wait for.
  EXPECT_TRUE(attachment.find("notAvailable").is_null());
  EXPECT_FALSE(attachment.find("notKept").as_bool());
  const auto links = message.find("links");
  ASSERT_EQ(links.size(), 3u);
  // A null host stands for a JSON null in the reply, as with the mail address, and a null warning
  // for an empty warning list.
  const struct {
    const char* text;
    const char* href;
    const char* host;
    const char* warning;
  } expected[] = {
      {"report", "https://reports.example/q3", "reports.example", nullptr},
      {"www.bank.example", "https://track.example/r?to=bank", "track.example",
       "text_names_other_site"},
      {"a question", "mailto:ada@reports.example", nullptr, nullptr},
  };
  for (std::uint32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(expected[i].href);
    const auto l = links.element(i);
    EXPECT_EQ(l.find("index").as_uint(), i);
    EXPECT_EQ(json_text(l.find("text")), expected[i].text);
    EXPECT_EQ(json_text(l.find("href")), expected[i].href);
    if (expected[i].host != nullptr) {
      EXPECT_EQ(json_text(l.find("host")), expected[i].host);
    } else {
      EXPECT_TRUE(l.find("host").is_null());
    }
    // Holds for all three, including the link with a warning: it is flagged but still openable.
    EXPECT_TRUE(l.find("openable").as_bool());
    const auto warnings = l.find("warnings");
    ASSERT_EQ(warnings.size(), expected[i].warning != nullptr ? 1u : 0u);
    if (expected[i].warning != nullptr) {
      EXPECT_EQ(json_text(warnings.element(0).find("kind")), expected[i].warning);
      EXPECT_EQ(json_text(warnings.element(0).find("shown")), "bank.example");
    }
  }

  // The save writes the same 3 MiB.
  const fs::path target = dir_.path() / "figures.csv";
  dialogs_->save_answer = target.string();
  EXPECT_EQ(mail_.invoke("mail_attachment_save",
                         R"({"messageId":")" + *id + R"(","index":0,"acknowledged":false})"),
            "ok:true");
  std::ifstream in(target, std::ios::binary);
  // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of 3 MiB each.
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == table);

  // The first open marks it read and sends the receipt: Ada's recipient state becomes read.
  EXPECT_NE(read_count(*world_, ada_, "Figures"), std::optional<std::uint32_t>(1));
  EXPECT_EQ(mail_.invoke("mail_open_conversation", R"({"id":")" + *conversation + R"("})"), "ok:1");
  EXPECT_TRUE(vantrel::testing::eventually(
      [&] { return read_count(*world_, ada_, "Figures") == std::optional<std::uint32_t>(1); },
      30s));
}

// Attachments removed from this device (as a retention rule strips them) are not kept: the view
// shows no scan record and no awaited devices, and the preview says so whatever devices are named.
TEST_F(MailCommandsE2e, AnAttachmentRemovedFromThisDeviceIsNotKept) {
  ada_sends("Stripped", "old.txt", content_of("old numbers\n"));
  auto id = bob_has("Stripped");
  ASSERT_TRUE(id);
  auto parsed = api::parse_id_text(*id);
  ASSERT_TRUE(parsed);
  const auto engine = api::session_engine(*bob_);
  // Both results matter: the job ran, and the call reported that it changed the message.
  auto stripped = world_->run(mail::mailbox_call(
      engine, [&](mail::Mailbox& m) { return mail::mark_attachments_removed(m, *parsed); }));
  ASSERT_TRUE(stripped && *stripped);

  const std::string reply = mail_.invoke("mail_conversation", R"({"id":")" + *id + R"("})");
  auto doc = ipc::parse_payload(std::string_view(reply).substr(3));
  ASSERT_TRUE(doc) << reply;
  // The attachment is still listed with its name; it is the content that is gone.
  const auto attachment = doc->root().find("messages").element(0).find("attachments").element(0);
  EXPECT_EQ(json_text(attachment.find("name")), "old.txt");
  EXPECT_TRUE(attachment.find("notKept").as_bool());
  EXPECT_TRUE(attachment.find("notAvailable").is_null());
  // Pending is what the view shows when there is no scan record. No scan will follow here, so the
  // test does not wait for one.
  EXPECT_EQ(json_text(attachment.find("scan")), "pending");
  EXPECT_EQ(json_text(attachment.find("handling")), "pending");
  EXPECT_EQ(mail_.invoke("mail_attachment_preview", R"({"messageId":")" + *id + R"(","index":0})"),
            R"(ok:{"kind":"none","reason":"not_kept"})");

  // Built directly, so that awaited devices can be passed in. Even with two devices named, the
  // reason stays "not kept" and does not turn into waiting for them.
  const std::vector<ipc::AwaitedDeviceView> two = {{std::string(32, 'c'), "desktop", "linux"},
                                                   {std::string(32, 'd'), "phone", "ios"}};
  auto preview = world_->run(mail::engine_job(
      engine,
      [&](mail::MailState& state, store::Store& st,
          const mail::StoreJobEnv&) -> std::expected<ipc::AttachmentPreview, mail::DeliveryError> {
        auto p = api::attachment_preview_build(state.mailbox, &st, nullptr, *id, 0, two);
        if (!p) return ipc::AttachmentPreview{};
        return std::move(*p);
      }));
  ASSERT_TRUE(preview);
  EXPECT_EQ(*preview, ipc::AttachmentPreview{ipc::preview::None{ipc::PreviewReason::NotKept}});
}

// The standard EICAR test text, which virus scanners report by agreement. It is joined at run
// time, so this source does not contain it in one piece.
std::string eicar_text() {
  return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-") + "ANTIVIRUS-TEST-FILE!$H+H*";
}

// An archive with one member that looks like a Windows program by its name and by its first two
// bytes, "MZ"; the rest of its 512 bytes are zero.
std::vector<std::uint8_t> zip_with_program() {
  std::vector<std::uint8_t> program = content_of("MZ");
  program.resize(512, 0);
  scan::attachments::ZipWriter w;
  EXPECT_TRUE(w.add("setup.exe", program));
  auto z = w.finish();
  EXPECT_TRUE(z);
  return z ? *z : std::vector<std::uint8_t>{};
}

// A 2 x 2 RGB PNG.
const std::vector<std::uint8_t> kSmallPicture = {
    0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52,
    0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x08, 0x02, 0x00, 0x00, 0x00, 0xFD, 0xD4, 0x9A,
    0x73, 0x00, 0x00, 0x00, 0x16, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0x60, 0x60, 0x60, 0x38,
    0x91, 0x62, 0xC4, 0xC0, 0x25, 0x22, 0xF7, 0xFF, 0xFF, 0x7F, 0x00, 0x14, 0x04, 0x04, 0x98, 0xCA,
    0xD2, 0xFD, 0xB6, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};

// Bob's conversation with the three attachments, once none of them is pending.
TEST_F(MailCommandsE2e, EachAttachmentShowsItsScanRecordAndTheGateUsesIt) {
  const std::string text = "net 1,204\ngross 1,530\n";
  // Four attachments for four outcomes: plain text, an archive with a program in it, text that
  // matches a rule, and a picture. The plain text comes first because bob_has probes index 0.
  ada_sends("Scans", {{"notes.txt", "text/plain", content_of(text)},
                      {"bundle.zip", "application/zip", zip_with_program()},
                      {"readme.txt", "text/plain", content_of(eicar_text())},
                      {"dot.png", "image/png", kSmallPicture}});
  auto id = bob_has("Scans");
  ASSERT_TRUE(id);
  const std::string args = R"({"id":")" + *id + R"("})";
  std::string reply;
  ASSERT_TRUE(vantrel::testing::eventually(
      [&] {
        // The search covers the whole reply, so a single attachment that is still pending keeps
        // the wait going.
        reply = mail_.invoke("mail_conversation", args);
        return reply.starts_with("ok:") && reply.find(R"("scan":"pending")") == std::string::npos;
      },
      30s))
      << reply;
  auto doc = ipc::parse_payload(std::string_view(reply).substr(3));
  ASSERT_TRUE(doc) << reply;
  const auto attachments = doc->root().find("messages").element(0).find("attachments");
  ASSERT_EQ(attachments.size(), 4u);
  // The two bad cases differ in their cause: the archive has one risky member and no rule match,
  // and the text has one rule match and no risky member.
  const struct {
    const char* name;
    const char* risk;
    const char* kind;
    const char* handling;
    const char* preview;
    std::uint64_t risky_members;
    std::uint32_t rule_matches;
  } expected[] = {
      {"notes.txt", "normal", "other", "clean", "text", 0, 0},
      {"bundle.zip", "warn", "archive", "risky", "none", 1, 0},
      {"readme.txt", "blocked", "other", "blocked", "none", 0, 1},
      {"dot.png", "normal", "image", "clean", "image", 0, 0},
  };
  // Relies on the view listing the attachments in the order in which they were added to the draft.
  for (std::uint32_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(expected[i].name);
    const auto a = attachments.element(i);
    EXPECT_EQ(json_text(a.find("name")), expected[i].name);
    EXPECT_EQ(json_text(a.find("scan")), "scanned");
    EXPECT_EQ(json_text(a.find("risk")), expected[i].risk);
    EXPECT_EQ(json_text(a.find("kind")), expected[i].kind);
    EXPECT_EQ(json_text(a.find("handling")), expected[i].handling);
    EXPECT_EQ(json_text(a.find("preview")), expected[i].preview);
    EXPECT_EQ(a.find("riskyMembers").as_uint(), expected[i].risky_members);
    EXPECT_EQ(a.find("ruleMatches").size(), expected[i].rule_matches);
    EXPECT_TRUE(a.find("reputation").is_null());  // no look-up was made
  }
  EXPECT_EQ(json_text(attachments.element(2).find("ruleMatches").element(0)), "eicar_test_file");

  // The gate judges by the kept verdict: the text whose bytes match a rule is blocked (its type
  // alone looks clean), the archive holding a program is released only when acknowledged.
  const fs::path target = dir_.path() / "kept";
  dialogs_->save_answer = target.string();
  auto save = [&](std::uint32_t index, bool acknowledged) {
    return mail_.invoke("mail_attachment_save", R"({"messageId":")" + *id + R"(","index":)" +
                                                    std::to_string(index) + R"(,"acknowledged":)" +
                                                    (acknowledged ? "true" : "false") + "}");
  };
  const std::string not_found = R"(err:{"code":"not_found","message":"Not found."})";
  // Acknowledging does not help with a blocked attachment. Both refusals read as not_found, the
  // same as for an attachment that does not exist.
  EXPECT_EQ(save(2, true), not_found);
  EXPECT_EQ(save(1, false), not_found);
  // Index 1 was refused one line earlier; the acknowledgement is the sole difference between the
  // two calls.
  EXPECT_EQ(save(1, true), "ok:true");
  EXPECT_EQ(save(0, false), "ok:true");

  // The preview renders only what the record allows.
  auto preview = [&](std::uint32_t index) {
    return mail_.invoke("mail_attachment_preview",
                        R"({"messageId":")" + *id + R"(","index":)" + std::to_string(index) + "}");
  };
  EXPECT_EQ(preview(0),
            R"(ok:{"kind":"text","text":"net 1,204\ngross 1,530\n","truncated":false})");
  // The preview gives the same reason for the warned archive and the blocked text, although the
  // gate treats them differently.
  EXPECT_EQ(preview(1), R"(ok:{"kind":"none","reason":"risky"})");
  EXPECT_EQ(preview(2), R"(ok:{"kind":"none","reason":"risky"})");
  // The encoded picture is not compared, just the media type before it and the size of 2 x 2 after
  // it.
  const std::string picture = preview(3);
  EXPECT_TRUE(picture.starts_with(R"(ok:{"kind":"image","dataUrl":"data:image/png;base64,)"))
      << picture;
  EXPECT_TRUE(picture.ends_with(R"(","width":2,"height":2})")) << picture;
  // Index 4 is one past the last of the four attachments.
  EXPECT_EQ(preview(4), not_found);
  EXPECT_EQ(mail_.invoke("mail_attachment_preview", R"({"messageId":"0f","index":0})"), not_found);
}

// The open: a stamped private folder per copy under the cache folder, the copy marked and handed
// to the opener; a refusal opens nothing.
TEST_F(MailCommandsE2e, OpenHandsAPrivateCopyToTheOpener) {
  const std::string text = "agenda: one, two\n";
  ada_sends("Agenda", {{"agenda.txt", "text/plain", content_of(text)},
                       {"run.sh", "text/x-shellscript", content_of("#!/bin/sh\necho hi\n")}});
  auto id = bob_has("Agenda");
  ASSERT_TRUE(id);
  // On Linux this variable names the base folder for caches; the test points it at its scratch
  // folder. The old value is copied into a string, as the pointer from getenv may become invalid
  // once the variable is set.
  const char* old_cache = std::getenv("XDG_CACHE_HOME");
  const std::string saved_cache = old_cache != nullptr ? old_cache : "";
  ::setenv("XDG_CACHE_HOME", dir_.path().c_str(), 1);
  // Records the paths it is asked to open instead of starting a program.
  auto opener = std::make_shared<testing::FakeOpener>();
  mail_.mail->opener = opener;
  mail_.mail->app_identifier = "org.example.quenvale-test";
  auto open = [&](std::uint32_t index, bool acknowledged) {
    return mail_.invoke("mail_attachment_open", R"({"messageId":")" + *id + R"(","index":)" +
                                                    std::to_string(index) + R"(,"acknowledged":)" +
                                                    (acknowledged ? "true" : "false") + "}");
  };
  // Opened twice on purpose: each open must make its own copy in its own folder, which the last
  // comparison of the two parents checks.
  EXPECT_EQ(open(0, false), "ok:null");
  EXPECT_EQ(open(0, false), "ok:null");
  // A script is never opened, acknowledged or not.
  const std::string not_found = R"(err:{"code":"not_found","message":"Not found."})";
  EXPECT_EQ(open(1, true), not_found);
  const auto opened = opener->opened();
  // Two, so the refused script did not reach the opener.
  ASSERT_EQ(opened.size(), 2u);
  const fs::path folder = dir_.path() / "org.example.quenvale-test" / "opened-attachments";
  for (const auto& o : opened) {
    const fs::path copy = o;
    EXPECT_EQ(copy.filename(), "agenda.txt");
    // The path is folder, then one folder per copy, then the name, so two steps up must lead to
    // the common folder.
    EXPECT_EQ(copy.parent_path().parent_path(), folder);
    struct stat st {};
    ASSERT_EQ(::stat(copy.parent_path().c_str(), &st), 0);
    // The mask drops the file type bits. The folder can be entered by its owner alone, and the
    // copy below can be read and written by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(copy, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
  }
  EXPECT_NE(fs::path(opened[0]).parent_path(), fs::path(opened[1]).parent_path());
  // Without an application identifier there is no folder to open from.
  mail_.mail->app_identifier.clear();
  EXPECT_EQ(open(0, false), R"(err:{"code":"internal","message":"Something went wrong."})");
  // The environment belongs to the whole process, so it is put back for later tests. A variable
  // that was not set before is removed, which is not the same as setting it to an empty text.
  if (old_cache != nullptr) {
    ::setenv("XDG_CACHE_HOME", saved_cache.c_str(), 1);
  } else {
    ::unsetenv("XDG_CACHE_HOME");
  }
}

// While no session runs the empty store holds no message.
TEST(MailAttachmentSaveLocked, AnyIdIsNotFound) {
  // A world without a session in its cell. The id is well formed and the request acknowledged, so
  // the refusal comes from the message not being there.
  testing::MailWorld w;
  EXPECT_EQ(
      w.invoke("mail_attachment_save",
               R"({"messageId":"000102030405060708090a0b0c0d0e0f","index":0,"acknowledged":true})"),
      R"(err:{"code":"not_found","message":"Not found."})");
}

}  // namespace
}  // namespace vantrel::shell
