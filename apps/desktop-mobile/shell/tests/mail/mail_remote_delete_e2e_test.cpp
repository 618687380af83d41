// The request to delete a sent message, through the command on Ada's running session, over QUIC
// on 127.0.0.1 to Bob's running session and to Cy, who is offline: the copy Bob took leaves his
// mailbox (his engine reports its deletion), the copy still waiting for Cy is cancelled, and the
// request is logged once.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mail_fixture.hpp"
#include "support/session_slot.hpp"
#include "vantrel/api/app/app_session.hpp"
#include "vantrel/api/compose/compose_ops.hpp"
#include "vantrel/api/compose/session_compose.hpp"
#include "vantrel/api/session/session_access.hpp"
#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/testing/session_contacts.hpp"
#include "vantrel/testing/session_world.hpp"

namespace vantrel::shell {
namespace {

using namespace std::chrono_literals;

// Ada, Bob and Cy know each other; Cy's session is stopped once the contacts are made. Ada's
// session is current in the mail world's cell.
class MailRemoteDeleteE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world_ = new vantrel::testing::SessionWorld();
    for (const char* name : {"ada", "bob", "cyd"})
      world_->install_own(std::string("rd-") + name, name);
    auto ada_account = world_->unlock("rd-ada");
    auto cy_account = world_->unlock("rd-cyd");
    const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    ada_clock_ = std::make_shared<proto::ManualClock>(static_cast<std::uint64_t>(wall.count()));
    auto ada_config = world_->config();
    ada_config.clock = ada_clock_;
    auto a = world_->start(ada_account, std::move(ada_config));
    bob_account_ = new api::Account(world_->unlock("rd-bob"));
    auto b = world_->start(*bob_account_);
    auto c = world_->start(cy_account);
    ASSERT_TRUE(a && b && c);
    ada_ = *a;
    bob_ = *b;
    ASSERT_TRUE(world_->run(vantrel::testing::make_contacts(ada_, bob_)));
    ASSERT_TRUE(world_->run(vantrel::testing::make_contacts(ada_, *c)));
    cy_address_ = vantrel::testing::session_address_text(**c);
    world_->stop(*c);
    slot_ = testing::slot_holding(*world_, "rd-ada", std::move(ada_account), ada_);
  }
  static void TearDownTestSuite() {
    slot_.reset();
    for (auto* s : {&ada_, &bob_}) {
      if (*s) world_->stop(*s);
      s->reset();
    }
    delete bob_account_;
    delete world_;
  }
  void SetUp() override { mail_.mail->cell->set(slot_); }

  // Ada's message to `to`, sent once her clock passed its 5 s undo window; the id of the outbox
  // entry that then appears.
  static std::optional<proto::Id16> ada_sends(const std::string& subject,
                                              std::vector<std::string> to) {
    ipc::DraftInput in;
    in.to = std::move(to);
    in.subject = subject;
    in.html = "<p>Soon withdrawn.</p>";
    using api::compose::ComposeStore;
    const auto before = outbox_ids();
    auto sent = world_->run(api::compose::session_compose<
                            ipc::SendScheduled>(ada_, [in](ComposeStore& s, std::uint64_t now) {
      return api::compose::build_outgoing_message(s, in, ipc::SendRequest{5, std::nullopt}, now);
    }));
    EXPECT_TRUE(sent);
    if (!sent) return std::nullopt;
    ada_clock_->advance_millis(5'000);
    std::optional<proto::Id16> id;
    vantrel::testing::eventually(
        [&] {
          for (const auto& known : outbox_ids())
            if (!before.contains(known)) id = known;
          return id.has_value();
        },
        30s);
    return id;
  }
  static std::set<proto::Id16> outbox_ids() {
    auto state = api::session_engine(*ada_)->mail_state->lock_blocking();
    std::set<proto::Id16> out;
    for (const auto& [id, entry] : state->outbox) out.insert(id);
    return out;
  }
  // The state of each of the entry's recipients, by its index in the variant, in address order.
  static std::vector<std::size_t> states(const proto::Id16& id) {
    auto state = api::session_engine(*ada_)->mail_state->lock_blocking();
    std::vector<std::size_t> out;
    auto it = state->outbox.find(id);
    if (it == state->outbox.end()) return out;
    for (const auto& r : it->second.recipients) out.push_back(r.status.index());
    return out;
  }
  static bool in_bob_mailbox(const proto::Id16& item) {
    auto state = api::session_engine(*bob_)->mail_state->lock_blocking();
    return mail::mailbox_find(state->mailbox, item) != nullptr;
  }
  static std::string id_arg(const proto::Id16& id) {
    return R"({"id":")" + api::id_text(id) + "\"}";
  }

  testing::MailWorld mail_;
  static inline vantrel::testing::SessionWorld* world_ = nullptr;
  static inline std::shared_ptr<proto::ManualClock> ada_clock_;
  static inline api::Account* bob_account_ = nullptr;
  static inline api::SessionHandle ada_;
  static inline api::SessionHandle bob_;
  static inline std::string cy_address_;
  static inline std::shared_ptr<api::SessionSlot> slot_;
};

template <class T>
constexpr std::size_t state_of = proto::RecipientStatus(T{}).index();

TEST_F(MailRemoteDeleteE2e, BobsCopyLeavesHisMailboxAndCysWaitingCopyIsCancelled) {
  auto bob_events = mail::subscribe(*api::session_engine(*bob_));
  const std::string bob_address = vantrel::testing::session_address_text(*bob_);
  const auto id = ada_sends("Withdrawn", {bob_address, cy_address_});
  ASSERT_TRUE(id);
  // Bob's device takes its copy; Cy's waits.
  std::optional<proto::Id16> bob_item;
  ASSERT_TRUE(vantrel::testing::eventually(
      [&] {
        while (auto e = bob_events.try_recv()) {
          if (const auto* r = e->get<mail::engine_event::Received>()) bob_item = r->item;
        }
        return bob_item.has_value();
      },
      60s));
  ASSERT_TRUE(in_bob_mailbox(*bob_item));
  // Ada's outbox learns of the delivery after Bob stored it: the request goes to a delivered copy.
  ASSERT_TRUE(vantrel::testing::eventually(
      [&] {
        const auto now = states(*id);
        return std::count(now.begin(), now.end(), state_of<proto::RecipientDelivered>) == 1;
      },
      60s));

  auto log = std::make_shared<rt::log::CaptureLayer>();
  rt::log::replace(rt::log::Filter::level(rt::log::Level::Info), {log});
  EXPECT_EQ(mail_.invoke("mail_remote_delete", id_arg(*id)), "ok:1");
  EXPECT_EQ(log->named("remote_delete_requested").size(), 1u);
  rt::log::uninstall();

  // Cy's copy was never delivered: it is cancelled, so nothing more goes to Cy.
  const auto after = states(*id);
  EXPECT_EQ(std::count(after.begin(), after.end(), state_of<proto::RecipientCancelled>), 1)
      << "one recipient cancelled";
  EXPECT_EQ(mail_.invoke("mail_outbox_cancel", id_arg(*id)), "ok:0");

  // Bob's engine removes the copy and says so.
  bool deleted = false;
  EXPECT_TRUE(vantrel::testing::eventually(
      [&] {
        while (auto e = bob_events.try_recv()) {
          if (const auto* d = e->get<mail::engine_event::Deleted>())
            deleted = deleted || d->item == *bob_item;
        }
        return deleted && !in_bob_mailbox(*bob_item);
      },
      60s))
      << "Bob's copy is still there";
}

TEST_F(MailRemoteDeleteE2e, AMessageNoRecipientTookIsOnlyCancelled) {
  const auto id = ada_sends("Never arrived", {cy_address_});
  ASSERT_TRUE(id);
  EXPECT_EQ(mail_.invoke("mail_remote_delete", id_arg(*id)), "ok:0");
  EXPECT_EQ(states(*id), std::vector<std::size_t>{state_of<proto::RecipientCancelled>});
}

}  // namespace
}  // namespace vantrel::shell
