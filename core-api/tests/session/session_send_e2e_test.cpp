// Two running sessions of two distinct accounts over QUIC on 127.0.0.1: a mail with a 1 MiB
// attachment written, scheduled and queued through the compose path and the dispatch on one,
// received, listed, opened and its attachment released on the other, and the answer back. And a
// session in a process of its own (vantrel-session-host) killed with SIGKILL on either side of
// the queueing commit.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared_world.hpp"
#include "two_sessions.hpp"
#include "vantrel/api/compose/compose_ops.hpp"
#include "vantrel/api/compose/session_compose.hpp"
#include "vantrel/api/mail/attachments.hpp"
#include "vantrel/api/mail/mail_views.hpp"
#include "vantrel/api/records/draft_rows.hpp"
#include "vantrel/api/session/send_jobs.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/testing/beside_test.hpp"
#include "vantrel/testing/child_process.hpp"
#include "vantrel/testing/eventually.hpp"
#include "vantrel/testing/session_contacts.hpp"

namespace vantrel::api {
namespace {

using namespace std::chrono_literals;
using compose::ComposeResult;
using compose::ComposeStore;

testing::SessionWorld& send_e2e_world() { return shared_session_world(); }

// What one session's mailbox shows, read in one store job.
template <class T, class F>
std::optional<T> read_mail(const SessionHandle& s, F f) {
  auto r = send_e2e_world().run(mail::engine_job(
      session_engine(*s),
      [f](mail::MailState& state, store::Store& st,
          const mail::StoreJobEnv&) -> JobResult<std::optional<T>> { return f(state, st); }));
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::optional<ipc::FolderListing> listing_of(const SessionHandle& s, const std::string& folder) {
  return read_mail<ipc::FolderListing>(
      s, [folder](mail::MailState& state, store::Store& st) -> std::optional<ipc::FolderListing> {
        // One row a message, so an answer shows under its own subject.
        auto l = list_folder(state.mailbox, &st, folder, 0, 50,
                             ipc::ListOptions{ipc::ListSort::Newest, false});
        if (!l) return std::nullopt;
        return std::move(*l);
      });
}

// The listed item of `folder` with that subject, once it is there.
std::optional<ipc::ListingItemView> listed(const SessionHandle& s, const std::string& folder,
                                           const std::string& subject) {
  auto l = listing_of(s, folder);
  if (!l) return std::nullopt;
  for (auto& item : l->items) {
    if (item.subject == subject) return item;
  }
  return std::nullopt;
}

class SessionSendE2e : public TwoSessions<SessionSendE2e> {
 public:
  static constexpr const char* kAdaAccount = "send-ada";
  static constexpr const char* kBobAccount = "send-bob";

 protected:
  // Saves `input`, attaches the files and schedules the send with the shortest undo window;
  // answers the draft's id.
  struct File {
    std::string name;
    std::vector<std::uint8_t> content;
  };
  static std::string write_and_send(const SessionHandle& s, ipc::DraftInput input,
                                    std::vector<File> files) {
    auto saved = compose_on<ipc::DraftSaved>(s, [input](ComposeStore& st, std::uint64_t now) {
      return compose::save_draft(st, input, now);
    });
    EXPECT_TRUE(saved) << proto::error_code(saved.error());
    if (!saved) return {};
    input.id = saved->id;
    for (auto& f : files) {
      auto view = compose_on<ipc::DraftAttachmentView>(
          s, [id = saved->id, f = std::move(f)](ComposeStore& st, std::uint64_t) mutable {
            return compose::attachment_from_bytes(st, id, f.name, "application/octet-stream",
                                                  std::move(f.content), false);
          });
      EXPECT_TRUE(view) << proto::error_code(view.error());
    }
    auto sent = compose_on<ipc::SendScheduled>(s, [input](ComposeStore& st, std::uint64_t now) {
      return compose::build_outgoing_message(st, input, ipc::SendRequest{5, std::nullopt}, now);
    });
    EXPECT_TRUE(sent) << proto::error_code(sent.error());
    return saved->id;
  }
  // The message of Bob's inbox with that subject, opened, once it has arrived.
  static std::optional<ipc::ConversationMessageView> bob_opens(const std::string& subject) {
    std::optional<ipc::ListingItemView> item;
    if (!testing::eventually([&] { return (item = listed(bob_, "inbox", subject)).has_value(); },
                             30s)) {
      return std::nullopt;
    }
    auto view = read_mail<ipc::ConversationView>(
        bob_,
        [id = item->id](mail::MailState& state,
                        store::Store& st) -> std::optional<ipc::ConversationView> {
          auto v = build_conversation_view(state.mailbox, &st, id);
          if (!v) return std::nullopt;
          return std::move(*v);
        });
    if (!view || view->messages.size() != 1) return std::nullopt;
    return view->messages[0];
  }
  // The attachment as the save and open commands get it from Bob's store.
  static KindResult<ReleasedAttachment> bob_releases(const std::string& message,
                                                     std::uint32_t index, AttachmentPurpose purpose,
                                                     bool acknowledged) {
    auto r = read_mail<KindResult<ReleasedAttachment>>(
        bob_, [=](mail::MailState& state, store::Store& st) {
          return std::optional<KindResult<ReleasedAttachment>>(
              attachment_release(state.mailbox, &st, message, index, purpose, acknowledged));
        });
    if (!r) return std::unexpected(proto::ErrorKind::Internal);
    return std::move(*r);
  }
  static std::size_t cached_drafts(const SessionHandle& s) {
    return send_e2e_world().run([](SessionHandle s) -> rt::awaitable<std::size_t> {
      auto guard = co_await s->loaded_state.lock();
      co_return guard->drafts.size();
    }(s));
  }
  static std::optional<std::size_t> stored_drafts(const SessionHandle& s) {
    return read_mail<std::size_t>(
        s, [](mail::MailState&, store::Store& st) -> std::optional<std::size_t> {
          auto d = records::load_drafts(st);
          if (!d) return std::nullopt;
          return d->size();
        });
  }
};

TEST_F(SessionSendE2e, AMailWithAnAttachmentReachesTheOtherAccountAndItsAnswerComesBack) {
  const std::string ada = testing::session_address_text(*ada_);
  const std::string bob = testing::session_address_text(*bob_);
  ASSERT_NE(ada, bob);
  std::vector<std::uint8_t> figures(std::size_t{1} << 20);
  for (std::size_t i = 0; i < figures.size(); ++i) {
    figures[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 9));
  }

  ipc::DraftInput mail_in;
  mail_in.to = {bob};
  mail_in.subject = "Quarterly figures";
  mail_in.html = "<p>The figures are attached.</p>";
  auto arrivals = bob_->changes.subscribe();
  write_and_send(ada_, mail_in, {{"figures.bin", figures}});
  EXPECT_EQ(cached_drafts(ada_), 1u);  // waiting out the undo window
  advance(5s);

  // Bob's inbox lists it; the message opens with its subject, body, sender and attachment.
  auto opened = bob_opens(mail_in.subject);
  ASSERT_TRUE(opened);
  const ipc::ConversationMessageView& m = *opened;
  EXPECT_EQ(m.subject, mail_in.subject);
  EXPECT_NE(m.html.find("The figures are attached."), std::string::npos) << m.html;
  EXPECT_EQ(m.from.user_id, ada);
  EXPECT_TRUE(m.from.user_id.starts_with("ada."));
  ASSERT_EQ(m.attachments.size(), 1u);
  EXPECT_EQ(m.attachments[0].name, "figures.bin");
  EXPECT_EQ(m.attachments[0].size, figures.size());

  // Bob's arrival task told the session's listeners of the message.
  const auto arrived = parse_id_text(m.id);
  ASSERT_TRUE(arrived);
  EXPECT_TRUE(testing::eventually([&] {
    for (auto o = arrivals.try_recv(); o; o = arrivals.try_recv()) {
      if (o->item == *arrived) return true;
    }
    return false;
  }));

  // The attachment comes back byte for byte once its chunks are in.
  std::optional<ReleasedAttachment> saved;
  ASSERT_TRUE(testing::eventually(
      [&] {
        auto r = bob_releases(m.id, 0, AttachmentPurpose::Save, true);
        if (r) saved = std::move(*r);
        return saved.has_value();
      },
      30s));
  EXPECT_EQ(saved->safe_name, "figures.bin");
  EXPECT_EQ(saved->level, AttachmentRisk::DangerousType);  // ".bin" names a program
  ASSERT_EQ(saved->content.size(), figures.size());
  EXPECT_TRUE(std::equal(figures.begin(), figures.end(), saved->content.begin()));

  // Ada's draft is gone from the cache, the store and the drafts folder; the mail is sent.
  std::optional<ipc::ListingItemView> sent;
  ASSERT_TRUE(testing::eventually(
      [&] { return (sent = listed(ada_, "sent", mail_in.subject)).has_value(); }));
  // Her sent mail is listed under the person it went to, not under herself.
  EXPECT_EQ(sent->participant_ids, std::vector<std::string>{bob});
  EXPECT_EQ(cached_drafts(ada_), 0u);
  EXPECT_EQ(stored_drafts(ada_), std::optional<std::size_t>(0));
  auto drafts = listing_of(ada_, "drafts");
  ASSERT_TRUE(drafts);
  EXPECT_TRUE(drafts->items.empty());

  // Bob answers; Ada's inbox lists the answer in the same conversation as her mail.
  ipc::DraftInput answer;
  answer.in_reply_to = m.id;
  answer.to = {ada};
  answer.subject = "Re: Quarterly figures";
  answer.html = "<p>Thanks, they look right.</p>";
  write_and_send(bob_, answer, {});
  advance(5s);
  std::optional<ipc::ListingItemView> back;
  ASSERT_TRUE(testing::eventually(
      [&] { return (back = listed(ada_, "inbox", answer.subject)).has_value(); }, 30s));
  EXPECT_EQ(back->participant_ids.empty(), false);
  EXPECT_TRUE(testing::eventually([&] { return cached_drafts(bob_) == 0; }));
}

// A program and a name made unsafe for a file system, both received: the gate judges the program
// by its bytes, saves it only when acknowledged and never opens it; a missing index or id, and a
// message whose id is not 32 hex digits, release nothing.
TEST_F(SessionSendE2e, AReceivedProgramIsSavedOnlyWhenAcknowledgedAndNeverOpened) {
  std::vector<std::uint8_t> program(4096, 0x90);
  program[0] = 'M';
  program[1] = 'Z';
  const std::string text_bytes = "plain notes\n";
  ipc::DraftInput in;
  in.to = {testing::session_address_text(*bob_)};
  in.subject = "Tools";
  in.html = "<p>Two files.</p>";
  write_and_send(
      ada_, in,
      {{"setup.exe", program},
       {"notes:v2?.txt", std::vector<std::uint8_t>(text_bytes.begin(), text_bytes.end())}});
  advance(5s);
  auto m = bob_opens(in.subject);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->attachments.size(), 2u);
  ASSERT_TRUE(testing::eventually(
      [&] { return bob_releases(m->id, 1, AttachmentPurpose::Open, false).has_value(); }, 30s));

  struct Case {
    std::string id;
    std::uint32_t index;
    AttachmentPurpose purpose;
    bool acknowledged;
    std::optional<AttachmentRisk> released;  // none: not_found
    std::string name;
  };
  const std::vector<Case> cases = {
      {m->id, 0, AttachmentPurpose::Save, false, std::nullopt, ""},
      {m->id, 0, AttachmentPurpose::Save, true, AttachmentRisk::DangerousType, "setup.exe"},
      {m->id, 0, AttachmentPurpose::Open, true, std::nullopt, ""},
      {m->id, 1, AttachmentPurpose::Open, false, AttachmentRisk::Clean, "notes_v2_.txt"},
      {m->id, 2, AttachmentPurpose::Save, true, std::nullopt, ""},
      {std::string(32, '0'), 0, AttachmentPurpose::Save, true, std::nullopt, ""},
      {m->id.substr(1), 0, AttachmentPurpose::Save, true, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + std::to_string(c.index) + " " +
                 std::to_string(static_cast<int>(c.purpose)) + " " +
                 std::to_string(c.acknowledged));
    auto r = bob_releases(c.id, c.index, c.purpose, c.acknowledged);
    if (!c.released) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), proto::ErrorKind::NotFound);
      continue;
    }
    ASSERT_TRUE(r) << proto::error_code(r.error());
    EXPECT_EQ(r->level, *c.released);
    EXPECT_EQ(r->safe_name, c.name);
  }
  auto program_back = bob_releases(m->id, 0, AttachmentPurpose::Save, true);
  ASSERT_TRUE(program_back);
  EXPECT_TRUE(std::equal(program.begin(), program.end(), program_back->content.begin(),
                         program_back->content.end()));
}

// The sender runs in vantrel-session-host and is killed at the send step: just before the send
// entry's transaction, or right after it committed. Its recipient is a contact that is not
// running, so the message stays in the outbox. After a restart the message is queued once and
// the draft is gone, or the draft is still due and is queued once; further passes queue nothing.
TEST_F(SessionSendE2e, AHostKilledOnEitherSideOfTheQueueingCommitQueuesTheDraftOnce) {
  auto& world = send_e2e_world();
  world.install_own("crash-dot", "dot");
  auto dot_account = world.unlock("crash-dot");
  auto dot = world.start(dot_account);
  ASSERT_TRUE(dot) << proto::error_code(dot.error());
  const std::string dot_address = testing::session_address_text(**dot);

  struct Case {
    std::string step;
    std::string after_restart;  // the counts before the draft is due again
  };
  const std::vector<Case> cases = {
      {"before_queue", "ok outbox 0 drafts 1"},
      {"queued", "ok outbox 1 drafts 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    const std::string name = "crash-" + c.step;
    world.install_own(name, c.step == "queued" ? "quinn" : "bea");
    {
      auto account = world.unlock(name);
      auto s = world.start(account);
      ASSERT_TRUE(s) << proto::error_code(s.error());
      ASSERT_TRUE(world.run(testing::make_contacts(*s, *dot)));
      world.stop(*s);
    }
    testing::ChildProcess host;
    const auto ask = [&host](const std::string& line) {
      EXPECT_TRUE(host.write_line(line)) << line;
      auto reply = host.read_line(30s);
      return reply ? *reply : "(no answer to " + line + ")";
    };
    const std::string open =
        "open " + world.dir(name).string() + " " + std::string(testing::SessionWorld::kSecret);
    ASSERT_TRUE(host.start({vantrel::testing::beside_test(VANTREL_SESSION_HOST)}, true));
    ASSERT_TRUE(ask(open).starts_with("ok "));
    ASSERT_EQ(ask("send-due " + dot_address + " " + c.step), "ok");
    ASSERT_EQ(ask("counts"), "ok outbox 0 drafts 1");
    // The undo window passes; the next dispatch tick reaches the step and stops there.
    ASSERT_EQ(ask("advance 31"), "ok");
    const auto paused = host.read_line(30s);
    ASSERT_EQ(paused.value_or("(none)"), "paused " + c.step);
    host.kill();
    ASSERT_FALSE(host.running());

    ASSERT_TRUE(host.start({vantrel::testing::beside_test(VANTREL_SESSION_HOST)}, true));
    ASSERT_TRUE(ask(open).starts_with("ok "));
    // The new process's clock starts at the wall time, before the draft's due time.
    EXPECT_EQ(ask("counts"), c.after_restart);
    ASSERT_EQ(ask("advance 31"), "ok");
    EXPECT_TRUE(testing::eventually([&] { return ask("counts") == "ok outbox 1 drafts 0"; }, 30s));
    EXPECT_EQ(ask("send"), "ok 0");
    EXPECT_EQ(ask("counts"), "ok outbox 1 drafts 0");
    EXPECT_EQ(ask("stop"), "ok");
    EXPECT_TRUE(host.write_line("quit"));
    host.stop();
  }
  world.stop(*dot);
}

}  // namespace
}  // namespace vantrel::api
