// The two search backends over one mailbox: the scanning form and the index's handle, whose
// index holds every message of the mailbox.
#include "vantrel/search/index_search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vantrel/mail/store/store_lock.hpp"
#include "vantrel/search/scan_search.hpp"
#include "vantrel/search/search_index.hpp"
#include "vantrel/store/store.hpp"
#include "vantrel/testing/store_fixture.hpp"

namespace vantrel::search {
namespace backends_test {

using proto::FolderRef;

// The number goes into the first two bytes, high byte first, so 300 gives 0x01 and 0x2C; number_of
// reads it back. Ids made this way differ for different numbers.
Id16 id_of(std::uint16_t n) {
  Id16 id{};
  id[0] = static_cast<std::uint8_t>(n >> 8);
  id[1] = static_cast<std::uint8_t>(n & 0xFF);
  id[15] = 0x5A;
  return id;
}

// The inverse of id_of for the two bytes that carry the number; the other bytes are not looked at.
std::uint16_t number_of(const Id16& id) { return static_cast<std::uint16_t>((id[0] << 8) | id[1]); }

// The results of copy are dereferenced without a check, so a name or address passed here must be
// one that the field's type accepts.
proto::MailParty party(std::string_view name, std::string_view address) {
  proto::MailParty p;
  p.display_name = *decltype(p.display_name)::copy(name);
  p.user_id = *decltype(p.user_id)::copy(address);
  return p;
}

// The mailbox as the search sees it, with its parts open to the tests. Tests edit items and then
// call build(), since mailbox() returns what the last build() made; contents and scheduled_ids are
// read directly at each call and need no build().
class Source final : public MailSource {
 public:
  const mail::Mailbox& mailbox() const override { return mailbox_; }
  std::shared_ptr<const proto::MessageContent> load(const proto::MailItem& item) const override {
    // An item whose content was never stored gives null rather than an error.
    auto it = contents.find(item.id);
    return it == contents.end() ? nullptr : it->second;
  }
  bool scheduled(const Id16& id) const override { return scheduled_ids.contains(id); }

  void build(proto::MailboxMeta meta) { mailbox_ = mail::new_mailbox(std::move(meta), items); }

  std::vector<proto::MailItem> items;
  std::map<Id16, std::shared_ptr<const proto::MessageContent>> contents;
  std::set<Id16> scheduled_ids;

 private:
  mail::Mailbox mailbox_;
};

// Makes an immutable message that can be shared. A test that needs a recipient copies the result
// first, as it cannot be changed in place.
std::shared_ptr<const proto::MessageContent> content(std::string_view subject,
                                                     std::string_view body, proto::MailParty from,
                                                     std::vector<std::string> attachments = {}) {
  proto::MessageContent c;
  c.subject = *proto::MailSubject::copy(subject);
  c.text_body = *proto::MailBody::copy(body);
  c.from = std::move(from);
  for (const auto& name : attachments) {
    proto::AttachmentRef a;
    a.name = *decltype(a.name)::copy(name);
    (void)c.attachments.push(std::move(a));
  }
  return std::make_shared<const proto::MessageContent>(std::move(c));
}

// Labels Work > Clients and Home; folders Projects > Alpha, and one named "folder:3".
proto::MailboxMeta small_meta() {
  proto::MailboxMeta meta;
  meta.labels[1] = {"Work", std::nullopt, std::nullopt};
  // A label's parent is the third value, here label 1 (Work); a folder's parent is the second, as
  // in folder 4 below, which lies in folder 3.
  meta.labels[2] = {"Clients", std::nullopt, 1};
  meta.labels[3] = {"Home", std::nullopt, std::nullopt};
  meta.folders[3] = {"Projects", std::nullopt, std::nullopt};
  meta.folders[4] = {"Alpha", 3, std::nullopt};
  // The name looks like a reference to folder 3 but belongs to folder 5, so a search that took the
  // name for a number would return the wrong folder's messages.
  meta.folders[5] = {"folder:3", std::nullopt, std::nullopt};
  return meta;
}

// Holds one mailbox and both ways to search it. A test adds messages, calls finish() to index them
// and build the mailbox, and compares what find() returns from each handle. Changes made to
// source_ after finish() reach the mailbox at the next build() and leave the index as it was,
// which several tests rely on.
class SearchBackendsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = store::open_store(path_ / "store", store::testing::key_of(6).view());
    ASSERT_TRUE(s) << store::store_error_message(s.error());
    auto opened = open_search_index(std::make_shared<mail::StoreLock>(std::move(*s)),
                                    search_limits().memory_budget, search_limits().cache_capacity);
    ASSERT_TRUE(opened) << search_error_message(opened.error());
    index_.emplace(std::move(*opened));
    // The handle reaches the index only through this function, so queries_ counts each request
    // made to it. It uses index_ through the fixture and must not be called once TearDown has
    // reset it.
    indexed_ = indexed_search_handle(
        [this](std::string_view text, const IndexQuery& query, std::size_t limit) {
          ++queries_;
          return run_search_query(*index_, text, query, limit);
        });
  }
  void TearDown() override {
    // The index goes first because it holds the store open in the directory that is removed next.
    index_.reset();
    std::filesystem::remove_all(path_);
  }

  // Returns a reference into source_.items for the caller to set flags on. The next add may move
  // the vector's storage, so the reference must be used before that.
  proto::MailItem& add(std::uint16_t n, std::uint64_t date, FolderRef folder,
                       std::shared_ptr<const proto::MessageContent> c) {
    proto::MailItem it;
    it.id = id_of(n);
    it.message_id = id_of(n);
    it.date = date;
    it.folder = folder;
    it.read = true;
    // The sender and the attachment flag are taken from the content before c is moved into the
    // map; after the move c is null.
    it.sender = std::string(c->from.user_id.view());
    it.has_attachments = !c->attachments.empty();
    source_.contents[it.id] = std::move(c);
    source_.items.push_back(it);
    return source_.items.back();
  }

  // Every message with content into the index, then the mailbox built.
  void finish() {
    // Adds one document for each item present at this moment. Items added later are missing from
    // the index, and those changed later keep their old document.
    source_.build(small_meta());
    for (const auto& it : source_.items) {
      const auto c = source_.contents.find(it.id);
      // The lookup is dereferenced unchecked, so each item needs an entry in contents; add()
      // provides it.
      ASSERT_TRUE(index_add_documents(*index_, indexed_message(it, *c->second)).has_value());
    }
    // Searches see the added documents once they are committed.
    ASSERT_TRUE(index_commit(*index_).has_value());
  }

  // Returns the hits as message numbers in the order the handle gave them, so comparing with a
  // list checks the order too. The names are the addresses that a contact book would give for a
  // party word such as "from:Auntie"; the default is none.
  std::vector<std::uint16_t> find(const SearchHandle& handle, const proto::SearchRequest& r,
                                  std::size_t limit = 201, const PartyNames& names = {}) {
    auto ids = handle.search(source_, r, limit, names);
    EXPECT_TRUE(ids.has_value());
    std::vector<std::uint16_t> out;
    // A failed search has already failed the test above and gives an empty list here, so a case
    // that expects no hits cannot pass on an error.
    if (ids) {
      for (const auto& id : *ids) out.push_back(number_of(id));
    }
    return out;
  }

  std::filesystem::path path_ = store::testing::make_temp_dir();
  std::optional<SearchIndex> index_;
  Source source_;
  std::shared_ptr<SearchHandle> indexed_;
  std::shared_ptr<SearchHandle> scanning_ = scanning_search_handle();
  int queries_ = 0;
};

// Eight messages, each with some trait that a case below selects. Their dates put them in the
// order 6, 5, 4, 7, 3, 2, 1, 8 from newest to oldest, and the expected lists follow it without 6,
// which is snoozed.
TEST_F(SearchBackendsTest, BothBackendsGiveTheSameHits) {
  add(1, 100, {}, content("Quarterly report", "numbers", party("Alice", "alice@one.example")))
      .labels = {1};
  add(2, 200, {}, content("Lunch", "see the menu", party("Bob", "Bob@Two.example"), {"Menu.pdf"}))
      .labels = {2};
  // The statement above could set just one field on the reference from add(), so the other two are
  // set through back(), which is still message 2.
  source_.items.back().starred = true;
  source_.items.back().read = false;
  add(3, 300, FolderRef::user(4), content("Alpha plan", "milestones report", party("C", "c@x.org")))
      .pinned = true;
  add(4, 400, FolderRef::of(FolderRef::kDrafts),
      content("Later report", "send tomorrow", party("Me", "me@x.org")));
  add(5, 500, FolderRef::of(FolderRef::kDrafts),
      content("Draft report", "unfinished", party("Me", "me@x.org")));
  add(6, 600, {}, content("Snoozed report", "wake me", party("Dan", "dan@x.org"))).snoozed_until =
      10'000;
  add(7, 350, FolderRef::user(5), content("Grüße report", "Straße", party("Eve", "eve@x.org")))
      .labels = {3};
  // content() gives a shared constant, so a copy is made to take the recipient. Dora appears only
  // as a recipient and Gil only as a sender, which tells to: and from: apart in the cases below.
  proto::MessageContent trip = *content("Trip", "boarding pass", party("Gil", "gil@x.org"));
  (void)trip.to.push(party("Dora Ruiz", "dora.abcd-efgh-jkmn"));
  add(8, 50, FolderRef::of(FolderRef::kArchive),
      std::make_shared<const proto::MessageContent>(std::move(trip)));
  // Message 5 is in Drafts too but is not listed here, so is:scheduled has to tell the two apart
  // by more than their folder.
  source_.scheduled_ids = {id_of(4)};
  finish();

  struct Case {
    const char* name;
    proto::SearchRequest request;
    std::vector<std::uint16_t> expected;
  };
  const auto q = [](std::string text) {
    proto::SearchRequest r;
    r.query = std::move(text);
    return r;
  };
  auto from_bob = q("");
  from_bob.from = "bob@two.EXAMPLE";
  auto from_prefix = q("");
  // The request's from field has to be the whole address; a beginning of it finds nothing.
  from_prefix.from = "bob@two";
  auto dated = q("report");
  // The lower bound is included and the upper is not: message 3 at 300 is a hit and message 5 at
  // 500 is not, which leaves 4, 7 and 3.
  dated.date_from = 300;
  dated.date_to = 500;
  auto in_label = q("");
  in_label.label = 2;
  auto in_folder = q("report");
  in_folder.folder = "drafts";
  auto attached = q("");
  attached.has_attachment = true;
  // Messages added with an empty FolderRef are in the inbox, as "in:inbox" giving 2 and 1 shows. A
  // tag: or in: word names one label or folder without its children: "tag:work" finds 1 and not 2,
  // whose label Clients lies under Work.
  const std::vector<Case> cases = {
      {"every message but the snoozed one", q(""), {5, 4, 7, 3, 2, 1, 8}},
      {"a word", q("report"), {5, 4, 7, 3, 1}},
      {"tag: of no label", q("report tag:Nothing"), {}},
      {"tag: parent/child in any case", q("tag:wORK/clients"), {2}},
      {"tag: parent takes no child", q("tag:work"), {1}},
      {"in:inbox", q("in:inbox"), {2, 1}},
      {"in:folder:12 is a folder's name", q("in:folder:3"), {7}},
      {"in: a folder's path", q("in:projects/ALPHA"), {3}},
      {"scheduled drafts only", q("is:scheduled"), {4}},
      {"snoozed only with the flag", q("is:snoozed"), {6}},
      {"a minus flag is as no flag", q("report -is:snoozed"), {5, 4, 7, 3, 1}},
      {"starred and unread", q("is:starred is:unread"), {2}},
      {"pinned", q("is:pinned"), {3}},
      {"from in another case", from_bob, {2}},
      {"from as a prefix", from_prefix, {}},
      {"date bounds", dated, {4, 7, 3}},
      {"the request's label", in_label, {2}},
      {"the request's folder", in_folder, {5, 4}},
      {"attachments", attached, {2}},
      {"accents and case", q("GRÜßE STRAßE"), {7}},
      {"an accented word's beginning", q("GRÜ*"), {7}},
      {"from: a name", q("from:alice report"), {1}},
      {"from: a name's beginning", q("FROM:Ali*"), {1}},
      {"from: an address's domain", q("from:two.example"), {2}},
      {"from: is not the text", q("from:milestones"), {}},
      {"from: is not a recipient", q("from:dora"), {}},
      {"to: a recipient's handle", q("to:dora"), {8}},
      {"to: a recipient's name", q("to:ruiz pass"), {8}},
      {"to: is not the sender", q("to:gil"), {}},
  };
  // Each case goes to both backends against the same list, so they must agree with each other in
  // content and order.
  for (const auto& c : cases) {
    EXPECT_EQ(find(*scanning_, c.request), c.expected) << "scan: " << c.name;
    EXPECT_EQ(find(*indexed_, c.request), c.expected) << "index: " << c.name;
  }

  // Where the two differ by design: the scan matches substrings and never across a part's end;
  // the index matches whole words and folds accents to ASCII.
  EXPECT_EQ(find(*scanning_, q("PORT")), (std::vector<std::uint16_t>{5, 4, 7, 3, 1}));
  // "port" stands inside "report" but is no word of its own, so the index finds nothing where the
  // scan finds five messages.
  EXPECT_EQ(find(*indexed_, q("port")), (std::vector<std::uint16_t>{}));
  // Message 1 has "report" at the end of its subject and "numbers" at the start of its body; the
  // scan does not join them.
  EXPECT_EQ(find(*scanning_, q("reportnumbers")), (std::vector<std::uint16_t>{}));
  // The index holds "Grüße Straße" folded to "grusse strasse", so plain ASCII finds message 7. The
  // scan ignores case but keeps the accents and the sharp s, and finds nothing.
  EXPECT_EQ(find(*indexed_, q("grusse strasse")), (std::vector<std::uint16_t>{7}));
  EXPECT_EQ(find(*scanning_, q("grusse strasse")), (std::vector<std::uint16_t>{}));
}

TEST_F(SearchBackendsTest, FiltersThatPassNothingNeverAskTheIndex) {
  add(1, 100, {}, content("One", "text", party("A", "a@x.org")));
  finish();
  proto::SearchRequest r;
  // No folder has this name, so no message can pass, although the word alone would match.
  r.query = "one in:nowhere";
  EXPECT_EQ(find(*indexed_, r), (std::vector<std::uint16_t>{}));
  // The only message is not starred, so the flag rules it out before the index is needed.
  r.query = "is:starred";
  EXPECT_EQ(find(*indexed_, r), (std::vector<std::uint16_t>{}));
  EXPECT_EQ(queries_, 0);
  // Without a filter the same message is found with one request, which shows that the counter
  // works and that the zero above means something.
  r.query = "one";
  EXPECT_EQ(find(*indexed_, r), (std::vector<std::uint16_t>{1}));
  EXPECT_EQ(queries_, 1);
}

// Drafts have no document in the index (their text changes at every save): with a flag or a
// folder the index's form matches them as the scan does and puts them among the index's hits by
// date; a query that only drafts can pass asks the index nothing.
TEST_F(SearchBackendsTest, DraftsOutsideTheIndexAreFoundAsTheScanFindsThem) {
  add(1, 100, {}, content("Harbour fees", "paid", party("Ann", "ann@x.org")));
  add(2, 400, FolderRef::of(FolderRef::kArchive),
      content("Harbour map", "old", party("Ben", "ben@x.org")));
  // Indexed before the drafts are added, so the index holds messages 1 and 2 alone.
  finish();
  const FolderRef drafts = FolderRef::of(FolderRef::kDrafts);
  add(3, 300, drafts, content("Harbour dues", "due monday", party("Me", "me@x.org"))).origin =
      proto::MailOrigin::Draft;
  add(4, 200, drafts, content("Harbour tides", "high water", party("Me", "me@x.org"))).origin =
      proto::MailOrigin::Draft;
  add(5, 500, drafts, content("Harbour notes", "unsent", party("Me", "me@x.org"))).origin =
      proto::MailOrigin::Draft;
  // Message 5 is a draft that is not scheduled, so "is:scheduled" leaves it out and
  // "-is:scheduled" lets it in.
  source_.scheduled_ids = {id_of(3), id_of(4)};
  // Brings the three drafts into the mailbox without touching the index.
  source_.build(small_meta());

  struct Case {
    const char* query;
    std::vector<std::uint16_t> expected;
    int queries;  // of the index
    std::size_t limit = 201;
  };
  // By date the order is 5, 2, 3, 4, 1. For "-is:scheduled harbour" the index gives 2 and 1, draft
  // 5 at date 500 goes in before them, and 3 and 4 fall out as scheduled. A limit of 2 then cuts
  // the merged list to 5 and 2, so the draft takes a place from an index hit.
  const std::vector<Case> cases = {
      {"is:scheduled", {3, 4}, 0},
      {"is:scheduled harbour", {3, 4}, 0},
      {"harbour is:scheduled water", {4}, 0},
      {"is:scheduled lighthouse", {}, 0},
      {"in:drafts harbour", {5, 3, 4}, 0},
      {"-is:scheduled harbour", {5, 2, 1}, 1},
      {"-is:scheduled harbour", {5, 2}, 1, 2},
      {"-is:scheduled paid", {1}, 1},
      {"harbour", {2, 1}, 1},  // no filter: the index alone, which holds no draft
  };
  for (const auto& c : cases) {
    proto::SearchRequest r;
    r.query = c.query;
    // The count is for one query, so it starts again for each case.
    queries_ = 0;
    EXPECT_EQ(find(*indexed_, r, c.limit), c.expected) << "index: " << c.query;
    EXPECT_EQ(queries_, c.queries) << c.query;
  }
  proto::SearchRequest r;
  r.query = "is:scheduled harbour";
  EXPECT_EQ(find(*scanning_, r), (std::vector<std::uint16_t>{3, 4}));
}

TEST_F(SearchBackendsTest, AFailingIndexIsStorageFailed) {
  add(1, 100, {}, content("One", "text", party("A", "a@x.org")));
  finish();
  // Stands in for an index that cannot read its own data. The search must pass the failure on,
  // under the error kind its callers know, and not return an empty list of hits.
  const auto failing = indexed_search_handle([](std::string_view, const IndexQuery&, std::size_t) {
    return IndexResult<std::vector<Id16>>(
        std::unexpected(SearchError{SearchError::Kind::Malformed, "stored message id"}));
  });
  proto::SearchRequest r;
  // A plain word with no filter, so the search does ask the index and meets the error.
  r.query = "one";
  auto ids = failing->search(source_, r, 201);
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error(), proto::ErrorKind::StorageFailed);
}

// Messages indexed in Projects and Projects/Alpha, then moved while the index keeps the documents
// it was given: Alpha's to the folder named "folder:3", Projects' own to the archive. Both
// backends find them under their new folders and not under their old ones.
TEST_F(SearchBackendsTest, MovedMessagesAreFoundInTheirNewFolderOnly) {
  add(1, 100, FolderRef::user(4), content("Tender one", "bids", party("A", "a@x.org")));
  add(2, 200, FolderRef::user(4), content("Tender two", "bids", party("A", "a@x.org")));
  add(3, 300, FolderRef::user(3), content("Tender three", "bids", party("A", "a@x.org")));
  add(4, 400, {}, content("Tender four", "bids", party("A", "a@x.org")));
  finish();
  const auto q = [](std::string text, std::optional<std::string> folder = std::nullopt) {
    proto::SearchRequest r;
    r.query = std::move(text);
    r.folder = std::move(folder);
    return r;
  };
  using Hits = std::vector<std::uint16_t>;
  // Checks one request on both backends and names the one that differs.
  const auto both = [&](const proto::SearchRequest& r, const Hits& expected, const char* name) {
    EXPECT_EQ(find(*scanning_, r), expected) << "scan: " << name;
    EXPECT_EQ(find(*indexed_, r), expected) << "index: " << name;
  };
  // The hits before the move are checked first; otherwise the empty results after it could come
  // from a query that never matched.
  both(q("tender in:projects/alpha"), Hits{2, 1}, "before: the old folder");
  // Here "folder:4" is the folder's number, given in the request's own field; in an in: word the
  // same form is read as a name.
  both(q("tender", "folder:4"), Hits{2, 1}, "before: the request's old folder");

  // Changes the folders in the items only. Nothing is indexed again, so the documents still carry
  // the folders of the first round.
  for (auto& it : source_.items) {
    if (it.folder == FolderRef::user(4)) it.folder = FolderRef::user(5);
    if (it.folder == FolderRef::user(3)) it.folder = FolderRef::of(FolderRef::kArchive);
  }
  // Until this call mailbox() still returns the mailbox built by finish().
  source_.build(small_meta());
  both(q("tender in:projects/alpha"), Hits{}, "the old folder");
  // Message 3 was the only one directly in Projects, and it is now in the archive.
  both(q("tender in:projects"), Hits{}, "the old parent");
  both(q("tender", "folder:4"), Hits{}, "the request's old folder");
  // The word "folder:3" is the name of folder 5, where messages 1 and 2 now are. Reading it as
  // number 3 would search Projects, which is empty.
  both(q("tender in:folder:3"), Hits{2, 1}, "the new folder by its name");
  both(q("tender", "folder:5"), Hits{2, 1}, "the request's new folder");
  both(q("tender in:archive"), Hits{3}, "the archive");
  both(q("tender", "archive"), Hits{3}, "the request's archive");
  // With no folder asked, the move changes nothing, and message 4, which stayed in the inbox, is
  // still the newest.
  both(q("tender"), Hits{4, 3, 2, 1}, "anywhere");
}

// 300 messages match; the 201 newest are snoozed (or, in the second round, gone from the
// mailbox after they were indexed). The index's first page is all dropped by the re-check, so
// the next pages bring the other 99, newest first.
TEST_F(SearchBackendsTest, HitsDroppedByTheRecheckAreMadeUpFromTheNextPages) {
  for (std::uint16_t n = 1; n <= 300; ++n) {
    auto& it = add(n, 1000 + n, {}, content("harbour note", "text", party("A", "a@x.org")));
    // Messages 100 to 300 are snoozed, 201 in all, which is exactly the limit find() asks for by
    // default. As they are the newest, they fill the whole first page.
    if (n > 99) it.snoozed_until = 50'000;
  }
  finish();
  std::vector<std::uint16_t> expected;
  // Counts down to 1; the loop ends when n reaches 0, before the unsigned value could wrap.
  for (std::uint16_t n = 99; n >= 1; --n) expected.push_back(n);
  // The empty text matches each message, so paging is also checked with no word to look for.
  for (const char* text : {"harbour", ""}) {
    proto::SearchRequest r;
    r.query = text;
    queries_ = 0;
    EXPECT_EQ(find(*indexed_, r), expected) << '"' << text << '"';
    // The first page holds 201 hits and loses them all. The second holds the other 99, fewer than
    // a full page, so no third is asked.
    EXPECT_EQ(queries_, 2) << "a full page, then the last";
    EXPECT_EQ(find(*scanning_, r), expected) << '"' << text << '"';
  }
  proto::SearchRequest r;
  r.query = "harbour";

  // The snoozed ones gone from the mailbox instead: the same hits, with and without candidates.
  source_.items.erase(source_.items.begin() + 99, source_.items.end());
  // The mailbox now has messages 1 to 99 alone, while the index still holds all 300 documents.
  // Hits with no item in the mailbox must be dropped as the snoozed ones were.
  source_.build(small_meta());
  EXPECT_EQ(find(*indexed_, r), expected);
  // A folder filter narrows the search to candidates from the mailbox, a different way to the same
  // 99 hits.
  r.query = "harbour in:inbox";
  EXPECT_EQ(find(*indexed_, r), expected);
}

// The search in its steps, ten hits asked: each page's newest five are snoozed, so a page keeps
// five and the next is asked. Each kept id has its document's text and, for the last page's
// ids, its item in the mailbox that page was checked against; the earlier page's are left null.
TEST_F(SearchBackendsTest, EachPageLendsTheItemsItKeptWithTheirTexts) {
  for (std::uint16_t n = 1; n <= 30; ++n) {
    auto& it = add(n, 1000 + n, {},
                   content("harbour " + std::to_string(n), "text", party("A", "a@x.org")));
    // Snoozes 6 to 10, 16 to 20 and 26 to 30. The first page is 30 to 21 and keeps 25 to 21; the
    // second is 20 to 11 and keeps 15 to 11, which makes ten.
    if ((n - 1) % 10 >= 5) it.snoozed_until = 50'000;
  }
  finish();
  proto::SearchRequest r;
  r.query = "harbour";
  IndexSearch search(r, 10);
  // The plan comes first: the loop below reads the text, query and limit from the planned search.
  ASSERT_TRUE(search.plan(source_));
  std::vector<std::size_t> page_sizes;
  // The same steps that a search handle takes in one call, written out. The query is read again
  // for each page because take_page() moves the search on; the first query repeated would bring
  // the same ten messages. take_page() returns true when no more pages are needed.
  for (bool done = false; !done;) {
    auto page = run_search_page(*index_, search.text(), search.query(), search.limit());
    ASSERT_TRUE(page.has_value());
    page_sizes.push_back(page->ids.size());
    done = search.take_page(source_, *page);
  }
  // Two full pages, although ten hits were asked: the snoozed ones cost the second. Messages 1 to
  // 10 are never asked for.
  EXPECT_EQ(page_sizes, (std::vector<std::size_t>{10, 10}));
  const std::vector<std::uint16_t> expected{25, 24, 23, 22, 21, 15, 14, 13, 12, 11};
  // The three lists run side by side, one entry for each kept hit, and the loop below indexes them
  // together, so a wrong size must stop the test here.
  ASSERT_EQ(search.kept().size(), expected.size());
  ASSERT_EQ(search.kept_items().size(), expected.size());
  ASSERT_EQ(search.kept_texts().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(number_of(search.kept()[i]), expected[i]);
    ASSERT_TRUE(search.kept_texts()[i].has_value());
    // The text belongs to the hit at the same place: message 25 must come with "harbour 25".
    EXPECT_EQ(search.kept_texts()[i]->subject, "harbour " + std::to_string(expected[i]));
    // The first five hits came from the first page, whose items are not lent once a later page has
    // been taken.
    if (i < 5) {
      EXPECT_EQ(search.kept_items()[i], nullptr);
    } else {
      // Compares pointers, not contents: the entry is the mailbox's own item, not a copy, so it is
      // good only as long as that mailbox is.
      EXPECT_EQ(search.kept_items()[i], mail::mailbox_find(source_.mailbox(), search.kept()[i]));
    }
  }
}

// A generated mailbox of 360 messages in six folders, three labels and every flag, against a
// brute-force reading of what was generated: each query shape's hits from both backends equal
// the messages the generator made to match, newest first; again after a third of the messages
// were moved, relabelled and re-flagged without their documents being written again.
struct Made {
  // What the generator put into one message, kept apart from the mailbox and the index so that
  // expected hits can be worked out without either. Folder, labels and flags are not here: they
  // change between the rounds and are read from the mailbox's item.
  std::uint16_t n = 0;
  std::set<std::string> words;                   // every word of its texts, lower-case
  std::vector<std::vector<std::string>> fields;  // the subject's, the body's, the sender's words
  std::string sender;
  std::string recipient;

  // Whether the words stand one after another in one field.
  bool holds(const std::vector<std::string>& phrase) const {
    // Looks for the words as an unbroken run inside a single field, so a run that starts in the
    // subject and ends in the body does not count.
    return std::any_of(fields.begin(), fields.end(), [&](const auto& field) {
      return std::search(field.begin(), field.end(), phrase.begin(), phrase.end()) != field.end();
    });
  }
};

TEST_F(SearchBackendsTest, EveryQueryShapeFindsWhatABruteForceScanFinds) {
  static const std::vector<std::string> kWords = {"harbour", "lantern", "meadow", "quartz",
                                                  "saffron", "tundra",  "velvet", "zephyrine"};
  static const std::vector<FolderRef> kFolders = {FolderRef::of(FolderRef::kInbox),
                                                  FolderRef::of(FolderRef::kArchive),
                                                  FolderRef::of(FolderRef::kTrash),
                                                  FolderRef::user(3),
                                                  FolderRef::user(4),
                                                  FolderRef::user(5)};
  std::vector<Made> made;
  // A fixed start, so the draws do not change from run to run. The later moves and relabels go on
  // from the same sequence.
  std::uint64_t seed = 12345;
  const auto next = [&seed](std::uint64_t below) {
    // The product wraps modulo 2^64, as unsigned arithmetic does, and the low 33 bits are thrown
    // away before the remainder is taken. The result is from 0 to below - 1, and below must not be
    // 0.
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return (seed >> 33) % below;
  };
  for (std::uint16_t n = 1; n <= 360; ++n) {
    Made m;
    m.n = n;
    // A subject of one or two words, a body of two to seven.
    std::string subject;
    std::string body;
    m.fields.resize(3);
    // Three to nine words in all. The first goes to the subject, and the second too when the total
    // is even: 4 words give two and two, 5 give one and four.
    const auto words = 3 + next(2) + next(6);
    for (std::uint64_t w = 0; w < words; ++w) {
      const auto& word = kWords[next(kWords.size())];
      const bool in_subject = w == 0 || (w == 1 && words % 2 == 0);
      (in_subject ? subject : body) += word + " ";
      m.fields[in_subject ? 0 : 1].push_back(word);
      m.words.insert(word);
    }
    const std::string who = "p" + std::to_string(next(4));
    m.sender = who + "@x.org";
    m.fields[2] = {who, "x", "org"};
    m.words.insert(who);
    m.words.insert("x");
    m.words.insert("org");
    // Goes round by number and is not drawn, so each recipient has 120 messages. It is not added
    // to the words; only the to: shapes look at it.
    m.recipient = "r" + std::to_string(n % 3) + "@y.net";
    proto::MessageContent message = *content(subject, body, party("", m.sender));
    (void)message.to.push(party("", m.recipient));
    // Dates rise by 3 with the number and never repeat, so newest first is the same as highest
    // number first.
    auto& it = add(n, 10'000 + std::uint64_t(n) * 3, kFolders[next(kFolders.size())],
                   std::make_shared<const proto::MessageContent>(std::move(message)));
    for (std::uint32_t label = 1; label <= 3; ++label) {
      if (next(3) == 0) it.labels.insert(label);
    }
    it.starred = next(4) == 0;
    it.read = next(3) != 0;
    it.pinned = next(8) == 0;
    if (next(20) == 0) it.snoozed_until = 90'000;
    made.push_back(std::move(m));
  }
  finish();

  using Hits = std::vector<std::uint16_t>;
  using Pick = std::function<bool(const proto::MailItem&, const Made&)>;
  const auto in = [](FolderRef f) {
    return [f](const proto::MailItem& it) { return it.folder == f; };
  };
  const auto has = [](const Made& m, const char* w) { return m.words.contains(w); };
  const auto begins = [](const Made& m, std::string_view start) {
    return std::any_of(m.words.begin(), m.words.end(),
                       [&](const std::string& w) { return w.starts_with(start); });
  };
  // One query with its request fields and the rule that says which messages it should find. The
  // rule gets the mailbox's current item and the generated message; it need not care about
  // snoozing, which check() handles for all shapes.
  struct Shape {
    const char* query;
    Pick pick;
    std::optional<std::string> folder = std::nullopt;
    std::optional<std::uint32_t> label = std::nullopt;
    std::optional<std::string> from = std::nullopt;
    std::optional<std::uint64_t> date_from = std::nullopt;
    std::optional<std::uint64_t> date_to = std::nullopt;
    bool phrase = false;    // the scan reads a phrase's words anywhere: only the index is checked
    PartyNames names = {};  // the people the contact book names by a party word
  };
  const auto phrase = [](const char* query, Pick pick) {
    Shape s{query, std::move(pick)};
    s.phrase = true;
    return s;
  };
  const auto named = [](const char* query, PartyNames names, Pick pick) {
    Shape s{query, std::move(pick)};
    s.names = std::move(names);
    return s;
  };
  const auto sent_by = [](const Made& m, std::initializer_list<std::string_view> senders) {
    return std::find(senders.begin(), senders.end(), m.sender) != senders.end();
  };
  // A name that many contacts share: more addresses than the index takes in one group.
  std::vector<std::string> many;
  // None of the 1500 q addresses sent anything here. The one real sender stands last, so its
  // messages are found only if the whole list is used and not just its first part.
  for (int i = 0; i < 1500; ++i) many.push_back("q" + std::to_string(i) + "@z.org");
  many.push_back("p2@x.org");
  // Phrases taken from what was generated, whatever the generator draws: the first three words of
  // a body (so it has hits), and the words either side of the first subject's end that do not
  // stand as a phrase in one field of that message (its subject's last word, its body's first).
  const auto first_made = [&](auto&& fits) -> const Made& {
    // Dereferenced without a check, so some message must fit the condition. The result refers into
    // made, which must not grow after this.
    return *std::find_if(made.begin(), made.end(), fits);
  };
  const auto& three = first_made([](const Made& m) { return m.fields[1].size() >= 3; }).fields[1];
  const std::vector<std::string> triple(three.begin(), three.begin() + 3);
  // The first message in which the last subject word and the first body word do not also stand
  // together inside one field.
  const auto& split = first_made([](const Made& m) {
    return !m.holds({m.fields[0].back(), m.fields[1].front()});
  });
  const std::vector<std::string> across{split.fields[0].back(), split.fields[1].front()};
  const auto quoted = [](const std::vector<std::string>& words) {
    std::string q = "\"";
    // A size above 1 means that a word already follows the opening quote, so spaces go between
    // words and not before the first.
    for (const auto& w : words) q += (q.size() > 1 ? " " : "") + w;
    return q + "\"";
  };
  // Kept in named strings because a Shape holds only a pointer to its query; they must live as
  // long as the shapes do.
  const std::string triple_query = quoted(triple);
  const std::string across_query = quoted(across);
  // Each rule restates its query in terms of the generated data, without the search code. Label
  // numbers follow small_meta(): "tag:home" is 3 and "tag:work/clients" is 2.
  const std::vector<Shape> shapes = {
      {"quartz", [&](auto&, auto& m) { return has(m, "quartz"); }},
      {"quartz velvet", [&](auto&, auto& m) { return has(m, "quartz") && has(m, "velvet"); }},
      {"zeph*", [&](auto&, auto& m) { return begins(m, "zeph"); }},
      {"ZEPHYR* lantern", [&](auto&, auto& m) { return begins(m, "zephyr") && has(m, "lantern"); }},
      {"meadow in:archive",
       [&](auto& it, auto& m) {
         return has(m, "meadow") && in(FolderRef::of(FolderRef::kArchive))(it);
       }},
      {"meadow in:projects/alpha",
       [&](auto& it, auto& m) { return has(m, "meadow") && in(FolderRef::user(4))(it); }},
      {"in:projects", [&](auto& it, auto&) { return in(FolderRef::user(3))(it); }},
      {"tundra", [&](auto& it, auto& m) { return has(m, "tundra") && in(FolderRef::user(5))(it); },
       "folder:5"},
      {"saffron tag:home",
       [&](auto& it, auto& m) { return has(m, "saffron") && it.labels.contains(3); }},
      {"tag:work/clients is:unread",
       [&](auto& it, auto&) { return it.labels.contains(2) && !it.read; }},
      {"harbour", [&](auto& it, auto& m) { return has(m, "harbour") && it.labels.contains(1); },
       std::nullopt, 1},
      {"is:starred -is:pinned", [&](auto& it, auto&) { return it.starred && !it.pinned; }},
      {"velvet is:read in:inbox",
       [&](auto& it, auto& m) {
         return has(m, "velvet") && it.read && in(FolderRef::of(FolderRef::kInbox))(it);
       }},
      {"lantern", [&](auto&, auto& m) { return has(m, "lantern") && m.sender == "p2@x.org"; },
       std::nullopt, std::nullopt, "P2@x.org"},
      {"", [&](auto& it, auto&) { return it.date >= 10'300 && it.date < 10'600; }, std::nullopt,
       std::nullopt, std::nullopt, 10'300, 10'600},
      phrase(R"("lantern meadow")",
             [&](auto&, auto& m) {
               return m.holds({"lantern", "meadow"});
             }),
      phrase(R"("meadow lantern" in:archive)",
             [&](auto& it, auto& m) {
               return m.holds({"meadow", "lantern"}) && in(FolderRef::of(FolderRef::kArchive))(it);
             }),
      phrase(R"("quartz quartz")",
             [&](auto&, auto& m) {
               // Needs the word twice in a row; a message with "quartz" in two separate places
               // does not count.
               return m.holds({"quartz", "quartz"});
             }),
      phrase(R"("p2 x" tundra)",
             [&](auto&, auto& m) { return m.sender == "p2@x.org" && has(m, "tundra"); }),
      phrase(triple_query.c_str(), [&](auto&, auto& m) { return m.holds(triple); }),
      phrase(across_query.c_str(), [&](auto&, auto& m) { return m.holds(across); }),
      phrase(R"("tundra meadow tundra" velvet)",
             [&](auto&, auto& m) {
               return m.holds({"tundra", "meadow", "tundra"}) && has(m, "velvet");
             }),
      phrase(R"("x org p2")", [](auto&, auto&) { return false; }),
      named("from:Auntie", {{"from:Auntie", {"p1@x.org", "P3@X.org"}}},
            [&](auto&, auto& m) {
              return sent_by(m, {"p1@x.org", "p3@x.org"});
            }),
      named("from:p2 lantern", {{"from:p2", {"p0@x.org"}}},
            [&](auto&, auto& m) {
              // The word finds p2 by the address itself and p0 through the names: the contact book
              // adds to what the word matches and does not replace it.
              return sent_by(m, {"p2@x.org", "p0@x.org"}) && has(m, "lantern");
            }),
      named("quartz TO:Auntie", {{"TO:Auntie", {"r2@y.net"}}},
            [&](auto&, auto& m) { return has(m, "quartz") && m.recipient == "r2@y.net"; }),
      named("from:Aunt* to:Ben in:archive",
            {{"from:Aunt*", {"p1@x.org"}}, {"to:Ben", {"r0@y.net", "r1@y.net"}}},
            [&](auto& it, auto& m) {
              // Recipients r0 and r1 are all but r2. Each party word has its own addresses, and a
              // message has to satisfy both words and the folder.
              return sent_by(m, {"p1@x.org"}) && m.recipient != "r2@y.net" &&
                     in(FolderRef::of(FolderRef::kArchive))(it);
            }),
      named(R"(from:"Aunt May" meadow)", {{R"(from:"Aunt May")", {"p0@x.org"}}},
            [&](auto&, auto& m) { return has(m, "meadow") && sent_by(m, {"p0@x.org"}); }),
      named("velvet from:Everyone", {{"from:Everyone", many}},
            [&](auto&, auto& m) { return has(m, "velvet") && sent_by(m, {"p2@x.org"}); }),
      named("saffron from:p1", {{"to:p1", {"r1@y.net"}}, {"from:p1x", {"p2@x.org"}}},
            [&](auto&, auto& m) { return has(m, "saffron") && sent_by(m, {"p1@x.org"}); }),
  };
  // The phrases are tested where they stand apart too: messages hold both words of a two-word
  // phrase with others between them or in another field (the subject's last word and the
  // body's first), and all three words of a three-word one out of order.
  const auto apart = [&](const std::vector<std::string>& phrase) {
    // Counts the messages that hold all the phrase's words but not as a phrase. An index that
    // ignored positions would return these as well.
    return std::count_if(made.begin(), made.end(), [&](const Made& m) {
      return !m.holds(phrase) && std::all_of(phrase.begin(), phrase.end(),
                                             [&](const auto& w) { return m.words.contains(w); });
    });
  };
  // Without such messages a phrase and a plain search for its words would give the same hits, and
  // the phrase shapes would prove little.
  ASSERT_GT(apart({"lantern", "meadow"}), 10);
  ASSERT_GT(apart(triple), 10);
  // The message that the words were taken from is one such by its choice above, so at least one is
  // there.
  ASSERT_GT(apart(across), 0);
  const auto check = [&](const char* when) {
    for (const auto& shape : shapes) {
      Hits expected;
      // From the last made to the first, which is newest first, the order the backends must give.
      for (auto m = made.rbegin(); m != made.rend(); ++m) {
        // Read from the mailbox at each check, so the second round judges by the new folders,
        // labels and flags. Each generated message is still in the mailbox, so the result is not
        // checked for null.
        const auto* it = mail::mailbox_find(source_.mailbox(), id_of(m->n));
        // Snoozed messages are left out whatever the query, as no shape here asks for is:snoozed.
        if (it->snoozed_until || !shape.pick(*it, *m)) continue;
        expected.push_back(m->n);
      }
      // Guards against shapes that test nothing. A phrase may have no hits, since some are written
      // to have none.
      ASSERT_TRUE(!expected.empty() || shape.phrase) << shape.query;
      // The phrase copied from a generated body must have hits, as its own message holds it. The
      // comparison is by text, because triple_query is a string.
      ASSERT_TRUE(!expected.empty() || shape.query != triple_query) << shape.query;
      proto::SearchRequest r;
      r.query = shape.query;
      r.folder = shape.folder;
      r.label = shape.label;
      r.from = shape.from;
      r.date_from = shape.date_from;
      r.date_to = shape.date_to;
      EXPECT_EQ(find(*indexed_, r, 201, shape.names), expected)
          << when << ", index: " << shape.query;
      // Skipped for phrases, since the scan would also return messages where the words stand
      // apart.
      if (!shape.phrase) {
        EXPECT_EQ(find(*scanning_, r, 201, shape.names), expected)
            << when << ", scan: " << shape.query;
      }
    }
  };
  check("as indexed");
  // Moved, relabelled and re-flagged in the mailbox only: the index keeps the old documents.
  for (auto& it : source_.items) {
    // Every third message, 120 of the 360, and the same ones that were sent to r0.
    if (number_of(it.id) % 3 != 0) continue;
    it.folder = kFolders[next(kFolders.size())];
    // Emptied before the draw, so that a message ends with one label or none and does not keep an
    // old one.
    it.labels.clear();
    if (next(2) == 0) it.labels.insert(static_cast<std::uint32_t>(1 + next(3)));
    it.starred = !it.starred;
    it.read = !it.read;
  }
  // Puts the changes into the mailbox that both the search and check() read. The index still has
  // the old values, so a search that trusted them would give wrong hits.
  source_.build(small_meta());
  check("after moves and relabels");
}

}  // namespace backends_test
}  // namespace vantrel::search
