// The archive section's commands on a running session: an account outside any archive answers
// the empty status; received notices listed by sender, a prefix first; an arrangement held by the
// engine names the organisation and marks the copies past their window; no session answers the
// UiError.

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <string>

#include "mail/mail_fixture.hpp"
#include "mail/mail_session_suite.hpp"
#include "vantrel/mail/delivery/archive_copy_task.hpp"
#include "vantrel/mail/delivery/archive_gate.hpp"
#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/mail/store/archive_notices.hpp"
#include "vantrel/testing/eventually.hpp"
#include "vantrel/testing/session_contacts.hpp"

namespace vantrel::shell {
namespace {

class ArchiveCommands : public testing::MailSessionSuite {
 protected:
  // The session's start puts the copies still waiting back on the queue and runs a copy pass of
  // its own. A pass that read a test's arrangement would take the test's copies (which have no
  // stored rows) off the queue: each test begins once that pass has ended.
  void SetUp() override {
    MailSessionSuite::SetUp();
    ASSERT_TRUE(vantrel::testing::eventually(
        [&] { return !mail::archive_copy_status(engine()).running; }, std::chrono::seconds(30)));
  }
  mail::DeliveryEngine& engine() { return *api::session_engine(*session_); }
  void notice_from(const std::string& from, const std::string& org, std::uint32_t days) {
    proto::ArchiveNoticeIn n;
    n.from = *proto::AddressText::copy(from);
    n.org_name = *decltype(n.org_name)::copy(org);
    n.archived = true;
    n.keep_days = days;
    n.issued_at = 10;
    n.received_at = 20;
    auto r = world_->run(
        mail::archive_notice_in_job(mail::engine_job_context(api::session_engine(*session_)), n));
    ASSERT_TRUE(r.outcome.has_value() && *r.outcome);
  }
};

// A session of its own: the other tests leave notices and arrangements in theirs.
class NoArchiveCommands : public ArchiveCommands {};

TEST_F(NoArchiveCommands, OutsideAnyArchiveTheStatusIsEmpty) {
  EXPECT_EQ(
      w.invoke("archive_status", "{}"),
      R"(ok:{"covered":false,"key_held":false,"paused":null,"org_name":null,"keep_days":0,"unconfirmed":[],"confirmed":0,"last_confirmed_at":null})");
  EXPECT_EQ(w.invoke("archive_notices", "{}"), "ok:[]");
}

TEST_F(ArchiveCommands, NoticesBySenderAPrefixFirst) {
  notice_from("hana.abcd-efgh-jkmnx", "Second", 30);
  notice_from("hana.abcd-efgh-jkmn", "First", 7);
  EXPECT_EQ(
      w.invoke("archive_notices", "{}"),
      R"(ok:[{"from":"hana.abcd-efgh-jkmn","org_name":"First","archived":true,"keep_days":7,"received_at":20},{"from":"hana.abcd-efgh-jkmnx","org_name":"Second","archived":true,"keep_days":30,"received_at":20}])");
}

// The arrangement held by the engine: its organisation and keep days; of the waiting copies, the
// one past its window is overdue, one queued now is not, and one whose window would overflow never
// is. Listed in seq order.
TEST_F(ArchiveCommands, WaitingCopiesPastTheirWindowAreOverdue) {
  auto binding = std::make_shared<mail::ArchiveBinding>();
  binding->settings.org_name = "Acme";
  binding->settings.keep_days = 90;
  binding->confirm_seconds = 3'600;
  engine().archive_binding.set_blocking(binding);
  const std::uint64_t now = mail::engine_now(engine());
  const auto copy = [](std::uint64_t seq, std::uint64_t queued_at, mail::ArchiveDirection d) {
    mail::ArchiveEntry e;
    e.seq = seq;
    e.message_id = testing::mail_id(static_cast<std::uint32_t>(seq), 0xA7);
    e.queued_at = queued_at;
    e.direction = d;
    return e;
  };
  {
    std::lock_guard lock(engine().archive_queue->mutex);
    engine().archive_queue->entries[9] =
        copy(3, std::numeric_limits<std::uint64_t>::max() - 5, mail::ArchiveDirection::Received);
    engine().archive_queue->entries[1] = copy(2, now + 100, mail::ArchiveDirection::Sent);
    engine().archive_queue->entries[5] = copy(1, now - 3'700, mail::ArchiveDirection::Received);
  }
  const std::string got = w.invoke("archive_status", "{}");
  {
    std::lock_guard lock(engine().archive_queue->mutex);
    engine().archive_queue->entries.clear();
  }
  engine().archive_binding.set_blocking(nullptr);
  EXPECT_NE(got.find(R"("org_name":"Acme","keep_days":90)"), std::string::npos) << got;
  const auto first = got.find(R"("seq":1,)");
  const auto second = got.find(R"("seq":2,)");
  const auto third = got.find(R"("seq":3,)");
  ASSERT_TRUE(first != std::string::npos && second != std::string::npos &&
              third != std::string::npos)
      << got;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  EXPECT_NE(got.find(R"("direction":"received","queued_at":)" + std::to_string(now - 3'700) +
                     R"(,"overdue":true})"),
            std::string::npos)
      << got;
  EXPECT_NE(got.find(R"("direction":"sent","queued_at":)" + std::to_string(now + 100) +
                     R"(,"overdue":false})"),
            std::string::npos)
      << got;
  EXPECT_NE(
      got.find(R"("queued_at":)" + std::to_string(std::numeric_limits<std::uint64_t>::max() - 5) +
               R"(,"overdue":false})"),
      std::string::npos)
      << got;
  EXPECT_NE(got.find(R"("covered":false,"key_held":false,"paused":null)"), std::string::npos)
      << got;
}

// Covered by the policy the engine holds: without an arrangement the key is missing; with the
// policy's node bound and a copy past its window, delivery waits for the confirmation.
TEST_F(ArchiveCommands, CoveredTheKeyMissingThenACopyUnconfirmed) {
  auto policy = std::make_shared<mail::PolicyView>();
  policy->policy.archive.enabled = true;
  policy->policy.archive.node = proto::ArchiveNodeCard{};
  policy->own_address = vantrel::testing::session_address_text(*session_);
  engine().policy_view.set_blocking(policy);
  const std::string missing = w.invoke("archive_status", "{}");
  const auto starts = [](const std::string& got, const std::string& prefix) {
    return got.compare(0, prefix.size(), prefix) == 0;
  };
  EXPECT_TRUE(starts(missing, R"(ok:{"covered":true,"key_held":false,"paused":"key_missing",)"))
      << missing;

  auto binding = std::make_shared<mail::ArchiveBinding>();
  binding->settings.org_name = "Acme";
  binding->confirm_seconds = 3'600;
  engine().archive_binding.set_blocking(binding);
  mail::ArchiveEntry late;
  late.seq = 1;
  late.queued_at = mail::engine_now(engine()) - 3'700;
  {
    std::lock_guard lock(engine().archive_queue->mutex);
    engine().archive_queue->entries[1] = late;
  }
  const std::string unconfirmed = w.invoke("archive_status", "{}");
  {
    std::lock_guard lock(engine().archive_queue->mutex);
    engine().archive_queue->entries.clear();
  }
  const std::string bound = w.invoke("archive_status", "{}");
  engine().archive_binding.set_blocking(nullptr);
  engine().policy_view.set_blocking(nullptr);
  EXPECT_TRUE(starts(unconfirmed, R"(ok:{"covered":true,"key_held":true,"paused":"unconfirmed",)"))
      << unconfirmed;
  EXPECT_TRUE(
      starts(bound, R"(ok:{"covered":true,"key_held":true,"paused":null,"org_name":"Acme")"))
      << bound;
}

TEST(ArchiveCommandsWithoutSession, AnswerNotInitialized) {
  testing::MailWorld bare;  // its session cell never filled
  const std::string refused =
      R"(err:{"code":"not_initialized","message":"No account has been set up on this device yet."})";
  EXPECT_EQ(bare.invoke("archive_notices", "{}"), refused);
  EXPECT_EQ(bare.invoke("archive_status", "{}"), refused);
}

}  // namespace
}  // namespace vantrel::shell
