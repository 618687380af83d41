/*
 * Checks how RFC 822 messages and mbox files are turned into mail items. Most tests build a raw
 * message as a string, pass it through parsed and compare the resulting item (ids, date, flags)
 * and content (addresses, bodies, attachments). For base64 parts, GMime itself is run on the same
 * message and its result is the expected value. The last test closes the circle: exported messages
 * are collected into one mbox, split again and imported, and must match what was exported. The
 * size, count and nesting limits are tested at or just past their edge.
 */
#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/mail/export/mail_import.hpp"
#include "vantrel/mail/export/mbox.hpp"
#include "vantrel/mail/export/rfc822.hpp"
#include "vantrel/proto/text/base64.hpp"

namespace vantrel::mail {
namespace {

// Only a view: the string must outlive every use of the result. This holds for the temporaries
// passed below, because they last until the end of the full expression that makes the call.
proto::ByteView view_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The first 16 bytes of the BLAKE3 hash, computed here independently so that tests can state which
// text an id was derived from.
proto::Id16 hash16(std::string_view s) {
  const auto d = crypto::blake3_hash(view_of(s));
  proto::Id16 out{};
  std::copy_n(d.begin(), 16, out.begin());
  return out;
}

// A failed parse is recorded as a test failure, and an empty message is returned so that the
// calling test can go on. Tests that expect an error call parse_imported_message directly.
ImportedMessage parsed(std::string_view text) {
  auto m = parse_imported_message(view_of(text));
  EXPECT_TRUE(m);
  return m ? std::move(*m) : ImportedMessage{};
}

TEST(MailImport, Identifiers) {
  // Blanks and any number of angle brackets around the id are removed and the rest is lower-cased,
  // so different spellings of one id meet in the same hash.
  EXPECT_EQ(normalize_message_id(" <<AbC@X>> "), "abc@x");
  EXPECT_EQ(normalize_message_id(std::nullopt), std::nullopt);
  const auto a = parsed("Message-ID: <AbC@x>\r\nSubject: a\r\n\r\nbody\r\n");
  const auto b = parsed("Message-ID: abc@x \r\nSubject: b\r\n\r\nother\r\n");
  EXPECT_EQ(a.item.id, b.item.id);
  EXPECT_EQ(a.item.id, hash16("abc@x"));
  // item.message_id is not simply the message's own id: it is the first entry of References, else
  // In-Reply-To, else the own id as here. The replies below show the other two cases.
  EXPECT_EQ(a.item.message_id, a.item.id);

  // Without a Message-ID the id is the hash of the entire raw text. Importing the same bytes again
  // gives the same id, and changing one letter of a header gives another.
  const std::string no_id = "Subject: no id\r\n\r\nbody\r\n";
  EXPECT_EQ(parsed(no_id).item.id, parsed(no_id).item.id);
  EXPECT_EQ(parsed(no_id).item.id, hash16(no_id));
  EXPECT_NE(parsed(no_id).item.id, parsed("Subject: no iD\r\n\r\nbody\r\n").item.id);

  // The References header is folded over two lines and must still give both ids, in order.
  // In-Reply-To points to second@x, yet first@x is what goes into message_id.
  const auto reply = parsed(
      "Message-ID: <r@x>\r\nIn-Reply-To: <Second@x>\r\nReferences: <First@x>\r\n <second@x>\r\n\r\n");
  EXPECT_EQ(reply.item.message_id, hash16("first@x"));
  EXPECT_EQ(reply.item.in_reply_to, hash16("second@x"));
  EXPECT_EQ(reply.item.references,
            (std::vector<proto::Id16>{hash16("first@x"), hash16("second@x")}));
  const auto only_reply = parsed("Message-ID: <r@x>\r\nIn-Reply-To: <Second@x>\r\n\r\n");
  EXPECT_EQ(only_reply.item.message_id, hash16("second@x"));
}

TEST(MailImport, FixedFieldsAndDates) {
  struct Case {
    const char* date;
    std::uint64_t seconds;
  };
  // 23:13:20 at +0100 is 22:13:20 UTC, the same second as the row before. The date field is
  // unsigned: an hour before 1970 becomes 0 and not a huge number. An unreadable or absent date
  // gives 0 as well.
  for (const Case& c : {Case{"Date: Tue, 14 Nov 2023 22:13:20 +0000\r\n", 1700000000},
                        Case{"Date: Tue, 14 Nov 2023 23:13:20 +0100\r\n", 1700000000},
                        Case{"Date: Wed, 31 Dec 1969 23:00:00 +0000\r\n", 0},
                        Case{"Date: not a date\r\n", 0}, Case{"", 0}}) {
    const auto m = parsed(std::string(c.date) + "Subject: x\r\n\r\n");
    EXPECT_EQ(m.item.date, c.seconds) << c.date;
  }
  // Of two From addresses the first is kept. The group in To is dissolved into its members, which
  // makes three recipients together with the one before it. Encoded words are decoded both in
  // names and in the subject.
  const auto m = parsed(
      "From: \"Ann A\" <ann@example.org>, bob@example.org\r\nTo: c@example.org, Group: d@example.org, "
      "e@example.org;\r\nCc: =?UTF-8?B?R3LDvMOfZQ==?= <f@example.org>\r\nSubject: =?UTF-8?B?R3LDvMOfZQ==?=\r\n\r\n"
      "Hello\r\n");
  // These values do not come from the message: an imported item goes to the archive and counts as
  // read, with the other flags off.
  EXPECT_EQ(m.item.origin, proto::MailOrigin::Imported);
  EXPECT_EQ(m.item.folder, proto::FolderRef::of(proto::FolderRef::kArchive));
  EXPECT_TRUE(m.item.read);
  EXPECT_FALSE(m.item.has_attachments || m.item.starred || m.item.pinned || m.item.kept);
  EXPECT_EQ(m.content.subject, "Grüße");
  EXPECT_EQ(m.content.from, (ImportedAddress{"Ann A", "ann@example.org"}));
  ASSERT_EQ(m.content.to.size(), 3u);
  EXPECT_EQ(m.content.to[2].address, "e@example.org");
  EXPECT_EQ(m.content.cc, (std::vector<ImportedAddress>{{"Grüße", "f@example.org"}}));
  EXPECT_EQ(m.content.text, "Hello\r\n");
  EXPECT_EQ(m.content.html, std::nullopt);
}

// Each part must start with its own "--ZZ" line and end with a line break, because the closing
// boundary is put directly behind the last one. The fixed Message-ID means that all messages built
// here share one item id.
std::string multipart_with(const std::string& parts) {
  return "Message-ID: <m@x>\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=ZZ\r\n\r\n" +
         parts + "--ZZ--\r\n";
}

// The first plain text and the first HTML part become the bodies, and the other three become
// attachments, in the order of the message.
TEST(MailImport, Attachments) {
  const auto m = parsed(multipart_with(
      "--ZZ\r\nContent-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: "
      "quoted-printable\r\n\r\nGr=FC=DFe\r\n"
      "--ZZ\r\nContent-Type: text/html\r\n\r\n<p onclick=\"x()\">Hi</p><script>bad()</script>\r\n"
      "--ZZ\r\nContent-Disposition: attachment; filename=raw.bin\r\nContent-Transfer-Encoding: base64\r\n\r\nAAEC\r\n"
      "--ZZ\r\nContent-Type: text\r\nContent-Disposition: attachment\r\n\r\nplain\r\n"
      "--ZZ\r\nContent-Type: image/PNG; name=\"p.png\"\r\n\r\nxx\r\n"));
  // FC and DF are ü and ß in Latin-1. The line break before the next boundary belongs to the
  // boundary, so the text has none at its end.
  EXPECT_EQ(m.content.text, "Grüße");
  ASSERT_TRUE(m.content.html);
  // The HTML is filtered on import: the script element and the event attribute must be gone while
  // the visible text stays.
  EXPECT_EQ(m.content.html->find("script"), std::string::npos);
  EXPECT_EQ(m.content.html->find("onclick"), std::string::npos);
  EXPECT_NE(m.content.html->find("Hi"), std::string::npos);
  ASSERT_EQ(m.content.attachments.size(), 3u);
  // This part names no type and gets application/octet-stream. The types of the next two are kept
  // exactly as written, with a missing subtype or capital letters. The image has no disposition;
  // its name comes from the name parameter of its Content-Type.
  EXPECT_EQ(m.content.attachments[0],
            (ImportedAttachment{"application/octet-stream", proto::Bytes{0, 1, 2}, "raw.bin"}));
  EXPECT_EQ(m.content.attachments[1].content_type, "text");
  EXPECT_EQ(m.content.attachments[1].file_name, std::nullopt);
  EXPECT_EQ(m.content.attachments[2].content_type, "image/PNG");
  EXPECT_EQ(m.content.attachments[2].file_name, "p.png");
  EXPECT_TRUE(m.item.has_attachments);

  std::string many;
  // 257 parts with the names 0 to 256. The first 256 are kept, so the last name is 255, and the
  // surplus one is dropped without an error.
  for (int i = 0; i < 257; ++i) {
    many += "--ZZ\r\nContent-Type: application/x-n\r\nContent-Disposition: attachment; filename=" +
            std::to_string(i) + "\r\n\r\n" + std::to_string(i) + "\r\n";
  }
  const auto full = parsed(multipart_with(many));
  ASSERT_EQ(full.content.attachments.size(), 256u);
  EXPECT_EQ(full.content.attachments.back().file_name, "255");
}

// GMime's own reading of a message's first part (a text part, in UTF-8) and its second (the
// content with its transfer encoding undone), the reading the import must give.
struct GMimeReading {
  std::string text;
  proto::Bytes content;
};
// The message must be a multipart whose first part is text and whose second is a leaf part, since
// the casts below depend on it. If GMime cannot parse the message, both fields stay empty.
GMimeReading gmime_reading(const std::string& message) {
  g_mime_init();
  GMimeReading out;
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(message.data(), message.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* parsed_message = g_mime_parser_construct_message(parser, nullptr);
  if (parsed_message != nullptr) {
    GMimeMultipart* parts = GMIME_MULTIPART(g_mime_message_get_mime_part(parsed_message));
    char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(g_mime_multipart_get_part(parts, 0)));
    // Copied from a C string, so the expected text cannot contain a NUL. The text is allocated for
    // the caller and has to be released with g_free.
    out.text = text != nullptr ? text : "";
    g_free(text);
    // Writing the wrapper to a stream undoes the transfer encoding, so the sink receives the
    // decoded bytes.
    GMimeStream* sink = g_mime_stream_mem_new();
    g_mime_data_wrapper_write_to_stream(
        g_mime_part_get_content(GMIME_PART(g_mime_multipart_get_part(parts, 1))), sink);
    const GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(sink));
    // The array belongs to the sink, so it must be copied before the sink is released.
    out.content.assign(bytes->data, bytes->data + bytes->len);
    g_object_unref(sink);
    g_object_unref(parsed_message);
  }
  g_object_unref(parser);
  g_object_unref(stream);
  return out;
}

// Base64 of `bytes` in lines of `width` characters (0: one line), each ended by `newline`.
std::string base64_body(std::string_view bytes, std::size_t width, std::string_view newline) {
  const std::string flat = proto::base64_encode(view_of(bytes));
  // Empty input still gives one line break here, whereas with a width it gives no line at all.
  // Both forms of an empty part are thus tried.
  if (width == 0) return flat + std::string(newline);
  std::string out;
  // The last line may be shorter than the width: 58 bytes encode to 80 characters, one line of 76
  // and one of 4.
  for (std::size_t at = 0; at < flat.size(); at += width)
    out.append(flat.substr(at, width)).append(newline);
  return out;
}

TEST(MailImport, Base64PartsReadAsGMimeReadsThem) {
  std::string binary;
  // 7 is odd, so each run of 256 steps meets every byte value once, and adding i / 256 shifts the
  // next run so that the runs differ.
  for (int i = 0; i < 4000; ++i) binary.push_back(static_cast<char>((i * 7 + i / 256) & 0xFF));
  // Contains characters of two, three and four octets. The loop below cuts it by octets, not
  // characters: with n = 3 it leaves "Gr" and the first half of ü, so broken UTF-8 is compared as
  // well.
  std::string text;
  while (text.size() < 3000) text += "Grüße aus dem Hafen, 日本 🐟 <p>&amp;</p> ";
  struct Case {
    const char* name;
    const char* charset;  // of the text part; none: no charset parameter
    std::string text_body;
    std::string content_body;
  };
  std::vector<Case> cases;
  // 0 to 3 cover an empty part and each padding length. 57 bytes fill one line of 76 characters
  // exactly, so 56 and 58 lie just beside the point where a second line begins. 4000 is longer
  // than the text, which is then taken whole.
  for (const std::size_t n : {0, 1, 2, 3, 56, 57, 58, 4000}) {
    const std::string bytes = binary.substr(0, n);
    const std::string words = text.substr(0, std::min(n, text.size()));
    cases.push_back({"crlf lines of 76", "utf-8", base64_body(words, 76, "\r\n"),
                     base64_body(bytes, 76, "\r\n")});
    cases.push_back(
        {"lf lines of 64", "UTF-8", base64_body(words, 64, "\n"), base64_body(bytes, 64, "\n")});
    cases.push_back(
        {"one line", nullptr, base64_body(words, 0, "\r\n"), base64_body(bytes, 0, "\r\n")});
    cases.push_back({"lines of 4 and a blank line", "utf-8", base64_body(words, 4, "\r\n") + "\r\n",
                     base64_body(bytes, 4, "\r\n") + "\r\n\r\n"});
  }
  // Texts the exact reader refuses, read by GMime's filter: stray characters, padding inside,
  // a cut last group, unused bits set, the URL-safe alphabet, a lone CR.
  const std::string sample = base64_body(binary.substr(0, 100), 76, "\r\n");
  cases.push_back(
      {"a space", "utf-8", "R3L 8w5l\r\n", sample.substr(0, 20) + " " + sample.substr(20)});
  cases.push_back(
      {"a stray character", "utf-8", "R3L!8w5l\r\n", sample.substr(0, 9) + "*" + sample.substr(9)});
  cases.push_back({"padding inside", "utf-8", "QQ==QUJD\r\n", "QQ==QUJD\r\nQQ==\r\n"});
  cases.push_back({"no padding", "utf-8", "QUJDRA\r\n", "QQ\r\n"});
  // R is 17, binary 010001. Its top two bits complete the byte 0x41 and the last four, which
  // should be zero, are 0001.
  cases.push_back({"unused bits set", "utf-8", "QR==\r\n", "QUJDRB==\r\n"});
  cases.push_back({"URL-safe alphabet", "utf-8", "-_-_\r\n", "ab-_cd__\r\n"});
  cases.push_back({"a lone CR", "utf-8", "QUJD\rRA==\r\n", "QUJD\rQUJD\n"});
  // Texts the conversion to UTF-8 decides: a NUL, bytes that are no UTF-8, another charset.
  cases.push_back(
      {"a NUL", "utf-8", base64_body(std::string("ab\0cd", 5), 76, "\r\n"), "AAEC\r\n"});
  // E9 and FF do not fit in UTF-8 here, and C3 is the start of a character that is cut off. The
  // same E9 is a valid é in the latin-1 case below.
  cases.push_back({"no UTF-8", "utf-8", base64_body("caf\xE9 \xFF\xC3", 76, "\r\n"), "AAEC\r\n"});
  cases.push_back(
      {"no UTF-8, no charset", nullptr, base64_body("caf\xE9", 76, "\r\n"), "AAEC\r\n"});
  cases.push_back({"latin-1", "iso-8859-1", base64_body("caf\xE9", 76, "\r\n"), "AAEC\r\n"});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The boundary of the second part follows text_body directly, so a body that is not empty has
    // to end in a line break.
    const std::string message = multipart_with(
        std::string("--ZZ\r\nContent-Type: text/plain") +
        (c.charset != nullptr ? std::string("; charset=") + c.charset : std::string()) +
        "\r\nContent-Transfer-Encoding: base64\r\n\r\n" + c.text_body +
        "--ZZ\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; "
        "filename=a.bin\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
        c.content_body);
    const GMimeReading expected = gmime_reading(message);
    const auto m = parsed(message);
    // Nothing is compared with the source bytes here, only with GMime's result, because many of
    // these bodies have no single correct decoding.
    EXPECT_EQ(m.content.text, expected.text);
    ASSERT_EQ(m.content.attachments.size(), 1u);
    EXPECT_EQ(m.content.attachments[0].data, expected.content);
  }
  // The readings above are the bytes themselves where the text is whole.
  const auto whole = parsed(multipart_with(
      "--ZZ\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: "
      "base64\r\n\r\n" +
      base64_body(text, 76, "\r\n") +
      "--ZZ\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: "
      "base64\r\n\r\n" +
      base64_body(binary, 76, "\r\n")));
  EXPECT_EQ(whole.content.text, text);
  ASSERT_EQ(whole.content.attachments.size(), 1u);
  EXPECT_EQ(whole.content.attachments[0].data, proto::Bytes(binary.begin(), binary.end()));
}

TEST(MailImport, SizeLimits) {
  const std::string head = "Subject: big\r\nContent-Type: text/html\r\n\r\n";
  // One byte more than 10 MiB. The HTML is then present but empty, which differs from a message
  // without HTML, where the field has no value.
  std::string html = head + std::string(10485761, 'a');
  const auto big_html = parsed(html);
  EXPECT_EQ(big_html.content.html, std::string());

  std::string exact = "Subject: exact\r\n\r\n";
  // resize fills the body until headers and body together reach the limit, which is still
  // accepted. One byte more and the whole message is refused.
  exact.resize(kImportMessageMaxBytes, 'b');
  EXPECT_TRUE(parse_imported_message(view_of(exact)));
  exact.push_back('b');
  EXPECT_EQ(parse_imported_message(view_of(exact)).error(), ImportError::TooLarge);
}

TEST(MailImport, DeepNesting) {
  // 5000 multiparts, each the only part of the one around it and none closed. Reading must not
  // exhaust the stack.
  std::string text = "Content-Type: multipart/mixed; boundary=b0\r\n\r\n";
  for (int i = 1; i < 5000; ++i) {
    text += "--b" + std::to_string(i - 1) + "\r\nContent-Type: multipart/mixed; boundary=b" +
            std::to_string(i) + "\r\n\r\n";
  }
  text += "--b4999\r\nContent-Disposition: attachment\r\n\r\ndeep\r\n";
  const auto m = parse_imported_message(view_of(text));
  ASSERT_TRUE(m);
  // Leaves open whether the innermost attachment is reached or cut off by a depth limit; only
  // success and no duplicates are required.
  EXPECT_LE(m->content.attachments.size(), 1u);
}

TEST(MailImport, SplitsMbox) {
  // Exactly one ">" is taken from a quoted From line: ">From" becomes "From" and ">>From" becomes
  // ">From". ">Fromage" is left alone because no blank follows "From".
  const std::string mbox =
      "From a@x Thu Jan  1 00:00:00 1970\nSubject: one\n\n>From quoted\n>>From twice\n>Fromage\n\n"
      "From b@x Thu Jan  1 00:00:00 1970\nSubject: two\n\nbody\n";
  const auto split = split_mbox(view_of(mbox));
  ASSERT_TRUE(split);
  ASSERT_EQ(split->messages.size(), 2u);
  EXPECT_EQ(split->skipped, 0u);
  // The blank line before the next From line separates; it belongs to neither message.
  EXPECT_EQ(split->messages[0], "Subject: one\n\nFrom quoted\n>From twice\n>Fromage\n");
  EXPECT_EQ(split->messages[1], "Subject: two\n\nbody\n");
  const auto one = parsed(split->messages[0]);
  EXPECT_EQ(one.content.text, "From quoted\n>From twice\n>Fromage\n");
  // An empty file is a success with no messages, not an error.
  EXPECT_EQ(split_mbox(view_of(""))->messages.size(), 0u);
}

TEST(MailImport, MboxMessageLimit) {
  std::string mbox;
  // Each message below is 7 + 5 + 1 = 13 bytes long. The loop runs to kMboxMessagesMax inclusive,
  // so it writes one message too many.
  mbox.reserve(13 * (kMboxMessagesMax + 1));
  for (std::size_t i = 0; i <= kMboxMessagesMax; ++i) mbox += "From x\nA: b\n\n";
  EXPECT_EQ(split_mbox(view_of(mbox)).error(), MboxError::TooManyMessages);
}

// An id in state.pruned is not used again; another is derived from it. The derivation depends only
// on the state and the id, so repeated calls agree, and it goes on as long as the result is pruned
// too.
TEST(MailImport, DeletedIdsGetFreshOnes) {
  sync::SyncState state;
  const proto::Id16 id = hash16("abc@x");
  EXPECT_EQ(imported_item_id(state, id), id);
  state.pruned.insert(id);
  const proto::Id16 fresh = imported_item_id(state, id);
  EXPECT_NE(fresh, id);
  EXPECT_EQ(imported_item_id(state, id), fresh);  // the same answer for the same state
  state.pruned.insert(fresh);
  const proto::Id16 third = imported_item_id(state, id);
  EXPECT_NE(third, fresh);
  EXPECT_NE(third, id);
}

TEST(MailImport, ExportRoundTrip) {
  std::string mbox;
  std::vector<ExportMessage> sent;
  std::vector<ExportBodies> bodies;
  std::vector<std::vector<ExportAttachment>> attachments;
  // The remainders of i mix the features so that many combinations occur. For i = 7: a sender
  // name, a subject with 21 x and " Grüße", references to 0, 1 and 2, no HTML, and one attachment
  // of 700 bytes.
  for (int i = 0; i < 50; ++i) {
    ExportMessage m;
    m.from = {"u" + std::to_string(i), i % 2 ? "Ünï " + std::to_string(i) : "", std::nullopt};
    m.to = {{"r", "R, " + std::to_string(i), std::nullopt}};
    m.subject = i % 5 == 0 ? ""
                           : "Subject " + std::string(static_cast<std::size_t>(i * 3), 'x') +
                                 (i % 3 ? " Grüße" : "");
    m.date = 1600000000 + i * 86400;
    // Only the first byte of the id is set, in the same way as for the message ids below, so
    // message i answers message i - 1.
    if (i > 0) m.in_reply_to = proto::Id16{static_cast<std::uint8_t>(i - 1)};
    for (int r = 0; r < i % 4; ++r)
      m.references.push_back(proto::Id16{static_cast<std::uint8_t>(r)});
    // The line starting with "From " would split the message in the mbox if it were not quoted.
    // The text ends with a line break except when the ä is added.
    ExportBodies b{"Text " + std::to_string(i) + "\nFrom line\n" + (i % 4 == 0 ? "ä" : ""),
                   i % 3 == 0 ? "<p>Html " + std::to_string(i) + "</p>" : ""};
    std::vector<ExportAttachment> atts;
    for (int a = 0; a < i % 3; ++a) {
      proto::Bytes data(static_cast<std::size_t>(100 * i + a));
      for (std::size_t k = 0; k < data.size(); ++k)
        data[k] = static_cast<std::uint8_t>(k * (a + 3));
      atts.push_back({"file" + std::to_string(a) + (a ? ".bin" : " ä.txt"),
                      a ? "application/octet-stream" : "text/plain", data});
    }
    proto::Id16 id{};
    id[0] = static_cast<std::uint8_t>(i);
    // x.invalid becomes the domain of the Message-ID and of the sender address, as checked after
    // the import.
    const auto eml = write_export_rfc822(id, m, b, atts, "x.invalid");
    ASSERT_TRUE(eml);
    // The single file reads back directly.
    const auto direct = parsed(*eml);
    EXPECT_EQ(direct.content.subject, m.subject);
    append_mbox_message(mbox, *eml, m.date);
    sent.push_back(m);
    bodies.push_back(b);
    attachments.push_back(atts);
  }
  const auto split = split_mbox(view_of(mbox));
  ASSERT_TRUE(split);
  ASSERT_EQ(split->messages.size(), 50u);
  // Drops every CR, so that the texts can be compared whichever line ending the import returns.
  const auto lf = [](std::string s) {
    std::string out;
    for (char c : s) {
      if (c != '\r') out.push_back(c);
    }
    return out;
  };
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    const auto m = parsed(split->messages[static_cast<std::size_t>(i)]);
    proto::Id16 id{};
    id[0] = static_cast<std::uint8_t>(i);
    std::string id_text;
    static constexpr char k[] = "0123456789abcdef";
    // High half first, then low: for i = 31 the first byte 0x1F gives "1f", followed by 30 zeros.
    // The digits are lower case, so normalizing the id leaves them unchanged.
    for (auto b : id) id_text += {k[b >> 4], k[b & 15]};
    EXPECT_EQ(m.item.id, hash16(id_text + "@x.invalid"));
    EXPECT_EQ(m.item.date, static_cast<std::uint64_t>(sent[i].date));
    EXPECT_EQ(m.content.subject, sent[i].subject);
    // Only the number of references and the presence of a reply id are compared, because the
    // imported ids are hashes of the exported ones and not equal to them.
    EXPECT_EQ(m.item.references.size(), sent[i].references.size());
    EXPECT_EQ(m.item.in_reply_to.has_value(), sent[i].in_reply_to.has_value());
    EXPECT_EQ(lf(m.content.text), bodies[i].text);
    // An empty HTML body must not be exported as an empty part, or the import would return an
    // empty string instead of no value.
    if (bodies[i].html.empty()) {
      EXPECT_EQ(m.content.html, std::nullopt);
    } else {
      // Plain paragraph markup has to pass the HTML filter unchanged.
      EXPECT_EQ(m.content.html, bodies[i].html);
    }
    ASSERT_EQ(m.content.attachments.size(), attachments[i].size());
    for (std::size_t a = 0; a < attachments[i].size(); ++a) {
      EXPECT_EQ(m.content.attachments[a].data, attachments[i][a].data);
      EXPECT_EQ(m.content.attachments[a].file_name, attachments[i][a].file_name);
      EXPECT_EQ(m.content.attachments[a].content_type, attachments[i][a].content_type);
    }
    ASSERT_TRUE(m.content.from);
    EXPECT_EQ(m.content.from->address, sent[i].from.handle + "@x.invalid");
  }
}

}  // namespace
}  // namespace vantrel::mail
