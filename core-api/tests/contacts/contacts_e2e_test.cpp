// Blocking across two running sessions of two accounts over QUIC on 127.0.0.1, and a block that
// survives its session's process being killed with SIGKILL (vantrel-session-host).

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../session/shared_world.hpp"
#include "../session/two_sessions.hpp"
#include "vantrel/api/compose/compose_ops.hpp"
#include "vantrel/api/contacts/contacts_ops.hpp"
#include "vantrel/api/contacts/contacts_service.hpp"
#include "vantrel/api/mail/mail_views.hpp"
#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/testing/beside_test.hpp"
#include "vantrel/testing/child_process.hpp"
#include "vantrel/testing/eventually.hpp"
#include "vantrel/testing/session_contacts.hpp"

namespace vantrel::api {
namespace {

using namespace std::chrono_literals;

testing::SessionWorld& contacts_e2e_world() { return shared_session_world(); }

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

class ContactsE2e : public TwoSessions<ContactsE2e> {
 public:
  static constexpr const char* kAdaAccount = "contacts-ada";
  static constexpr const char* kBobAccount = "contacts-bob";

 protected:
  // Bob writes to Ada with the shortest undo window, and the window passes on both clocks.
  static void bob_writes(const std::string& subject) {
    ipc::DraftInput input;
    input.to = {testing::session_address_text(*ada_)};
    input.subject = subject;
    input.html = "<p>" + subject + "</p>";
    auto sent =
        compose_on<ipc::SendScheduled>(bob_, [input](compose::ComposeStore& st, std::uint64_t now) {
          return compose::build_outgoing_message(st, input, ipc::SendRequest{5, std::nullopt}, now);
        });
    ASSERT_TRUE(sent) << proto::error_code(sent.error());
    advance(5s);
  }
};

// Ada blocks Bob: his next message is answered with a delivered receipt and not stored at Ada.
// Once she unblocks him the next one is stored and arrives.
TEST_F(ContactsE2e, ABlockedContactsMailIsAnsweredButNotStoredUntilUnblocked) {
  const std::string ada = testing::session_address_text(*ada_);
  const std::string bob = testing::session_address_text(*bob_);
  auto service = session_contacts_service(ada_);
  ASSERT_TRUE(service->contact_block(bob));
  wait_contact_runs_blocking(*ada_->contacts_state);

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
  wait_contact_runs_blocking(*ada_->contacts_state);
  bob_writes("After unblock");
  ASSERT_TRUE(testing::eventually(delivered_to_ada, 30s));
  EXPECT_TRUE(testing::eventually([&] { return inbox_lists(ada_, "After unblock"); }, 30s));
  // The arrival is announced once its transaction is on disk, which may come after the inbox
  // already lists it.
  EXPECT_TRUE(testing::eventually(ada_received_from_bob, 30s));
  EXPECT_FALSE(inbox_lists(ada_, "While blocked"));
}

// The host blocks a contact, answers once the run that stores the book has finished, and is
// killed; the account started again here still has the contact blocked.
TEST_F(ContactsE2e, AHostKilledAfterTheBlockWasStoredRestartsWithTheContactBlocked) {
  constexpr std::string_view kTyped = "Erin.ABCD-EFGH-JKMN";
  auto& world = contacts_e2e_world();
  world.install("contacts-killed");
  testing::ChildProcess host;
  ASSERT_TRUE(host.start({vantrel::testing::beside_test(VANTREL_SESSION_HOST)}));
  const auto ask = [&](const std::string& line) { return host.ask(line, 30s); };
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
