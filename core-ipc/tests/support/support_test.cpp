// The support channel's records: their texts and the reading edges of new tickets, files and
// ticket actions.

#include <gtest/gtest.h>

#include "expect_reads.hpp"

#include <optional>
#include <random>
#include <string>

#include "vantrel/ipc/support/support.hpp"

namespace vantrel::ipc {
namespace {

using testing::expect_reads;

// The settings are listed with theme first, while kDiagnosticsText has attachments_kept,
// read_receipts, theme: the golden row thus also pins that settings are written in key order, not
// in the order given here. A changed value needs the same change in kDiagnosticsText; the random
// round trip uses this record too, but compares it only with itself.
Diagnostics sample_diagnostics() {
  return {"1.0",
          "Windows",
          "11",
          "x86_64",
          "en-GB",
          "public",
          {{"theme", "dark"}, {"attachments_kept", "last90days"}, {"read_receipts", "true"}},
          {"a", "b"}};
}

// Times, counts and flags get non-default values so that a dropped or swapped field shows in the
// text. The first response time and the merge target are left unset on purpose, which is how
// kSummaryText comes to hold null for firstResponseAt and mergedInto.
TicketSummary sample_summary() {
  TicketSummary s;
  s.id = "t1";
  s.requester = "ann@q.example";
  s.requester_name = "Ann";
  s.subject = "Help";
  s.category = proto::Category::Bug;
  s.severity = proto::Severity::Urgent;
  s.status = proto::TicketStatus::WaitingOnUser;
  s.opened_at = 10;
  s.last_activity = 20;
  s.resolved_at = 30;
  s.unread = 2;
  s.waiting_on_user = true;
  s.rating = 5;
  s.assignee = "bob";
  s.has_diagnostics = true;
  s.latest_message = "hi";
  // Filled by position, so the order of the entry's fields matters: the first nullopt is the
  // score, the second, after the agent, is mergedInto. The entry's status differs from the
  // ticket's, so writing one in place of the other would fail the golden row.
  s.entries = {{"m1",
                11,
                "support",
                "message",
                "hi",
                proto::TicketStatus::Resolved,
                std::nullopt,
                "bob",
                std::nullopt,
                {"f.txt"},
                true}};
  s.tags = {"x"};
  s.merged_from = 1;
  return s;
}

// Holds the members without the enclosing braces, because the item view writes sla beside them in
// the same object. Users add the opening brace, the sla member and the closing brace themselves.
constexpr const char* kSummaryText =
    R"("id":"t1","requester":"ann@q.example","requesterName":"Ann","subject":"Help",)"
    R"("category":"bug","severity":"urgent","status":"waiting_on_user","openedAt":10,)"
    R"("lastActivity":20,"firstResponseAt":null,"resolvedAt":30,"unread":2,)"
    R"("waitingOnUser":true,"rating":5,"assignee":"bob","mergedInto":null,)"
    R"("hasDiagnostics":true,"latestMessage":"hi","entries":[{"messageId":"m1","at":11,)"
    R"("author":"support","kind":"message","text":"hi","status":"resolved","score":null,)"
    R"("agent":"bob","mergedInto":null,"attachments":["f.txt"],"unread":true}],"tags":["x"],)"
    R"("mergedFrom":1)";

// Unlike kSummaryText this is a whole object with its braces. Its names are in snake case where
// the summary's are in camel case, and both spellings are part of the format.
constexpr const char* kDiagnosticsText =
    R"({"app_version":"1.0","os":"Windows","os_version":"11","arch":"x86_64","locale":"en-GB",)"
    R"("deployment":"public","settings":{"attachments_kept":"last90days","read_receipts":"true",)"
    R"("theme":"dark"},"logs":["a","b"]})";

// Texts are compared byte for byte, so member order, spacing and the writing of an absent value as
// null are all pinned. Reordering fields in a record's writer fails here even though the JSON
// would mean the same.
TEST(SupportRecords, GoldenTexts) {
  TicketItemView item{sample_summary(), SlaView{100, std::nullopt, true}};
  // The last of the closing braces ends the item, the one before it ends sla. This text is used
  // twice: alone, and nested under "ticket" in the detail view.
  const std::string item_text = std::string("{") + kSummaryText +
                                R"(,"sla":{"firstResponseDue":100,"resolutionDue":null,)"
                                R"("breached":true}})";
  // Both members own their text, since several goldens are concatenated temporaries that a plain
  // pointer would outlive.
  struct Case {
    std::string text;
    std::string golden;
  };
  const Case cases[] = {
      {to_json(sample_diagnostics()), kDiagnosticsText},
      {to_json(FileInput{"a.txt", "text/plain", "aGk="}),
       R"({"name":"a.txt","mime":"text/plain","data":"aGk="})"},
      {to_json(
           NewTicket{proto::Category::Contacts, proto::Severity::Low, "s", "d", std::nullopt, {}}),
       R"({"category":"contacts","severity":"low","subject":"s","description":"d",)"
       R"("diagnostics":null,"files":[]})"},
      {to_json(SupportContactResult{false, "text"}), R"({"network":false,"text":"text"})"},
      {to_json(SupportStatusView{false, std::nullopt, "unconfigured", false}),
       R"({"configured":false,"userId":null,"contact":"unconfigured","isSupportAccount":false})"},
      {to_json(TicketAction{ticket::Rate{5, ""}}), R"({"action":"rate","score":5,"comment":""})"},
      {to_json(TicketAction{ticket::Status{proto::TicketStatus::Closed, "", {}}}),
       R"({"action":"status","status":"closed","text":"","files":[]})"},
      {to_json(TicketAction{ticket::Tags{{"a", "b"}}}), R"({"action":"tags","tags":["a","b"]})"},
      {to_json(TicketAction{ticket::Merge{"t2"}}), R"({"action":"merge","into":"t2"})"},
      {to_json(item), item_text},
      {to_json(TicketItemView{sample_summary(), std::nullopt}),
       std::string("{") + kSummaryText + R"(,"sla":null})"},
      {to_json(TicketDetailView{item, std::nullopt}),
       R"({"ticket":)" + item_text + R"(,"diagnostics":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.golden);
}

// An action reads from an object tagged by "action" or from an array with the tag first and the
// fields after it in order. Absent text, comment and files become empty, but status and tags are
// required. Unknown fields are refused against the fields of the chosen action, so files is
// accepted for a reply and refused for a note.
TEST(SupportRecords, TicketActionReadingEdges) {
  using A = TicketAction;
  struct Case {
    const char* text;
    // Holds nullopt in the rows that must fail; error is then the exact message, and it is empty
    // in the rows that read.
    std::optional<A> read;
    const char* error;
  };
  // A status can be given as its name, as an object with the name as key and null as value, or as
  // an index: 1 reads as WaitingOnUser, the second of the names listed in the error text. A score
  // is bounded by its byte, so 256 is the first value refused.
  const Case cases[] = {
      {R"({"action":"reply","text":"t"})", A{ticket::Reply{"t", {}}}, ""},
      {R"({"action":"status","status":"resolved"})",
       A{ticket::Status{proto::TicketStatus::Resolved, "", {}}}, ""},
      {R"({"action":"status","status":{"open":null}})",
       A{ticket::Status{proto::TicketStatus::Open, "", {}}}, ""},
      {R"({"action":"status","status":1})",
       A{ticket::Status{proto::TicketStatus::WaitingOnUser, "", {}}}, ""},
      {R"({"action":"rate","score":5})", A{ticket::Rate{5, ""}}, ""},
      {R"(["rate",5])", A{ticket::Rate{5, ""}}, ""},
      {R"(["reply","t",[["a","b","c"]]])", A{ticket::Reply{"t", {{"a", "b", "c"}}}}, ""},
      {R"({"action":"status"})", std::nullopt, "missing field `status`"},
      {R"({"action":"status","status":"pending"})", std::nullopt,
       "unknown variant `pending`, expected one of `open`, `waiting_on_user`, `resolved`, "
       "`closed`"},
      {R"({"action":"rate","score":256})", std::nullopt,
       "invalid value: integer `256`, expected u8"},
      {R"({"action":"rate","score":300})", std::nullopt,
       "invalid value: integer `300`, expected u8"},
      {R"({"action":"note","text":"n","files":[]})", std::nullopt,
       "unknown field `files`, expected `text`"},
      {R"({"action":"reply","text":"t","x":1})", std::nullopt,
       "unknown field `x`, expected `text` or `files`"},
      {R"({"text":"t"})", std::nullopt, "missing field `action`"},
      {R"({"action":"close"})", std::nullopt,
       "unknown variant `close`, expected one of `reply`, `status`, `rate`, `assign`, `note`, "
       "`merge`, `tags`"},
      {R"({"action":"tags"})", std::nullopt, "missing field `tags`"},
  };
  for (const auto& c : cases) expect_reads<A>(c.text, c.read, c.error);
}

// Optional fields may be left out, but a name the record does not know is an error that lists the
// known ones in order, so adding a field changes these messages.
TEST(SupportRecords, NewTicketFileAndDiagnosticsEdges) {
  expect_reads<NewTicket>(
      R"({"category":"feature","severity":"high","subject":"s","description":"d"})",
      NewTicket{proto::Category::Feature, proto::Severity::High, "s", "d", std::nullopt, {}}, "");
  // In the array form null stands for absent diagnostics, giving the same value as leaving the
  // member out of an object.
  expect_reads<NewTicket>(
      R"(["other","normal","s","d",null,[]])",
      NewTicket{proto::Category::Other, proto::Severity::Normal, "s", "d", std::nullopt, {}}, "");
  expect_reads<NewTicket>(
      R"({"category":"bug","severity":"low","subject":"s","description":"d","extra":1})",
      std::nullopt,
      "unknown field `extra`, expected one of `category`, `severity`, `subject`, `description`, "
      "`diagnostics`, `files`");
  expect_reads<NewTicket>(R"({"category":"printer","severity":"low","subject":"s",)"
                          R"("description":"d"})",
                          std::nullopt,
                          "unknown variant `printer`, expected one of `account`, `billing`, "
                          "`delivery`, `contacts`, `devices`, `security`, `bug`, `feature`, "
                          "`other`");
  // Takes the names from the library's own list, so a category added there is tried without a new
  // row. It checks only that the text reads, and also shows that an empty subject and description
  // are accepted.
  for (std::string_view name : proto::category_names()) {
    std::string text = R"({"category":")";
    text.append(name).append(R"(","severity":"urgent","subject":"","description":""})");
    EXPECT_TRUE(from_json_text<NewTicket>(text)) << name;
  }

  expect_reads<FileInput>(R"({"name":"a","data":"x"})", std::nullopt, "missing field `mime`");
  // An array that is too short is reported by its length, not by the name of the field that is
  // missing.
  expect_reads<FileInput>(R"(["a","b"])", std::nullopt,
                          "invalid length 2, expected struct FileInput with 3 elements");
  expect_reads<FileInput>(R"({"name":"a","mime":"b","data":"c","size":1})", std::nullopt,
                          "unknown field `size`, expected one of `name`, `mime`, `data`");

  // Deployment, settings and logs fall back to empty; the next case shows that locale does not.
  expect_reads<Diagnostics>(
      R"({"app_version":"1","os":"o","os_version":"v","arch":"a","locale":"l"})",
      Diagnostics{"1", "o", "v", "a", "l", "", {}, {}}, "");
  expect_reads<Diagnostics>(R"({"app_version":"1","os":"o","os_version":"v","arch":"a"})",
                            std::nullopt, "missing field `locale`");
  expect_reads<Diagnostics>(
      R"({"app_version":"1","os":"o","os_version":"v","arch":"a","locale":"l","cpu":"x"})",
      std::nullopt,
      "unknown field `cpu`, expected one of `app_version`, `os`, `os_version`, `arch`, `locale`, "
      "`deployment`, `settings`, `logs`");
}

// Writes random records and reads them back, which catches a writer and reader that disagree. An
// error they share would pass here, and is left to the golden texts.
TEST(SupportRecords, RandomValuesReadBack) {
  // A fixed seed makes a failure repeatable with the same build.
  std::mt19937_64 rng(51);
  // Gives zero to three copies of one lowercase letter, such as "" or "ccc", so empty fields are
  // covered but escapes are not.
  const auto text = [&] { return std::string(rng() % 4, static_cast<char>('a' + rng() % 26)); };
  for (int i = 0; i < 200; ++i) {
    // The remainders must match the number of enumerators, nine categories and four severities,
    // counted from zero. A larger one would cast to a value without a name; a smaller one would
    // leave the last names untried.
    NewTicket t{static_cast<proto::Category>(rng() % 9),
                static_cast<proto::Severity>(rng() % 4),
                text(),
                text(),
                std::nullopt,
                {}};
    // The low bit decides, so about half of the tickets carry diagnostics.
    if (rng() & 1) t.diagnostics = sample_diagnostics();
    for (unsigned n = rng() % 3; n > 0; --n) t.files.push_back({text(), text(), text()});
    EXPECT_EQ(from_json_text<NewTicket>(to_json(t)), t);
    // Holds one action of each of the seven kinds; a new kind needs a row here to be covered. The
    // score keeps the low eight bits of the draw, so values from 0 to 255 must survive, and the
    // two tags may be empty or equal.
    TicketAction actions[] = {
        ticket::Reply{text(), t.files},
        ticket::Status{static_cast<proto::TicketStatus>(rng() % 4), text(), t.files},
        ticket::Rate{static_cast<std::uint8_t>(rng()), text()},
        ticket::Assign{text()},
        ticket::Note{text()},
        ticket::Merge{text()},
        ticket::Tags{{text(), text()}}};
    for (const auto& a : actions) EXPECT_EQ(from_json_text<TicketAction>(to_json(a)), a);
  }
}

}  // namespace
}  // namespace vantrel::ipc
