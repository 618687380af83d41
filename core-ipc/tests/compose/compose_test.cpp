// The compose records: their texts, their reading edges, the invitation check and the signature
// setup built from the stored settings.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "record_checks.hpp"
#include "vantrel/ipc/compose/drafts.hpp"
#include "vantrel/ipc/compose/signatures.hpp"
#include "vantrel/proto/org/policy_document.hpp"

namespace vantrel::ipc {
namespace {

// Pins the JSON form of the compose records in both directions, along with the check on an
// invitation's time span. Values go through to_json and are compared with literal text. Argument
// records also go through from_json_text, where the tests fix what may be left out and the wording
// of each refusal. A last test sends generated values through both functions and expects equal
// values back. Each test builds its own data, so they depend on no order.
TEST(ComposeRecords, GoldenTexts) {
  // No organisation address is given here, and the golden texts leave orgAddress out altogether.
  // This differs from the other optional members in these texts, which are written as null.
  const RecipientView ann{"ann.abcd", "Ann", std::nullopt};
  const RecipientView bob{"bob.efgh", "Bob", "bob@org.example"};
  DraftView dv;
  dv.id = "d1";
  dv.subject = "S";
  // Copied while dv holds only its id and subject. The table then has one draft with its defaults
  // and one with its optional parts filled, which fixes both the null and the non-null form of
  // each optional member.
  DraftView full = dv;
  full.in_reply_to = "m1";
  full.forward = true;
  full.to = {ann};
  full.cc = {bob};
  full.html = "<p>x</p>";
  // Written under the name "inline", as a list of images. An attachment also has a member of that
  // name, but there it is a true or false value.
  full.inline_images = {NewImage{"logo", "data:image/png;base64,AA=="}};
  full.attachments = {DraftAttachmentView{2, "a.pdf", "application/pdf", 9, false}};
  full.hide_if_forwarded = true;
  full.read_receipt = true;
  full.disappear_after_secs = 60;
  full.saved_at = 7;
  full.due_at = 8;
  // Adjacent true and false values are told apart only by position: locked is true, onReplies is
  // false, and disclaimerExternalOnly, after the disclaimer text, is true.
  SignatureOrgView org{"Org", std::nullopt, {}, true, false, "D", true, {"N", "T", "", "", ""}};
  SignaturesView sv;
  sv.signatures = {{"Work", "<b>W</b>"}};
  sv.defaults = {{"me.abcd", "Work", std::nullopt, std::nullopt}};
  sv.placement = proto::Placement::BelowQuote;
  struct Case {
    std::string text;
    const char* golden;
  };
  // Whole texts are compared, so member order and names are part of what is fixed. The names
  // change on the way out: hide_if_forwarded becomes hideIfForwarded. HTML passes through with its
  // angle brackets and slashes unescaped.
  const Case cases[] = {
      {to_json(ContactGroupView{3, "Team", {ann, bob}}),
       R"({"id":3,"name":"Team","members":[{"userId":"ann.abcd","displayName":"Ann"},)"
       R"({"userId":"bob.efgh","displayName":"Bob","orgAddress":"bob@org.example"}]})"},
      {to_json(DefaultsView{"me", std::nullopt, "R", std::nullopt}),
       R"({"identity":"me","newMessage":null,"reply":"R","forward":null})"},
      {to_json(DraftAttachmentView{1, "p.png", "image/png", 5, true}),
       R"({"id":1,"name":"p.png","mime":"image/png","size":5,"inline":true})"},
      {to_json(DraftInput{}),
       R"({"id":null,"inReplyTo":null,"to":[],"cc":[],"bcc":[],"subject":"","html":"",)"
       R"("hideIfForwarded":false,"readReceipt":false,"disappearAfterSecs":null})"},
      {to_json(DraftSaved{"d1", 9}), R"({"id":"d1","savedAt":9})"},
      {to_json(DraftSummaryView{"d1", "S", {"ann"}, 4, std::nullopt}),
       R"({"id":"d1","subject":"S","to":["ann"],"savedAt":4,"dueAt":null})"},
      {to_json(dv),
       R"({"id":"d1","inReplyTo":null,"forward":false,"to":[],"cc":[],"bcc":[],"subject":"S",)"
       R"("html":"","inline":[],"attachments":[],"hideIfForwarded":false,"readReceipt":false,)"
       R"("disappearAfterSecs":null,"savedAt":0,"dueAt":null})"},
      {to_json(full),
       R"({"id":"d1","inReplyTo":"m1","forward":true,"to":[{"userId":"ann.abcd","displayName":"Ann"}],)"
       R"("cc":[{"userId":"bob.efgh","displayName":"Bob","orgAddress":"bob@org.example"}],"bcc":[],)"
       R"("subject":"S","html":"<p>x</p>","inline":[{"cid":"logo","dataUrl":"data:image/png;base64,AA=="}],)"
       R"("attachments":[{"id":2,"name":"a.pdf","mime":"application/pdf","size":9,"inline":false}],)"
       R"("hideIfForwarded":true,"readReceipt":true,"disappearAfterSecs":60,"savedAt":7,"dueAt":8})"},
      {to_json(ManagedDetailsView{"N", "T", "D", "P", "M"}),
       R"({"name":"N","title":"T","department":"D","phone":"P","mobile":"M"})"},
      {to_json(NewInvite{"Meet", "", "", 10, 20, false, std::nullopt, "2026-01-02"}),
       R"({"summary":"Meet","location":"","description":"","start":10,"end":20,"allDay":false,)"
       R"("startDate":null,"endDate":"2026-01-02"})"},
      {to_json(NormalizedBody{"<p>a</p>", "a"}), R"({"html":"<p>a</p>","text":"a"})"},
      {to_json(proto::Placement::AboveQuote), R"("above_quote")"},
      {to_json(QuickReplyResult{"d2", 1, 2}),
       R"({"draftId":"d2","leftOut":1,"attachmentsMissing":2})"},
      {to_json(SendRequest{5, std::nullopt}), R"({"undoSecs":5,"sendAt":null})"},
      {to_json(SendScheduled{"o1", 100, true}), R"({"id":"o1","dueAt":100,"scheduled":true})"},
      {to_json(SignatureItemView{"n", "<i>h</i>"}), R"({"name":"n","html":"<i>h</i>"})"},
      {to_json(org),
       R"({"orgName":"Org","html":null,"images":[],"locked":true,"onReplies":false,"disclaimer":"D",)"
       R"("disclaimerExternalOnly":true,"managed":{"name":"N","title":"T","department":"",)"
       R"("phone":"","mobile":""}})"},
      {to_json(sv),
       R"({"signatures":[{"name":"Work","html":"<b>W</b>"}],"images":[],)"
       R"("defaults":[{"identity":"me.abcd","newMessage":"Work","reply":null,"forward":null}],)"
       R"("placement":"below_quote","details":{"title":"","department":"","company":"","phone":"",)"
       R"("mobile":""},"org":null})"},
      {to_json(SnippetKind::Template), R"("template")"},
      {to_json(SnippetsView{{}, {{"t", "x"}}}),
       R"({"signatures":[],"templates":[{"name":"t","html":"x"}]})"},
      {to_json(SignatureSave{std::nullopt, "n", "h", {}}),
       R"({"original":null,"name":"n","html":"h","images":[]})"},
      {to_json(proto::SignatureDefaults{"a", std::nullopt}), R"({"newMessage":"a","reply":null})"},
  };
  // Goes on after a mismatch, so one run shows each record whose text changed.
  for (const auto& c : cases) EXPECT_EQ(c.text, c.golden);
}

TEST(ComposeRecords, ArgumentReadingEdges) {
  // Each member of a draft may be left out, and an empty object equals a default-made DraftInput.
  // A new member without a default would break this.
  EXPECT_EQ(from_json_text<DraftInput>("{}"), DraftInput{});
  EXPECT_EQ(
      from_json_text<DraftInput>(R"({"to":["a"],"disappearAfterSecs":30})")->disappear_after_secs,
      30u);
  // A DraftView has attachments but a DraftInput does not, so a view sent back as it came is
  // refused. The message lists the known names, and adding a member means changing this text.
  expect_refused<DraftInput>(
      R"({"subject":"s","attachments":[]})",
      "unknown field `attachments`, expected one of `id`, `inReplyTo`, `to`, `cc`, `bcc`, "
      "`subject`, `html`, `hideIfForwarded`, `readReceipt`, `disappearAfterSecs`");
  // A lone text is not taken as a list of one recipient.
  expect_refused<DraftInput>(R"({"to":"a"})", "invalid type: string \"a\", expected a sequence");

  // Leaving sendAt out and giving it as null, as in the next check, have the same meaning: no send
  // time.
  EXPECT_EQ(from_json_text<SendRequest>(R"({"undoSecs":10})"), (SendRequest{10, std::nullopt}));
  EXPECT_EQ(from_json_text<SendRequest>(R"({"undoSecs":0,"sendAt":null})"),
            (SendRequest{0, std::nullopt}));
  // Values in an array are taken by position, undoSecs first and sendAt second.
  EXPECT_EQ(from_json_text<SendRequest>("[5,99]"), (SendRequest{5, 99}));
  // The send time may be left out of the array form too.
  EXPECT_EQ(from_json_text<SendRequest>("[5]"), (SendRequest{5, std::nullopt}));
  // The one value that cannot be left out is undoSecs. The message still speaks of 2 elements,
  // although the check above shows that one is enough.
  expect_refused<SendRequest>("[]",
                              "invalid length 0, expected struct SendRequest with 2 elements");
  expect_refused<SendRequest>(R"({"sendAt":1})", "missing field `undoSecs`");
  // 4,294,967,296 is 2 to the power of 32, one more than 32 bits can hold. It is refused instead
  // of wrapping to 0.
  expect_refused<SendRequest>(R"({"undoSecs":4294967296})",
                              "invalid value: integer `4294967296`, expected u32");
  // With two known names the message joins them by "or"; with more, as for DraftInput, it says
  // "one of" and lists them.
  expect_refused<SendRequest>(R"({"undoSecs":1,"x":1})",
                              "unknown field `x`, expected `undoSecs` or `sendAt`");

  // Only summary, start and end are needed. The texts default to empty, allDay to false and both
  // dates to none.
  EXPECT_EQ(from_json_text<NewInvite>(R"({"summary":"s","start":1,"end":2})"),
            (NewInvite{"s", "", "", 1, 2, false, std::nullopt, std::nullopt}));
  expect_refused<NewInvite>(R"({"start":1,"end":2})", "missing field `summary`");
  expect_refused<NewInvite>(R"({"summary":"s","start":1})", "missing field `end`");
  // The times are unsigned, so a negative number is refused at reading and never arrives as a huge
  // time.
  expect_refused<NewInvite>(R"({"summary":"s","start":-1,"end":2})",
                            "invalid value: integer `-1`, expected u64");
  expect_refused<NewInvite>(R"({"summary":"s","start":1,"end":2,"tz":"x"})",
                            "unknown field `tz`, expected one of `summary`, `location`, "
                            "`description`, `start`, `end`, `allDay`, `startDate`, `endDate`");
  // A member given twice is refused, even inside a payload that keeps the last of two.
  expect_refused<NewInvite>(R"({"summary":"s","summary":"t","start":1,"end":2})",
                            "duplicate field `summary`");

  // A missing identity reads as an empty text and not as an error, so code that uses it has to
  // expect "".
  EXPECT_EQ(from_json_text<DefaultsView>(R"({"newMessage":"W"})"),
            (DefaultsView{"", "W", std::nullopt, std::nullopt}));
  expect_refused<DefaultsView>(
      R"({"other":1})",
      "unknown field `other`, expected one of `identity`, `newMessage`, `reply`, `forward`");
  EXPECT_EQ(from_json_text<SignatureSave>(R"({"name":"n","html":"h","original":null})"),
            (SignatureSave{std::nullopt, "n", "h", {}}));
  expect_refused<SignatureSave>(R"({"name":"n","html":"h","x":1})",
                                "unknown field `x`, expected one of `original`, `name`, `html`, "
                                "`images`");
  // Null stands for an absent value only in optional members. Here the title is a plain text, and
  // null is not turned into "".
  expect_refused<proto::WorkDetails>(R"({"title":null})", "invalid type: null, expected a string");
  // Names of choices are matched by exact case, so one capital letter is enough for a refusal.
  expect_refused<proto::Placement>(R"("Above_quote")",
                                   "unknown variant `Above_quote`, expected `above_quote` or "
                                   "`below_quote`");
  expect_refused<SnippetKind>(R"("snippet")",
                              "unknown variant `snippet`, expected `template` or `signature`");
  // The stored defaults know only newMessage and reply, whereas a DefaultsView also has identity
  // and forward. The two records cannot stand in for each other.
  expect_refused<proto::SignatureDefaults>(R"({"forward":"x"})",
                                           "unknown field `forward`, expected `newMessage` or "
                                           "`reply`");
}

TEST(ComposeRules, InvitationSpan) {
  struct Case {
    std::uint64_t start, end;
    bool accepted;
  };
  // An invitation may end when it starts, but not before. The longest span is still accepted and
  // one second more is not. In the row 100 to 99, end minus start in unsigned arithmetic would
  // wrap to a huge value, so the order of the two times matters to the check. The last row tries
  // the widest span the type allows.
  const Case cases[] = {
      {100, 100, true},
      {100, 99, false},
      {100, 100 + kInviteSpanMaxSecs, true},
      {100, 101 + kInviteSpanMaxSecs, false},
      {0, UINT64_MAX, false},
  };
  for (const auto& c : cases) {
    NewInvite i{"s", "", "", c.start, c.end, false, std::nullopt, std::nullopt};
    const auto r = check_new_invite(i);
    EXPECT_EQ(r.has_value(), c.accepted) << c.start << ".." << c.end;
    // Only a refused result holds an error to read. Both causes, a reversed span and one that is
    // too long, give the same InvalidDraft.
    if (!r) {
      EXPECT_EQ(r.error(), proto::ErrorKind::InvalidDraft);
    }
  }
}

TEST(ComposeRules, SignatureSetupReplyShape) {
  // Looks at the reply as a whole: the default for new messages refers to a signature by its name
  // "New", and the image keeps its cid just as given, prefix included. Details that were not set
  // are written as "" while the unset organisation is null.
  SignaturesView v;
  v.signatures = {{"New", "<p>n</p>"}};
  v.images = {{"cid:sig-0123456789abcdef.png", "data:image/png;base64,AQID"}};
  v.defaults = {{"a.id", "New", std::nullopt, std::nullopt}};
  v.placement = proto::Placement::BelowQuote;
  v.details.title = "Engineer";
  EXPECT_EQ(to_json(v),
            R"({"signatures":[{"name":"New","html":"<p>n</p>"}],)"
            R"("images":[{"cid":"cid:sig-0123456789abcdef.png",)"
            R"("dataUrl":"data:image/png;base64,AQID"}],)"
            R"("defaults":[{"identity":"a.id","newMessage":"New","reply":null,"forward":null}],)"
            R"("placement":"below_quote","details":{"title":"Engineer","department":"",)"
            R"("company":"","phone":"","mobile":""},"org":null})");
}

TEST(ComposeRules, OrganisationSignatureForOneMember) {
  // Complements the organisation record in GoldenTexts. There html and images are empty and the
  // disclaimer is set; here it is the other way round. Each of the three flags also has the
  // opposite value, so between the two tests both values of each are seen in their places.
  const SignatureOrgView v{"Acme",
                           "<p>Me</p>",
                           {{"cid:org-logo.png", "data:image/png;base64,AA=="}},
                           false,
                           true,
                           std::nullopt,
                           false,
                           ManagedDetailsView{"Me", "", "", "", "+1"}};
  EXPECT_EQ(to_json(v),
            R"({"orgName":"Acme","html":"<p>Me</p>","images":[{"cid":"cid:org-logo.png",)"
            R"("dataUrl":"data:image/png;base64,AA=="}],"locked":false,"onReplies":true,)"
            R"("disclaimer":null,"disclaimerExternalOnly":false,"managed":{"name":"Me","title":"",)"
            R"("department":"","phone":"","mobile":"+1"}})");
}

TEST(ComposeRecords, RandomValuesReadBack) {
  // A fixed seed repeats the same values on each run of one build, so a failure can be run again.
  std::mt19937_64 rng(104);
  // One letter repeated 0 to 4 times, so empty texts come up often. Characters that need escaping
  // never do.
  auto text = [&] { return std::string(rng() % 5, static_cast<char>('a' + rng() % 26)); };
  // Can give a present but empty text, which must read back as "" and not turn into an absent
  // value.
  auto maybe = [&] { return rng() & 1 ? std::optional(text()) : std::nullopt; };
  // Draws from all 64 bits. Many of these numbers exceed what a double holds exactly, so a reader
  // that went through floating point would fail here.
  auto maybe_n = [&] { return rng() & 1 ? std::optional<std::uint64_t>(rng()) : std::nullopt; };
  for (int i = 0; i < 200; ++i) {
    // The list sizes are fixed at one, none and two recipients, so each round covers the empty
    // list as well as the separator between entries.
    DraftInput d{maybe(), maybe(),          {text()},         {},       {text(), text()}, text(),
                 text(),  (rng() & 1) != 0, (rng() & 1) != 0, maybe_n()};
    EXPECT_EQ(from_json_text<DraftInput>(to_json(d)), d);
    // The cast keeps the low 32 bits, which stays within the range that the reader accepts for
    // undoSecs.
    SendRequest s{static_cast<std::uint32_t>(rng()), maybe_n()};
    EXPECT_EQ(from_json_text<SendRequest>(to_json(s)), s);
    // Start and end are drawn apart from each other, so the end may come first. Reading does not
    // judge the span; that is left to check_new_invite.
    NewInvite n{text(), text(), text(), rng(), rng(), (rng() & 1) != 0, maybe(), maybe()};
    EXPECT_EQ(from_json_text<NewInvite>(to_json(n)), n);
    DefaultsView dv{text(), maybe(), maybe(), maybe()};
    EXPECT_EQ(from_json_text<DefaultsView>(to_json(dv)), dv);
    SignatureSave ss{maybe(), text(), text(), {NewImage{text(), text()}}};
    EXPECT_EQ(from_json_text<SignatureSave>(to_json(ss)), ss);
    proto::SignatureDefaults sd{maybe(), maybe()};
    EXPECT_EQ(from_json_text<proto::SignatureDefaults>(to_json(sd)), sd);
    // Choices are written as bare texts and not as objects, so they are read back on their own
    // here.
    const auto p = rng() & 1 ? proto::Placement::AboveQuote : proto::Placement::BelowQuote;
    EXPECT_EQ(from_json_text<proto::Placement>(to_json(p)), p);
    const auto k = rng() & 1 ? SnippetKind::Template : SnippetKind::Signature;
    EXPECT_EQ(from_json_text<SnippetKind>(to_json(k)), k);
  }
}

}  // namespace
}  // namespace vantrel::ipc
