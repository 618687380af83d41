// The IPC JSON layer against nlohmann-json: writing a reply of 200 records of 15 members
// (about 120 KB with escapes, numbers and lists) and a 1 MiB HTML text, and reading them back;
// and the mail records: a listing page, a conversation of 20 large messages, the filters and a
// draft with 1 MiB of HTML.
// Ours writes in one pass into one buffer; nlohmann builds an ordered tree and dumps it (and is
// also timed dumping a tree built beforehand). Reading is our parse plus the typed read against
// nlohmann's parse alone.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/ipc/compose/drafts.hpp"
#include "vantrel/ipc/json/describe.hpp"
#include "vantrel/ipc/mail/conversation.hpp"
#include "vantrel/ipc/mail/filters.hpp"
#include "vantrel/ipc/mail/listing.hpp"

namespace {

// One record with strings, integers, flags, a floating-point number, lists and optional values. A
// new member has to be added here, in Json<Row>, in rows() and in tree(), or the two libraries no
// longer write the same record.
struct Row {
  std::string id;
  std::string subject;
  std::string from;
  std::string preview;
  std::uint64_t date = 0;
  std::uint32_t size = 0;
  bool unread = false;
  bool flagged = false;
  double score = 0;
  std::int64_t offset = 0;
  std::vector<std::string> labels;
  std::vector<std::uint32_t> parts;
  std::optional<std::string> folder;
  std::optional<std::uint64_t> snoozed;
  std::string thread;
  friend bool operator==(const Row&, const Row&) = default;
};

// A record with a single string, so that nearly all the time goes into escaping or unescaping one
// long text.
struct Html {
  std::string html;
};

}  // namespace

namespace vantrel::ipc {
// A specialisation has to be declared in a namespace that encloses its template, which is why the
// unnamed namespace is closed before this point and opened again after it.
template <>
struct Json<Row> : Record<Row> {
  static constexpr std::string_view name = "Row";
  static const auto& members() {
    // Static storage lets members() return a reference that stays valid, and constexpr means the
    // table is not built at run time. Each entry pairs a JSON name with a pointer to the member.
    static constexpr auto m = std::tuple{
        member("id", &Row::id),         member("subject", &Row::subject),
        member("from", &Row::from),     member("preview", &Row::preview),
        member("date", &Row::date),     member("size", &Row::size),
        member("unread", &Row::unread), member("flagged", &Row::flagged),
        member("score", &Row::score),   member("offset", &Row::offset),
        member("labels", &Row::labels), member("parts", &Row::parts),
        member("folder", &Row::folder), member("snoozed", &Row::snoozed),
        member("thread", &Row::thread),
    };
    return m;
  }
};
template <>
struct Json<Html> : Record<Html> {
  static constexpr std::string_view name = "Html";
  static const auto& members() {
    static constexpr auto m = std::tuple{member("html", &Html::html)};
    return m;
  }
};
}  // namespace vantrel::ipc

namespace {

using ojson = nlohmann::ordered_json;

// Every value comes from the row number, so each run and both libraries get the same 200 rows.
std::vector<Row> rows() {
  std::vector<Row> out;
  for (int i = 0; i < 200; ++i) {
    Row r;
    // Gives 32 equal letters from a to f: row 7 has 7 % 6 = 1 and so 32 times b. Ids repeat every
    // six rows, so they cannot serve as keys.
    r.id = std::string(32, static_cast<char>('a' + i % 6));
    // The quotes and the tab need escaping, while the dash is a three-byte UTF-8 sequence. The
    // space after \x94 also ends the escape: a d placed right behind it would be read as a further
    // hex digit.
    r.subject = "Re: quarterly \"numbers\" \xE2\x80\x94 draft " + std::to_string(i) + "\tfinal";
    r.from = "alice" + std::to_string(i) + ".abcd-efgh-jkmn";
    // A long run without escapes, then a newline, a backslash and a two-byte letter, so a writer
    // meets both its fast and its slow case in one string.
    r.preview = std::string(300, 'x') + "\nline two with \\ backslash and caf\xC3\xA9 " +
                std::to_string(i * 7);
    r.date = 1'700'000'000ull + static_cast<std::uint64_t>(i) * 3600;
    r.size = static_cast<std::uint32_t>(i * 1234);
    r.unread = i % 2 == 0;
    r.flagged = i % 5 == 0;
    // 0.1 has no exact binary form, so the number writer has to find digits that read back to the
    // same value instead of printing short exact fractions.
    r.score = 0.125 * i + 0.1;
    // Zero in the first row and negative after it, down to -199,000,597 in row 199, so the sign is
    // covered too.
    r.offset = -static_cast<std::int64_t>(i) * 1000003;
    r.labels = {"work", "finance", "label-" + std::to_string(i % 9)};
    r.parts = {1, 2, static_cast<std::uint32_t>(i)};
    // 67 rows get a folder and, by the next line, 50 get a snooze time; the rest leave the value
    // empty.
    if (i % 3 == 0) r.folder = "Archive/2024";
    if (i % 4 == 0) r.snoozed = 1'800'000'000ull + static_cast<std::uint64_t>(i);
    r.thread = std::string(16, '0') + std::to_string(i);
    out.push_back(std::move(r));
  }
  return out;
}

// Repeats a short piece with quotes, newlines, tabs and multi-byte letters until the text reaches
// 1 MiB. Only whole pieces are added, so the UTF-8 stays valid, which nlohmann's dump() requires:
// by default it throws on a broken sequence.
Html html() {
  Html h;
  const std::string chunk =
      "<p class=\"body\">Hello &amp; welcome \xE2\x80\x94 caf\xC3\xA9</p>\n<div>\t<a "
      "href=\"/x\">link</a></div>\n";
  while (h.html.size() < (1u << 20)) h.html += chunk;
  return h;
}

// Builds by hand what Json<Row> describes. The ordered type keeps keys in the order they are
// inserted, so the assignments must follow the order of that table; nlohmann's default type would
// sort them by name.
ojson tree(const std::vector<Row>& rs) {
  ojson a = ojson::array();
  for (const auto& r : rs) {
    ojson o = ojson::object();
    o["id"] = r.id;
    o["subject"] = r.subject;
    o["from"] = r.from;
    o["preview"] = r.preview;
    o["date"] = r.date;
    o["size"] = r.size;
    o["unread"] = r.unread;
    o["flagged"] = r.flagged;
    o["score"] = r.score;
    o["offset"] = r.offset;
    o["labels"] = r.labels;
    o["parts"] = r.parts;
    // Both arms are turned into ojson because the conditional needs one common type. An empty
    // value becomes null and its key stays in the object.
    o["folder"] = r.folder ? ojson(*r.folder) : ojson(nullptr);
    o["snoozed"] = r.snoozed ? ojson(*r.snoozed) : ojson(nullptr);
    o["thread"] = r.thread;
    // Moving hands the finished object to the array; a copy would duplicate all its strings and
    // charge that to nlohmann's time.
    a.push_back(std::move(o));
  }
  return a;
}

// A folder listing page of 200 conversations, as `mail_list` answers it.
vantrel::ipc::FolderListing listing() {
  // The page claims 4000 entries in total but carries 200, and its cursor is set, as for a first
  // page with more to follow.
  vantrel::ipc::FolderListing page{"inbox", 4000, 0, std::string(50, '0'), {}};
  for (int i = 0; i < 200; ++i) {
    vantrel::ipc::ListingItemView v;
    v.id = std::string(31, '0') + static_cast<char>('a' + i % 6);
    v.subject = "Re: quarterly \"numbers\" \xE2\x80\x94 draft " + std::to_string(i);
    v.participants = {"Alice Example", "Bob " + std::to_string(i)};
    v.participant_ids = {"alice.abcd-efgh-jkmn", "bob" + std::to_string(i) + ".abcd-efgh-jkmn"};
    v.preview = std::string(280, 'x') + " caf\xC3\xA9 " + std::to_string(i);
    v.latest = 1'700'000'000ull + static_cast<std::uint64_t>(i) * 3600;
    // Runs from 1 to 7, so a conversation never has zero messages; the unread count on the next
    // line runs from 0 to 2.
    v.message_count = static_cast<std::uint32_t>(i % 7 + 1);
    v.unread = static_cast<std::uint32_t>(i % 3);
    v.starred = i % 5 == 0;
    v.pinned = i < 3;
    v.has_attachments = i % 4 == 0;
    v.verified = true;
    // Only even rows get delivery counts, so listing_tree() takes its object branch 100 times and
    // its null branch 100 times.
    if (i % 2 == 0) v.delivery = vantrel::ipc::DeliveryCountsView{0, 2, 1, 0};
    v.labels = {"work", "label-" + std::to_string(i % 9)};
    page.items.push_back(std::move(v));
  }
  return page;
}

// The counterpart of our writer for a listing page: the same values under the JSON names, which
// are in camel case where the C++ members use underscores.
ojson listing_tree(const vantrel::ipc::FolderListing& page) {
  ojson items = ojson::array();
  for (const auto& v : page.items) {
    ojson o = ojson::object();
    o["id"] = v.id;
    o["subject"] = v.subject;
    o["participants"] = v.participants;
    o["participantIds"] = v.participant_ids;
    o["preview"] = v.preview;
    o["latest"] = v.latest;
    o["messageCount"] = v.message_count;
    o["unread"] = v.unread;
    o["starred"] = v.starred;
    o["pinned"] = v.pinned;
    o["hasAttachments"] = v.has_attachments;
    o["verified"] = v.verified;
    if (v.delivery) {
      // A braced list in which each element is a pair starting with a string becomes a JSON
      // object; with any other shape nlohmann would make an array of it.
      o["delivery"] = ojson{{"pending", v.delivery->pending},
                            {"delivered", v.delivery->delivered},
                            {"read", v.delivery->read},
                            {"failed", v.delivery->failed}};
    } else {
      o["delivery"] = nullptr;
    }
    o["labels"] = v.labels;
    o["automated"] = v.automated;
    items.push_back(std::move(o));
  }
  ojson t = ojson::object();
  t["folder"] = page.folder;
  t["total"] = page.total;
  t["offset"] = page.offset;
  t["nextCursor"] = page.next_cursor ? ojson(*page.next_cursor) : ojson(nullptr);
  // The items are moved in, since by now they hold the text of all 200 rows.
  t["items"] = std::move(items);
  return t;
}

// The mail filters with 200 rules, as `mail_set_filters` receives them.
std::string filters_text() {
  // The rules are written out by our own writer, and both readers then get this text. Every third
  // rule has a subject with quotes, so the readers must also undo escapes.
  vantrel::proto::MailFilters f;
  for (std::uint32_t i = 0; i < 200; ++i) {
    vantrel::proto::FilterRule r;
    r.id = i;
    r.name = "Rule " + std::to_string(i);
    r.enabled = i % 2 == 0;
    r.from = "sender" + std::to_string(i) + "@example.com";
    if (i % 3 == 0) r.subject = "invoice \"" + std::to_string(i) + "\"";
    r.move_to = "folder:" + std::to_string(i % 17);
    r.mark_read = i % 4 == 0;
    r.has_attachments = i % 5 == 0;
    f.rules.push_back(std::move(r));
  }
  // The automatic reply adds a nested record with a piece of HTML after the list of rules.
  f.auto_reply = {true, "Away", "<p>Back on Monday</p>", 100, 200, 3};
  return vantrel::ipc::to_json(f);
}

// An opened conversation of 20 messages, each with about 50 KB of HTML, two links and an
// attachment, as `mail_conversation` answers it.
vantrel::ipc::ConversationView conversation() {
  using namespace vantrel::ipc;
  // The two empty braces in the middle stand for the messages, which the loop below fills; the
  // labels follow them.
  ConversationView v{std::string(32, 'c'), "Quarterly numbers", {}, {"label:1", "label:4"}};
  // The body is made once and copied into each message, so the conversation carries about 20 *
  // 50,000 bytes, or 1 MB, of HTML.
  std::string body;
  const std::string chunk =
      "<p class=\"q\">Numbers for \"Q3\" \xE2\x80\x94 see <a href=\"https://x.example/r\">the "
      "report</a>.</p>\n";
  while (body.size() < 50'000) body += chunk;
  for (int i = 0; i < 20; ++i) {
    ConversationMessageView m;
    m.id = std::string(31, '0') + static_cast<char>('a' + i % 6);
    m.from = {"alice.abcd-efgh-jkmn", "Alice Example", std::nullopt};
    m.to = {{"bob.abcd-efgh-jkmn", "Bob", "bob@org.example"}};
    m.subject = "Re: Quarterly numbers";
    m.date = 1'700'000'000ull + static_cast<std::uint64_t>(i) * 600;
    m.verified = true;
    // True for messages 18 and 19 only, so the last two are unread.
    m.unread = i > 17;
    m.folder = "inbox";
    m.labels = {"label:1"};
    m.html = body;
    m.text = "Numbers for Q3";
    // The first link has no warnings and the second has one of the look-alike kind, so both an
    // empty and a filled warning list are written.
    m.links = {LinkView{0, "the report", "https://x.example/r", "x.example", true, {}},
               LinkView{1,
                        "bank",
                        "http://bank.example.evil/",
                        "bank.example.evil",
                        true,
                        {link_warning::LookAlike{"bank.example"}}}};
    AttachmentEntry e{0, "report.pdf", "application/pdf", 120'000, false, false, std::nullopt, {}};
    // The attachment's view is derived from the entry and these scan facts by attachment_view(),
    // not filled in by hand. conversation_tree() writes several of the results as fixed words, so
    // a change to these facts has to be carried over there.
    ScanFacts scan;
    scan.content_class = ContentClass::Pdf;
    scan.name_class = ContentClass::Pdf;
    scan.scanned = scan.complete = true;
    scan.detected_mime = "application/pdf";
    m.attachments = {attachment_view(e, scan)};
    v.messages.push_back(std::move(m));
  }
  return v;
}

// The organisation address is left out when it is absent, unlike the values that go through
// optional_tree(), which keep their key with null. The sender in conversation() has none, the
// recipient has one.
ojson recipient_tree(const vantrel::ipc::RecipientView& r) {
  ojson o = ojson::object();
  o["userId"] = r.user_id;
  o["displayName"] = r.display_name;
  if (r.org_address) o["orgAddress"] = *r.org_address;
  return o;
}

// Gives the contained value, or null when there is none, so the caller's key is present in either
// case.
template <class T>
ojson optional_tree(const std::optional<T>& v) {
  return v ? ojson(*v) : ojson(nullptr);
}

// Made to fit what conversation() produces and not conversations in general: fields that the
// sample leaves unset, such as the invite, are written as fixed nulls, and the origin is a fixed
// word.
ojson conversation_tree(const vantrel::ipc::ConversationView& v) {
  using namespace vantrel::ipc;
  ojson messages = ojson::array();
  for (const auto& m : v.messages) {
    ojson o = ojson::object();
    o["id"] = m.id;
    o["from"] = recipient_tree(m.from);
    ojson to = ojson::array();
    for (const auto& r : m.to) to.push_back(recipient_tree(r));
    o["to"] = std::move(to);
    // The sample sets no cc, so this stays an empty array; it is written all the same, so that the
    // key is there.
    ojson cc = ojson::array();
    for (const auto& r : m.cc) cc.push_back(recipient_tree(r));
    o["cc"] = std::move(cc);
    o["subject"] = m.subject;
    o["date"] = m.date;
    o["verified"] = m.verified;
    o["unread"] = m.unread;
    o["starred"] = m.starred;
    o["pinned"] = m.pinned;
    o["folder"] = m.folder;
    o["labels"] = m.labels;
    o["snoozedUntil"] = optional_tree(m.snoozed_until);
    o["origin"] = "received";
    o["html"] = m.html;
    o["text"] = m.text;
    ojson links = ojson::array();
    for (const auto& l : m.links) {
      ojson warnings = ojson::array();
      for (const auto& w : l.warnings) {
        // Handles the one warning kind that the sample contains. Any other kind would be passed
        // over, so a sample with more kinds needs a branch for each.
        if (const auto* a = std::get_if<link_warning::LookAlike>(&w)) {
          warnings.push_back(
              ojson{{"kind", "look_alike"}, {"resembles", optional_tree(a->resembles)}});
        }
      }
      links.push_back(ojson{{"index", l.index},
                            {"text", l.text},
                            {"href", l.href},
                            {"host", optional_tree(l.host)},
                            {"openable", l.openable},
                            {"warnings", std::move(warnings)}});
    }
    o["links"] = std::move(links);
    ojson attachments = ojson::array();
    for (const auto& a : m.attachments) {
      ojson t = ojson::object();
      t["index"] = a.index;
      t["name"] = a.name;
      t["declaredMime"] = a.declared_mime;
      t["detectedMime"] = optional_tree(a.detected_mime);
      t["size"] = a.size;
      // The kind, scan, risk, preview and handling words are constants that go with the PDF facts
      // set in conversation(), whereas sizes, names and flags are read from the view.
      t["kind"] = "pdf";
      t["scan"] = "scanned";
      t["risk"] = "normal";
      t["nameMismatch"] = a.name_mismatch;
      t["ruleMatches"] = a.rule_matches;
      t["riskyMembers"] = a.risky_members;
      t["encryptedMembers"] = a.encrypted_members;
      t["archiveLimitsExceeded"] = a.archive_limits_exceeded;
      t["timedOut"] = a.timed_out;
      t["preview"] = "pdf";
      t["reputation"] = nullptr;
      t["inline"] = a.inline_shown;
      t["notAvailable"] = nullptr;
      t["notKept"] = a.not_kept;
      t["handling"] = "clean";
      attachments.push_back(std::move(t));
    }
    o["attachments"] = std::move(attachments);
    o["invite"] = nullptr;
    o["delivery"] = nullptr;
    o["notAvailable"] = nullptr;
    o["supportTicket"] = optional_tree(m.support_ticket);
    o["automated"] = m.automated;
    messages.push_back(std::move(o));
  }
  ojson t = ojson::object();
  t["id"] = v.id;
  t["subject"] = v.subject;
  t["messages"] = std::move(messages);
  t["labels"] = v.labels;
  return t;
}

// A draft with 1 MiB of HTML, as `compose_save_draft` receives it.
std::string draft_text() {
  // The draft is turned into text by our writer before any timing. Nearly all of it is the 1 MiB
  // of HTML, so the other fields hardly affect the reading time.
  vantrel::ipc::DraftInput d;
  d.id = std::string(32, 'd');
  d.to = {"alice.abcd-efgh-jkmn", "bob.abcd-efgh-jkmn"};
  d.cc = {"carol.abcd-efgh-jkmn"};
  d.subject = "Re: Quarterly \"numbers\"";
  d.html = html().html;
  d.read_receipt = true;
  d.disappear_after_secs = 86'400;
  return vantrel::ipc::to_json(d);
}

// Times `write`, which gives a text; the rate is of that text.
template <class Write>
void time_writer(benchmark::State& state, Write write) {
  // Keeps the length of the last text. The rate multiplies it by the number of passes, so `write`
  // must give a text of the same length every time. Each text is freed within its pass and that is
  // timed as well.
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = write();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  // Reports the length next to the rate, so that a difference in output size between two writers
  // shows up and is not mistaken for speed.
  state.counters["text_bytes"] = static_cast<double>(bytes);
}

// Times `read` on `text`; false from it fails the benchmark.
template <class Read>
void time_reader(benchmark::State& state, const std::string& text, Read read) {
  // The callers pass a temporary as `text`; it lives until this function returns, so the reference
  // holds for all passes, and making the text is not timed.
  for (auto _ : state) {
    if (!read(text)) state.SkipWithError("read failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

template <class T>
bool read_ours(const std::string& text) {
  // Two steps are timed together: parsing the text, then reading the typed value out of it. The
  // result says whether the typed read succeeded.
  auto v = vantrel::ipc::parse_payload(text);
  auto r = vantrel::ipc::from_json<T>(*v);
  benchmark::DoNotOptimize(r);
  return r.has_value();
}

// Stops at the generic tree and copies nothing into a C++ record, so it does less than
// read_ours(). Malformed text makes parse() throw; false comes back only for a text that is just
// null.
bool read_nlohmann(const std::string& text) {
  ojson t = ojson::parse(text);
  benchmark::DoNotOptimize(t);
  return !t.is_null();
}

void BM_WriteRecords(benchmark::State& state) {
  const auto rs = rows();
  time_writer(state, [&] { return vantrel::ipc::to_json(rs); });
}
BENCHMARK(BM_WriteRecords);

// The tree is built inside the lambda, so building and dumping are both timed, which is what
// answering from C++ records would cost with nlohmann.
void BM_NlohmannBuildAndDumpRecords(benchmark::State& state) {
  const auto rs = rows();
  time_writer(state, [&] { return tree(rs).dump(); });
}
BENCHMARK(BM_NlohmannBuildAndDumpRecords);

// The tree is made before the loop, so this is the dump alone. Taking it from the figure above
// leaves roughly the cost of building and freeing the tree.
void BM_NlohmannDumpPrebuiltRecords(benchmark::State& state) {
  const ojson t = tree(rows());
  time_writer(state, [&] { return t.dump(); });
}
BENCHMARK(BM_NlohmannDumpPrebuiltRecords);

void BM_ReadRecords(benchmark::State& state) {
  time_reader(state, vantrel::ipc::to_json(rows()), read_ours<std::vector<Row>>);
}
BENCHMARK(BM_ReadRecords);

// Reads the text that our writer made, the same one as BM_ReadRecords, so the two rates refer to
// equal bytes.
void BM_NlohmannParseRecords(benchmark::State& state) {
  time_reader(state, vantrel::ipc::to_json(rows()), read_nlohmann);
}
BENCHMARK(BM_NlohmannParseRecords);

void BM_WriteHtml(benchmark::State& state) {
  const Html h = html();
  time_writer(state, [&] { return vantrel::ipc::to_json(h); });
}
BENCHMARK(BM_WriteHtml);

void BM_NlohmannBuildAndDumpHtml(benchmark::State& state) {
  const Html h = html();
  // The text is copied into the tree in every pass before it is dumped, while our writer reads it
  // straight from the record.
  time_writer(state, [&] {
    ojson o = ojson::object();
    o["html"] = h.html;
    return o.dump();
  });
}
BENCHMARK(BM_NlohmannBuildAndDumpHtml);

void BM_ReadHtml(benchmark::State& state) {
  time_reader(state, vantrel::ipc::to_json(html()), read_ours<Html>);
}
BENCHMARK(BM_ReadHtml);

void BM_NlohmannParseHtml(benchmark::State& state) {
  time_reader(state, vantrel::ipc::to_json(html()), read_nlohmann);
}
BENCHMARK(BM_NlohmannParseHtml);

// The page is built once and captured by reference, so only the writing is timed.
void BM_WriteFolderListing(benchmark::State& state) {
  const auto page = listing();
  time_writer(state, [&] { return vantrel::ipc::to_json(page); });
}
BENCHMARK(BM_WriteFolderListing);

void BM_NlohmannBuildAndDumpFolderListing(benchmark::State& state) {
  const auto page = listing();
  time_writer(state, [&] { return listing_tree(page).dump(); });
}
BENCHMARK(BM_NlohmannBuildAndDumpFolderListing);

// Reads into the product's own filter type instead of one made for this benchmark, so its field
// checks count as well.
void BM_ReadMailFilters(benchmark::State& state) {
  time_reader(state, filters_text(), read_ours<vantrel::proto::MailFilters>);
}
BENCHMARK(BM_ReadMailFilters);

void BM_NlohmannParseMailFilters(benchmark::State& state) {
  time_reader(state, filters_text(), read_nlohmann);
}
BENCHMARK(BM_NlohmannParseMailFilters);

void BM_WriteConversation(benchmark::State& state) {
  const auto v = conversation();
  time_writer(state, [&] { return vantrel::ipc::to_json(v); });
}
BENCHMARK(BM_WriteConversation);

// Each pass copies about 1 MB of message HTML into the tree before the dump, so the figure
// contains large string copies besides the many small nodes.
void BM_NlohmannBuildAndDumpConversation(benchmark::State& state) {
  const auto v = conversation();
  time_writer(state, [&] { return conversation_tree(v).dump(); });
}
BENCHMARK(BM_NlohmannBuildAndDumpConversation);

void BM_ReadDraftInput(benchmark::State& state) {
  time_reader(state, draft_text(), read_ours<vantrel::ipc::DraftInput>);
}
BENCHMARK(BM_ReadDraftInput);

// Parses the same draft text as BM_ReadDraftInput but only up to the tree, without filling a
// draft.
void BM_NlohmannParseDraftInput(benchmark::State& state) {
  time_reader(state, draft_text(), read_nlohmann);
}
BENCHMARK(BM_NlohmannParseDraftInput);

}  // namespace

BENCHMARK_MAIN();
