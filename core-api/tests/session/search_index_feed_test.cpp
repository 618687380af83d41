// The full-text index fed by the mail two running sessions store: a message received from the
// contact and the sender's own queued copy are found through the index's search; a write the
// index's folder refuses leaves the message waiting and the next write brings it in; a message
// whose document went missing is found again after a restart. And between two own devices over
// QUIC on 127.0.0.1: a message sent on the other device and synced in, and one whose content
// this device fetches after its listing arrived, are found through this device's index.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "shared_world.hpp"
#include "two_sessions.hpp"
#include "vantrel/api/app/session_search.hpp"
#include "vantrel/api/compose/compose_ops.hpp"
#include "vantrel/api/mail/mail_search.hpp"
#include "vantrel/api/session/send_jobs.hpp"
#include "vantrel/api/session/session_index.hpp"
#include "vantrel/mail/delivery/connections.hpp"
#include "vantrel/mail/delivery/device_sync.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/fetch_entry.hpp"
#include "vantrel/mail/delivery/own_exchange.hpp"
#include "vantrel/mail/delivery/send_entry.hpp"
#include "vantrel/mail/delivery/send_pass.hpp"
#include "vantrel/mail/sync/after_apply.hpp"
#include "vantrel/mail/sync/sync_context.hpp"
#include "vantrel/proto/text/id_text.hpp"
#include "vantrel/search/index_search.hpp"
#include "vantrel/testing/delivery_world.hpp"
#include "vantrel/testing/eventually.hpp"
#include "vantrel/testing/file_faults.hpp"

namespace vantrel::api {
namespace search_feed_test {

using namespace std::chrono_literals;
using compose::ComposeStore;

// The hits of `query` in the session's mailbox through the handle the session hands out, as the
// search command asks them.
std::optional<ipc::SearchResults> search_in(const SessionHandle& s, const std::string& query) {
  auto handle = session_search_handle(*s);
  EXPECT_TRUE(handle->indexed());
  auto source = session_mail_source(*s);
  proto::SearchRequest request;
  request.query = query;
  auto found = search_mail(*source, *handle, request);
  if (!found) return std::nullopt;
  return std::move(*found);
}

std::vector<std::string> subjects_found(const SessionHandle& s, const std::string& query) {
  std::vector<std::string> out;
  if (auto r = search_in(s, query)) {
    for (const auto& hit : r->hits) out.push_back(hit.subject);
  }
  return out;
}

// Whether the index finds `subject` alone for `query`; false while the session's index is still
// being filled at its start (searches scan the mailbox until then).
bool finds(const SessionHandle& s, const std::string& query, const std::string& subject) {
  if (!session_search_handle(*s)->indexed()) return false;
  return subjects_found(s, query) == std::vector<std::string>{subject};
}

// The index's folder of the session's account: the one "search" folder under its directory.
std::optional<std::filesystem::path> index_folder(const std::string& account) {
  const auto root = shared_session_world().dir(account);
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.is_directory() && e.path().filename() == "search") return e.path();
  }
  return std::nullopt;
}

class SearchIndexFeed : public TwoSessions<SearchIndexFeed> {
 public:
  static constexpr const char* kAdaAccount = "search-feed-ada";
  static constexpr const char* kBobAccount = "search-feed-bob";

 protected:
  static void send(const std::string& subject, const std::string& text) {
    ipc::DraftInput input;
    input.to = {testing::session_address_text(*bob_)};
    input.subject = subject;
    input.html = "<p>" + text + "</p>";
    auto saved = compose_on<ipc::DraftSaved>(ada_, [input](ComposeStore& st, std::uint64_t now) {
      return compose::save_draft(st, input, now);
    });
    ASSERT_TRUE(saved) << proto::error_code(saved.error());
    input.id = saved->id;
    auto sent = compose_on<ipc::SendScheduled>(ada_, [input](ComposeStore& st, std::uint64_t now) {
      return compose::build_outgoing_message(st, input, ipc::SendRequest{5, std::nullopt}, now);
    });
    ASSERT_TRUE(sent) << proto::error_code(sent.error());
    advance(5s);
  }
};

TEST_F(SearchIndexFeed, ReceivedAndSentMailIsFoundThroughTheIndex) {
  send("Harbour timetable", "The ferry leaves at nine from pier quokka.");
  // Bob's received copy, by a word of the body and of the subject; Ada's queued copy.
  EXPECT_TRUE(testing::eventually([] { return finds(bob_, "quokka", "Harbour timetable"); }, 30s));
  EXPECT_TRUE(finds(bob_, "HARBOUR", "Harbour timetable"));
  EXPECT_TRUE(testing::eventually([] { return finds(ada_, "quokka", "Harbour timetable"); }, 30s));
  EXPECT_TRUE(subjects_found(bob_, "nothing-like-this").empty());
}

TEST_F(SearchIndexFeed, AFailedWriteLeavesTheMessageWaitingForTheNextOne) {
  const auto folder = index_folder(kBobAccount);
  ASSERT_TRUE(folder);
  if (!testing::set_file_unwritable(*folder, true)) {
    if (std::getenv("CI") != nullptr) FAIL() << "cannot make the index folder unwritable";
    GTEST_SKIP() << "cannot make the index folder unwritable on this file system";
  }
  const auto index = session_index(*bob_);
  ASSERT_TRUE(index);
  const std::uint64_t failed = index->failed_writes();
  send("Lighthouse keys", "The spare key of the wombat lighthouse.");
  // Stored, but its write failed: it waits in the index and is not found.
  const bool refused = testing::eventually([&] { return index->failed_writes() > failed; }, 30s);
  ASSERT_TRUE(testing::set_file_unwritable(*folder, false));
  ASSERT_TRUE(refused);
  EXPECT_FALSE(index->pending().empty());
  EXPECT_TRUE(subjects_found(bob_, "wombat").empty());

  // The next message's write takes the waiting one with it.
  send("Tide tables", "Low tide at the numbat beach.");
  EXPECT_TRUE(testing::eventually([] { return finds(bob_, "numbat", "Tide tables"); }, 30s));
  EXPECT_TRUE(testing::eventually([] { return finds(bob_, "wombat", "Lighthouse keys"); }, 30s));
  EXPECT_TRUE(testing::eventually([&] { return index->pending().empty(); }, 30s));
}

// Bob's session is started again (the suite's last test).
TEST_F(SearchIndexFeed, AMessageWithoutADocumentIsFoundAfterTheRestart) {
  send("Garden shed", "The shed's padlock code is echidna.");
  ASSERT_TRUE(testing::eventually([] { return finds(bob_, "echidna", "Garden shed"); }, 30s));
  auto found = search_in(bob_, "echidna");
  ASSERT_TRUE(found && found->hits.size() == 1);
  const auto id = proto::id16_from_hex(found->hits[0].message_id);
  ASSERT_TRUE(id);
  // Its document gone, as after a crash between the store's commit and the index's.
  auto index = session_index(*bob_);
  ASSERT_TRUE(index->delete_message(*id));
  ASSERT_TRUE(index->write_messages());
  EXPECT_TRUE(subjects_found(bob_, "echidna").empty());
  index.reset();

  shared_session_world().stop(bob_);
  bob_ = start(kBobAccount, bob_clock_, bob_account_);
  ASSERT_TRUE(bob_);
  EXPECT_TRUE(testing::eventually([] { return finds(bob_, "echidna", "Garden shed"); }, 30s));
}

// A1 and A2 of the loopback world, each with its sync log, recorder and applier; A2 holds a
// full-text index as a session does.
class SearchIndexFeedOwnDevices : public ::testing::Test {
 protected:
  static testing::WorldOptions options(std::shared_ptr<SessionIndex>* index) {
    testing::WorldOptions o;
    o.inbound_exchange = true;
    o.exchange_timeout = mail::Duration::seconds(20);
    o.index = [index](
                  testing::Dev d, std::shared_ptr<mail::MailStateLock> state,
                  std::shared_ptr<mail::StoreLock> store) -> std::shared_ptr<mail::MessageIndex> {
      if (d != testing::Dev::A2) return nullptr;
      auto opened = open_session_index(std::move(state), std::move(store));
      if (!opened) return nullptr;
      *index = *opened;
      return *opened;
    };
    return o;
  }
  SearchIndexFeedOwnDevices() : w(options(&index_)) {
    if (!index_) store::testing::fail_current_test("open_session_index");
    index_->set_runtime(w.handle());
    for (testing::Dev d : {testing::Dev::A1, testing::Dev::A2}) {
      if (!w.start_own_sync(d)) store::testing::fail_current_test("open_sync_state");
    }
  }
  ~SearchIndexFeedOwnDevices() override {
    if (index_) index_->close();
  }
  void sync_a1_to_a2() {
    auto r = w.run(mail::own_sync_pass(w.engine(testing::Dev::A1), w.id(testing::Dev::A2),
                                       w.reach(testing::Dev::A2)));
    ASSERT_TRUE(r.has_value()) << mail::delivery_error_name(r.error());
    EXPECT_TRUE(r->all_accepted);
  }
  // The subjects A2's index search finds for `query`, as the search command asks them.
  std::vector<std::string> found_on_a2(const std::string& query) {
    auto handle = search::indexed_search_handle(
        [index = index_](std::string_view text, const search::IndexQuery& q, std::size_t limit) {
          return index->matching_ids(text, q, limit);
        });
    SessionMailSource source(w.engine(testing::Dev::A2));
    proto::SearchRequest request;
    request.query = query;
    std::vector<std::string> out;
    if (auto r = search_mail(source, *handle, request)) {
      for (const auto& hit : r->hits) out.push_back(hit.subject);
    }
    return out;
  }
  static crypto::OutgoingMessage message(const std::string& from, const std::string& to,
                                         const std::string& subject, const std::string& text) {
    crypto::OutgoingMessage m;
    proto::MailParty sender;
    sender.user_id = proto::BoundedString<47>::copy(from).value();
    proto::MailParty recipient;
    recipient.user_id = proto::BoundedString<47>::copy(to).value();
    m.content.from = sender;
    m.content.to = *proto::MailPartyList::from({recipient});
    m.content.subject = *proto::MailSubject::copy(subject);
    m.content.text_body = *proto::MailBody::copy(text);
    return m;
  }
  bool listed_on_a2(const proto::Id16& id) {
    auto state = w.engine(testing::Dev::A2)->mail_state->lock_blocking();
    return mail::mailbox_find(state->mailbox, id) != nullptr;
  }

  std::shared_ptr<SessionIndex> index_;
  testing::DeliveryWorld w;
};

TEST_F(SearchIndexFeedOwnDevices, MailSentOnTheOtherDeviceIsFoundOnceSyncedIn) {
  using testing::Dev;
  auto id = w.run(mail::enqueue_outgoing_message(
      w.engine(Dev::A1),
      message(w.address(Dev::A1), w.address(Dev::B1), "Boat hire", "Two kayaks for the bilby bay."),
      {}, std::nullopt, w.address(Dev::A1)));
  ASSERT_TRUE(id.has_value()) << mail::delivery_error_name(id.error());
  EXPECT_TRUE(found_on_a2("bilby").empty());
  sync_a1_to_a2();
  ASSERT_TRUE(listed_on_a2(*id));
  EXPECT_TRUE(testing::eventually(
      [&] { return found_on_a2("bilby") == std::vector<std::string>{"Boat hire"}; }, 30s));
  EXPECT_EQ(found_on_a2("KAYAKS"), std::vector<std::string>{"Boat hire"});
}

TEST_F(SearchIndexFeedOwnDevices, AMessageIsFoundOnceItsContentIsFetched) {
  using testing::Dev;
  // B1 delivers to A1 only; the sync brings A2 the item without its content.
  const mail::EngineHandle b1 = w.engine(Dev::B1);
  mail::install_send_pass(*b1);
  mail::note_reached_reach(*b1, w.address(Dev::A1), w.key(Dev::A1), w.reach(Dev::A1));
  auto id = w.run(
      mail::enqueue_outgoing_message(b1,
                                     message(w.address(Dev::B1), w.address(Dev::A1), "Orchard plan",
                                             "Plant the quince trees by the potoroo fence."),
                                     {}, std::nullopt, w.address(Dev::B1)));
  ASSERT_TRUE(id.has_value()) << mail::delivery_error_name(id.error());
  (void)w.run(mail::send_queued(b1, w.address(Dev::A1)));
  ASSERT_TRUE(testing::eventually(
      [&] {
        auto state = w.engine(Dev::A1)->mail_state->lock_blocking();
        return mail::mailbox_find(state->mailbox, *id) != nullptr;
      },
      30s));
  sync_a1_to_a2();
  ASSERT_TRUE(listed_on_a2(*id));
  EXPECT_TRUE(found_on_a2("potoroo").empty());

  auto fetched = w.run(mail::fetch_from_peer(w.engine(Dev::A2), *id));
  ASSERT_TRUE(fetched.has_value()) << mail::delivery_error_name(fetched.error());
  ASSERT_NE(std::get_if<mail::fetch_result::Stored>(&*fetched), nullptr);
  EXPECT_TRUE(testing::eventually(
      [&] { return found_on_a2("potoroo") == std::vector<std::string>{"Orchard plan"}; }, 30s));
}

}  // namespace search_feed_test
}  // namespace vantrel::api
