/*
 * Drives the message index against real Lucene directories, in memory for most tests and on disk
 * or inside an account store where reopening matters. Small builders turn a number into an id, a
 * message or a mailbox item, so an expected result can be written as a list of numbers. The
 * fixture owns one directory and one index over it, and a change shows in a search only after a
 * commit that also reloads the reader. Later tests open, drop, refuse and release an index, or
 * feed it from a mailbox held in memory.
 */
#include "index/search_index.hpp"

#include <SegmentInfo.h>
#include <SegmentInfos.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "index/analyzers.hpp"
#include "vantrel/mail/delivery/store_job.hpp"
#include "vantrel/search/scan_search.hpp"
#include "vantrel/store/store.hpp"
#include "vantrel/testing/store_fixture.hpp"

namespace vantrel::search {
namespace {

using Lucene::newLucene;
using proto::FolderRef;
using proto::Id16;

// The number goes in big-endian, so doc_id(3) starts with the bytes 00 03 and ends with A5. One
// test spells such ids as 32 hex digits, so a change of this layout must be carried over to those
// literals.
Id16 doc_id(std::uint16_t n) {
  Id16 id{};
  id[0] = static_cast<std::uint8_t>(n >> 8);
  id[1] = static_cast<std::uint8_t>(n);
  id[15] = 0xA5;
  return id;
}

// The date grows with n, so message 2 is newer than message 1 and comes before it in results,
// which run newest first. Fields not set here keep their defaults: an empty sender, no attachments
// and folder code 0.
IndexedMessage message(std::uint16_t n, std::string subject, std::string body = "") {
  IndexedMessage m;
  m.message_id = doc_id(n);
  m.subject = std::move(subject);
  m.body = std::move(body);
  m.date = 1'700'000'000 + n;
  return m;
}

SearchIndex open_on(const Lucene::DirectoryPtr& directory) {
  auto opened = index::open_index_in(directory, search_limits().memory_budget,
                                     search_limits().cache_capacity);
  if (!opened) store::testing::fail_current_test("open failed: " + opened.error().text);
  return std::move(*opened);
}

// The index over the account store in `path`, the store opened anew.
IndexResult<SearchIndex> open_in_store(const std::filesystem::path& path) {
  // The key must be the same on each call, or a store made by one call could not be read by the
  // next. The opened store then moves into the lock handed to the index.
  auto s = store::open_store(path, store::testing::key_of(9).view());
  EXPECT_TRUE(s) << store::store_error_message(s.error());
  return open_search_index(std::make_shared<mail::StoreLock>(std::move(*s)),
                           search_limits().memory_budget, search_limits().cache_capacity);
}

class SearchIndexTest : public ::testing::Test {
 protected:
  // This overload parses the text as a user's query; the one below takes a ready-made query and so
  // checks one field without the parser. A test that expects more than 100 hits must pass a limit.
  std::vector<Id16> find(std::string_view query, std::size_t limit = 100) {
    auto ids = run_search_query(idx, query, {}, limit);
    if (!ids) store::testing::fail_current_test("search failed: " + ids.error().text);
    return *ids;
  }
  std::vector<Id16> find(const Lucene::QueryPtr& query) {
    auto ids = index::matching_ids(idx, query, 100);
    if (!ids) store::testing::fail_current_test("search failed: " + ids.error().text);
    return *ids;
  }
  // An ASSERT in a helper leaves only the helper: the failure is recorded, but the calling test
  // runs on.
  void add(const IndexedMessage& m) { ASSERT_TRUE(index_add_documents(idx, m).has_value()); }
  void commit() { ASSERT_TRUE(index_commit(idx).has_value()); }
  // Counts through the reader, so changes not yet committed and reloaded are missing from it.
  // numDocs leaves out deleted documents, while maxDoc counts them until a merge drops them.
  std::int32_t live_documents() { return idx.impl().reader->numDocs(); }

  // Declared before idx because members are initialised in this order and open_on needs the
  // directory.
  Lucene::DirectoryPtr dir = newLucene<Lucene::RAMDirectory>();
  SearchIndex idx = open_on(dir);
};

Lucene::QueryPtr numeric_is(const wchar_t* field, std::uint64_t value) {
  return index::integer_range(field, value, value);
}

// The text skips the analyser, so it must be given exactly as the token is indexed: "1" for a
// message with attachments, "" for an empty address.
Lucene::QueryPtr term_is(const wchar_t* field, std::string_view text) {
  return newLucene<Lucene::TermQuery>(newLucene<Lucene::Term>(field, index::to_engine_text(text)));
}

TEST_F(SearchIndexTest, AMessageIsFoundByEachField) {
  IndexedMessage m = message(1, "Quarterly Report", "the budget numbers for Caf\xc3\xa9 Nord");
  m.sender_name = "Alice Smith";
  m.sender_address = "Alice.Smith@One.Example";
  m.recipients = {{"Bob Jones", "bob@two.example"}, {"", "carol@three.example"}};
  m.attachment_names = {"plan-2024.pdf"};
  m.date = 1'700'000'123;
  m.folder_code = folder_code(FolderRef::user(3));
  add(m);
  add(message(2, "unrelated", "nothing here"));
  commit();

  const std::vector<Id16> hit{m.message_id}, none;
  // Words match whatever their case or accents, may lie in different fields, and must all be
  // found: "quarterly missing" gives nothing. A field prefix narrows the search, so
  // "body:quarterly" fails though the subject has the word. from_addr holds the whole address as
  // one token in a single case, which is why "alice" misses there but hits under "from". A stray
  // parenthesis is ignored, and a quoted phrase needs its words in order.
  const std::vector<std::pair<const char*, std::vector<Id16>>> cases = {
      {"quarterly", hit},
      {"REPORT", hit},
      {"budget numbers", hit},
      {"cafe", hit},
      {"caf\xc3\xa9", hit},
      {"alice", hit},
      {"smith one example", hit},
      {"bob", hit},
      {"jones", hit},
      {"three", hit},
      {"plan", hit},
      {"2024", hit},
      {"subject:quarterly", hit},
      {"body:quarterly", none},
      {"attachment:pdf", hit},
      {"to:carol", hit},
      {"from:alice", hit},
      {"quarterly missing", none},
      {"from_addr:alice.smith@one.example", hit},
      {"from_addr:ALICE.SMITH@ONE.EXAMPLE", hit},
      {"from_addr:alice", none},
      {"quarterly (", hit},
      {"\"budget numbers\"", hit},
      {"\"numbers budget\"", none},
  };
  for (const auto& [query, expected] : cases) EXPECT_EQ(find(query), expected) << query;

  EXPECT_EQ(find(newLucene<Lucene::TermQuery>(index::id_term(m.message_id))), hit);
  EXPECT_EQ(find(numeric_is(index::kDateField, 1'700'000'123)), hit);
  // User folder 3 is kept as 1000 + 3, while message 2 had no folder set and answers to code 0.
  EXPECT_EQ(find(numeric_is(index::kFolderField, 1003)), hit);
  EXPECT_EQ(find(numeric_is(index::kFolderField, 0)), (std::vector<Id16>{doc_id(2)}));
  EXPECT_EQ(find(term_is(index::kHasAttachmentField, "1")), hit);
  EXPECT_EQ(find(term_is(index::kHasAttachmentField, "0")), (std::vector<Id16>{doc_id(2)}));
}

TEST_F(SearchIndexTest, EdgesOfTheDocument) {
  IndexedMessage empty_name = message(1, "one");
  empty_name.attachment_names = {""};
  add(empty_name);  // an attachment without a name still marks the message
  IndexedMessage no_sender = message(2, "two");
  add(no_sender);  // an empty address is one empty token
  // The token limit lies between these two runs: the word of 64 letters is left out of the index
  // and the one of 63 is kept.
  IndexedMessage late = message(3, "three " + std::string(64, 'q') + " " + std::string(63, 'k'));
  late.date = ~std::uint64_t{0};
  add(late);
  commit();
  EXPECT_EQ(find(term_is(index::kHasAttachmentField, "1")), (std::vector<Id16>{doc_id(1)}));
  EXPECT_EQ(find(term_is(index::kFromAddrField, "")).size(), 3U);
  EXPECT_TRUE(find(std::string(64, 'q')).empty());
  EXPECT_EQ(find(std::string(63, 'k')), (std::vector<Id16>{doc_id(3)}));
  // The whole unsigned range keeps its order.
  EXPECT_EQ(find(index::integer_range(index::kDateField, std::uint64_t{1} << 63, ~0ULL)),
            (std::vector<Id16>{doc_id(3)}));
  // Both ends are inclusive: these two dates belong to messages 1 and 2, while message 3 sits at
  // the top of the range.
  EXPECT_EQ(find(index::integer_range(index::kDateField, 1'700'000'001, 1'700'000'002)),
            (std::vector<Id16>{doc_id(2), doc_id(1)}));
  EXPECT_EQ(find(index::integer_range(index::kFolderField, 0, 0)).size(), 3U);
}

// A page gives beside each id what its hit shows, as the document keeps it: the subject, the
// sender's name (its address when the name is blank) and the body's first 160 characters with its
// white space runs made single spaces; a document written without them (as before they were
// kept) gives none, and the ids are those of the query alone.
TEST_F(SearchIndexTest, APageCarriesTheHitTextEachDocumentKeeps) {
  IndexedMessage named = message(1, "Harbour \xc3\xa9vening", "  tide\n\n  tables\tand  maps ");
  named.sender_name = "Ada Lovelace";
  named.sender_address = "ada@one.example";
  // With 300 letters and no space, the cut must fall inside a word: the preview is exactly 160
  // letters and never reaches "end".
  IndexedMessage unnamed = message(2, "harbour notes", std::string(300, 'w') + " end");
  unnamed.sender_name = " \t";
  unnamed.sender_address = "bo@two.example";
  add(named);
  add(unnamed);
  // Documents as they were written before hit texts were kept, while they were three text
  // fields, and one whose binary field is cut short.
  const auto written_before = [&](const wchar_t* id, std::uint64_t day,
                                  const std::function<void(Lucene::Document&)>& kept) {
    // Built by hand and passed straight to the writer, because index_add_documents would store the
    // hit text these documents must lack. `kept` has to run before addDocument, while fields can
    // still be added.
    auto old = newLucene<Lucene::Document>();
    old->add(newLucene<Lucene::Field>(index::kIdField, id, Lucene::Field::STORE_YES,
                                      Lucene::Field::INDEX_NOT_ANALYZED_NO_NORMS));
    old->add(newLucene<Lucene::Field>(index::kSubjectField, L"harbour", Lucene::Field::STORE_NO,
                                      Lucene::Field::INDEX_ANALYZED));
    auto date = newLucene<Lucene::NumericField>(
        index::kDateField, index::precision_step(index::kDateField), Lucene::Field::STORE_NO, true);
    // The date needs the same mapping as in the index's own documents, or these would sort wrongly
    // among them. Each day takes off 86'400 seconds, so days 0, 1 and 2 give falling dates, all
    // older than messages 1 and 2; that fixes the order 2, 1, 3, 4, 5.
    date->setLongValue(index::ordered_value(1'600'000'000 - day * 86'400));
    old->add(date);
    kept(*old);
    idx.impl().writer->addDocument(old);
  };
  written_before(L"000300000000000000000000000000a5", 0, [](Lucene::Document&) {});
  written_before(L"000400000000000000000000000000a5", 1, [](Lucene::Document& d) {
    for (const auto& [name, value] : std::vector<std::pair<const wchar_t*, const wchar_t*>>{
             {index::kShownSubjectField, L"harbour d\u00e9j\u00e0"},
             {index::kShownFromField, L"Cy"},
             {index::kShownPreviewField, L"the old form"}})
      d.add(
          newLucene<Lucene::Field>(name, value, Lucene::Field::STORE_YES, Lucene::Field::INDEX_NO));
  });
  written_before(L"000500000000000000000000000000a5", 2, [](Lucene::Document& d) {
    // Seven bytes are too few for a kept text. Such a field must count as no text and not fail the
    // page: texts[4] is empty while the other hits still come back.
    auto cut = Lucene::ByteArray::newInstance(7);
    std::fill_n(cut.get(), 7, 0);
    d.add(newLucene<Lucene::Field>(index::kShownField, cut, Lucene::Field::STORE_YES));
  });
  commit();

  auto page = run_search_page(idx, "harbour", {}, 10);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->ids, find("harbour"));
  // texts runs parallel to ids, so the order asserted here is what makes texts[3] belong to
  // document 4.
  ASSERT_EQ(page->ids, (std::vector<Id16>{doc_id(2), doc_id(1), doc_id(3), doc_id(4), doc_id(5)}));
  ASSERT_EQ(page->texts.size(), 5u);
  EXPECT_EQ(page->texts[3], (HitText{"harbour d\u00e9j\u00e0", "Cy", "the old form"}));
  EXPECT_FALSE(page->texts[4].has_value());
  EXPECT_EQ(page->texts[0],
            (HitText{"harbour notes", "bo@two.example", hit_preview(unnamed.body)}));
  EXPECT_EQ(page->texts[0]->preview, std::string(160, 'w'));
  EXPECT_EQ(page->texts[1],
            (HitText{"Harbour \xc3\xa9vening", "Ada Lovelace", "tide tables and maps"}));
  EXPECT_FALSE(page->texts[2].has_value());
  // What a loaded message's hit shows is made by the same function.
  EXPECT_EQ(hit_text(named.subject, named.sender_name, named.sender_address, named.body),
            *page->texts[1]);
}

TEST_F(SearchIndexTest, TheReaderSeesACommitOnlyOnceReloaded) {
  add(message(1, "pending"));
  EXPECT_TRUE(find("pending").empty());
  // A delete followed by an add of the same id before one commit leaves the add standing, so the
  // commit gives exactly one document.
  ASSERT_TRUE(index_delete_message(idx, doc_id(1)).has_value());
  add(message(1, "pending"));
  commit();
  EXPECT_EQ(find("pending"), (std::vector<Id16>{doc_id(1)}));

  // A commit the writer makes outside `index_commit` stays unseen until the reader reloads.
  add(message(2, "pending"));
  idx.impl().writer->commit();
  EXPECT_EQ(find("pending").size(), 1U);
  // The writer has nothing new to commit here, yet the call must still reload the reader, or
  // message 2 would stay hidden.
  commit();
  EXPECT_EQ(find("pending").size(), 2U);
}

TEST_F(SearchIndexTest, DeletedMessagesGoAfterTheCommit) {
  add(message(1, "alpha"));
  add(message(2, "alpha"));
  commit();
  ASSERT_TRUE(index_delete_message(idx, doc_id(1)).has_value());
  ASSERT_TRUE(index_delete_message(idx, doc_id(99)).has_value());  // not in the index
  EXPECT_EQ(find("alpha").size(), 2U);
  commit();
  EXPECT_EQ(find("alpha"), (std::vector<Id16>{doc_id(2)}));
  EXPECT_EQ(live_documents(), 1);
}

// One write of a mail command's changes: the gone documents deleted (one never indexed among
// them), the changed ones rewritten, all seen after its one commit.
TEST_F(SearchIndexTest, OneWriteDeletesTheGoneAndRewritesTheChanged) {
  for (std::uint16_t i = 0; i < 6; ++i) add(message(i, "alpha"));
  commit();
  MessageDocuments messages;
  messages.gone = {doc_id(1), doc_id(4), doc_id(99)};
  messages.documents.push_back(message(2, "beta"));
  auto written = index_write_documents(idx, messages);
  ASSERT_TRUE(written.has_value()) << written.error().text;
  // No commit() comes before these searches, since index_write_documents commits and reloads by
  // itself. Of six documents two are deleted and one is rewritten, so three keep "alpha" and four
  // are live.
  EXPECT_EQ(find("alpha"), (std::vector<Id16>{doc_id(5), doc_id(3), doc_id(0)}));
  EXPECT_EQ(find("beta"), (std::vector<Id16>{doc_id(2)}));
  EXPECT_EQ(live_documents(), 4);
}

TEST_F(SearchIndexTest, WritingAnIdAgainReplacesItsDocument) {
  add(message(1, "first"));
  commit();
  add(message(1, "second"));
  add(message(2, "other"));
  add(message(2, "other again"));  // twice before one commit
  commit();
  EXPECT_TRUE(find("first").empty());
  EXPECT_EQ(find("second"), (std::vector<Id16>{doc_id(1)}));
  // Both texts written for message 2 hold "other", so a single hit shows that the second write
  // replaced the first although neither had been committed.
  EXPECT_EQ(find("other"), (std::vector<Id16>{doc_id(2)}));
  EXPECT_EQ(live_documents(), 2);
}

// The number of segments of the last commit, and how many of them hold deleted documents.
std::pair<int, int> segments(const Lucene::DirectoryPtr& dir) {
  auto infos = newLucene<Lucene::SegmentInfos>();
  // Reads from the directory itself, so the result does not depend on whether the index's reader
  // has been reloaded.
  infos->read(dir);
  int with_deletes = 0;
  for (int i = 0; i < infos->size(); ++i) with_deletes += infos->info(i)->hasDeletions() ? 1 : 0;
  return {infos->size(), with_deletes};
}

TEST_F(SearchIndexTest, APurgeMergesAwayTheDeletedDocuments) {
  // Three segments of ten messages each, one commit per segment.
  for (std::uint16_t batch = 0; batch < 3; ++batch) {
    for (std::uint16_t i = 0; i < 10; ++i) add(message(batch * 10 + i, "word" + std::to_string(i)));
    commit();
  }
  // The segment counts further down need the batches to lie in separate segments, so the test
  // stops here if they do not.
  ASSERT_EQ(segments(dir), (std::pair<int, int>{3, 0}));
  // Ids 0 and 1 lie in the first segment and 25 in the third. They carry word0, word1 and word5,
  // so each of those words, held once per batch, falls from three hits to two.
  const std::vector<Id16> gone{doc_id(0), doc_id(1), doc_id(25)};
  ASSERT_TRUE(index_delete_messages(idx, gone).has_value());
  EXPECT_EQ(segments(dir).second, 0);
  // maxDoc would still be 30 if the three documents were only marked as deleted; 27 means a merge
  // has dropped them.
  EXPECT_EQ(idx.impl().reader->maxDoc(), 27);
  EXPECT_EQ(live_documents(), 27);
  EXPECT_TRUE(find("word0").size() == 2 && find("word1").size() == 2 && find("word5").size() == 2);
  for (const auto& id : gone) {
    EXPECT_TRUE(find(newLucene<Lucene::TermQuery>(index::id_term(id))).empty());
  }

  // The counts of one purge: two segments held deletions, and their files went away.
  ASSERT_TRUE(index_delete_message(idx, doc_id(10)).has_value());
  ASSERT_TRUE(index_delete_message(idx, doc_id(20)).has_value());
  // Ids 10 and 20 come from the second and third batches, hence two segments with deletions. The
  // call commits the pending deletions itself before it merges, so no commit() is needed first.
  auto counts = index_commit_and_purge(idx);
  ASSERT_TRUE(counts.has_value()) << counts.error().text;
  EXPECT_EQ(counts->segments_with_deletes, 2U);
  EXPECT_GT(counts->files_removed, 0U);
  EXPECT_EQ(counts->files_not_deleted, 0U);
  EXPECT_EQ(segments(dir).second, 0);
  EXPECT_EQ(live_documents(), 25);

  // A segment whose every document is deleted is rewritten empty: nothing of it is left to find.
  for (std::uint16_t i = 2; i < 10; ++i)
    ASSERT_TRUE(index_delete_message(idx, doc_id(i)).has_value());
  // Ids 0 and 1 are already gone, so deleting 2 to 9 empties the first batch: 25 - 8 leaves 17
  // documents.
  counts = index_commit_and_purge(idx);
  ASSERT_TRUE(counts.has_value()) << counts.error().text;
  EXPECT_EQ(counts->segments_with_deletes, 1U);
  EXPECT_EQ(segments(dir).second, 0);
  EXPECT_EQ(idx.impl().reader->maxDoc(), 17);
  EXPECT_EQ(live_documents(), 17);

  // Nothing deleted: nothing merged; the index keeps working.
  counts = index_commit_and_purge(idx);
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(counts->segments_with_deletes, 0U);
  add(message(500, "after"));
  commit();
  EXPECT_EQ(find("after").size(), 1U);
}

TEST_F(SearchIndexTest, AnEmptyDeletionListCommitsNothing) {
  // The pending message works as a detector: a commit made by the call below would publish it and
  // change the directory's version.
  add(message(1, "uncommitted"));
  const auto version = Lucene::IndexReader::getCurrentVersion(dir);
  ASSERT_TRUE(index_delete_messages(idx, {}).has_value());
  EXPECT_EQ(Lucene::IndexReader::getCurrentVersion(dir), version);
  EXPECT_TRUE(find("uncommitted").empty());
}

TEST_F(SearchIndexTest, WithoutAWriterEveryChangeIsRefused) {
  // Both steps matter: rollback closes the writer and frees the directory's write lock, and the
  // reset leaves the null pointer that the calls below must report as an error.
  idx.impl().writer->rollback();
  idx.impl().writer.reset();
  const SearchError unavailable{SearchError::Kind::Index, "writer unavailable"};
  EXPECT_EQ(index_add_documents(idx, message(1, "x")).error(), unavailable);
  EXPECT_EQ(index_delete_message(idx, doc_id(1)).error(), unavailable);
  EXPECT_EQ(index_commit(idx).error(), unavailable);
  EXPECT_EQ(index_commit_and_purge(idx).error(), unavailable);
  EXPECT_EQ(index_delete_messages(idx, std::vector<Id16>{doc_id(1)}).error(), unavailable);
  EXPECT_TRUE(find("x").empty());  // the reader still answers
}

TEST(SearchIndexOpen, AnIndexOnDiskOpensAgainWithItsDocuments) {
  const auto path = store::testing::make_temp_dir();
  {
    // The block ends this index before the next one opens, as Lucene allows one writer at a time
    // on a directory.
    auto idx = open_on(Lucene::FSDirectory::open(index::to_engine_text(path.string())));
    ASSERT_TRUE(index_add_documents(idx, message(7, "kept")).has_value());
    ASSERT_TRUE(index_commit(idx).has_value());
    ASSERT_TRUE(index_add_documents(idx, message(8, "dropped")).has_value());  // never committed
  }
  {
    auto idx = open_on(Lucene::FSDirectory::open(index::to_engine_text(path.string())));
    EXPECT_EQ(*run_search_query(idx, "kept", {}, 10), (std::vector<Id16>{doc_id(7)}));
    // A plain close() of Lucene's IndexWriter commits what is pending, so releasing an index must
    // not end that way: message 8 has to be absent after reopening.
    EXPECT_TRUE(run_search_query(idx, "dropped", {}, 10)->empty());
  }
  std::filesystem::remove_all(path);
}

TEST(SearchIndexOpen, AnIndexInTheAccountStoreOpensAgainWithItsDocuments) {
  const auto path = store::testing::make_temp_dir();
  {
    auto idx = open_in_store(path);
    ASSERT_TRUE(idx) << search_error_message(idx.error());
    ASSERT_TRUE(index_add_documents(*idx, message(7, "harbourmaster")).has_value());
    ASSERT_TRUE(index_commit(*idx).has_value());
  }
  {
    auto idx = open_in_store(path);
    ASSERT_TRUE(idx) << search_error_message(idx.error());
    EXPECT_EQ(*run_search_query(*idx, "harbourmaster", {}, 10), (std::vector<Id16>{doc_id(7)}));
  }
  std::filesystem::remove_all(path);
}

// An index whose records reached a store without its files (a restore: the files stayed with
// the install that wrote them) cannot be opened; dropped, it opens empty and takes documents
// again. Dropping a whole, readable index leaves nothing of it either.
TEST(SearchIndexOpen, AnIndexDroppedFromItsStoreOpensEmpty) {
  const auto path = store::testing::make_temp_dir();
  // Counts the rows the index has in the store's two tables for it. This helper and `drop` open
  // the store themselves, so both are called while no index over the same path is alive.
  const auto rows_left = [&path] {
    auto s = store::open_store(path, store::testing::key_of(9).view());
    EXPECT_TRUE(s) << store::store_error_message(s.error());
    std::size_t n = 0;
    for (const char* table : {"search_file", "search_atomic"})
      n += store::store_list_row_ids(*s, table)->size();
    return n;
  };
  const auto drop = [&path] {
    auto s = store::open_store(path, store::testing::key_of(9).view());
    ASSERT_TRUE(s) << store::store_error_message(s.error());
    auto dropped = drop_search_index(*s);
    ASSERT_TRUE(dropped) << search_error_message(dropped.error());
  };
  // The second round starts with the "lighthouse" document the first one left behind, so its count
  // of 0 after the drop covers documents from both rounds.
  for (const bool files_lost : {true, false}) {
    SCOPED_TRACE(files_lost ? "files lost" : "files kept");
    {
      auto idx = open_in_store(path);
      ASSERT_TRUE(idx) << search_error_message(idx.error());
      ASSERT_TRUE(index_add_documents(*idx, message(7, "harbourmaster")).has_value());
      ASSERT_TRUE(index_commit(*idx).has_value());
    }
    ASSERT_GT(rows_left(), 0u);
    if (files_lost) {
      // Only the files go. The rows stay in the store, and that mismatch is what must make the
      // opening fail.
      std::filesystem::remove_all(path / "search");
      EXPECT_FALSE(open_in_store(path).has_value());
    }
    drop();
    EXPECT_EQ(rows_left(), 0u);
    EXPECT_FALSE(std::filesystem::exists(path / "search"));
    auto idx = open_in_store(path);
    ASSERT_TRUE(idx) << search_error_message(idx.error());
    EXPECT_EQ(index_document_count(*idx), 0u);
    EXPECT_TRUE(run_search_query(*idx, "harbourmaster", {}, 10)->empty());
    ASSERT_TRUE(index_add_documents(*idx, message(8, "lighthouse")).has_value());
    ASSERT_TRUE(index_commit(*idx).has_value());
    EXPECT_EQ(index_document_count(*idx), 1u);
    EXPECT_EQ(*run_search_query(*idx, "lighthouse", {}, 10), (std::vector<Id16>{doc_id(8)}));
  }
  std::filesystem::remove_all(path);
}

// An index made and closed before it held any document (an account's first session that
// indexed nothing) is ours when it is opened again, on disk and in the account's store.
TEST(SearchIndexOpen, AnIndexClosedBeforeItsFirstDocumentOpensAgain) {
  const auto path = store::testing::make_temp_dir();
  // Round 0 creates the index and round 1 reopens it. Since an empty index of plain Lucene is
  // refused further down, an empty index of ours must already be recognisable without any
  // document.
  for (int round = 0; round < 2; ++round) {
    auto idx = open_on(Lucene::FSDirectory::open(index::to_engine_text(path.string())));
    EXPECT_TRUE(run_search_query(idx, "anything", {}, 10)->empty());
  }
  const auto account = store::testing::make_temp_dir();
  for (int round = 0; round < 2; ++round) {
    auto idx = open_in_store(account);
    ASSERT_TRUE(idx) << search_error_message(idx.error());
    EXPECT_TRUE(run_search_query(*idx, "anything", {}, 10)->empty());
  }
  std::filesystem::remove_all(path);
  std::filesystem::remove_all(account);
}

// An index with a pending change that is released at process exit, after the library's own
// statics are gone (as a session left to the static destructors is), ends the process normally.
// The death test runs in a program of its own, so the index's release is registered before the
// library's first static.
TEST(SearchIndexRelease, AnIndexReleasedAfterTheLibrarysStaticsEndsTheProcessNormally) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The static is constructed empty before emplace touches the library, and static destructors run
  // in reverse order, so the index is released after the library's statics. std::_Exit(3) skips
  // those destructors and marks a failed setup; std::exit(0) runs them, and a crash there would
  // not end with code 0.
  EXPECT_EXIT(
      {
        static std::optional<SearchIndex> released_at_exit;
        released_at_exit.emplace(open_on(newLucene<Lucene::RAMDirectory>()));
        if (!index_add_documents(*released_at_exit, message(1, "pending")).has_value())
          std::_Exit(3);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SearchIndexOpen, AnIndexOfAnotherSchemaIsRefused) {
  auto dir = newLucene<Lucene::RAMDirectory>();
  {
    // Committed and closed, this is a valid but empty Lucene index with no write lock left on it,
    // so the schema alone can be the reason for the refusal.
    auto plain = newLucene<Lucene::IndexWriter>(dir, newLucene<Lucene::WhitespaceAnalyzer>(), true,
                                                Lucene::IndexWriter::MaxFieldLengthUNLIMITED);
    plain->commit();
    plain->close();
  }
  auto opened = index::open_index_in(dir, search_limits().memory_budget, 256);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), (SearchError{SearchError::Kind::Index, "index schema differs"}));
  // Nothing of the failed opening holds the directory.
  auto writer = newLucene<Lucene::IndexWriter>(dir, newLucene<Lucene::WhitespaceAnalyzer>(), false,
                                               Lucene::IndexWriter::MaxFieldLengthUNLIMITED);
  // Creating a writer throws while another holds the directory's write lock, so getting here shows
  // that the refused opening gave its lock back.
  writer->close();
}

// Built-in folders take codes 0 to 7 and user folder n takes 1000 + n, so user folder 0 cannot
// collide with the inbox. The code is indexed with each document, so changing one would leave
// documents already on disk under the old code.
TEST(SearchIndexOpen, LimitsAndFolderCodes) {
  EXPECT_EQ(search_limits().memory_budget, 33'554'432U);
  EXPECT_EQ(search_limits().cache_capacity, 512U);
  const std::vector<std::pair<FolderRef, std::uint64_t>> codes = {
      {FolderRef::of(FolderRef::kInbox), 0},
      {FolderRef::of(FolderRef::kSent), 1},
      {FolderRef::of(FolderRef::kDrafts), 2},
      {FolderRef::of(FolderRef::kOutbox), 3},
      {FolderRef::of(FolderRef::kArchive), 4},
      {FolderRef::of(FolderRef::kTrash), 5},
      {FolderRef::of(FolderRef::kSupport), 6},
      {FolderRef::of(FolderRef::kSpam), 7},
      {FolderRef::user(0), 1000},
      {FolderRef::user(42), 1042},
  };
  for (const auto& [folder, code] : codes) EXPECT_EQ(folder_code(folder), code) << code;
}

// A mailbox whose messages are held in memory.
class IndexedMailSource final : public MailSource {
 public:
  const mail::Mailbox& mailbox() const override { return mailbox_; }
  // Null stands for a message that cannot be loaded; a test brings this about by erasing its entry
  // from `contents`.
  std::shared_ptr<const proto::MessageContent> load(const proto::MailItem& item) const override {
    auto it = contents.find(item.id);
    return it == contents.end() ? nullptr : it->second;
  }
  bool scheduled(const Id16&) const override { return false; }
  // Replaces the whole mailbox but leaves `contents` alone, so a test can move a message to
  // another folder without giving its text again.
  void build(std::vector<proto::MailItem> items) {
    mailbox_ = mail::new_mailbox(proto::MailboxMeta{}, std::move(items));
  }
  void content(std::uint16_t n, std::string_view subject, std::string_view cc_address) {
    proto::MessageContent c;
    c.subject = *proto::MailSubject::copy(subject);
    c.text_body = *proto::MailBody::copy("body text");
    c.from.user_id = *decltype(c.from.user_id)::copy("sender@one.example");
    proto::MailParty cc;
    cc.user_id = *decltype(cc.user_id)::copy(cc_address);
    (void)c.cc.push(std::move(cc));
    contents[doc_id(n)] = std::make_shared<const proto::MessageContent>(std::move(c));
  }
  std::map<Id16, std::shared_ptr<const proto::MessageContent>> contents;

 private:
  mail::Mailbox mailbox_;
};

// Both ids are equal, so the key under which `load` finds the content is also the id that a search
// returns.
proto::MailItem source_item(std::uint16_t n, FolderRef folder) {
  proto::MailItem it;
  it.id = doc_id(n);
  it.message_id = doc_id(n);
  it.date = 1000 + n;
  it.folder = folder;
  return it;
}

TEST_F(SearchIndexTest, WritingMessagesFromTheMailbox) {
  IndexedMailSource source;
  source.build(
      {source_item(1, FolderRef::of(FolderRef::kInbox)), source_item(2, FolderRef::user(4))});
  source.content(1, "invoice", "copy@cc.example");
  source.content(2, "invoice", "copy@cc.example");
  const std::vector<Id16> both{doc_id(1), doc_id(2)};
  ASSERT_TRUE(index_write_messages(idx, source, both).has_value());
  EXPECT_EQ(find("invoice").size(), 2U);
  EXPECT_EQ(find("cc"), find("invoice"));  // "cc" recipients count among "to"
  EXPECT_EQ(find(numeric_is(index::kFolderField, 1004)), (std::vector<Id16>{doc_id(2)}));
  EXPECT_EQ(find(numeric_is(index::kDateField, 1001)), (std::vector<Id16>{doc_id(1)}));

  // Message 1 moved to the trash, message 2 no longer loads, message 3 was never there.
  source.build(
      {source_item(1, FolderRef::of(FolderRef::kTrash)), source_item(2, FolderRef::user(4))});
  // With its content gone, message 2 must lose its old document and not stay findable by stale
  // text. Message 1 is written again and moves from folder code 0 to 5.
  source.contents.erase(doc_id(2));
  const std::vector<Id16> all{doc_id(1), doc_id(2), doc_id(3)};
  ASSERT_TRUE(index_write_messages(idx, source, all).has_value());
  EXPECT_EQ(find("invoice"), (std::vector<Id16>{doc_id(1)}));
  EXPECT_EQ(find(numeric_is(index::kFolderField, 5)), (std::vector<Id16>{doc_id(1)}));
  EXPECT_EQ(live_documents(), 1);
}

TEST_F(SearchIndexTest, ThousandsOfMessagesAreIndexedAndFound) {
  constexpr std::uint16_t kCount = 3000;
  for (std::uint16_t n = 0; n < kCount; ++n) {
    IndexedMessage m =
        message(n, "report " + std::to_string(n % 100), "week " + std::to_string(n % 7));
    add(m);
  }
  commit();
  EXPECT_EQ(live_documents(), kCount);
  // One subject in each hundred says 42, and 3000 messages make 30 hundreds. The limit of 1000
  // lies far above that, so surplus hits would show.
  EXPECT_EQ(find("report 42", 1000).size(), 30U);
  // n = 42 + 100 k with n % 7 = 3: k = 5, 12, 19, 26.
  EXPECT_EQ(find("report 42 week 3", 1000).size(), 4U);
  EXPECT_EQ(find("report", 10).size(), 10U);
}

}  // namespace
}  // namespace vantrel::search
