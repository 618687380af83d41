// The full-text index fed by the mail two running sessions store: a message received from the
// contact and the sender's own queued copy are found through the index's search; a write the
// index's folder refuses leaves the message waiting and the next write brings it in; a message
// whose document went missing is found again after a restart.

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
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/proto/text/id_text.hpp"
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

bool finds(const SessionHandle& s, const std::string& query, const std::string& subject) {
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

}  // namespace search_feed_test
}  // namespace vantrel::api
