// The conversation records: their texts, the attachment preview and handling rules, the text
// preview cut, delivery states, openable links and the conversation's id and labels.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "vantrel/ipc/mail/conversation.hpp"

namespace vantrel::ipc {
namespace {

// Gives the facts of a finished scan in which name and content agree. The tables below start from
// it and change one or two facts, so each row shows the effect of just that change.
ScanFacts scan_of(ContentClass c, ScanVerdict v = ScanVerdict::Normal) {
  ScanFacts s;
  s.content_class = c;
  s.name_class = c;
  s.verdict = v;
  s.scanned = true;
  s.complete = true;
  return s;
}

// Fixes the exact text of each record, including which empty values print as null, which as an
// empty list and which are left out.
TEST(ConversationRecords, GoldenTexts) {
  const AwaitedDeviceView phone{std::string(32, 'a'), "Phone", "Android"};
  // Has no scan, so its text shows what is reported before one: a null kind, scan and handling
  // pending, risk unknown. It is waiting on one device, which makes notAvailable a list; for the
  // entry without devices below, that key is null.
  AttachmentEntry e{0, "a.txt", "text/plain", 12, false, false, std::nullopt, {phone}};
  ScanFacts pdf = scan_of(ContentClass::Pdf);
  pdf.detected_mime = "application/pdf";
  pdf.rule_matches = {"r1"};
  // The known bad reputation overrides a normal scan: the risk still prints as normal, but the
  // handling becomes blocked and the preview none, although a PDF with this scan could otherwise
  // be previewed.
  AttachmentEntry pe{1, "b.pdf", "application/pdf", 3, true, false, Reputation::KnownBad, {}};
  ConversationMessageView m;
  m.id = std::string(32, '0');
  // The third member is empty and leaves no key behind: the text of the sender holds only userId
  // and displayName, whereas most other empty values in this message print as null.
  m.from = {"ann", "Ann", std::nullopt};
  m.subject = "Hi";
  m.labels = {"label:2"};
  // The first warning has nothing to name and prints resembles as null; the second has no data and
  // prints only its kind.
  m.links = {LinkView{0,
                      "site",
                      "https://x.example/",
                      "x.example",
                      true,
                      {link_warning::LookAlike{std::nullopt}, link_warning::UnusualScheme{}}}};
  m.not_available = std::vector<AwaitedDeviceView>{phone};
  CalendarInviteView invite;
  invite.uid = "u";
  // The time is negative to show that the number is signed and can lie before the epoch. The local
  // time and its zone are printed next to it as given.
  invite.start = InviteTimeView{-5, "20260101T090000", "Europe/Paris", false};
  invite.attendees = {InvitePartyView{"b@x", std::nullopt, "ACCEPTED"}};
  invite.more_events = 2;
  struct Case {
    std::string text;
    const char* golden;
  };
  // In the delivery row both a percentage and a time are passed in, yet the time prints as null
  // because state 1 is still under way. A preview of an office file with nothing removed prints an
  // empty list, not null.
  const Case cases[] = {
      {to_json(attachment_view(e, std::nullopt)),
       R"({"index":0,"name":"a.txt","declaredMime":"text/plain","detectedMime":null,"size":12,)"
       R"("kind":null,"scan":"pending","risk":"unknown","nameMismatch":false,"ruleMatches":[],)"
       R"("riskyMembers":0,"encryptedMembers":0,"archiveLimitsExceeded":false,"timedOut":false,)"
       R"("preview":"none","reputation":null,"inline":false,"notAvailable":[{"deviceId":)"
       R"("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","kind":"Phone","platform":"Android"}],)"
       R"("notKept":false,"handling":"pending"})"},
      {to_json(attachment_view(pe, pdf)),
       R"({"index":1,"name":"b.pdf","declaredMime":"application/pdf","detectedMime":"application/pdf",)"
       R"("size":3,"kind":"pdf","scan":"scanned","risk":"normal","nameMismatch":false,)"
       R"("ruleMatches":["r1"],"riskyMembers":0,"encryptedMembers":0,"archiveLimitsExceeded":false,)"
       R"("timedOut":false,"preview":"none","reputation":"known_bad","inline":true,)"
       R"("notAvailable":null,"notKept":false,"handling":"blocked"})"},
      {to_json(AttachmentPreview{preview::Image{"data:image/png;base64,AA==", 2, 3}}),
       R"({"kind":"image","dataUrl":"data:image/png;base64,AA==","width":2,"height":3})"},
      {to_json(AttachmentPreview{preview::Text{"t", true}}),
       R"({"kind":"text","text":"t","truncated":true})"},
      {to_json(AttachmentPreview{preview::Pdf{6, "p", true, {{"javascript", 2}}}}),
       R"({"kind":"pdf","pages":6,"text":"p","truncated":true,"removed":[{"what":"javascript","count":2}]})"},
      {to_json(AttachmentPreview{preview::Office{}}), R"({"kind":"office","removed":[]})"},
      {to_json(AttachmentPreview{preview::None{PreviewReason::TooLarge}}),
       R"({"kind":"none","reason":"too_large"})"},
      {to_json(AttachmentPreview{preview::NotAvailable{{phone}}}),
       R"({"kind":"not_available","waitingFor":[{"deviceId":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
       R"("kind":"Phone","platform":"Android"}]})"},
      {to_json(delivery_view("u", std::nullopt, 1, 40, 9)),
       R"({"userId":"u","displayName":null,"status":"delivering","percent":40,"at":null})"},
      {to_json(LinkWarning{link_warning::TextNamesOtherSite{"bank.example"}}),
       R"({"kind":"text_names_other_site","shown":"bank.example"})"},
      {to_json(LinkWarning{link_warning::Unparseable{}}), R"({"kind":"unparseable"})"},
      {to_json(invite),
       R"({"attachmentIndex":0,"method":null,"uid":"u","summary":"","location":"","description":"",)"
       R"("start":{"utc":-5,"local":"20260101T090000","tzid":"Europe/Paris","allDay":false},)"
       R"("end":null,"organizer":null,"attendees":[{"address":"b@x","name":null,"status":"ACCEPTED"}],)"
       R"("recurring":false,"cancelled":false,"moreEvents":2})"},
      {to_json(m),
       R"({"id":"00000000000000000000000000000000","from":{"userId":"ann","displayName":"Ann"},)"
       R"("to":[],"cc":[],"subject":"Hi","date":0,"verified":false,"unread":false,"starred":false,)"
       R"("pinned":false,"folder":"","labels":["label:2"],"snoozedUntil":null,"origin":"received",)"
       R"("html":"","text":"","links":[{"index":0,"text":"site","href":"https://x.example/",)"
       R"("host":"x.example","openable":true,"warnings":[{"kind":"look_alike","resembles":null},)"
       R"({"kind":"unusual_scheme"}]}],"attachments":[],"invite":null,"delivery":null,)"
       R"("notAvailable":[{"deviceId":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","kind":"Phone",)"
       R"("platform":"Android"}],"supportTicket":null,"automated":false})"},
      {to_json(ConversationView{"c", "S", {}, {"label:1"}}),
       R"({"id":"c","subject":"S","messages":[],"labels":["label:1"]})"},
      {to_json(RemovedContentView{"macros", 1}), R"({"what":"macros","count":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.golden);
}

// Both functions are run on the same facts, since they answer separately: an office file with a
// warning can be previewed and is still Risky, and a script that looks like text has a text
// preview but counts as a Program.
TEST(ConversationRules, PreviewKindAndHandling) {
  struct Case {
    const char* what;
    std::optional<ScanFacts> scan;
    PreviewKind preview;
    Handling handling;
  };
  // Takes the facts by value, so an edit changes only the copy that goes into its row.
  auto with = [](ScanFacts s, auto edit) {
    edit(s);
    return s;
  };
  // No scan means Pending. A matched rule blocks the file even though the verdict stays Normal. A
  // warning leaves office files with a preview but takes it from a PDF. For an archive, a scan
  // that was skipped, cut short or met encrypted members gives Uninspected, not Clean.
  const Case cases[] = {
      {"no scan", std::nullopt, PreviewKind::None, Handling::Pending},
      {"clean image", scan_of(ContentClass::Image), PreviewKind::Image, Handling::Clean},
      {"other as text", scan_of(ContentClass::Other), PreviewKind::Text, Handling::Clean},
      {"media", scan_of(ContentClass::Media), PreviewKind::None, Handling::Clean},
      {"office warn", scan_of(ContentClass::Office, ScanVerdict::Warn), PreviewKind::Office,
       Handling::Risky},
      {"macro office warn", scan_of(ContentClass::MacroOffice, ScanVerdict::Warn),
       PreviewKind::Office, Handling::Risky},
      {"pdf warn", scan_of(ContentClass::Pdf, ScanVerdict::Warn), PreviewKind::None,
       Handling::Risky},
      {"office blocked", scan_of(ContentClass::Office, ScanVerdict::Blocked), PreviewKind::None,
       Handling::Blocked},
      {"rule matched", with(scan_of(ContentClass::Image), [](auto& s) { s.rule_matches = {"r"}; }),
       PreviewKind::None, Handling::Blocked},
      {"timed out", with(scan_of(ContentClass::Pdf), [](auto& s) { s.timed_out = true; }),
       PreviewKind::None, Handling::Uninspected},
      {"executable", scan_of(ContentClass::Executable), PreviewKind::None, Handling::Program},
      {"script named as text",
       with(scan_of(ContentClass::Other), [](auto& s) { s.name_class = ContentClass::Script; }),
       PreviewKind::Text, Handling::Program},
      {"archive scanned whole", scan_of(ContentClass::Archive), PreviewKind::None, Handling::Clean},
      {"archive type-checked only",
       with(scan_of(ContentClass::Archive), [](auto& s) { s.scanned = false; }), PreviewKind::None,
       Handling::Uninspected},
      {"archive incomplete",
       with(scan_of(ContentClass::Archive), [](auto& s) { s.complete = false; }), PreviewKind::None,
       Handling::Uninspected},
      {"archive by name only",
       with(scan_of(ContentClass::Other),
            [](auto& s) {
              // Here only the name says archive. That is enough to apply the archive rule, so the
              // incomplete scan gives Uninspected, while the preview follows the content and stays
              // Text.
              s.name_class = ContentClass::Archive;
              s.complete = false;
            }),
       PreviewKind::Text, Handling::Uninspected},
      {"encrypted members",
       with(scan_of(ContentClass::Archive), [](auto& s) { s.encrypted_members = 1; }),
       PreviewKind::None, Handling::Uninspected},
      {"risky member beats uninspected",
       with(scan_of(ContentClass::Archive),
            [](auto& s) {
              // One risky member and an exceeded limit are set together; the known risk has to win
              // over the part that was not inspected.
              s.risky_members = 1;
              s.archive_limits_exceeded = true;
            }),
       PreviewKind::None, Handling::Risky},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(attachment_preview_kind(c.scan), c.preview) << c.what;
    EXPECT_EQ(attachment_handling(c.scan), c.handling) << c.what;
  }
}

// Each step is tried only if the earlier ones gave no answer, so several rows carry facts that a
// later step would judge differently. The image scan in the first row, for example, would allow a
// preview if the content were there.
TEST(ConversationRules, PreviewStepsInOrder) {
  const AwaitedDeviceView desk{std::string(32, 'b'), "Desktop", "Linux"};
  struct Case {
    const char* what;
    // In order: whether the content is present, whether it was not kept, the devices that hold it,
    // and the scan.
    PreviewFacts facts;
    // A finished preview when the facts alone settle the answer, or the kind of preview that has
    // yet to be made from the content.
    std::variant<AttachmentPreview, PreviewKind> answer;
  };
  using preview::None;
  // Not kept comes before the list of devices, so the first row does not tell the user to wait for
  // the desktop. A missing scan is answered as Risky here, although the handling of the same
  // attachment is Pending. Media passes the scan and fails only for want of a preview, hence
  // Unsupported and not Risky.
  const Case cases[] = {
      // 1. Missing content, whatever the scan says.
      {"not kept",
       {false, true, {desk}, scan_of(ContentClass::Image)},
       AttachmentPreview{None{PreviewReason::NotKept}}},
      {"held elsewhere",
       {false, false, {desk}, std::nullopt},
       AttachmentPreview{preview::NotAvailable{{desk}}}},
      {"nowhere",
       {false, false, {}, scan_of(ContentClass::Image)},
       AttachmentPreview{None{PreviewReason::NotDownloaded}}},
      // 2. The scan forbids it (or there is none).
      {"no scan", {true, false, {}, std::nullopt}, AttachmentPreview{None{PreviewReason::Risky}}},
      {"pdf warn",
       {true, false, {}, scan_of(ContentClass::Pdf, ScanVerdict::Warn)},
       AttachmentPreview{None{PreviewReason::Risky}}},
      // 3. By class.
      {"office warn",
       {true, false, {}, scan_of(ContentClass::Office, ScanVerdict::Warn)},
       PreviewKind::Office},
      {"pdf", {true, false, {}, scan_of(ContentClass::Pdf)}, PreviewKind::Pdf},
      {"image", {true, false, {}, scan_of(ContentClass::Image)}, PreviewKind::Image},
      {"other", {true, false, {}, scan_of(ContentClass::Other)}, PreviewKind::Text},
      {"media",
       {true, false, {}, scan_of(ContentClass::Media)},
       AttachmentPreview{None{PreviewReason::Unsupported}}},
  };
  for (const auto& c : cases) EXPECT_EQ(preview_variant(c.facts), c.answer) << c.what;
}

// The preview is cut by bytes but must never end inside a character, and content that is not text
// gets no preview at all.
TEST(ConversationRules, TextPreviewCut) {
  using preview::Text;
  auto text = [](std::string t, bool truncated) {
    return AttachmentPreview{Text{std::move(t), truncated}};
  };
  const AttachmentPreview unsupported{preview::None{PreviewReason::Unsupported}};
  EXPECT_EQ(text_preview("caf\xC3\xA9"), text("caf\xC3\xA9", false));
  EXPECT_EQ(text_preview(""), text("", false));
  // A default string_view has a null data pointer; it must give the same empty text as "".
  EXPECT_EQ(text_preview(std::string_view{}), text("", false));
  // The length is passed explicitly because a view made from the literal alone would end at the
  // NUL and see only "a".
  EXPECT_EQ(text_preview(std::string_view("a\0b", 3)), unsupported);
  // The byte FF cannot occur anywhere in UTF-8.
  EXPECT_EQ(text_preview("a\xFF"), unsupported);
  EXPECT_EQ(text_preview("caf\xC3"), unsupported);  // a cut character in a short text

  const std::string exact(kTextPreviewMax, 'x');
  EXPECT_EQ(text_preview(exact), text(exact, false));
  // The first byte over the limit is dropped and the flag is set; exactly at the limit, one line
  // above, nothing is lost and the flag stays false.
  EXPECT_EQ(text_preview(exact + "y"), text(exact, true));
  // 65,537 bytes with a three-byte character over byte 65,536: the text ends before it.
  std::string mid(kTextPreviewMax - 2, 'x');
  // The euro sign takes bytes 65,534 to 65,536 counted from 0, so a cut after 65,536 bytes would
  // keep two of its three. The whole character goes and 65,534 bytes remain.
  mid += "\xE2\x82\xAC";
  // Guards the arithmetic: if the limit or the character were changed so that the cut no longer
  // fell inside it, the next check would prove nothing.
  ASSERT_EQ(mid.size(), kTextPreviewMax + 1);
  EXPECT_EQ(text_preview(mid), text(std::string(kTextPreviewMax - 2, 'x'), true));
  // A character ending exactly at the cut is kept.
  std::string whole(kTextPreviewMax - 3, 'x');
  // The character fills bytes 65,533 to 65,535 and only the exclamation mark lies beyond the cut,
  // so backing up one character regardless would lose text here.
  whole += "\xE2\x82\xAC!";
  EXPECT_EQ(text_preview(whole), text(whole.substr(0, kTextPreviewMax), true));
  // A NUL past the cut still makes it no text.
  EXPECT_EQ(text_preview(exact + std::string(1, '\0')), unsupported);
}

// Each call passes 55 percent and the time 1000, so the table shows which states let them through:
// the percentage only for 1, the time only for 2 and 3. State 6 has no meaning of its own and
// falls back to Waiting.
TEST(ConversationRules, DeliveryStates) {
  struct Case {
    std::uint8_t state;
    DeliveryStatus status;
    std::optional<std::uint8_t> percent;
    std::optional<std::uint64_t> at;
  };
  const Case cases[] = {
      {0, DeliveryStatus::Waiting, std::nullopt, std::nullopt},
      {1, DeliveryStatus::Delivering, 55, std::nullopt},
      {2, DeliveryStatus::Delivered, std::nullopt, 1000},
      {3, DeliveryStatus::Read, std::nullopt, 1000},
      {4, DeliveryStatus::Expired, std::nullopt, std::nullopt},
      {5, DeliveryStatus::Cancelled, std::nullopt, std::nullopt},
      {6, DeliveryStatus::Waiting, std::nullopt, std::nullopt},
  };
  // The state is printed as an int because a uint8_t would be streamed as a character, here an
  // unreadable one.
  for (const auto& c : cases) {
    EXPECT_EQ(delivery_view("u", "U", c.state, 55, 1000),
              (DeliveryView{"u", "U", c.status, c.percent, c.at}))
        << int{c.state};
  }
}

TEST(ConversationRules, OpenableLinks) {
  struct Case {
    std::string_view href;
    bool openable;
  };
  const Case cases[] = {
      {"https://example.com/a?b", true},
      {"http://10.0.0.1/", true},
      {"mailto:ann@example.com", true},
      {"HTTPS://EXAMPLE.COM", true},
      {"ftp://example.com/", false},
      {"javascript:alert(1)", false},
      {"https://", false},
      {"file:///etc/passwd", false},
      {"https://exa mple.com/", false},
      {"https://example.com/\"x", false},
      {"https://example.com/\x01", false},
      {"https://example.com/\xC2\xA0", false},
      {"https://example.com/\xC2\x85", false},
      {"https://example.com/\xFF", false},
      {"not a url", false},
      {"", false},
  };
  // The view is passed on as it is, so the empty link is judged like the others.
  for (const auto& c : cases) EXPECT_EQ(link_openable(c.href), c.openable) << c.href;
}

TEST(ConversationRules, ConversationIdAndLabels) {
  ConversationMessageView a, b;
  a.subject = "First";
  // Compared as strings, label:10 would come before label:2. The expected order 2, 9, 10 shows
  // that the number decides, and label:2, which both messages carry, appears once.
  a.labels = {"label:10", "label:2"};
  b.subject = "Second";
  b.labels = {"label:2", "label:9"};
  // The capitals in the id are accepted and come back in lower case, so one conversation has one
  // spelling of its id.
  auto v = conversation_view("ABCDEF0123456789abcdef0123456789", {a, b});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->id, "abcdef0123456789abcdef0123456789");
  // The subject comes from the first message given, not from the last.
  EXPECT_EQ(v->subject, "First");
  EXPECT_EQ(v->labels, (std::vector<std::string>{"label:2", "label:9", "label:10"}));
  EXPECT_EQ(v->messages.size(), 2u);
  // One digit short: 31 instead of 32. The next check has the right length but starts with g,
  // which is no hex digit.
  EXPECT_EQ(conversation_view("abcdef0123456789abcdef012345678", {a}).error(),
            proto::ErrorKind::NotFound);
  EXPECT_EQ(conversation_view("gbcdef0123456789abcdef0123456789", {a}).error(),
            proto::ErrorKind::NotFound);
  // The id is well formed, but a conversation without messages counts as not found, so an accepted
  // view has at least one.
  EXPECT_EQ(conversation_view(std::string(32, 'a'), {}).error(), proto::ErrorKind::NotFound);
}

TEST(ConversationRecords, InviteAnswersAreTheAnswerArgument) {
  // The raw literal includes the quotation marks, since the answer arrives as a bare JSON string
  // and not inside an object.
  EXPECT_EQ(from_json_text<proto::InviteAnswer>(R"("tentative")"), proto::InviteAnswer::Tentative);
  EXPECT_EQ(from_json_text<proto::InviteAnswer>(R"("maybe")").error().reason,
            "unknown variant `maybe`, expected one of `accepted`, `tentative`, `declined`");
}

}  // namespace
}  // namespace vantrel::ipc
