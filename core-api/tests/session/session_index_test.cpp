// The session index's background writer over a real store and index: arrivals one at a time are
// gathered into one commit, a caller that waits for the index writes what is gathering at once,
// closing ends the gathering without a write, and writers from several threads leave nothing
// pending.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "session/engine_store_fixture.hpp"
#include "vantrel/api/session/session_index.hpp"
#include "vantrel/search/search_index.hpp"
#include "vantrel/testing/eventually.hpp"

namespace vantrel::api {
namespace {

using namespace std::chrono_literals;

// Ids the mailbox does not hold: each write deletes their documents and commits.
proto::Id16 id_of(std::uint32_t n) {
  proto::Id16 id{};
  id[0] = 0xA5;
  for (std::size_t b = 0; b < 4; ++b) id[1 + b] = static_cast<std::uint8_t>(n >> (8 * b));
  return id;
}

class SessionIndexWriter : public testing_engine::EngineStoreTest {
 protected:
  void SetUp() override {
    EngineStoreTest::SetUp();
    start_engine(false);
    auto opened = open_session_index(engine_->mail_state, engine_->store);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    index_ = std::move(*opened);
    index_->set_runtime(runtime_.handle());
  }
  void TearDown() override {
    if (index_) index_->close();
    index_.reset();
    EngineStoreTest::TearDown();
  }
  bool write_later(std::uint32_t n) {
    const proto::Id16 id = id_of(n);
    return index_->write_later(std::span<const proto::Id16>(&id, 1));
  }
  std::shared_ptr<SessionIndex> index_;
};

TEST_F(SessionIndexWriter, ArrivalsOneAtATimeAreGatheredIntoOneCommit) {
  const std::uint64_t before = index_->commits();
  // Eight arrivals a millisecond apart, as a receive loop hands them over: well inside one
  // gathering (two if the machine stalls the loop past its deadline), where a writer that
  // committed each as it came would commit several times.
  for (std::uint32_t n = 0; n < 8; ++n) {
    ASSERT_TRUE(write_later(n));
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(testing::eventually([&] { return index_->commits() > before; }, 30s));
  EXPECT_TRUE(testing::eventually([&] { return index_->pending().empty(); }, 30s));
  EXPECT_LE(index_->commits(), before + 2);
  EXPECT_EQ(index_->failed_writes(), 0u);
}

TEST_F(SessionIndexWriter, ACallerThatWaitsWritesTheGatheringIdsAtOnce) {
  const std::uint64_t before = index_->commits();
  for (std::uint32_t n = 0; n < 5; ++n) ASSERT_TRUE(write_later(n));
  ASSERT_TRUE(index_->write_messages());
  EXPECT_TRUE(index_->pending().empty());
  // Its own commit, and at most one of the background writer had its deadline come first.
  EXPECT_GE(index_->commits(), before + 1);
  EXPECT_LE(index_->commits(), before + 2);
}

TEST_F(SessionIndexWriter, ClosingEndsTheGatheringWithoutAWrite) {
  const std::uint64_t before = index_->commits();
  for (std::uint32_t n = 0; n < 3; ++n) ASSERT_TRUE(write_later(n));
  index_->close();
  EXPECT_FALSE(write_later(9));
  // The gathering writer ends at once; the ids stay pending and nothing was committed.
  EXPECT_EQ(index_->pending().size(), 3u);
  EXPECT_EQ(index_->commits(), before);
  EXPECT_FALSE(index_->write_messages());
}

TEST_F(SessionIndexWriter, WritersOnSeveralThreadsLeaveNothingPending) {
  std::vector<std::thread> threads;
  for (std::uint32_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint32_t n = 0; n < 200; ++n) {
        if (!write_later(t * 1000 + n)) ADD_FAILURE() << "write_later refused";
        if (n % 64 == 63 && !index_->write_messages()) ADD_FAILURE() << "write_messages failed";
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(index_->write_messages());
  EXPECT_TRUE(index_->pending().empty());
  EXPECT_EQ(index_->failed_writes(), 0u);
}

// An index whose files are gone (its records came without them, as from a backup of another
// install) does not keep the session from its start: it is dropped and opened empty, and while it
// is filled from a mailbox that holds mail it is building, so searches scan the mailbox; the
// reconciliation ends that. Over an empty mailbox an empty index is not building.
class SessionIndexRebuild : public testing_engine::EngineStoreTest {
 protected:
  void SetUp() override {
    EngineStoreTest::SetUp();
    start_engine(false);
  }
  std::filesystem::path store_directory() { return engine_->store->lock_blocking()->directory; }
};

TEST_F(SessionIndexRebuild, AnIndexThatCannotBeOpenedIsOpenedAnewAndFilled) {
  {
    auto written = search::open_search_index(engine_->store, search::search_limits().memory_budget,
                                             search::search_limits().cache_capacity);
    ASSERT_TRUE(written) << search::search_error_message(written.error());
    search::IndexedMessage m;
    m.message_id = id_of(1);
    m.subject = "left behind";
    ASSERT_TRUE(search::index_add_documents(*written, m).has_value());
    ASSERT_TRUE(search::index_commit(*written).has_value());
  }
  std::filesystem::remove_all(store_directory() / "search");
  ASSERT_FALSE(open_session_index(engine_->mail_state, engine_->store).has_value());
  {
    auto state = engine_->mail_state->lock_blocking();
    proto::MailItem item;
    item.id = id_of(2);
    item.message_id = item.id;
    item.date = 1000;
    state->mailbox = mail::new_mailbox({}, {item});
  }

  auto index = open_or_rebuild_session_index(engine_->mail_state, engine_->store);
  ASSERT_TRUE(index);
  EXPECT_EQ(index->document_count(), 0u);
  EXPECT_TRUE(index->building());
  // The mailbox's one item has no stored content: the reconciliation finds nothing to write for
  // it, and the index is complete.
  ASSERT_TRUE(index->reconcile());
  EXPECT_FALSE(index->building());
  index->close();

  // Opened again over the same mailbox: the index opens as it is, with nothing to fill.
  {
    auto state = engine_->mail_state->lock_blocking();
    state->mailbox = mail::new_mailbox({}, {});
  }
  auto again = open_or_rebuild_session_index(engine_->mail_state, engine_->store);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->building());
  again->close();
}

}  // namespace
}  // namespace vantrel::api
