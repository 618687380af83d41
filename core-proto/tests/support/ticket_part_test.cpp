/*
 * Tests the support ticket part in its three shapes: the struct, its JSON text, and the armoured
 * payload appended to a message body. Parts are built by small helpers around one fixed ticket id,
 * written, read back and compared. Tables then list the inputs that must be refused, together with
 * the exact error kind and field name, so a change in the order of the checks is noticed as well
 * as a change in a limit. The diagnostics record gets its own tests for ownership, key order and
 * limits, since it stores settings and logs behind accessor methods.
 */
#include "vantrel/proto/support/ticket_part.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantrel/proto/text/base64.hpp"

namespace vantrel::proto {
namespace {

// These sixteen bytes and the hex text below are the same id and must be changed together. The raw
// JSON texts in the tests repeat that hex by hand, so they depend on it too.
constexpr TicketId kTicket = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                              0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe};
constexpr std::string_view kTicketHex = "0123456789abcdef1032547698badcfe";
// Differs from kTicket, because a merge into the part's own ticket is refused as inconsistent.
constexpr TicketId kOther = {0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

TicketPart part(TicketStep step) { return TicketPart{kTicket, std::move(step)}; }

// Settings go in against key order, theme before auto_lock_minutes, and one log line ends in a
// two-byte UTF-8 character. A round trip of this record therefore covers the sorting of keys and
// text beyond ASCII at once.
Diagnostics sample_diagnostics() {
  Diagnostics d{"1.4.0", "windows", "10.0.22631", "x86_64", "de-CH", "acme"};
  d.add_setting("theme", "dark");
  d.add_setting("auto_lock_minutes", "5");
  d.add_log("12:00:01 sync_started");
  d.add_log("12:00:02 sync_done \xc3\xa9");
  return d;
}

std::vector<DiagnosticsSetting> settings_of(const Diagnostics& d) {
  const auto settings = d.settings();
  return {settings.begin(), settings.end()};
}
// The result holds views and not copies of the lines, so it must not be used after d is changed or
// destroyed.
std::vector<std::string_view> logs_of(const Diagnostics& d) {
  const auto logs = d.logs();
  return {logs.begin(), logs.end()};
}

// Builds the expected error of a table row. Kinds that do not point at one member leave the field
// name empty, and the comparison is made on the whole error, not just on its kind.
TicketError error(TicketErrorKind kind, std::string field = {}) { return {kind, std::move(field)}; }

TEST(SupportPartRoundTrip, EveryKindReadsBackAsWritten) {
  // The rows include the edges that must pass: an empty agent, an empty tag list, the scores 1 and
  // 5, and a comment with a tab and a line feed. The tags vip and Vip stand side by side because
  // tags that differ only in case do not count as repeated.
  const std::vector<TicketPart> parts = {
      part(OpenStep{"Mail does not arrive", Severity::High, Category::Delivery, std::nullopt}),
      part(OpenStep{"Crash \"on\" start \xe2\x9c\x93", Severity::Urgent, Category::Bug,
                    sample_diagnostics()}),
      part(MessageStep{}),
      part(StatusStep{TicketStatus::WaitingOnUser}),
      part(RatingStep{5, "quick\tand\nkind"}),
      part(RatingStep{1, ""}),
      part(AssignStep{""}),
      part(AssignStep{"agent-7"}),
      part(NoteStep{}),
      part(MergeStep{kOther}),
      part(TagsStep{{}}),
      part(TagsStep{{"vip", "Vip", "billing issue"}}),
  };
  for (const auto& p : parts) {
    SCOPED_TRACE(support_part_kind_text(p));
    const auto json = support_part_json(p);
    ASSERT_TRUE(json.has_value());
    // The independent reader sees one compact object led by v, ticket and kind.
    const auto oracle = nlohmann::ordered_json::parse(*json);
    // The ordered variant of the JSON type keeps members in the order it read them, so the dump
    // equals the input only if the writer adds no white space, repeats no key and escapes
    // characters the way the library does.
    EXPECT_EQ(oracle.dump(), *json);
    EXPECT_EQ(oracle.begin().key(), "v");
    EXPECT_EQ(oracle["ticket"], kTicketHex);
    EXPECT_EQ(oracle["kind"], support_part_kind_text(p));
    const auto back = support_ticket_parse(*json);
    ASSERT_TRUE(back.has_value()) << *json;
    EXPECT_EQ(*back, p);
  }
}

TEST(SupportPartRoundTrip, ExactTextsOfTheWriter) {
  // An empty comment is left out of the text altogether, while an empty tag list is still written
  // as []. Other readers may compare these bytes, so member order matters here as well.
  EXPECT_EQ(*support_part_json(part(RatingStep{3, ""})),
            R"({"v":1,"ticket":"0123456789abcdef1032547698badcfe","kind":"rating","score":3})");
  EXPECT_EQ(*support_part_json(part(TagsStep{{}})),
            R"({"v":1,"ticket":"0123456789abcdef1032547698badcfe","kind":"tags","tags":[]})");
  // An empty record is not the same as no record: it is written in full, with six empty texts, an
  // empty settings object and an empty log list.
  Diagnostics empty;
  EXPECT_EQ(*support_part_json(part(OpenStep{"s", Severity::Low, Category::Account, empty})),
            R"({"v":1,"ticket":"0123456789abcdef1032547698badcfe","kind":"open",)"
            R"("category":"account","severity":"low","subject":"s","diagnostics":)"
            R"({"app_version":"","os":"","os_version":"","arch":"","locale":"","deployment":"",)"
            R"("settings":{},"logs":[]}})");
}

TEST(SupportPartRoundTrip, ReaderTakesAnyOrderWhiteSpaceAndNulls) {
  const std::string json = R"( { "kind" : "rating", "score": 4, "comment": null, "tags": null,
      "ticket": "0123456789abcdef1032547698badcfe", "v": 1 } )";
  // A member with the value null counts as absent. That is why tags may appear on a rating at all,
  // and why the null comment reads as an empty one. The version stands last here, so the reader
  // cannot rely on seeing it before the other members.
  const auto back = support_ticket_parse(json);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, part(RatingStep{4, ""}));
  // Diagnostics without the optional fields read as empty ones.
  const auto open = support_ticket_parse(
      R"({"v":1,"ticket":"0123456789abcdef1032547698badcfe","kind":"open","category":"bug",)"
      R"("severity":"low","subject":"x","diagnostics":{"locale":"en","arch":"a","os":"o",)"
      R"("os_version":"1","app_version":"2"}})");
  ASSERT_TRUE(open.has_value());
  // The reference points into open, which has to stay alive for the checks below.
  const auto& d = *std::get<OpenStep>(open->step).diagnostics;
  EXPECT_EQ(d.deployment, "");
  EXPECT_TRUE(d.settings().empty());
  EXPECT_TRUE(d.logs().empty());
}

TEST(SupportDiagnosticsStorage, SettingsKeepKeyOrderAndRefuseARepeatedKey) {
  Diagnostics d;
  for (const auto& [key, value] : {std::pair{"theme", "dark"}, std::pair{"auto_lock", "5"},
                                   std::pair{"b", ""}, std::pair{"zoom", "110"}})
    EXPECT_TRUE(d.add_setting(key, value)) << key;
  // A refused key leaves the record as it was: b keeps its empty value, as the next check shows.
  EXPECT_FALSE(d.add_setting("b", "other"));
  EXPECT_EQ(settings_of(d),
            (std::vector<DiagnosticsSetting>{
                {"auto_lock", "5"}, {"b", ""}, {"theme", "dark"}, {"zoom", "110"}}));

  // Records are equal by content, whatever order their settings were added in; a copy owns its
  // texts.
  Diagnostics other;
  for (const auto& [key, value] : {std::pair{"zoom", "110"}, std::pair{"b", ""},
                                   std::pair{"theme", "dark"}, std::pair{"auto_lock", "5"}})
    other.add_setting(key, value);
  EXPECT_EQ(d, other);
  // The log is added to one record only, so equality must look at the log lines and not just at
  // the settings.
  other.add_log("l");
  EXPECT_NE(d, other);
  // Each source is gone before the copy is looked at: other is overwritten after kept was made
  // from it, and kept is destroyed after copy was made from it. If copying shared storage instead
  // of duplicating it, the two checks at the end would read freed memory.
  auto kept = std::make_unique<Diagnostics>(other);
  other = Diagnostics{};
  const Diagnostics copy = *kept;
  kept.reset();
  EXPECT_EQ(settings_of(copy), settings_of(d));
  EXPECT_EQ(logs_of(copy), std::vector<std::string_view>{"l"});

  // Settings written out of key order read in key order and are written back in it; texts with
  // escapes are kept decoded.
  const std::string json =
      R"({"v":1,"ticket":"0123456789abcdef1032547698badcfe","kind":"open","category":"bug",)"
      R"("severity":"low","subject":"x","diagnostics":{"app_version":"","os":"","os_version":"",)"
      R"("arch":"","locale":"","settings":{"zoom":"110","b":"","theme":"d\u0061rk",)"
      R"("auto\u005flock":"5"},"logs":["\u006c"]}})";
  const auto read = support_ticket_parse(json);
  ASSERT_TRUE(read.has_value());
  const Diagnostics& got = *std::get<OpenStep>(read->step).diagnostics;
  EXPECT_EQ(settings_of(got), settings_of(d));
  // The JSON holds the same four settings and the single log line l, with some characters escaped.
  // Equality with a record built through add_setting and add_log shows that the way a record was
  // made leaves no trace in it.
  EXPECT_EQ(got, copy);
  EXPECT_NE(support_part_json(*read)->find(R"("settings":{"auto_lock":"5","b":"","theme":)"),
            std::string::npos);
}

TEST(SupportPartRoundTrip, EscapedNamesReadAsTheirCharacters) {
  const auto back = support_ticket_parse(
      R"({"\u0076":1,"ticket":"0123456789abcdef1032547698badcfe","kin\u0064":"note"})");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, part(NoteStep{}));
}

TEST(SupportPartRoundTrip, EscapesReadAsTheirCharacters) {
  const auto back =
      support_ticket_parse(R"({"v":1,"ticket":"0123456789abcdef1032547698badcfe","kind":"assign",)"
                           R"("agent":"\u00e9t\u00e9 \"x\" \\ \/ \ud83d\ude00"})");
  // The last escape is a surrogate pair: d83d and de00 combine to U+1F600, which takes the four
  // UTF-8 bytes F0 9F 98 80. Turning each half into its own character would give invalid UTF-8.
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(std::get<AssignStep>(back->step).agent,
            "\xC3\xA9t\xC3\xA9 \"x\" \\ / \xF0\x9F\x98\x80");
}

TEST(SupportPartRefusal, ReadingTable) {
  // A valid opening up to the comma after the ticket. A row appends the rest and the closing
  // brace, so version and ticket cannot be the reason for its refusal.
  const std::string head = R"({"v":1,"ticket":"0123456789abcdef1032547698badcfe",)";
  // Stops right after the diagnostics colon, so a row supplies the value and then one more brace
  // to close the part itself.
  const std::string open_diag = head + R"("kind":"open","category":"bug","severity":"low",)"
                                       R"("subject":"x","diagnostics":)";
  struct Case {
    std::string name;
    std::string json;
    TicketError want;
  };
  // The kind of error depends on how far reading gets. A number that does not fit its type is
  // malformed, such as a score of 256 or a version of 4294967296, while one that fits but is not
  // allowed has its own kind, such as a score of 6 or version 2. A missing v is malformed, but a
  // missing subject, or a subject on a message, is inconsistent, because that depends on the kind
  // of part. Eleven tags are too large, whereas a bad text is an invalid field and carries its
  // name.
  const std::vector<Case> cases = {
      {"unknown key", head + R"("kind":"note","extra":1})", error(TicketErrorKind::Malformed)},
      {"repeated key", head + R"("kind":"note","kind":"note"})", error(TicketErrorKind::Malformed)},
      {"repeated null member", head + R"("kind":"note","tags":null,"tags":null})",
       error(TicketErrorKind::Malformed)},
      {"repeated diagnostics member",
       open_diag + R"({"app_version":"","os":"","os_version":"","arch":"","locale":"","os":""}})",
       error(TicketErrorKind::Malformed)},
      {"repeated settings key",
       open_diag + R"({"app_version":"","os":"","os_version":"","arch":"","locale":"",)"
                   R"("settings":{"a":"1","b":"2","a":"3"}}})",
       error(TicketErrorKind::Malformed)},
      {"v as true", R"({"v":true,"ticket":"0123456789abcdef1032547698badcfe","kind":"note"})",
       error(TicketErrorKind::Malformed)},
      {"subject as an object",
       head + R"("kind":"open","category":"bug","severity":"low",)"
              R"("subject":{"a":"x"}})",
       error(TicketErrorKind::Malformed)},
      {"diagnostics as text", open_diag + R"("none"})", error(TicketErrorKind::Malformed)},
      {"missing comma", head + R"("kind":"note" "tags":null})", error(TicketErrorKind::Malformed)},
      {"log list not closed",
       open_diag + R"({"app_version":"","os":"","os_version":"","arch":"","locale":"",)"
                   R"("logs":["a"}})",
       error(TicketErrorKind::Malformed)},
      {"text after the object", head + R"("kind":"note"}x)", error(TicketErrorKind::Malformed)},
      {"not json", "{", error(TicketErrorKind::Malformed)},
      {"byte order mark", "\xEF\xBB\xBF" + head + R"("kind":"note"})",
       error(TicketErrorKind::Malformed)},
      {"an array", "[]", error(TicketErrorKind::Malformed)},
      {"missing v", R"({"ticket":"0123456789abcdef1032547698badcfe","kind":"note"})",
       error(TicketErrorKind::Malformed)},
      {"null ticket", R"({"v":1,"ticket":null,"kind":"note"})", error(TicketErrorKind::Malformed)},
      {"v as text", R"({"v":"1","ticket":"0123456789abcdef1032547698badcfe","kind":"note"})",
       error(TicketErrorKind::Malformed)},
      {"v beyond 32 bits",
       R"({"v":4294967296,"ticket":"0123456789abcdef1032547698badcfe","kind":"note"})",
       error(TicketErrorKind::Malformed)},
      {"version 2", R"({"v":2,"ticket":"0123456789abcdef1032547698badcfe","kind":"note"})",
       error(TicketErrorKind::UnsupportedVersion)},
      {"31-hex ticket id", R"({"v":1,"ticket":"0123456789abcdef1032547698badcf","kind":"note"})",
       error(TicketErrorKind::InvalidTicketId)},
      {"upper-case ticket id",
       R"({"v":1,"ticket":"0123456789ABCDEF1032547698BADCFE","kind":"note"})",
       error(TicketErrorKind::InvalidTicketId)},
      {"kind in capitals", head + R"("kind":"Note"})", error(TicketErrorKind::Malformed)},
      {"unlisted severity",
       head + R"("kind":"open","category":"bug","severity":"dire","subject":"x"})",
       error(TicketErrorKind::Malformed)},
      {"open without subject", head + R"("kind":"open","category":"bug","severity":"low"})",
       error(TicketErrorKind::Inconsistent)},
      {"message with subject", head + R"("kind":"message","subject":"x"})",
       error(TicketErrorKind::Inconsistent)},
      {"merge into a bad id", head + R"("kind":"merge","into":"xyz"})",
       error(TicketErrorKind::InvalidTicketId)},
      {"merge into itself", head + R"("kind":"merge","into":"0123456789abcdef1032547698badcfe"})",
       error(TicketErrorKind::Inconsistent)},
      {"score of 6", head + R"("kind":"rating","score":6})", error(TicketErrorKind::InvalidScore)},
      {"score of 0", head + R"("kind":"rating","score":0})", error(TicketErrorKind::InvalidScore)},
      {"score of 256", head + R"("kind":"rating","score":256})", error(TicketErrorKind::Malformed)},
      {"negative score", head + R"("kind":"rating","score":-1})",
       error(TicketErrorKind::Malformed)},
      {"subject of 4,001 scalar values",
       head + R"("kind":"open","category":"bug","severity":"low","subject":")" +
           [] {
             std::string s;
             // Two bytes for each character make 8002 bytes. Even a subject this far over the
             // limit must be reported as an invalid subject, and not as malformed JSON or as too
             // large.
             for (int i = 0; i < 4001; ++i) s += "\xc3\xa9";
             return s;
           }() +
           "\"}",
       error(TicketErrorKind::InvalidField, "subject")},
      {"control character in a one-line text",
       head + R"("kind":"open","category":"bug","severity":"low","subject":"a\u0007b"})",
       error(TicketErrorKind::InvalidField, "subject")},
      {"not UTF-8", head + "\"kind\":\"assign\",\"agent\":\"\xff\"}",
       error(TicketErrorKind::Malformed)},
      {"eleven tags",
       head + R"("kind":"tags","tags":["a","b","c","d","e","f","g","h","i","j","k"]})",
       error(TicketErrorKind::TooLarge, "tags")},
      {"tag that is no text", head + R"("kind":"tags","tags":[1]})",
       error(TicketErrorKind::Malformed)},
      {"diagnostics without locale",
       open_diag + R"({"app_version":"","os":"","os_version":"","arch":""}})",
       error(TicketErrorKind::Malformed)},
      {"diagnostics with null logs",
       open_diag +
           R"({"app_version":"","os":"","os_version":"","arch":"","locale":"","logs":null}})",
       error(TicketErrorKind::Malformed)},
      {"diagnostics with an extra field",
       open_diag + R"({"app_version":"","os":"","os_version":"","arch":"","locale":"","x":""}})",
       error(TicketErrorKind::Malformed)},
      {"diagnostics log with a tab",
       open_diag + R"({"app_version":"","os":"","os_version":"","arch":"","locale":"",)"
                   R"("logs":["a\tb"]}})",
       error(TicketErrorKind::InvalidField, "logs")},
      {"nesting deeper than a part", head + R"("kind":"tags","tags":[[[]]]})",
       error(TicketErrorKind::Malformed)},
      // The JSON grammar itself.
      {"trailing comma", head + R"("kind":"note",})", error(TicketErrorKind::Malformed)},
      {"leading zero", R"({"v":01,"ticket":"0123456789abcdef1032547698badcfe","kind":"note"})",
       error(TicketErrorKind::Malformed)},
      {"bare minus", R"({"v":-,"ticket":"0123456789abcdef1032547698badcfe","kind":"note"})",
       error(TicketErrorKind::Malformed)},
      {"version as a fraction",
       R"({"v":1.0,"ticket":"0123456789abcdef1032547698badcfe","kind":"note"})",
       error(TicketErrorKind::Malformed)},
      {"lone high surrogate", head + R"("kind":"assign","agent":"\ud800"})",
       error(TicketErrorKind::Malformed)},
      {"lone low surrogate", head + R"("kind":"assign","agent":"\udc00"})",
       error(TicketErrorKind::Malformed)},
      {"unknown escape", head + R"("kind":"assign","agent":"\q"})",
       error(TicketErrorKind::Malformed)},
      {"raw line feed in a string", head + "\"kind\":\"assign\",\"agent\":\"a\nb\"}",
       error(TicketErrorKind::Malformed)},
      {"unterminated string", head + R"("kind":"assign","agent":"ab)",
       error(TicketErrorKind::Malformed)},
      {"truncated literal", head + R"("kind":"note","tags":nul})",
       error(TicketErrorKind::Malformed)},
      {"repeated settings key past sixteen",
       [&] {
         std::string settings;
         // Twenty different keys, k0 to k19, are followed by a second k17 with another value. The
         // key it repeats is the eighteenth, so a search that looks at only the first sixteen
         // would miss it. The comma left after the last generated pair joins the repeated one,
         // which keeps the grammar valid.
         for (int i = 0; i < 20; ++i) settings += "\"k" + std::to_string(i) + "\":\"v\",";
         return open_diag + R"({"app_version":"","os":"","os_version":"","arch":"","locale":"",)" +
                "\"settings\":{" + settings + "\"k17\":\"w\"}}}";
       }(),
       error(TicketErrorKind::Malformed)},
  };
  for (const auto& c : cases) {
    const auto got = support_ticket_parse(c.json);
    // The assertion leaves the test at the first text that is wrongly accepted, because asking a
    // result that holds a value for its error is undefined.
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error(), c.want) << c.name;
  }
}

TEST(SupportPartRefusal, FieldChecksTable) {
  // The parts in this test are built directly as structs, so they reach the field checks without
  // passing through the JSON reader first.
  const auto open = [](std::string subject) {
    return part(OpenStep{std::move(subject), Severity::Low, Category::Other, std::nullopt});
  };
  const auto tags = [](std::vector<std::string> t) { return part(TagsStep{std::move(t)}); };
  struct Case {
    std::string name;
    TicketPart part;
    std::optional<TicketError> want;  // none: the part passes
  };
  // The blank subject mixes a space, a tab and U+3000, so white space beyond ASCII counts as
  // blank. The bytes C2 85 are U+0085, a control character that a check of single bytes below 0x20
  // would let through. A comment may contain tabs and line feeds, as the round trip shows, but no
  // carriage return. Ten tags pass here and eleven are refused in the reading table, which fixes
  // the limit from both sides.
  const std::vector<Case> cases = {
      {"subject of 200", open(std::string(200, 's')), std::nullopt},
      {"subject of 201", open(std::string(201, 's')),
       error(TicketErrorKind::InvalidField, "subject")},
      {"blank subject", open(" \t\xe3\x80\x80"), error(TicketErrorKind::InvalidField, "subject")},
      {"subject with a line feed", open("a\nb"), error(TicketErrorKind::InvalidField, "subject")},
      {"comment with a carriage return", part(RatingStep{2, "a\rb"}),
       error(TicketErrorKind::InvalidField, "comment")},
      {"comment with a C1 control", part(RatingStep{2, "a\xc2\x85"}),
       error(TicketErrorKind::InvalidField, "comment")},
      {"comment of 2,001", part(RatingStep{2, std::string(2001, 'c')}),
       error(TicketErrorKind::InvalidField, "comment")},
      {"agent of 65", part(AssignStep{std::string(65, 'a')}),
       error(TicketErrorKind::InvalidField, "agent")},
      {"agent with a tab", part(AssignStep{"a\tb"}), error(TicketErrorKind::InvalidField, "agent")},
      {"ten tags", tags({"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}), std::nullopt},
      {"repeated tag", tags({"x", "y", "x"}), error(TicketErrorKind::InvalidField, "tags")},
      {"tag with a leading space", tags({" x"}), error(TicketErrorKind::InvalidField, "tags")},
      {"tag with a comma", tags({"a,b"}), error(TicketErrorKind::InvalidField, "tags")},
      {"tag of 33", tags({std::string(33, 't')}), error(TicketErrorKind::InvalidField, "tags")},
      {"merge into itself", part(MergeStep{kTicket}), error(TicketErrorKind::Inconsistent)},
  };
  // Every row that fails must give the same error from the check alone and from the writer, so the
  // writer cannot skip the check or report something else.
  for (const auto& c : cases) {
    const auto got = support_ticket_fields(c.part);
    if (!c.want) {
      EXPECT_TRUE(got.has_value()) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error(), *c.want) << c.name;
      // Nothing is written for a part that fails its checks.
      EXPECT_EQ(support_part_json(c.part).error(), *c.want) << c.name;
    }
  }
}

TEST(SupportDiagnosticsLimits, Table) {
  // Builds a record inside the table. The adding methods accept blank keys and texts that are too
  // long; limits are applied by diagnostics_check, which is what makes the refused rows possible
  // to construct.
  const auto with = [](auto change) {
    Diagnostics d;
    change(d);
    return d;
  };
  // The number in the key keeps the keys apart. A repeated key would be refused by add_setting,
  // and the count would then fall short of n.
  const auto many_settings = [](Diagnostics& d, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) d.add_setting("k" + std::to_string(i), "v");
  };
  const auto lines = [](Diagnostics& d, std::size_t n, const std::string& line) {
    for (std::size_t i = 0; i < n; ++i) d.add_log(line);
  };
  struct Case {
    std::string name;
    Diagnostics d;
    std::optional<TicketError> want;
  };
  // Limits come in two kinds: too many settings or lines is reported as too large, while one bad
  // text is an invalid field. For settings, the field name is the same whether the key or the
  // value is at fault.
  const std::vector<Case> cases = {
      {"all empty", Diagnostics{}, std::nullopt},
      {"os_version of 129", with([](Diagnostics& d) { d.os_version = std::string(129, 'v'); }),
       error(TicketErrorKind::InvalidField, "os_version")},
      {"os_version with a line feed", with([](Diagnostics& d) { d.os_version = "10\n"; }),
       error(TicketErrorKind::InvalidField, "os_version")},
      {"deployment of 128 scalar values", with([](Diagnostics& d) {
         // The euro sign takes three bytes, so 128 of them make 384 bytes. The row passes because
         // the limit counts characters and not bytes.
         for (int i = 0; i < 128; ++i) d.deployment += "\xe2\x82\xac";
       }),
       std::nullopt},
      {"64 settings", with([&](Diagnostics& d) { many_settings(d, 64); }), std::nullopt},
      {"65 settings", with([&](Diagnostics& d) { many_settings(d, 65); }),
       error(TicketErrorKind::TooLarge, "settings")},
      {"blank settings key", with([](Diagnostics& d) { d.add_setting("  ", "x"); }),
       error(TicketErrorKind::InvalidField, "settings")},
      {"settings key of 65", with([](Diagnostics& d) { d.add_setting(std::string(65, 'k'), ""); }),
       error(TicketErrorKind::InvalidField, "settings")},
      {"settings value of 129",
       with([](Diagnostics& d) { d.add_setting("theme", std::string(129, 'v')); }),
       error(TicketErrorKind::InvalidField, "settings")},
      {"200 lines of 300", with([&](Diagnostics& d) { lines(d, 200, std::string(300, 'l')); }),
       std::nullopt},
      {"201 lines", with([&](Diagnostics& d) { lines(d, 201, "l"); }),
       error(TicketErrorKind::TooLarge, "logs")},
      {"line of 301", with([](Diagnostics& d) { d.add_log(std::string(301, 'l')); }),
       error(TicketErrorKind::InvalidField, "logs")},
      {"line with a tab", with([](Diagnostics& d) { d.add_log("a\tb"); }),
       error(TicketErrorKind::InvalidField, "logs")},
      {"line with a delete", with([](Diagnostics& d) { d.add_log(std::string(70, 'l') + "\x7f"); }),
       error(TicketErrorKind::InvalidField, "logs")},
      {"line of 300 scalar values beyond ASCII", with([](Diagnostics& d) {
         std::string line;
         // 600 bytes in 300 characters, which is exactly the limit for a line.
         for (int i = 0; i < 300; ++i) line += "\xc3\xa9";
         d.add_log(line);
       }),
       std::nullopt},
      {"settings value with a C1 control",
       with([](Diagnostics& d) { d.add_setting("theme", "dark\xc2\x9f"); }),
       error(TicketErrorKind::InvalidField, "settings")},
      {"a bad text before too many settings", with([&](Diagnostics& d) {
         // Both faults are present, 65 settings and a control character in arch. The single texts
         // are checked before the settings are counted, so arch is the one reported.
         many_settings(d, 65);
         d.arch = "x\x01";
       }),
       error(TicketErrorKind::InvalidField, "arch")},
      {"a bad setting before too many lines", with([&](Diagnostics& d) {
         // The bad value and the 201 lines compete here, and the settings must win over the logs.
         d.add_setting("k", "\n");
         lines(d, 201, "l");
       }),
       error(TicketErrorKind::InvalidField, "settings")},
  };
  for (const auto& c : cases) {
    const auto got = diagnostics_check(c.d);
    if (!c.want) {
      EXPECT_TRUE(got.has_value()) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error(), *c.want) << c.name;
    }
    // An opening part carrying the record, read from its JSON, meets the same outcome: the
    // reader checks the texts as it reads them.
    nlohmann::json settings = nlohmann::json::object();
    for (const auto& [key, value] : c.d.settings()) settings[std::string(key)] = value;
    nlohmann::json d = {{"app_version", c.d.app_version}, {"os", c.d.os},
                        {"os_version", c.d.os_version},   {"arch", c.d.arch},
                        {"locale", c.d.locale},           {"deployment", c.d.deployment},
                        {"settings", settings},           {"logs", logs_of(c.d)}};
    // This JSON type sorts its keys, so the text is not in the writer's order: v comes last, and
    // logs stand before settings. The row with a bad setting and 201 lines still expects the error
    // for settings. The reader must therefore report faults in the order of diagnostics_check and
    // not in the order in which it meets them.
    const nlohmann::json open = {{"v", 1},
                                 {"ticket", kTicketHex},
                                 {"kind", "open"},
                                 {"category", "bug"},
                                 {"severity", "low"},
                                 {"subject", "s"},
                                 {"diagnostics", d}};
    const auto read = support_ticket_parse(open.dump());
    if (!c.want) {
      // The error is read only when the assertion fails, since the streamed part is not evaluated
      // otherwise; on success there is no error to read.
      ASSERT_TRUE(read.has_value()) << c.name << ": " << static_cast<int>(read.error().kind);
      EXPECT_EQ(std::get<OpenStep>(read->step).diagnostics, c.d) << c.name;
    } else {
      ASSERT_FALSE(read.has_value()) << c.name;
      EXPECT_EQ(read.error(), *c.want) << c.name;
    }
  }
}

TEST(SupportPartArmour, RenderThenParseGivesTheSamePart) {
  const TicketPart p =
      part(OpenStep{"Help", Severity::Normal, Category::Account, sample_diagnostics()});
  // The text ends in two spaces and two line feeds on purpose. Rendering trims them, then adds one
  // blank line, the marker line, the payload and a final line feed. The carriage return inside the
  // text is kept, so the text that comes back is the given one without its trailing white space.
  const auto armoured = render_support_armour("Dear support,\r\nit fails.  \n\n", p);
  ASSERT_TRUE(armoured.has_value());
  EXPECT_TRUE(armoured->starts_with("Dear support,\r\nit fails.\n\n-----vantrel-support-----\n"));
  EXPECT_TRUE(armoured->ends_with("\n"));
  // From the marker on, lines end in a plain line feed even if the text above uses carriage
  // returns.
  EXPECT_EQ(armoured->find('\r', armoured->find(kSupportArmourMarker)), std::string::npos);
  const auto outcome = parse_support_armour(*armoured);
  // The pointer refers into outcome, so the outcome needs a name and must live as long as found is
  // used.
  const auto* found = std::get_if<ArmourFound>(&outcome);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->text, "Dear support,\r\nit fails.");
  ASSERT_TRUE(found->part.has_value());
  EXPECT_EQ(*found->part, p);

  // With no text there is nothing to separate, so the blank line is dropped too and the body
  // begins with the marker.
  const auto bare = render_support_armour("", part(NoteStep{}));
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE(bare->starts_with(kSupportArmourMarker));
  EXPECT_EQ(*render_support_armour("word  \n\n", part(NoteStep{})),
            "word\n\n" + std::string(kSupportArmourMarker) + "\n" +
                *support_part_render(part(NoteStep{})) + "\n");
}

TEST(SupportPartArmour, OnlyTheLastArmourCounts) {
  const auto first = *render_support_armour("first", part(StatusStep{TicketStatus::Closed}));
  // A whole armoured body serves as the text of a second one, much like a quoted reply. The parser
  // has to take the rating at the end and treat the earlier status part as ordinary text, so an
  // old part is not applied again.
  const auto both = *render_support_armour(first, part(RatingStep{4, "thanks"}));
  const auto outcome = parse_support_armour(both);
  const auto* found = std::get_if<ArmourFound>(&outcome);
  ASSERT_NE(found, nullptr);
  ASSERT_TRUE(found->part.has_value());
  EXPECT_EQ(*found->part, part(RatingStep{4, "thanks"}));
  // The last character of first is its final line feed, which the second rendering trims as
  // trailing white space.
  EXPECT_EQ(found->text, std::string(first.substr(0, first.size() - 1)));
}

TEST(SupportPartArmour, FindingTable) {
  const std::string payload = *support_part_render(part(NoteStep{}));
  const std::string m(kSupportArmourMarker);
  struct Case {
    std::string name;
    std::string body;
    std::optional<TicketResult> want;  // none: NotFound
  };
  const TicketResult note = part(NoteStep{});
  const TicketResult malformed = std::unexpected(error(TicketErrorKind::Malformed));
  // The marker must fill a line of its own, and the payload must be the last line, with at most
  // one line ending after it. With two line feeds the last line is empty and the line above it is
  // the payload, not the marker, so no armour is found. With an empty payload, the marker is
  // directly above the empty last line, so the armour is found but malformed. Padding, a plus sign
  // or a space inside the payload is likewise found and then refused.
  const std::vector<Case> cases = {
      {"plain", "hi\n\n" + m + "\n" + payload + "\n", note},
      {"no final line feed", "hi\n" + m + "\n" + payload, note},
      {"crlf lines", "hi\r\n" + m + "\r\n" + payload + "\r\n", note},
      {"marker only line", m + "\n" + payload + "\n", note},
      {"two line feeds after the payload", "hi\n" + m + "\n" + payload + "\n\n", std::nullopt},
      {"text after the payload", "hi\n" + m + "\n" + payload + "\nbye\n", std::nullopt},
      {"armour not at the end", m + "\n" + payload + "\nmore words\nhere\n", std::nullopt},
      {"marker with a leading space", "hi\n " + m + "\n" + payload + "\n", std::nullopt},
      {"marker in capitals", "hi\n-----VANTREL-SUPPORT-----\n" + payload + "\n", std::nullopt},
      {"no line feed at all", payload, std::nullopt},
      {"empty body", "", std::nullopt},
      {"empty payload", "hi\n" + m + "\n\n", malformed},
      {"padded payload", "hi\n" + m + "\n" + payload + "=\n", malformed},
      {"payload with plus", "hi\n" + m + "\n" + payload + "+\n", malformed},
      {"payload with a space",
       "hi\n" + m + "\n" + payload.substr(0, 4) + " " + payload.substr(4) + "\n", malformed},
      {"payload over the limit",
       "hi\n" + m + "\n" + std::string(kSupportPayloadMax + 4, 'A') + "\n", malformed},
      {"payload that is no part",
       "hi\n" + m + "\n" + base64url_encode(as_bytes(std::string("[1]"))) + "\n", malformed},
  };
  for (const auto& c : cases) {
    const auto outcome = parse_support_armour(c.body);
    if (!c.want) {
      const auto* none = std::get_if<ArmourNotFound>(&outcome);
      ASSERT_NE(none, nullptr) << c.name;
      // When no armour is found, the whole body comes back unchanged, so the caller can show it as
      // it arrived.
      EXPECT_EQ(none->body, c.body) << c.name;
    } else {
      const auto* found = std::get_if<ArmourFound>(&outcome);
      ASSERT_NE(found, nullptr) << c.name;
      // A damaged payload still counts as found: the error sits inside part, which keeps it apart
      // from a message that has no armour.
      EXPECT_EQ(found->part, *c.want) << c.name;
    }
  }
}

TEST(SupportPartArmour, OversizedPartIsRefusedWhenRendered) {
  Diagnostics d;
  // 200 lines of 300 characters are each within the limits, and the diagnostics table accepts the
  // same amount. Together they are 60000 bytes of log text, so the refusal comes from the size of
  // the rendered part as a whole.
  for (int i = 0; i < 200; ++i) d.add_log(std::string(300, static_cast<char>('a' + i % 26)));
  const auto result = support_part_render(part(OpenStep{"big", Severity::Low, Category::Bug, d}));
  ASSERT_FALSE(result.has_value());
  // The field name is part, since no single member is at fault.
  EXPECT_EQ(result.error(), error(TicketErrorKind::TooLarge, "part"));
}

TEST(SupportPartKinds, TeamAndCustomerKinds) {
  EXPECT_TRUE(support_entry_kind_check(part(TagsStep{})));
  EXPECT_TRUE(support_entry_kind_check(part(NoteStep{})));
  EXPECT_FALSE(support_entry_kind_check(part(MessageStep{})));
  // For a status, the kind alone does not decide: a customer may close a ticket but not mark it as
  // resolved, so the check has to look at the value inside the step.
  EXPECT_TRUE(support_customer_kind(part(StatusStep{TicketStatus::Closed})));
  EXPECT_FALSE(support_customer_kind(part(StatusStep{TicketStatus::Resolved})));
  EXPECT_FALSE(support_customer_kind(part(AssignStep{})));
  EXPECT_EQ(support_part_kind_text(part(MergeStep{kOther})), "merge");
}

}  // namespace
}  // namespace vantrel::proto
