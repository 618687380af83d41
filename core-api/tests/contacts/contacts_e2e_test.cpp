// Blocking across two running sessions of two accounts over QUIC on 127.0.0.1, and a block that
// survives its session's process being killed with SIGKILL (vantrel-session-host).

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../session/shared_world.hpp"
#include "vantrel/api/compose/compose_ops.hpp"
#include "vantrel/api/compose/session_compose.hpp"
#include "vantrel/api/contacts/contacts_service.hpp"
#include "vantrel/api/mail/mail_views.hpp"
#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/testing/child_process.hpp"
#include "vantrel/testing/eventually.hpp"
#include "vantrel/testing/session_contacts.hpp"

namespace vantrel::api {
namespace {

using namespace std::chrono_literals;

testing::SessionWorld& contacts_e2e_world() { return shared_session_world(); }

std::uint64_t wall_millis_now() {
  const auto t = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(t).count());
}

// Waits for every background run the contacts state has started so far.
void join_contact_runs(ContactsState& state) {
  std::vector<rt::TaskHandle<void>> runs;
  {
    std::lock_guard lock(state.run_mutex);
    runs = std::move(state.run_tasks);
    state.run_tasks.clear();
  }
  for (const auto& t : runs) (void)t.join_blocking();
}

// Whether the session's inbox lists a message of that subject.
bool inbox_lists(const SessionHandle& s, const std::string& subject) {
  auto body = [subject](mail::MailState& state, store::Store& st,
                        const mail::StoreJobEnv&) -> std::expected<bool, mail::DeliveryError> {
    auto l = list_folder(state.mailbox, &st, "inbox", 0, 50,
                         ipc::ListOptions{ipc::ListSort::Newest, false});
    if (!l) return false;
    for (const auto& item : l->items) {
      if (item.subject == subject) return true;
    }
    return false;
  };
  auto r = contacts_e2e_world().run(mail::engine_job(session_engine(*s), std::move(body)));
  return r && *r;
}

class ContactsE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    contacts_e2e_world().install_own("contacts-ada", "ada");
    contacts_e2e_world().install_own("contacts-bob", "bob");
    ada_ = start("contacts-ada", ada_clock_, ada_account_);
    bob_ = start("contacts-bob", bob_clock_, bob_account_);
    ASSERT_TRUE(ada_ && bob_);
    ASSERT_TRUE(contacts_e2e_world().run(testing::make_contacts(ada_, bob_)));
  }
  static void TearDownTestSuite() {
    for (auto* s : {&ada_, &bob_}) {
      if (*s) contacts_e2e_world().stop(*s);
      s->reset();
    }
    ada_account_.reset();
    bob_account_.reset();
  }

  static SessionHandle start(const std::string& name, std::shared_ptr<proto::ManualClock>& clock,
                             std::unique_ptr<Account>& account) {
    clock = std::make_shared<proto::ManualClock>(wall_millis_now());
    account = std::make_unique<Account>(contacts_e2e_world().unlock(name));
    auto config = contacts_e2e_world().config();
    config.clock = clock;
    config.snooze_wake_period = std::chrono::hours(24);
    auto started = contacts_e2e_world().start(*account, std::move(config));
    EXPECT_TRUE(started) << proto::error_code(started.error());
    return started ? *started : nullptr;
  }

  // Bob writes to Ada with the shortest undo window, and the window passes on both clocks.
  static void bob_writes(const std::string& subject) {
    ipc::DraftInput input;
    input.to = {testing::session_address_text(*ada_)};
    input.subject = subject;
    input.html = "<p>" + subject + "</p>";
    std::function<compose::ComposeResult<ipc::SendScheduled>(compose::ComposeStore&,
                                                             std::uint64_t)>
        op = [input](compose::ComposeStore& st, std::uint64_t now) {
          return compose::build_outgoing_message(st, input, ipc::SendRequest{5, std::nullopt},
                                                 now);
        };
    auto sent = contacts_e2e_world().run(
        compose::session_compose<ipc::SendScheduled>(bob_, std::move(op)));
    ASSERT_TRUE(sent) << proto::error_code(sent.error());
    for (auto* c : {&ada_clock_, &bob_clock_}) (*c)->advance_millis(5000);
  }

  static inline std::shared_ptr<proto::ManualClock> ada_clock_;
  static inline std::shared_ptr<proto::ManualClock> bob_clock_;
  static inline std::unique_ptr<Account> ada_account_;
  static inline std::unique_ptr<Account> bob_account_;
  static inline SessionHandle ada_;
  static inline SessionHandle bob_;
};

// Ada blocks Bob: his next message is answered with a delivered receipt and not stored at Ada.
// Once she unblocks him the next one is stored and arrives.
TEST_F(ContactsE2e, ABlockedContactsMailIsAnsweredButNotStoredUntilUnblocked) {
  const std::string ada = testing::session_address_text(*ada_);
  const std::string bob = testing::session_address_text(*bob_);
  auto service = session_contacts_service(ada_);
  ASSERT_TRUE(service->contact_block(bob));
  join_contact_runs(*ada_->contacts_state);

  auto bob_events = mail::subscribe(*session_engine(*bob_));
  auto ada_events = mail::subscribe(*session_engine(*ada_));
  // Until Bob's engine reports its message delivered to Ada; whether Ada's announced an arrival.
  const auto delivered_to_ada = [&] {
    for (auto e = bob_events.try_recv(); e; e = bob_events.try_recv()) {
      const auto* status = e->get<mail::engine_event::Status>();
      if (status != nullptr && status->peer == ada &&
          std::holds_alternative<proto::RecipientDelivered>(status->status)) {
        return true;
      }
    }
    return false;
  };
  const auto ada_received_from_bob = [&] {
    bool seen = false;
    for (auto e = ada_events.try_recv(); e; e = ada_events.try_recv()) {
      const auto* received = e->get<mail::engine_event::Received>();
      if (received != nullptr && received->sender == bob) seen = true;
    }
    return seen;
  };

  bob_writes("While blocked");
  ASSERT_TRUE(testing::eventually(delivered_to_ada, 30s));
  EXPECT_FALSE(inbox_lists(ada_, "While blocked"));
  EXPECT_FALSE(ada_received_from_bob());

  ASSERT_TRUE(service->contact_unblock(bob));
  join_contact_runs(*ada_->contacts_state);
  bob_writes("After unblock");
  ASSERT_TRUE(testing::eventually(delivered_to_ada, 30s));
  EXPECT_TRUE(testing::eventually([&] { return inbox_lists(ada_, "After unblock"); }, 30s));
  EXPECT_TRUE(ada_received_from_bob());
  EXPECT_FALSE(inbox_lists(ada_, "While blocked"));
}

// The host blocks a contact, answers once the run that stores the book has finished, and is
// killed; the account started again here still has the contact blocked.
TEST_F(ContactsE2e, AHostKilledAfterTheBlockWasStoredRestartsWithTheContactBlocked) {
  constexpr std::string_view kTyped = "Erin.ABCD-EFGH-JKMN";
  auto& world = contacts_e2e_world();
  world.install("contacts-killed");
  testing::ChildProcess host;
  ASSERT_TRUE(host.start({VANTREL_SESSION_HOST}));
  const auto ask = [&](const std::string& line) {
    EXPECT_TRUE(host.write_line(line));
    auto reply = host.read_line(30s);
    return reply ? *reply : "(no answer)";
  };
  const auto opened = ask("open " + world.dir("contacts-killed").string() + " " +
                          std::string(testing::SessionWorld::kSecret));
  ASSERT_TRUE(opened.starts_with("ok ")) << opened;
  EXPECT_EQ(ask("block " + std::string(kTyped)), "ok");
  host.kill();
  ASSERT_FALSE(host.running());

  auto account = world.unlock("contacts-killed");
  auto session = world.start(account);
  ASSERT_TRUE(session) << proto::error_code(session.error());
  {
    const auto state = (*session)->contact_records->state.read_blocking();
    const auto address = proto::parse_user_address(kTyped);
    ASSERT_TRUE(address);
    EXPECT_TRUE(state->book.blocked.contains(proto::fmt_user_address(*address)));
  }
  world.stop(*session);
}

}  // namespace
}  // namespace vantrel::api
