/*
 * Drives contact requests through ContactsOps on a live session, with a fake sender that returns a
 * chosen answer. A submit marks the address as sending in memory and starts a run; the run calls
 * the linked sender and, on failure, updates the stored record, the in-memory state, the change
 * channel and the log. The tests therefore link a sender first, submit, wait for the runs and read
 * results only then. Sessions come from one shared world and are stopped at the end of the test or
 * case that started them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "../session/shared_world.hpp"
#include "vantrel/api/contacts/contacts_ops.hpp"
#include "vantrel/api/contacts/request_record.hpp"
#include "vantrel/api/contacts/request_run.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/runtime/log.hpp"

namespace vantrel::api {
namespace {

testing::SessionWorld& requests_world() { return shared_session_world(); }

// Captures log events from Info up for as long as it lives. The destructor sets a plain Warn
// filter without layers; it does not bring back whatever was set before. Declare it ahead of the
// session, so that it is destroyed after it.
class RequestLog {
 public:
  RequestLog() : layer_(std::make_shared<rt::log::CaptureLayer>()) {
    rt::log::replace(rt::log::Filter::level(rt::log::Level::Info), {layer_});
  }
  ~RequestLog() { rt::log::replace(rt::log::Filter::level(rt::log::Level::Warn), {}); }
  std::vector<rt::log::CaptureLayer::Record> named(std::string_view e) const {
    return layer_->named(e);
  }

 private:
  std::shared_ptr<rt::log::CaptureLayer> layer_;
};

// Answers every send with `answer`, counting the calls.
class AnsweringSender : public ContactRequestSender {
 public:
  explicit AnsweringSender(KindResult<void> answer) : answer_(answer) {}
  rt::awaitable<KindResult<void>> send_contact_request(std::shared_ptr<Session>,
                                                       ContactRequestTarget target,
                                                       proto::Bytes text) override {
    ++calls;
    // EXPECT and not ASSERT: a fatal assertion expands to a plain return, which a coroutine may
    // not contain.
    EXPECT_EQ(text, (proto::Bytes{'h', 'i'}));
    EXPECT_EQ(target.form, 2);
    co_return answer_;
  }
  // Atomic because the test thread reads it while the runs that add to it make progress elsewhere.
  std::atomic<int> calls{0};

 private:
  KindResult<void> answer_;
};

// The parse result is dereferenced unchecked, so the text must be a valid address.
ContactRequestTarget target_for(std::string_view text) {
  return {2, *proto::parse_user_address(text), proto::WipedBytes{1}};
}

constexpr std::string_view kPeer = "dora.abcd-efgh-jkmn";

TEST(NetworkRequestsTest, BeforeTheLinkNothingIsSent) {
  auto account = requests_world().unlock("requests-unlinked");
  auto session = requests_world().start(account);
  ASSERT_TRUE(session) << proto::error_code(session.error());
  const ContactsOps ops = contacts_ops_of(**session);
  const auto r = ops.submit_network_request(target_for(kPeer), proto::Bytes{'h', 'i'});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), proto::ErrorKind::ContactRequestsUnavailable);
  // A refused submit must leave nothing behind: no entry, no task, no operation still held. An
  // entry left as sending would have no run to finish it.
  EXPECT_TRUE((*session)->contacts_state->requests.empty());
  EXPECT_TRUE((*session)->contacts_state->run_tasks.empty());
  EXPECT_TRUE(ops.no_operation());
  requests_world().stop(*session);
}

TEST(NetworkRequestsTest, AFailedSendIsRecordedShownAndLogged) {
  struct Case {
    std::string name;
    KindResult<void> answer;
  };
  const std::vector<Case> cases = {
      {"server unreachable", std::unexpected(proto::ErrorKind::ServerUnreachable)},
      {"sent", KindResult<void>{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestLog log;
    // The flag prints as 0 or 1, giving "requests-0" for the failing case and "requests-1" for the
    // other, so neither sees the other's record.
    auto account = requests_world().unlock("requests-" + std::to_string(c.answer.has_value()));
    auto session = requests_world().start(account);
    ASSERT_TRUE(session) << proto::error_code(session.error());
    auto& state = *(*session)->contacts_state;
    // Subscribed ahead of the submits, so that no change from the runs is missed.
    auto changes = state.changes.subscribe();
    auto sender = std::make_shared<AnsweringSender>(c.answer);
    link_contacts_session(state, sender, *session);
    // A second link leaves the first in place.
    link_contacts_session(state, std::make_shared<AnsweringSender>(KindResult<void>{}), *session);
    EXPECT_EQ(state.request_sender, sender);
    const ContactsOps ops = contacts_ops_of(**session);
    {
      // Both submits mark "sending" before either run reaches the record.
      auto exchange = state.exchange.lock_blocking();
      ASSERT_TRUE(ops.submit_network_request(target_for(kPeer), proto::Bytes{'h', 'i'}));
      // Upper case without hyphens is still kPeer's address, so both submits share a single entry
      // in the map.
      ASSERT_TRUE(
          ops.submit_network_request(target_for("DORA.ABCDEFGHJKMN"), proto::Bytes{'h', 'i'}));
      EXPECT_EQ(ops.request_state_of(std::string(kPeer)), 0);
      EXPECT_EQ(state.requests.size(), 1u);
    }
    // The exchange lock has to be released by now: a run waiting for it could never finish, and
    // this call would block forever.
    wait_contact_runs_blocking(state);
    // Sharing an entry does not merge the work; each submit makes its own send.
    EXPECT_EQ(sender->calls.load(), 2);
    if (c.answer) {
      // State 0 is sending. The fake sender writes no record, and a run whose send succeeds leaves
      // the state as it is.
      EXPECT_EQ(ops.request_state_of(std::string(kPeer)), 0);
      EXPECT_FALSE(changes.try_recv());
      EXPECT_TRUE(log.named("contact_request_failed").empty());
    } else {
      EXPECT_EQ(ops.request_state_of(std::string(kPeer)), 3);
      // Both runs fail, and each announces state 3 (failed) for the same canonical address.
      for (int i = 0; i < 2; ++i) {
        auto change = changes.try_recv();
        ASSERT_TRUE(change);
        EXPECT_EQ(*change, (ContactChange{1, std::string(kPeer), 3, std::nullopt}));
      }
      EXPECT_FALSE(changes.try_recv());
      const auto events = log.named("contact_request_failed");
      ASSERT_EQ(events.size(), 2u);
      const std::pair<std::string, std::string> code{"code", "server_unreachable"};
      for (const auto& e : events) {
        EXPECT_NE(std::ranges::find(e.fields, code), e.fields.end());
      }
      // Reads the record inside an engine job, turning a store error into the delivery error that
      // the job must return.
      auto body = [](mail::MailState&, store::Store& st, const mail::StoreJobEnv&)
          -> std::expected<proto::NetworkContactRequests, mail::DeliveryError> {
        auto r = load_network_contact_requests(st);
        if (!r) return std::unexpected(mail::DeliveryError::storage(std::move(r.error())));
        return std::move(*r);
      };
      auto record =
          requests_world().run(mail::engine_job(session_engine(**session), std::move(body)));
      ASSERT_TRUE(record);
      const auto& entry = record->outgoing.at(std::string(kPeer));
      EXPECT_TRUE(entry.devices.empty());
      EXPECT_EQ(entry.request_status(), proto::RequestStatus::Failed);
      EXPECT_GT(entry.status_at, 0u);
      // The clock is read after the run, so the recorded time can be at most this value.
      EXPECT_LE(entry.status_at, session_now_secs(**session));
    }
    requests_world().stop(*session);
  }
}

}  // namespace
}  // namespace vantrel::api
