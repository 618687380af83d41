// Reply and forward drafts from a message: recipients, subjects, the quoted body; and the shared
// text rules (plain text in HTML, person labels, the nearby invite link).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vantrel/api/actions/quote.hpp"
#include "vantrel/api/actions/shared_text.hpp"
#include "vantrel/api/mail/mail_views.hpp"

namespace vantrel::api {
namespace {

constexpr std::string_view kMe = "me.aaaa-bbbb-cccc";

// The message most tests start from. It holds the awkward cases together: the own address among
// the recipients, Bo in both lists, two people without a name, and markup characters in the
// sender's name and the subject to show escaping.
QuotedMessage received() {
  QuotedMessage m;
  m.from_address = "ann.1111-2222-3333";
  m.from_name = "Ann <boss>";
  m.to = {{std::string(kMe), "Me"}, {"bo.4444-5555-6666", "Bo"}, {"cy.7777-8888-9999", ""}};
  m.cc = {{"bo.4444-5555-6666", "Bo"}, {"di.0000-1111-2222", "Di"}, {"ed.3333-4444-5555", ""}};
  m.subject = "Budget & plans";
  m.html = "<p>Numbers <b>inside</b></p>";
  m.text = "Numbers inside";
  m.id[0] = 0x5a;
  return m;
}

// Cy and Ed are missing on purpose, so replies have someone to leave out. The own address is
// listed, so its absence from a reply comes from the rule about oneself and not from a missing
// contact.
const records::NameList kContacts = {{"ann.1111-2222-3333", "Ann"},
                                     {"bo.4444-5555-6666", "Bo"},
                                     {"di.0000-1111-2222", "Di"},
                                     {std::string(kMe), "Me"}};

TEST(Quoting, RecipientsByKindAndDirection) {
  // For a message the user sent, a reply goes to its recipients instead of its sender.
  QuotedMessage sent = received();
  sent.outgoing = true;
  QuotedMessage stranger = received();
  stranger.from_address = "zed.9999-9999-9999";
  QuotedMessage twice = received();
  twice.to.push_back({"ann.1111-2222-3333", "Ann again"});
  struct Case {
    const char* name;
    QuotedMessage message;
    ReplyKind kind;
    ReplyRecipients expected;
  };
  // The last number of each expectation counts the people left out because they aren't contacts. A
  // reply to the own message looks only at To: the own address is dropped uncounted, Bo stays and
  // Cy counts, giving 1. Reply-all also takes Cc, where Bo is a repeat, Di stays and Ed counts,
  // giving 2. Forwards start with no recipients and count nobody.
  const Case cases[] = {
      {"reply to a contact", received(), ReplyKind::Reply, {{"ann.1111-2222-3333"}, {}, 0}},
      {"reply to a stranger", stranger, ReplyKind::Reply, {{}, {}, 1}},
      // Own address dropped uncounted; Bo in to and cc listed once; Cy and Ed not contacts.
      {"reply-all",
       received(),
       ReplyKind::ReplyAll,
       {{"ann.1111-2222-3333", "bo.4444-5555-6666"}, {"di.0000-1111-2222"}, 2}},
      {"reply-all, the sender also in to",
       twice,
       ReplyKind::ReplyAll,
       {{"ann.1111-2222-3333", "bo.4444-5555-6666"}, {"di.0000-1111-2222"}, 2}},
      {"reply to an own message", sent, ReplyKind::Reply, {{"bo.4444-5555-6666"}, {}, 1}},
      {"reply-all to an own message",
       sent,
       ReplyKind::ReplyAll,
       {{"bo.4444-5555-6666"}, {"di.0000-1111-2222"}, 2}},
      {"forward", received(), ReplyKind::Forward, {{}, {}, 0}},
      {"forward as attachment", received(), ReplyKind::ForwardAttachment, {{}, {}, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reply_recipients(c.message, c.kind, kMe, kContacts), c.expected) << c.name;
  }
  // Addresses are compared by their exact bytes.
  QuotedMessage upper = received();
  // The same address in capitals matches no contact, so the sender is left out and counted.
  upper.from_address = "ANN.1111-2222-3333";
  EXPECT_EQ(reply_recipients(upper, ReplyKind::Reply, kMe, kContacts),
            (ReplyRecipients{{}, {}, 1}));
}

TEST(Quoting, SubjectsGetOnePrefixAndStayWithin998Bytes) {
  struct Case {
    std::string subject;
    ReplyKind kind;
    std::string expected;
  };
  // An existing prefix is recognised in any case and needs its colon, so "Fw Lunch" still gets
  // one. Replies accept only "re:" as their own, and forwards accept "fw:" or "fwd:", so a reply
  // to a forward carries both. Outer white space goes first, the wide space U+3000 included. For
  // 1000 letters, the 4 bytes of "Re: " leave room for 994.
  const Case cases[] = {
      {"Lunch", ReplyKind::Reply, "Re: Lunch"},
      {"  RE:lunch  ", ReplyKind::ReplyAll, "RE:lunch"},
      {"re: x", ReplyKind::Reply, "re: x"},
      {"Fwd: Lunch", ReplyKind::Reply, "Re: Fwd: Lunch"},
      {"Re: Lunch", ReplyKind::Forward, "Fwd: Re: Lunch"},
      {"FW:Lunch", ReplyKind::Forward, "FW:Lunch"},
      {"Fw: Lunch", ReplyKind::ForwardAttachment, "Fw: Lunch"},
      {"FW:Lunch", ReplyKind::Reply, "Re: FW:Lunch"},
      {"fwd: lunch", ReplyKind::ForwardAttachment, "fwd: lunch"},
      {"Fw Lunch", ReplyKind::Forward, "Fwd: Fw Lunch"},
      {"", ReplyKind::Reply, "Re: "},
      {" \u3000 ", ReplyKind::Forward, "Fwd: "},
      {std::string(1000, 'a'), ReplyKind::Reply, "Re: " + std::string(994, 'a')},
      // "Re: " and 993 bytes leave byte 998 inside the two-byte "é": it is cut before it.
      {std::string(993, 'b') + "é", ReplyKind::Reply, "Re: " + std::string(993, 'b')},
  };
  for (const Case& c : cases) {
    const std::string s = reply_subject(c.subject, c.kind);
    EXPECT_EQ(s, c.expected) << c.subject;
    // Size counts bytes, so the limit also holds for subjects with longer characters.
    EXPECT_LE(s.size(), 998u);
  }
}

TEST(Quoting, BodiesOfRepliesAndForwards) {
  // The date text itself contains "{name}", which shows the order of replacement: the date goes in
  // first, and the name then fills both places.
  const QuoteText texts{"On {date}, {name} wrote:",
                        "Forwarded message",
                        "From",
                        "Date",
                        "Subject",
                        "To",
                        "Cc",
                        "3 Oct, {name}"};
  QuotedMessage plain = received();
  // HTML made only of white space counts as none, so the quote is built from the plain text: it is
  // escaped and each line feed becomes a break, while the carriage return before it stays.
  plain.html = " \n ";
  plain.text = "line one\r\nline <two>\nthree";
  QuotedMessage hidden = received();
  // Hiding the sender removes the From, To and Cc lines from the forward; the date and the subject
  // remain.
  hidden.hide_if_forwarded = true;
  QuotedMessage nameless = received();
  // Without a name, the address takes its place in the line above the quote.
  nameless.from_name.clear();
  nameless.cc.clear();
  struct Case {
    const char* name;
    QuotedMessage message;
    ReplyKind kind;
    bool include;
    std::string expected;
  };
  // The paragraph is left open because the To and Cc lines still follow inside it. Here the date
  // is inserted as it stands, so its "{name}" survives, unlike in a reply. Name and subject are
  // escaped.
  const std::string forward_head =
      "<p></p><p>---------- Forwarded message ----------<br>From: Ann &lt;boss&gt; "
      "(ann.1111-2222-3333)<br>Date: 3 Oct, {name}<br>Subject: Budget &amp; plans";
  const Case cases[] = {
      // "{date}" first, so the "{name}" in the date text names the sender too.
      {"reply", received(), ReplyKind::Reply, true,
       "<p></p><p>On 3 Oct, Ann &lt;boss&gt;, Ann &lt;boss&gt; wrote:</p>"
       "<blockquote><p>Numbers <b>inside</b></p></blockquote>"},
      {"reply without the body", received(), ReplyKind::ReplyAll, false,
       "<p></p><p>On 3 Oct, Ann &lt;boss&gt;, Ann &lt;boss&gt; wrote:</p>"},
      {"reply to a sender without a name", nameless, ReplyKind::Reply, false,
       "<p></p><p>On 3 Oct, ann.1111-2222-3333, ann.1111-2222-3333 wrote:</p>"},
      {"reply quoted from the text", plain, ReplyKind::Reply, true,
       "<p></p><p>On 3 Oct, Ann &lt;boss&gt;, Ann &lt;boss&gt; wrote:</p>"
       "<blockquote>line one\r<br>line &lt;two&gt;<br>three</blockquote>"},
      {"forward", received(), ReplyKind::Forward, true,
       forward_head +
           "<br>To: Me (me.aaaa-bbbb-cccc), Bo (bo.4444-5555-6666), cy.7777-8888-9999"
           "<br>Cc: Bo (bo.4444-5555-6666), Di (di.0000-1111-2222), ed.3333-4444-5555</p>"
           "<p>Numbers <b>inside</b></p>"},
      {"forward of a hidden sender", hidden, ReplyKind::ForwardAttachment, false,
       "<p></p><p>---------- Forwarded message ----------<br>Date: 3 Oct, {name}"
       "<br>Subject: Budget &amp; plans</p>"},
  };
  for (const Case& c : cases) {
    // Without the body, a reply ends after its introduction and a forward after its header lines,
    // with no empty quote behind them.
    EXPECT_EQ(quote_body(c.message, c.kind, texts, c.include), c.expected) << c.name;
  }
  // A template without placeholders stays as it is.
  QuoteText fixed = texts;
  fixed.wrote = "Earlier:";
  EXPECT_EQ(quote_body(received(), ReplyKind::Reply, fixed, false), "<p></p><p>Earlier:</p>");
}

TEST(Quoting, DraftsOfRepliesAndForwards) {
  const QuoteText texts{"{name} wrote:", "Fwd", "From", "Date", "Subject", "To", "Cc", "today"};
  const QuotedMessage m = received();
  // Recipients, subject and body come together in one draft, so the values below match those of
  // the separate tests for the same message.
  auto reply = quote_message(m, ReplyKind::ReplyAll, kMe, kContacts, texts, true);
  // Only the reply refers to the message it answers; the forward further down must leave this
  // field unset.
  EXPECT_EQ(reply.draft.in_reply_to, std::optional<std::string>(id_text(m.id)));
  EXPECT_EQ(reply.draft.to, (std::vector<std::string>{"ann.1111-2222-3333", "bo.4444-5555-6666"}));
  EXPECT_EQ(reply.draft.cc, std::vector<std::string>{"di.0000-1111-2222"});
  EXPECT_TRUE(reply.draft.bcc.empty());
  EXPECT_EQ(reply.draft.subject, "Re: Budget & plans");
  // Cy and Ed, who aren't contacts. The own address isn't counted.
  EXPECT_EQ(reply.left_out, 2u);
  EXPECT_FALSE(reply.draft.id);
  auto forward = quote_message(m, ReplyKind::Forward, kMe, kContacts, texts, true);
  EXPECT_FALSE(forward.draft.in_reply_to);
  EXPECT_TRUE(forward.draft.to.empty() && forward.draft.cc.empty());
  EXPECT_EQ(forward.draft.subject, "Fwd: Budget & plans");
  EXPECT_EQ(forward.left_out, 0u);
}

TEST(Quoting, EscapingAndLabels) {
  EXPECT_EQ(html_escape("a&b<c>d\"e'f é"), "a&amp;b&lt;c&gt;d&quot;e&#39;f é");
  // A name is followed by its address in brackets even when that address is empty, hence "Nobody
  // ()". An entry without a name shows the bare address.
  EXPECT_EQ(participant_label({{"a.1", "Ann"}, {"b.2", ""}, {"", "Nobody"}}),
            (std::vector<std::string>{"Ann (a.1)", "b.2", "Nobody ()"}));
}

TEST(SharedText, PlainTextIntoHtmlAndPersonLabels) {
  // A carriage return with its line feed gives a single break, whereas the quoted body above keeps
  // the carriage return. The tab, the two control bytes and U+0085 disappear without leaving a
  // space, so "b" and "c" meet.
  EXPECT_EQ(text_to_html("a\r\nb\tc<d>&\"e'f\x01\x7f\u0085g é\n"),
            "a<br>bc&lt;d&gt;&amp;&quot;e'fg é<br>");
  struct Case {
    std::vector<PersonEntry> entries;
    std::string list;
  };
  const Case cases[] = {
      {{}, ""},
      {{{"a.1", ""}}, "a.1"},
      {{{"", "Ann"}}, "Ann"},
      {{{"a.1", "Ann"}, {"b.2", ""}, {"", "Cy"}}, "Ann (a.1), b.2, Cy"},
  };
  // An entry without an address shows the name alone, with no empty brackets, unlike
  // participant_label.
  for (const Case& c : cases) EXPECT_EQ(person_list_text(c.entries), c.list);
  EXPECT_EQ(person_labels({{"a.1", "Ann"}, {"b.2", ""}}),
            (std::vector<std::string>{"Ann (a.1)", "b.2"}));
  EXPECT_EQ(person_label("", ""), "");
  // pair_label keeps the brackets around an empty address, where person_label above leaves out
  // whatever is empty.
  EXPECT_EQ(pair_label("Ann", ""), "Ann ()");
  EXPECT_EQ(optional_texts_or_empty(std::string("x"), std::nullopt),
            (std::pair<std::string, std::string>{"x", ""}));
}

TEST(SharedText, NearbyInviteLinks) {
  constexpr std::uint64_t kNow = 1'700'000'000;
  proto::Digest32 digest{};
  // The bytes all differ, so a swapped or shifted byte would show. The largest, 31 * 7 + 1 = 218,
  // still fits in a byte.
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(i * 7 + 1);
  // The fingerprint is made from the first 8 bytes of the same digest, so the address and the
  // digest in the link agree.
  proto::UserAddress address{
      "ann", proto::fingerprint_from_prefix(std::span<const std::uint8_t, 8>(digest.data(), 8))};
  std::array<std::uint8_t, 16> key{};
  key.fill(0xA5);
  proto::InviteLink link = proto::invite_link_new(address, digest, key);
  // The expiry has to be set before the link is formatted, or the text and the token would not
  // carry it.
  link.expires_at = kNow + 600;
  const std::string text = proto::format_invite_link(link, "vantrel");
  // Cuts out the part between the scheme and the '#'. The second argument of substr is a length,
  // so the size of the prefix is subtracted from the position of the '#'.
  const std::string head =
      text.substr(std::string_view("vantrel://invite/").size(),
                  text.find('#') - std::string_view("vantrel://invite/").size());
  // The head and the token, passed separately, must together give back the same link, expiry
  // included.
  auto parsed = nearby_invite_link(head, proto::invite_token_text(link), kNow);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, link);
  EXPECT_EQ(nearby_invite_link(head, "short", kNow).error(), proto::ErrorKind::InvalidInvite);
  // The expiry is exclusive: at exactly kNow + 600 the link is already refused, with the same
  // error as a malformed token.
  EXPECT_EQ(nearby_invite_link(head, proto::invite_token_text(link), kNow + 600).error(),
            proto::ErrorKind::InvalidInvite);
}

}  // namespace
}  // namespace vantrel::api
