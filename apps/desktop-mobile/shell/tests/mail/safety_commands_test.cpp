// The safety screen's commands on a running session with one contact: the three settings saved
// and read back with the spam counts, the bounds refused with the stored section unchanged, the
// custom limits kept by the settings' save, one contact's receive limit set and read (its address
// in any written form), a stranger refused, the limit enforced on the contact's mail over QUIC,
// and the send limit.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "mail/mail_fixture.hpp"
#include "mail/mail_session_suite.hpp"
#include "vantrel/api/compose/compose_ops.hpp"
#include "vantrel/api/compose/session_compose.hpp"
#include "vantrel/api/session/session_access.hpp"
#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/mail/delivery/engine_events.hpp"
#include "vantrel/mail/delivery/senders.hpp"
#include "vantrel/proto/base/clock.hpp"
#include "vantrel/testing/eventually.hpp"
#include "vantrel/testing/session_contacts.hpp"

namespace vantrel::shell {
namespace {

using namespace std::chrono_literals;
using testing::kNotFound;

const std::string kInvalidSettings =
    R"(err:{"code":"invalid_settings","message":"That setting is not valid."})";

class SafetyCommands : public testing::MailSessionSuite {
 protected:
  static void SetUpTestSuite() {
    MailSessionSuite::SetUpTestSuite();
    world_->install_own("safety-peer", "peer");
    auto account = world_->unlock("safety-peer");
    // The peer's clock is its own, so its undo window and its holds pass when the test says.
    const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    peer_clock_ = std::make_shared<proto::ManualClock>(static_cast<std::uint64_t>(wall.count()));
    auto config = world_->config(true);
    config.clock = peer_clock_;
    auto peer = world_->start(account, std::move(config));
    ASSERT_TRUE(peer.has_value());
    peer_ = *peer;
    ASSERT_TRUE(world_->run(vantrel::testing::make_contacts(session_, peer_)));
    // The settings live in memory here; writing them to the store is the bring-up's wiring.
    slot_->current->settings->set_saver(
        [](const proto::AppSettings&) -> api::KindResult<void> { return {}; });
  }
  static void TearDownTestSuite() {
    if (peer_) world_->stop(peer_);
    peer_.reset();
    MailSessionSuite::TearDownTestSuite();
  }
  std::string settings() { return w.invoke("safety_settings", "{}"); }
  std::string set(const std::string& s) {
    return w.invoke("safety_set_settings", R"({"settings":)" + s + "}");
  }
  std::string limit_of(const std::string& user) {
    return w.invoke("contacts_receive_limit", R"({"userId":")" + user + "\"}");
  }
  std::string set_limit(const std::string& user, const std::string& choice) {
    return w.invoke("contacts_set_receive_limit",
                    R"({"userId":")" + user + R"(","choice":)" + choice + "}");
  }
  static std::string peer_text() { return vantrel::testing::session_address_text(*peer_); }
  // The peer's message to this session, scheduled with the shortest undo window.
  static bool peer_schedules(const std::string& subject) {
    ipc::DraftInput in;
    in.to = {vantrel::testing::session_address_text(*session_)};
    in.subject = subject;
    in.html = "<p>One more note.</p>";
    using api::compose::ComposeStore;
    auto sent = world_->run(api::compose::session_compose<
                            ipc::SendScheduled>(peer_, [in](ComposeStore& s, std::uint64_t now) {
      return api::compose::build_outgoing_message(s, in, ipc::SendRequest{5, std::nullopt}, now);
    }));
    return sent.has_value();
  }
  static inline api::SessionHandle peer_;
  static inline std::shared_ptr<proto::ManualClock> peer_clock_;
};

TEST_F(SafetyCommands, SettingsSavedCheckedAndHandedOn) {
  // From the settings a new account has, whatever the suite's other tests saved.
  ASSERT_TRUE(slot_->current->settings->save(proto::AppSettings{}));
  EXPECT_EQ(
      settings(),
      R"(ok:{"settings":{"receiveDefault":100,"spamFilter":true,"spamPurgeDays":30},"spam":{"reported":0,"notSpam":0,"inFolder":0},"customLimits":0})");
  EXPECT_EQ(
      set(R"({"spamFilter":true})"),
      R"(ok:{"settings":{"receiveDefault":null,"spamFilter":true,"spamPurgeDays":null},"spam":{"reported":0,"notSpam":0,"inFolder":0},"customLimits":0})");
  const std::string saved = set("[20, false, 30]");
  EXPECT_EQ(
      saved,
      R"(ok:{"settings":{"receiveDefault":20,"spamFilter":false,"spamPurgeDays":30},"spam":{"reported":0,"notSpam":0,"inFolder":0},"customLimits":0})");
  EXPECT_FALSE(session_->spam_filter.load());
  struct Case {
    const char* name;
    std::string settings;
    std::string answer;  // its first bytes for the argument texts
  };
  const std::vector<Case> cases = {
      {"spamFilter missing", R"({"receiveDefault":5})", "err:"},
      {"an unknown member", R"({"spamFilter":true,"spam":1})", "err:"},
      {"an array of two", "[20, false]", "err:"},
      {"a negative default", R"({"spamFilter":true,"receiveDefault":-1})", "err:"},
      {"a purge of 366 days", R"({"spamFilter":true,"spamPurgeDays":366})", kInvalidSettings},
      {"a default of 0", R"({"spamFilter":true,"receiveDefault":0})", kInvalidSettings},
      {"a default over 10,000", R"({"spamFilter":true,"receiveDefault":10001})", kInvalidSettings},
  };
  for (const Case& c : cases) {
    const std::string got = set(c.settings);
    EXPECT_EQ(got.substr(0, c.answer.size()), c.answer) << c.name << ": " << got;
    EXPECT_EQ(settings(), saved) << c.name;
  }
  EXPECT_EQ(set(R"({"spamFilter":true,"receiveDefault":10000,"spamPurgeDays":365})").substr(0, 3),
            "ok:");
  EXPECT_TRUE(session_->spam_filter.load());
}

TEST_F(SafetyCommands, OneContactsReceiveLimit) {
  const std::string peer = peer_text();
  EXPECT_EQ(limit_of(peer).substr(0, 14 + peer.size()), R"(ok:{"userId":")" + peer);
  EXPECT_NE(limit_of(peer).find(R"("choice":{"mode":"default"})"), std::string::npos);
  // A stranger, and text that is no address.
  EXPECT_EQ(limit_of("carol.abcd-efgh-jkmn"), kNotFound);
  EXPECT_EQ(limit_of("not an address"), kNotFound);
  EXPECT_EQ(set_limit("carol.abcd-efgh-jkmn", R"({"mode":"unlimited"})"), kNotFound);

  EXPECT_EQ(set_limit(peer, R"({"mode":"custom","limit":0})"), kInvalidSettings);
  EXPECT_EQ(set_limit(peer, R"({"mode":"custom"})").substr(0, 4), "err:");
  EXPECT_EQ(set_limit(peer, R"({"mode":"Custom","limit":5})").substr(0, 4), "err:");
  const std::string custom = set_limit(peer, R"({"mode":"custom","limit":5})");
  EXPECT_NE(custom.find(R"("choice":{"mode":"custom","limit":5})"), std::string::npos) << custom;
  EXPECT_NE(settings().find(R"("customLimits":1)"), std::string::npos);
  // The settings' save keeps the contact's limit.
  ASSERT_EQ(set(R"({"spamFilter":true,"receiveDefault":50})").substr(0, 3), "ok:");
  EXPECT_NE(settings().find(R"("customLimits":1)"), std::string::npos);
  // The same contact written in upper case: the canonical address answers.
  std::string upper = peer;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string read = limit_of(upper);
  EXPECT_NE(read.find(R"("userId":")" + peer + "\""), std::string::npos) << read;
  EXPECT_NE(read.find(R"("default":50)"), std::string::npos) << read;
  EXPECT_NE(set_limit(peer, R"({"mode":"unlimited"})").find(R"({"mode":"unlimited"})"),
            std::string::npos);
  EXPECT_NE(set_limit(peer, R"({"mode":"default"})").find(R"({"mode":"default"})"),
            std::string::npos);
  EXPECT_NE(settings().find(R"("customLimits":0)"), std::string::npos);
}

// The contact's custom limit holds in this engine: of three messages in the hour the first two
// are stored and the third is answered with a wait, which the peer keeps as a hold on this
// address; with "unlimited" the third and a fourth come in once the peer's hold has run out.
TEST_F(SafetyCommands, AContactsMailPastItsLimitIsRefusedUntilTheLimitIsLifted) {
  const std::string peer = peer_text();
  const std::string me = vantrel::testing::session_address_text(*session_);
  ASSERT_NE(set_limit(peer, R"({"mode":"custom","limit":2})").find(R"("limit":2)"),
            std::string::npos);
  mail::DeliveryEngine& mine = *api::session_engine(*session_);
  mail::DeliveryEngine& theirs = *api::session_engine(*peer_);
  auto events = mail::subscribe(mine);
  std::size_t received = 0;
  const auto count = [&] {
    while (auto e = events.try_recv()) {
      // Only the peer writes to this session.
      if (e->get<mail::engine_event::Received>() != nullptr) ++received;
    }
    return received;
  };
  for (const char* subject : {"First", "Second", "Third"}) ASSERT_TRUE(peer_schedules(subject));
  peer_clock_->advance_millis(5'000);
  ASSERT_TRUE(vantrel::testing::eventually(
      [&] { return count() >= 2 && mail::peer_hold_at(theirs, me).has_value(); }, 60s));
  EXPECT_EQ(count(), 2u);
  EXPECT_EQ(mail::received_last_hour_at(mine, peer), 2u);
  const auto hold = *mail::peer_hold_at(theirs, me);
  EXPECT_GT(hold, mail::engine_now(theirs));
  EXPECT_LE(hold, mail::engine_now(theirs) + 3'600);

  ASSERT_NE(set_limit(peer, R"({"mode":"unlimited"})").find(R"({"mode":"unlimited"})"),
            std::string::npos);
  // The peer's hour runs out; its next message wakes its sender, which sends both.
  peer_clock_->advance_millis(3'601'000);
  ASSERT_TRUE(peer_schedules("Fourth"));
  peer_clock_->advance_millis(5'000);
  ASSERT_TRUE(vantrel::testing::eventually([&] { return count() == 4; }, 60s));
  EXPECT_EQ(mail::received_last_hour_at(mine, peer), 4u);
  ASSERT_NE(set_limit(peer, R"({"mode":"default"})").find(R"({"mode":"default"})"),
            std::string::npos);
}

// Nothing sent: no pause. Once the minute's sends reach the limit, the pause lies at least one
// second ahead.
TEST_F(SafetyCommands, TheSendLimitNow) {
  mail::DeliveryEngine& engine = *api::session_engine(*session_);
  const std::uint32_t before = mail::send_window_status(engine).limit;
  const std::string idle = w.invoke("mail_send_limit", "{}");
  EXPECT_NE(idle.find(R"("sentLastMinute":0,"pausedUntil":null)"), std::string::npos) << idle;
  mail::set_send_limit(engine, 2);
  ASSERT_TRUE(mail::check_send_rate(engine));
  ASSERT_TRUE(mail::check_send_rate(engine));
  const std::string full = w.invoke("mail_send_limit", "{}");
  ASSERT_NE(full.find(R"("limit":2,"sentLastMinute":2,"pausedUntil":)"), std::string::npos) << full;
  const auto at = full.find(R"("pausedUntil":)") + 14;
  EXPECT_GE(std::stoull(full.substr(at)), now() + 1) << full;
  mail::set_send_limit(engine, before);
}

}  // namespace
}  // namespace vantrel::shell
