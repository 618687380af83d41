/*
 * Checks the scanning form of search against a small mailbox held in memory. The fixture fills a
 * MemorySource with eight items and the contents of seven; its find helpers pass a request to
 * scan_search and reduce the resulting ids to their first bytes, so expected hits read as plain
 * numbers in result order. The source counts its loads, which lets one test prove when contents
 * are read. The last tests cover the search handle, a source without a store, and the text that
 * words are matched against.
 */
#include "vantrel/search/scan_search.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace vantrel::search {
namespace {

using proto::FolderRef;

// Only the first byte differs between ids, so a larger n is a larger id, which the tie-break on
// equal dates relies on. find reads the number back from that byte.
Id16 id_of(std::uint8_t n) {
  Id16 id{};
  id[0] = n;
  return id;
}

// The mail address goes into user_id. Each copy result is dereferenced at once, so both texts must
// be ones that copy accepts.
proto::MailParty party(std::string_view name, std::string_view address) {
  proto::MailParty p;
  p.display_name = *decltype(p.display_name)::copy(name);
  p.user_id = *decltype(p.user_id)::copy(address);
  return p;
}

// A mailbox of a few messages with their contents held in memory: the scanning form's source.
class MemorySource final : public MailSource {
 public:
  // Hands out a reference to the member, so a later build changes what earlier callers see.
  const mail::Mailbox& mailbox() const override { return mailbox_; }
  std::shared_ptr<const proto::MessageContent> load(const proto::MailItem& item) const override {
    // Counts every call, even one that finds no content. The counter is mutable because load is
    // const.
    ++loads;
    auto it = contents_.find(item.id);
    // A null pointer stands for an item without stored content, as with item 8.
    return it == contents_.end() ? nullptr : it->second;
  }
  // Answers from the set alone and does not look at the folder; that a scheduled item must also be
  // a draft is left to the search.
  bool scheduled(const Id16& id) const override { return scheduled_ids.contains(id); }

  void build(proto::MailboxMeta meta, std::vector<proto::MailItem> items) {
    mailbox_ = mail::new_mailbox(std::move(meta), std::move(items));
  }
  // n must be the number given to item(), since contents are found by the item's id. A second call
  // with the same n replaces the content.
  void content(std::uint8_t n, std::string_view subject, std::string_view body,
               proto::MailParty from, std::vector<proto::MailParty> to = {},
               std::vector<std::string> attachments = {}) {
    proto::MessageContent c;
    c.subject = *proto::MailSubject::copy(subject);
    c.text_body = *proto::MailBody::copy(body);
    c.from = std::move(from);
    for (auto& p : to) (void)c.to.push(std::move(p));
    for (const auto& name : attachments) {
      proto::AttachmentRef a;
      a.name = *decltype(a.name)::copy(name);
      (void)c.attachments.push(std::move(a));
    }
    contents_[id_of(n)] = std::make_shared<const proto::MessageContent>(std::move(c));
  }

  std::set<Id16> scheduled_ids;
  mutable int loads = 0;

 private:
  mail::Mailbox mailbox_;
  std::map<Id16, std::shared_ptr<const proto::MessageContent>> contents_;
};

// The default FolderRef is the inbox, so items made without a folder are found by "in:inbox".
proto::MailItem item(std::uint8_t n, std::uint64_t date, FolderRef folder = {}) {
  proto::MailItem it;
  it.id = id_of(n);
  it.message_id = id_of(n);
  it.date = date;
  it.folder = folder;
  return it;
}

// Labels Work > Clients and Home; folders Projects > Alpha, and one named "folder:3".
proto::MailboxMeta small_meta() {
  // The parent sits in a different place in the two kinds of entry: third for labels, where 1
  // makes Clients a child of Work, and second for folders, where 3 puts Alpha under Projects.
  proto::MailboxMeta meta;
  meta.labels[1] = {"Work", std::nullopt, std::nullopt};
  meta.labels[2] = {"Clients", std::nullopt, 1};
  meta.labels[3] = {"Home", std::nullopt, std::nullopt};
  meta.folders[3] = {"Projects", std::nullopt, std::nullopt};
  meta.folders[4] = {"Alpha", 3, std::nullopt};
  // Number 5 bears the name "folder:3" while number 3 is Projects, so a lookup that mixed up names
  // and numbers would show in the hits.
  meta.folders[5] = {"folder:3", std::nullopt, std::nullopt};
  return meta;
}

// GoogleTest builds a new fixture for each test, so source_ starts anew and its load counter
// begins at zero.
class ScanSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<proto::MailItem> items;
    auto a = item(1, 100);  // inbox, unread, from alice, label Work
    a.sender = "alice@one.example";
    a.labels = {1};
    items.push_back(a);
    auto b = item(2, 200);  // inbox, read, starred, label Clients, attachment
    b.read = true;
    b.starred = true;
    b.labels = {2};
    b.has_attachments = true;
    b.sender = "bob@two.example";
    items.push_back(b);
    auto c = item(3, 300, FolderRef::user(4));  // Projects/Alpha, pinned
    c.read = true;
    c.pinned = true;
    items.push_back(c);
    auto d = item(4, 400, FolderRef::of(FolderRef::kDrafts));  // a scheduled draft
    d.read = true;
    items.push_back(d);
    auto e = item(5, 500, FolderRef::of(FolderRef::kDrafts));  // an unscheduled draft
    e.read = true;
    items.push_back(e);
    auto f = item(6, 600);  // snoozed
    f.snoozed_until = 10'000;
    items.push_back(f);
    auto g = item(7, 300, FolderRef::user(5));  // the folder named "folder:3", same date as c
    g.read = true;
    g.labels = {3};
    items.push_back(g);
    auto h = item(8, 50);  // no content stored
    h.read = true;
    items.push_back(h);
    source_.build(small_meta(), items);
    source_.scheduled_ids = {id_of(4), id_of(1)};  // 1 is no draft: never "scheduled"

    // Words are spread over subject, body, parties and attachment names on purpose: "report" is in
    // 1 and 6, while "me@home" reaches 1 through its recipient and 4 and 5 through their sender.
    source_.content(1, "Quarterly Report", "numbers attached", party("Alice", "alice@one.example"),
                    {party("Me", "me@home.example")});
    source_.content(2, "Lunch", "see the menu", party("Bob", "bob@two.example"), {}, {"Menu.PDF"});
    source_.content(3, "Alpha plan", "milestones", party("Carol", "carol@three.example"));
    source_.content(4, "Later", "send tomorrow", party("Me", "me@home.example"));
    source_.content(5, "Draft", "unfinished", party("Me", "me@home.example"));
    source_.content(6, "Snoozed report", "wake me", party("Dan", "dan@four.example"));
    source_.content(7, "Grüße aus Köln", "Straße", party("Eve", "eve@five.example"));
  }

  // The default limit is far above the eight items, so nothing is cut unless a test passes its
  // own. The order of scan_search is kept, because the tests check it too.
  std::vector<std::uint8_t> find(proto::SearchRequest r, std::size_t limit = 201) {
    std::vector<std::uint8_t> out;
    for (const auto& id : scan_search(source_, r, limit)) out.push_back(id[0]);
    return out;
  }
  // Sets only the query and leaves the other request fields at their defaults, so a hit depends on
  // the query text alone.
  std::vector<std::uint8_t> find(std::string query) {
    proto::SearchRequest r;
    r.query = std::move(query);
    return find(r);
  }

  MemorySource source_;
};

using Hits = std::vector<std::uint8_t>;

TEST_F(ScanSearchTest, QueryTable) {
  struct Case {
    std::string query;
    Hits hits;
  };
  // Every condition must hold, so two labels that no item shares find nothing. A parent does not
  // include its children: "tag:work" gives 1 but not 2, which is labelled Clients. A child is
  // found by its own name or by its full path. Letter case is folded one letter at a time, so ß
  // never matches "ss".
  const std::vector<Case> cases = {
      // Newest first; equal dates (3 and 7) by the larger id; the snoozed message hidden.
      {"", {5, 4, 7, 3, 2, 1, 8}},
      {"is:snoozed", {6}},
      {"-is:snoozed", {5, 4, 7, 3, 2, 1, 8}},
      {"report", {1}},
      {"report is:snoozed", {6}},
      // Inside a longer word and in another letter case.
      {"ARTER", {1}},
      {"grüsse", {}},
      {"GRÜSSE", {}},
      {"grüße köln", {7}},
      {"STRASSE", {}},
      // Sender name and address, recipients, attachment names.
      {"carol", {3}},
      {"two.example", {2}},
      {"me@home", {5, 4, 1}},
      {"menu.pdf", {2}},
      // Never across the line feed between two parts: subject "Lunch", body "see the menu".
      {"lunchsee", {}},
      {"is:unread", {1}},
      {"is:read", {5, 4, 7, 3, 2, 8}},
      {"is:starred", {2}},
      {"-is:starred is:pinned", {3}},
      {"is:scheduled", {4}},
      {"-is:scheduled in:drafts", {5}},
      {"tag:work", {1}},
      {"tag:WORK/clients", {2}},
      {"tag:clients", {2}},
      {"tag:nothing", {}},
      {"tag:work tag:home", {}},
      {"in:inbox", {2, 1, 8}},
      {"in:INBOX", {2, 1, 8}},
      {"in:projects/alpha", {3}},
      {"in:alpha", {3}},
      {"in:projects", {}},
      // A user folder by the name it bears, never by its number.
      {"in:folder:3", {7}},
      {"in:folder:4", {}},
      {"in:drafts in:inbox", {}},
      // A message without content is found by filters, never by words.
      {"in:inbox numbers", {1}},
      {"is:read in:inbox", {2, 8}},
  };
  for (const auto& c : cases) EXPECT_EQ(find(c.query), c.hits) << c.query;
}

TEST_F(ScanSearchTest, RequestFieldsTable) {
  struct Case {
    std::string what;
    proto::SearchRequest request;
    Hits hits;
  };
  // Applies the edit to a default request, so each row spells out only the fields it tests.
  const auto req = [](auto edit) {
    proto::SearchRequest r;
    edit(r);
    return r;
  };
  const std::vector<Case> cases = {
      {"from, other case", req([](auto& r) { r.from = "ALICE@one.Example"; }), {1}},
      {"from, only a prefix", req([](auto& r) { r.from = "alice@one"; }), {}},
      {"dates: from inclusive, to exclusive",
       req([](auto& r) {
         // Item 2 at 200 is kept and item 4 at 400 is dropped; 7 and 3, both at 300, lie between.
         r.date_from = 200;
         r.date_to = 400;
       }),
       {7, 3, 2}},
      {"has attachment", req([](auto& r) { r.has_attachment = true; }), {2}},
      {"no attachment", req([](auto& r) { r.has_attachment = false; }), {5, 4, 7, 3, 1, 8}},
      {"label id", req([](auto& r) { r.label = 3; }), {7}},
      {"folder by number", req([](auto& r) { r.folder = "folder:4"; }), {3}},
      {"folder view", req([](auto& r) { r.folder = "drafts"; }), {5, 4}},
      {"folder that does not parse sets no condition",
       req([](auto& r) { r.folder = "Inbox"; }),
       {5, 4, 7, 3, 2, 1, 8}},
      {"query and fields together",
       req([](auto& r) {
         // "me" with the drafts view leaves 5 and 4. Item 5 is dated exactly 500, the exclusive
         // end, so only 4 remains.
         r.query = "me";
         r.folder = "drafts";
         r.date_to = 500;
       }),
       {4}},
  };
  for (const auto& c : cases) EXPECT_EQ(find(c.request), c.hits) << c.what;
}

TEST_F(ScanSearchTest, LimitKeepsTheNewest) {
  proto::SearchRequest r;
  // The cut falls between 7 and 3, which share a date, so the tie-break has to be applied before
  // the limit. A limit of 0 gives an empty result, not an unlimited one.
  EXPECT_EQ(find(r, 3), (Hits{5, 4, 7}));
  EXPECT_EQ(find(r, 0), Hits{});
}

TEST_F(ScanSearchTest, ContentsLoadOnlyForWordsAndFilteredItems) {
  (void)find("is:unread in:inbox");
  // Flags and folders are answered from the mailbox alone, without reading any content.
  EXPECT_EQ(source_.loads, 0);
  (void)find("in:drafts later");
  // The counter was still 0, so 2 is the cost of this search: both drafts are read although only 4
  // contains "later", and the items outside the folder are not read at all.
  EXPECT_EQ(source_.loads, 2);
}

TEST_F(ScanSearchTest, HandleOfTheScanningForm) {
  const auto handle = scanning_search_handle();
  ASSERT_NE(handle, nullptr);
  EXPECT_FALSE(handle->indexed());
  // The first handle is still held here, so the new one cannot be given the same address by
  // chance.
  EXPECT_NE(scanning_search_handle(), handle);  // a new one every call
  proto::SearchRequest r;
  r.query = "tag:work/clients";
  auto ids = handle->search(source_, r, 201);
  // The result may carry no ids, so this must hold before it is dereferenced.
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, std::vector<Id16>{id_of(2)});
}

TEST(ScanSearchSource, StorelessSourceLoadsNothing) {
  const auto mailbox = mail::new_mailbox({}, {item(1, 10)});
  // With a null store there are no contents and no scheduled messages. The request without words
  // below still finds the item from the mailbox; one with a word finds nothing.
  const MailboxSource source(mailbox, nullptr);
  EXPECT_EQ(source.load(item(1, 10)), nullptr);
  EXPECT_FALSE(source.scheduled(id_of(1)));
  proto::SearchRequest r;
  EXPECT_EQ(scan_search(source, r, 10), std::vector<Id16>{id_of(1)});
  r.query = "anything";
  EXPECT_TRUE(scan_search(source, r, 10).empty());
}

TEST(ScanSearchText, PartsEachEndWithALineFeed) {
  proto::MessageContent c;
  c.subject = *proto::MailSubject::copy("Sub");
  // A malformed byte in the body comes out as U+FFFD.
  c.text_body = *proto::MailBody::copy(std::string("B\xff"));
  c.from = party("Ann", "ann@x.example");
  (void)c.cc.push(party("Cy", "cy@x.example"));
  proto::AttachmentRef a;
  a.name = *decltype(a.name)::copy("F.TXT");
  (void)c.attachments.push(a);
  // Parts come in a fixed order: subject, body, sender name and address, copied recipient,
  // attachment name, all in lower case. The missing "to" list adds no empty line. The line feed
  // after each part is what stops a word from matching across two of them.
  EXPECT_EQ(message_search_text(c),
            "sub\nb\xef\xbf\xbd\nann\nann@x.example\ncy\ncy@x.example\nf.txt\n");
}

}  // namespace
}  // namespace vantrel::search
