// The index's search as the mail search asks it: query text and conditions over a real index
// in an account store's encrypted directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "index/analyzers.hpp"
#include "index/search_index.hpp"
#include "vantrel/mail/store/store_lock.hpp"
#include "vantrel/search/search_index.hpp"
#include "vantrel/store/store.hpp"
#include "vantrel/testing/store_fixture.hpp"

namespace vantrel::search {
namespace {

using proto::Id16;

// An id has n in its first byte and 3C in its last, so an id built with a last byte of 0 can never
// equal one of these.
Id16 qid(std::uint8_t n) {
  Id16 id{};
  id[0] = n;
  id[15] = 0x3C;
  return id;
}

// The date is a parameter of its own here, so a test can make the message with the best score the
// oldest one.
IndexedMessage message(std::uint8_t n, std::uint64_t date, std::string subject,
                       std::string body = "") {
  IndexedMessage m;
  m.message_id = qid(n);
  m.date = date;
  m.subject = std::move(subject);
  m.body = std::move(body);
  m.sender_address = "someone@example.org";
  return m;
}

class SearchQueryIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = store::open_store(path_, store::testing::key_of(4).view());
    ASSERT_TRUE(s) << store::store_error_message(s.error());
    // The store moves into the lock given to the index. A fatal failure in SetUp keeps the test
    // body from running, so the tests can dereference index_ without checking it.
    auto opened = open_search_index(std::make_shared<mail::StoreLock>(std::move(*s)),
                                    search_limits().memory_budget, search_limits().cache_capacity);
    ASSERT_TRUE(opened) << search_error_message(opened.error());
    index_.emplace(std::move(*opened));
  }
  void TearDown() override {
    // The index is released first, so that it no longer has files open under path_ when the
    // directory is removed.
    index_.reset();
    std::filesystem::remove_all(path_);
  }

  void add(const IndexedMessage& m) { ASSERT_TRUE(index_add_documents(*index_, m).has_value()); }
  void commit() { ASSERT_TRUE(index_commit(*index_).has_value()); }

  std::filesystem::path path_ = store::testing::make_temp_dir();
  std::optional<SearchIndex> index_;
};

// One small mailbox: dates 100..106, the oldest ones holding the searched word most often so
// that their scores are the higher ones.
TEST_F(SearchQueryIndexTest, TheConditionsPickTheDocumentsNewestFirst) {
  auto alice = message(1, 100, "harbour harbour harbour", "harbour harbour");
  alice.sender_address = "alice@example.org";
  auto bob = message(2, 101, "harbour notes");
  bob.sender_address = "Bob@Example.org";
  bob.attachment_names = {""};  // an attachment without a name still counts
  auto carol = message(3, 102, "Ärger über Café", "harbour");
  // The 64-letter run is one over the longest token the index keeps and the 63-letter run just
  // fits, so only the second can find this message.
  auto dave = message(4, 103, "tokens", std::string(64, 'q') + " " + std::string(63, 'k'));
  auto erin = message(5, 104, "plain");
  erin.attachment_names = {"report.pdf"};
  for (const auto& m : {alice, bob, carol, dave, erin}) add(m);
  commit();

  struct Case {
    const char* name;
    std::string text;
    IndexQuery query;
    std::vector<Id16> expected;
  };
  // Several rows tell a condition left out from one that is set but empty: without `candidates`
  // all documents match, with an empty list none do, and a `date_to` of 0 shuts out every date.
  // The end date is exclusive, so 101 to 103 finds 101 and 102. Blank text adds no clause, but
  // text made only of separators does: "!!! --" finds nothing although message 5 meets its date
  // condition. "AND (" is read as an ordinary word, which no document here holds.
  const std::vector<Case> cases = {
      {"no clause: all, newest first", "", {}, {qid(5), qid(4), qid(3), qid(2), qid(1)}},
      {"blank text is no clause", " \t\n", {}, {qid(5), qid(4), qid(3), qid(2), qid(1)}},
      {"text ordered by date, not score", "harbour", {}, {qid(3), qid(2), qid(1)}},
      {"from in another case", "", {.from = "ALICE@example.ORG"}, {qid(1)}},
      {"from lower-cased on the stored side too", "", {.from = "bob@example.org"}, {qid(2)}},
      {"an address prefix is no match", "", {.from = "alice@example"}, {}},
      {"date from inclusive", "", {.date_from = 103}, {qid(5), qid(4)}},
      {"date to exclusive", "", {.date_to = 102}, {qid(2), qid(1)}},
      {"both date bounds", "", {.date_from = 101, .date_to = 103}, {qid(3), qid(2)}},
      {"date to zero", "", {.date_to = 0}, {}},
      {"attachment, one without a name", "", {.has_attachment = true}, {qid(5), qid(2)}},
      {"no attachment", "", {.has_attachment = false}, {qid(4), qid(3), qid(1)}},
      {"candidates",
       "",
       {.candidates = std::vector<Id16>{qid(1), qid(4), qid(9)}},
       {qid(4), qid(1)}},
      {"no candidates match nothing", "", {.candidates = std::vector<Id16>{}}, {}},
      {"text and candidates",
       "harbour",
       {.candidates = std::vector<Id16>{qid(1), qid(2)}},
       {qid(2), qid(1)}},
      {"excluded ids", "", {.excluded = {qid(5), qid(3)}}, {qid(4), qid(2), qid(1)}},
      {"excluded among candidates",
       "",
       {.candidates = std::vector<Id16>{qid(1), qid(4)}, .excluded = {qid(4)}},
       {qid(1)}},
      {"folded accents", "arger uber cafe", {}, {qid(3)}},
      {"a 64-byte token is dropped", std::string(64, 'q'), {}, {}},
      {"a 63-byte token is kept", std::string(63, 'k'), {}, {qid(4)}},
      {"broken syntax parses leniently", "harbour ( \"", {}, {qid(3), qid(2), qid(1)}},
      {"text of separators only matches nothing", "!!! --", {.date_from = 104}, {}},
      {"an operator word alone is a plain word", "AND (", {}, {}},
      {"a field name alone is a plain word", "harbour notes:", {}, {qid(2)}},
  };
  for (const auto& c : cases) {
    auto ids = run_search_query(*index_, c.text, c.query, 100);
    ASSERT_TRUE(ids) << c.name << ": " << search_error_message(ids.error());
    EXPECT_EQ(*ids, c.expected) << c.name;
  }

  // The limit keeps the newest; a limit of 0 still gives one.
  EXPECT_EQ(*run_search_query(*index_, "", {}, 2), (std::vector<Id16>{qid(5), qid(4)}));
  EXPECT_EQ(*run_search_query(*index_, "", {}, 0), (std::vector<Id16>{qid(5)}));
}

// More candidates than the engine allows clauses in one query still work as one condition.
TEST_F(SearchQueryIndexTest, ManyCandidatesAreOneCondition) {
  for (std::uint8_t n = 0; n < 20; ++n) add(message(n, 1000 + n, "bulk"));
  commit();
  std::vector<Id16> candidates;
  // Lucene allows 1024 clauses in a boolean query by default, and these 3000 ids go well past
  // that. Spreading n over two bytes keeps them distinct, as 2999 gives 0B B7, and their last byte
  // stays 0, so none of them names a message in the index.
  for (std::uint32_t n = 0; n < 3000; ++n) {
    Id16 id{};
    id[1] = static_cast<std::uint8_t>(n >> 8);
    id[2] = static_cast<std::uint8_t>(n);
    candidates.push_back(id);
  }
  candidates.push_back(qid(7));
  candidates.push_back(qid(3));
  auto ids = run_search_query(*index_, "bulk", {.candidates = candidates}, 201);
  ASSERT_TRUE(ids) << search_error_message(ids.error());
  // All 20 messages hold "bulk", but only the two real candidates come back, the one dated 1007
  // before the one dated 1003.
  EXPECT_EQ(*ids, (std::vector<Id16>{qid(7), qid(3)}));
}

// A stored id that is not 16 bytes fails the whole search, not just its own hit.
TEST_F(SearchQueryIndexTest, AStoredIdOfFifteenBytesFailsTheSearch) {
  add(message(1, 100, "fine"));
  // Built by hand because index_add_documents takes an id type that is always 16 bytes. Thirty hex
  // digits make 15 bytes, where a whole id needs 32 digits.
  auto doc = Lucene::newLucene<Lucene::Document>();
  doc->add(Lucene::newLucene<Lucene::Field>(index::kIdField, std::wstring(30, L'a'),
                                            Lucene::Field::STORE_YES,
                                            Lucene::Field::INDEX_NOT_ANALYZED_NO_NORMS));
  doc->add(Lucene::newLucene<Lucene::Field>(index::kSubjectField, L"fine", Lucene::Field::STORE_NO,
                                            Lucene::Field::INDEX_ANALYZED));
  index_->impl().writer->addDocument(doc);
  commit();
  // Both documents match "fine", so the well-formed hit is given up too: the caller gets an error
  // and not a shorter list that looks complete.
  auto ids = run_search_query(*index_, "fine", {}, 10);
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error(), (SearchError{SearchError::Kind::Malformed, "stored message id"}));
  // A search that does not reach that document is unaffected.
  EXPECT_EQ(*run_search_query(*index_, "", {.candidates = std::vector<Id16>{qid(1)}}, 10),
            (std::vector<Id16>{qid(1)}));
}

}  // namespace
}  // namespace vantrel::search
