// The mailbox list records: their texts, their reading edges, and the rules of a page, a search
// and the import header.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "vantrel/ipc/json/args.hpp"
#include "vantrel/ipc/mail/listing.hpp"
#include "vantrel/ipc/mail/place.hpp"

namespace vantrel::ipc {
namespace {

// Builds an id of 32 characters in which only the last differs, so the tests can recognise an item
// by that character and it alone decides ties. What is not passed keeps its default.
ListingItemView item(char id_digit, std::uint64_t latest, bool pinned = false,
                     std::uint32_t unread = 0) {
  ListingItemView v;
  v.id = std::string(31, '0') + id_digit;
  v.latest = latest;
  v.pinned = pinned;
  v.unread = unread;
  return v;
}

// Compares whole strings, so both the order of the keys and the choice between null and a missing
// key are fixed.
TEST(MailListRecords, GoldenTexts) {
  // An entry at the top level: its empty name and color still print as null, but parent, depth,
  // unreadTree, path and autoTag vanish from the text.
  FolderItemView top{
      "inbox", FolderItemKind::System, std::nullopt, std::nullopt, 2, 9, std::nullopt,
      0,       std::nullopt,           std::nullopt, std::nullopt};
  // The same record with those five filled in, which makes them appear after total.
  FolderItemView nested{"folder:3", FolderItemKind::Folder, "Work", "#aabbcc", 0, 1, "folder:1", 2,
                        5,          "Projects/Work",        "work"};
  ListingItemView li = item('a', 7, true, 1);
  li.subject = "Hi";
  li.participants = {"Ann"};
  li.participant_ids = {"u1"};
  // The four counts stand for pending, delivered, read and failed, in that order.
  li.delivery = DeliveryCountsView{1, 2, 1, 0};
  li.labels = {"x"};
  struct Case {
    std::string text;
    const char* golden;
  };
  // The pinned searches print as a bare list of ids in their given order, [3,1], with no object
  // around them. A listing without a further page still prints its nextCursor, as null.
  const Case cases[] = {
      {to_json(top),
       R"({"id":"inbox","kind":"system","name":null,"color":null,"unread":2,"total":9})"},
      {to_json(nested),
       R"({"id":"folder:3","kind":"folder","name":"Work","color":"#aabbcc","unread":0,"total":1,)"
       R"("parent":"folder:1","depth":2,"unreadTree":5,"path":"Projects/Work","autoTag":"work"})"},
      {to_json(FoldersView{}), R"({"folders":[],"labels":[],"views":[]})"},
      {to_json(li),
       R"({"id":"0000000000000000000000000000000a","subject":"Hi","participants":["Ann"],)"
       R"("participantIds":["u1"],"preview":"","latest":7,"messageCount":0,"unread":1,"starred":false,)"
       R"("pinned":true,"hasAttachments":false,"verified":false,)"
       R"("delivery":{"pending":1,"delivered":2,"read":1,"failed":0},"labels":["x"],"automated":false})"},
      {to_json(FolderListing{"inbox", 3, 0, std::nullopt, {}}),
       R"({"folder":"inbox","total":3,"offset":0,"nextCursor":null,"items":[]})"},
      {to_json(ListOptions{}), R"({"sort":"newest","threaded":true})"},
      {to_json(ListOptions{ListSort::UnreadFirst, false}),
       R"({"sort":"unread_first","threaded":false})"},
      {to_json(SearchResults{{SearchHitView{"m", "c", "", "S", "F", "p", 0, true, false}}, true}),
       R"({"hits":[{"messageId":"m","conversationId":"c","folder":"","subject":"S","from":"F",)"
       R"("preview":"p","date":0,"unread":true,"hasAttachments":false}],"truncated":true})"},
      {to_json(proto::SavedSearch{4, "n", {"q", std::nullopt, 1, std::nullopt, true, 3, "inbox"}}),
       R"({"id":4,"name":"n","request":{"query":"q","from":null,"dateFrom":1,"dateTo":null,)"
       R"("hasAttachment":true,"label":3,"folder":"inbox"}})"},
      {to_json(PinnedSearches{{3, 1}}), "[3,1]"},
      {to_json(PinnedSearches{}), "[]"},
      {to_json(MailLocation{"c1", "inbox"}), R"({"conversationId":"c1","folder":"inbox"})"},
      {to_json(ImportMeta{ImportFormat::Mbox}), R"({"kind":"mbox"})"},
      {to_json(MailImportResult{1, 2, 3}), R"({"imported":1,"duplicates":2,"skipped":3})"},
      {to_json(ImportResult{1, 2, 3, 4, 5}),
       R"({"files":1,"imported":2,"duplicates":3,"skipped":4,"folders":5})"},
      {to_json(ImportTarget{std::nullopt, true}), R"({"folder":null,"mboxFolders":true})"},
      {to_json(ExportFolder{"inbox", "Inbox"}), R"({"folder":"inbox","name":"Inbox"})"},
      {to_json(ExportAllResult{1, 2, 3}), R"({"folders":1,"messages":2,"missing":3})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.golden);
}

// List options and search requests have a default for every field, so an empty object is a full
// request. An export folder needs both of its fields.
TEST(MailListRecords, ArgumentReadingEdges) {
  auto opts = from_json_text<ListOptions>("{}");
  ASSERT_TRUE(opts);
  EXPECT_EQ(*opts, ListOptions{});
  // The array form may be shorter than the record: only the sort is given, and threaded keeps its
  // default of true.
  EXPECT_EQ(from_json_text<ListOptions>(R"(["oldest"])"), (ListOptions{ListSort::Oldest, true}));
  EXPECT_EQ(from_json_text<ListOptions>(R"({"sort":"Newest"})").error().reason,
            "unknown variant `Newest`, expected one of `newest`, `oldest`, `unread_first`");
  EXPECT_EQ(from_json_text<ListOptions>(R"({"order":1})").error().reason,
            "unknown field `order`, expected `sort` or `threaded`");

  EXPECT_EQ(from_json_text<proto::SearchRequest>("{}"), proto::SearchRequest{});
  // Only the start of the message is compared here, unlike in the neighbouring checks.
  EXPECT_TRUE(from_json_text<proto::SearchRequest>(R"({"labels":1})")
                  .error()
                  .reason.starts_with("unknown field `labels`, expected one of `query`, `from`, "
                                      "`dateFrom`, `dateTo`, `hasAttachment`, `label`, `folder`"));

  EXPECT_EQ(from_json_text<ExportFolder>(R"(["inbox","In"])"), (ExportFolder{"inbox", "In"}));
  EXPECT_EQ(from_json_text<ExportFolder>(R"({"folder":"inbox"})").error().reason,
            "missing field `name`");
  EXPECT_EQ(from_json_text<ExportFolder>(R"({"folder":"a","name":"b","x":0})").error().reason,
            "unknown field `x`, expected `folder` or `name`");

  struct Target {
    const char* text;
    // Empty when the text must be refused; the error is compared only then.
    std::optional<ImportTarget> read;
    const char* error;
  };
  // A folder that is absent and one that is null read the same, but mboxFolders has no default.
  // Fields are judged as they come: in the last row the unknown x stands before the repeated
  // field, so x is the one reported.
  const Target targets[] = {
      {R"({"mboxFolders":false})", ImportTarget{std::nullopt, false}, ""},
      {R"({"folder":"inbox","mboxFolders":true})", ImportTarget{"inbox", true}, ""},
      {R"({"folder":null,"mboxFolders":true})", ImportTarget{std::nullopt, true}, ""},
      {R"({"folder":"inbox"})", std::nullopt, "missing field `mboxFolders`"},
      {R"({"folder":1,"mboxFolders":true})", std::nullopt,
       "invalid type: integer `1`, expected a string"},
      {R"({"mboxFolders":true,"mboxFolders":false})", std::nullopt,
       "duplicate field `mboxFolders`"},
      {R"({"x":1,"mboxFolders":true,"mboxFolders":false})", std::nullopt,
       "unknown field `x`, expected `folder` or `mboxFolders`"},
  };
  for (const auto& t : targets) {
    auto r = from_json_text<ImportTarget>(t.text);
    if (t.read) {
      EXPECT_EQ(r, *t.read) << t.text;
    } else {
      // The error can be read only from a failed result, so an unexpected success has to end the
      // test at this point.
      ASSERT_FALSE(r) << t.text;
      EXPECT_EQ(r.error().reason, t.error) << t.text;
    }
  }
}

// The import kind arrives in a header and is held to stricter limits than ordinary JSON: at most
// 256 bytes, visible ASCII only and nothing after the value. The kind may be written in an object,
// in an array or as a nested object with a null.
TEST(MailListRecords, ImportHeader) {
  EXPECT_EQ(read_import_meta(R"({"kind":"eml"})"), ImportMeta{ImportFormat::Eml});
  EXPECT_EQ(read_import_meta(R"(["mbox"])"), ImportMeta{ImportFormat::Mbox});
  EXPECT_EQ(read_import_meta(R"({"kind":{"mbox":null}})"), ImportMeta{ImportFormat::Mbox});
  // The opening part has 13 characters and the brace adds one, so 242 spaces bring the text to
  // 256. They stand inside the object, where JSON allows them, and leave the length as the only
  // thing being tested.
  std::string padded = R"({"kind":"eml")" + std::string(256 - 14, ' ') + "}";
  ASSERT_EQ(padded.size(), 256u);
  EXPECT_TRUE(read_import_meta(padded));
  // One more space makes 257 bytes of still valid JSON, so a refusal can come only from the
  // length.
  padded.insert(padded.begin() + 1, ' ');
  // Whatever the cause, the caller gets the same InvalidImport; the detailed reason exists only
  // one level below, in read_header.
  const std::string refused[] = {
      padded,                            // 257 bytes
      R"({"kind":"eml","kind":"eml"})",  // repeated
      R"({"kind":"eml","x":1})",         // unknown
      R"({"kind":"zip"})",               // unknown variant
      R"({"kind":"eml"} x)",             // trailing text
      "{\"kind\":\"eml\"}\n",            // not visible ASCII
      "{}",                              // missing kind
      "",
  };
  for (const auto& h : refused) {
    EXPECT_EQ(read_import_meta(h), std::unexpected(proto::ErrorKind::InvalidImport)) << h;
  }
  // No header at all is treated like an unreadable one.
  EXPECT_EQ(read_import_meta(std::nullopt), std::unexpected(proto::ErrorKind::InvalidImport));
  // The reader itself reports the repeat in its own words.
  EXPECT_EQ(read_header<ImportMeta>(R"({"kind":"eml","kind":"mbox"})").error().reason,
            "duplicate field `kind`");
}

TEST(MailListRules, PageLimitsOffsetsAndCursors) {
  std::vector<ListingItemView> five;
  // The character codes of 1 to 5 are 49 to 53, so the items get the times 149 to 153, and by
  // newest first the order is 5, 4, 3, 2, 1.
  for (char c = '1'; c <= '5'; ++c) five.push_back(item(c, 100 + static_cast<std::uint64_t>(c)));

  // 1000 items are asked for and 250 exist, but a page stops at 200. The total still counts all
  // 250.
  auto big = listing_page("inbox", std::vector<ListingItemView>(250, item('1', 1)), 0, 1000, {});
  EXPECT_EQ(big.items.size(), 200u);
  EXPECT_EQ(big.total, 250u);

  // A page of size 0 gives no cursor although five items remain, since there is no last item it
  // could name.
  auto none = listing_page("inbox", five, 0, 0, {});
  EXPECT_TRUE(none.items.empty());
  EXPECT_EQ(none.next_cursor, std::nullopt);
  EXPECT_EQ(none.total, 5u);

  struct Past {
    std::string folder;
    ListOptions options;
    std::uint32_t offset;
  };
  // Each row asks for offset 9 of five items. A threaded, newest-first folder or label answers
  // with the 9 it was given; another sort, a list without threads or a view such as unread answers
  // with 5, the number of items.
  const Past past[] = {
      {"inbox", {}, 9},
      {"inbox", {ListSort::Oldest, true}, 5},
      {"inbox", {ListSort::Newest, false}, 5},
      {"unread", {}, 5},
      {"label:2", {}, 9},
  };
  for (const auto& p : past) {
    auto page = listing_page(p.folder, five, 9, 10, p.options);
    EXPECT_TRUE(page.items.empty()) << p.folder;
    EXPECT_EQ(page.offset, p.offset) << p.folder;
    EXPECT_EQ(page.next_cursor, std::nullopt) << p.folder;
  }

  auto end = listing_page("inbox", five, 3, 2, {});
  ASSERT_EQ(end.items.size(), 2u);
  EXPECT_EQ(end.next_cursor, std::nullopt);  // 3 + 2 == total

  // The first two by newest are 5 and 4. The cursor describes the last item of the page: 00 for
  // not pinned, then its time in 16 hex digits, 152 being 98, then its id.
  auto more = listing_page("inbox", five, 0, 2, {});
  ASSERT_EQ(more.items.size(), 2u);
  EXPECT_EQ(more.items[1].id, std::string(31, '0') + "4");
  EXPECT_EQ(more.next_cursor,
            "00"
            "0000000000000098"
            "00000000000000000000000000000004");

  // Pinning changes both the order and the first part of the cursor, which becomes 01. The time of
  // this item is 149, or 95 in hex.
  five[0].pinned = true;  // id ...1, the oldest: still first
  auto pinned = listing_page("inbox", five, 0, 1, {});
  EXPECT_EQ(pinned.next_cursor,
            "01"
            "0000000000000095"
            "00000000000000000000000000000001");
}

TEST(MailListRules, OrderPinnedThenSortThenId) {
  // Items a, c and e share the time 5, so their order depends on the id unless the sort looks at
  // unread. The pinned d is the oldest and has nothing unread, so only its pin can bring it to the
  // front.
  const std::vector<ListingItemView> base = {item('c', 5), item('a', 5), item('b', 9, false, 2),
                                             item('d', 1, true), item('e', 5, false, 1)};
  struct Case {
    ListSort sort;
    const char* order;
  };
  // Oldest turns the times around but not the ids: a, c, e stay in that order and b, at 9, goes
  // last. Unread first puts b and e before a and c.
  const Case cases[] = {
      {ListSort::Newest, "dbace"},
      {ListSort::Oldest, "daceb"},
      {ListSort::UnreadFirst, "dbeac"},
  };
  for (const auto& c : cases) {
    // Sorting happens in place, so each case needs its own copy of the unsorted list.
    auto items = base;
    sort_listing(items, c.sort);
    std::string order;
    for (const auto& i : items) order.push_back(i.id.back());
    EXPECT_EQ(order, c.order);
  }
}

TEST(MailListRules, SearchChecksAndTruncation) {
  EXPECT_EQ(search_results(std::vector<SearchHitView>(200)).truncated, false);
  // More hits are looked up than are shown; finding more than 200 is how the result knows that it
  // was cut.
  auto over = search_results(std::vector<SearchHitView>(kSearchAskMax));
  EXPECT_EQ(over.hits.size(), 200u);
  EXPECT_TRUE(over.truncated);

  const auto bad = std::unexpected(proto::ErrorKind::InvalidSettings);
  // Sits on the edge of several rules at once: a query of exactly 512 bytes, dates only one apart
  // and a folder number with a plus sign. Each edit below then breaks a single rule.
  proto::SearchRequest ok{std::string(512, 'q'), "a", 1, 2, true, 7, "folder:+12"};
  EXPECT_TRUE(check_search_request(ok));
  auto longest_from = ok;
  longest_from.from = std::string(256, 'f');
  EXPECT_TRUE(check_search_request(longest_from));
  struct Case {
    const char* what;
    // A plain function pointer is enough because none of the edits captures anything.
    void (*edit)(proto::SearchRequest&);
  };
  // Equal dates are refused, so the start must lie before the end. An empty sender is refused too,
  // unlike one that is not set. As folder, only system and numbered folders will do: unread and
  // label:1 are good place keys elsewhere but not here.
  const Case cases[] = {
      {"513-byte query", [](proto::SearchRequest& r) { r.query.push_back('q'); }},
      {"equal dates", [](proto::SearchRequest& r) { r.date_from = r.date_to; }},
      {"empty sender", [](proto::SearchRequest& r) { r.from = ""; }},
      {"257-byte sender", [](proto::SearchRequest& r) { r.from = std::string(257, 'f'); }},
      {"a view is no folder", [](proto::SearchRequest& r) { r.folder = "unread"; }},
      {"a label is no folder", [](proto::SearchRequest& r) { r.folder = "label:1"; }},
      {"no number", [](proto::SearchRequest& r) { r.folder = "folder:"; }},
      {"unknown word", [](proto::SearchRequest& r) { r.folder = "Inbox"; }},
  };
  for (const auto& c : cases) {
    // Starts from the valid request again, so that no edit carries over into the next case.
    auto r = ok;
    c.edit(r);
    EXPECT_EQ(check_search_request(r), bad) << c.what;
  }
}

TEST(MailPlaceKeys, Forms) {
  // Fixed names are either views or system folders and keep their name with the number 0; numbered
  // places keep an empty name.
  EXPECT_EQ(parse_place_key("scheduled"), (Place{PlaceKind::View, "scheduled", 0}));
  EXPECT_EQ(parse_place_key("support"), (Place{PlaceKind::SystemFolder, "support", 0}));
  EXPECT_EQ(parse_place_key("label:+7"), parse_place_key("label:7"));
  // 4294967295 is the largest number that fits in 32 bits; the next one is in the refused list
  // below.
  EXPECT_EQ(parse_place_key("folder:4294967295"), (Place{PlaceKind::UserFolder, {}, 4294967295u}));
  // At most one plus sign may precede the digits, and neither a minus, a space nor a trailing
  // letter is accepted. Fixed names must match in case, so Starred is no key.
  for (const char* bad : {"label:", "label:-1", "label:1a", "label:+", "folder:4294967296",
                          "label: 1", "Starred", "folder:++1"}) {
    EXPECT_EQ(parse_place_key(bad), std::nullopt) << bad;
  }
}

// Writes random records and reads them back, which ties the two directions together where the
// golden texts check only the writing.
TEST(MailListRecords, RandomValuesReadBack) {
  std::mt19937_64 rng(49);
  auto text = [&] { return std::string(rng() % 5, static_cast<char>('a' + rng() % 26)); };
  for (int i = 0; i < 200; ++i) {
    proto::SavedSearch s{static_cast<std::uint32_t>(rng()), text(), {}};
    s.request.query = text();
    if (rng() & 1) s.request.from = text();
    if (rng() & 1) s.request.date_from = rng();
    // The value is drawn separately from its presence, so a false must not come back as unset.
    if (rng() & 1) s.request.has_attachment = (rng() & 1) != 0;
    if (rng() & 1) s.request.label = static_cast<std::uint32_t>(rng());
    EXPECT_EQ(from_json_text<proto::SavedSearch>(to_json(s)), s);
    // The time is a full 64-bit draw and must return without rounding.
    ListingItemView li = item('f', rng(), (rng() & 1) != 0, static_cast<std::uint32_t>(rng()));
    li.participants = {text(), text()};
    if (rng() & 1) li.delivery = DeliveryCountsView{1, 2, 3, static_cast<std::uint32_t>(rng())};
    FolderListing fl{text(), 1, 2, rng() & 1 ? std::optional(text()) : std::nullopt, {li}};
    EXPECT_EQ(from_json_text<FolderListing>(to_json(fl)), fl);
    FolderItemView fi{text(), FolderItemKind::Label, text(),       std::nullopt, 1, 2, std::nullopt,
                      0,      std::nullopt,          std::nullopt, std::nullopt};
    if (rng() & 1) fi.parent = text();
    // Depths run from 0 to 2. Zero is the value that the text of a top-level entry leaves out, so
    // the reader has to supply it again.
    fi.depth = static_cast<std::uint32_t>(rng() % 3);
    EXPECT_EQ(from_json_text<FolderItemView>(to_json(fi)), fi);
    ImportTarget t{rng() & 1 ? std::optional(text()) : std::nullopt, (rng() & 1) != 0};
    EXPECT_EQ(from_json_text<ImportTarget>(to_json(t)), t);
  }
}

}  // namespace
}  // namespace vantrel::ipc
