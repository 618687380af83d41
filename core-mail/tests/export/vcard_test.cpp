/*
 * Tests vCard text in both directions: parse_vcards on hand-written input, write_vcards against
 * exact output, a round trip through both, and the written text as Python's vobject reads it.
 * card_text puts the begin, version and end lines around a body, and both the reader's input and
 * the writer's expected output are built with it.
 */
#include <gtest/gtest.h>

#include <string>

#include "vantrel/mail/export/vcard.hpp"
#include "vantrel/testing/python.hpp"

namespace vantrel::mail {
namespace {

std::string card_text(const std::string& body) {
  return "BEGIN:VCARD\r\nVERSION:3.0\r\n" + body + "END:VCARD\r\n";
}

TEST(VCard, ReadsCardsLeniently) {
  std::string emails;
  // Seventeen addresses, e0 to e16, go one past what a card keeps: the first 16 stay, so the last
  // one kept is e15, and the extra one is dropped without an error.
  for (int i = 0; i < 17; ++i) emails += "EMAIL;TYPE=internet:e" + std::to_string(i) + "@x\r\n";
  const std::string text =
      "PRODID:before the first card\r\n" +
      card_text(
          "FN:  Bob Builder \r\nNICKNAME:Bob,Robert\r\nNICKNAME:Rob\r\n"
          "NOTE: keeps\\nlines \r\nIMPP:vantrel:first@svc\r\nX-VANTREL-ID: real@svc \r\n"
          "IMPP:vantrel:later@svc\r\nN:Builder;Bob;;;\r\nTEL;home:1\r\n" +
          emails) +
      "X-NOTE;P=1:between cards\r\nFN:not in a card\r\n" +
      card_text("FN:Caps\r\nIMPP:VANTREL:caps@svc\r\n") +
      card_text("item1.EMAIL:a@x\r\nIMPP:vantrel:only@svc\r\nX-VANTREL-ID:\r\n");
  auto cards = parse_vcards(text);
  ASSERT_TRUE(cards) << static_cast<int>(cards.error());
  ASSERT_EQ(cards->size(), 3u);
  const VCardEntry& bob = (*cards)[0];
  // The name is trimmed but the note keeps its outer spaces. The nickname is the first entry of
  // the first NICKNAME line, so neither "Robert" nor the later "Rob" replaces it.
  EXPECT_EQ(bob.name, "Bob Builder");
  EXPECT_EQ(bob.nickname, "Bob");
  EXPECT_EQ(bob.note, " keeps\nlines ");
  EXPECT_EQ(bob.id, "real@svc");
  ASSERT_EQ(bob.emails.size(), 16u);
  EXPECT_EQ(bob.emails.back(), "e15@x");
  // The scheme in IMPP is compared with its case, so "VANTREL:caps@svc" gives no id at all, while
  // property names may carry a group prefix such as "item1.".
  EXPECT_EQ((*cards)[1].id, std::nullopt);
  EXPECT_EQ((*cards)[2].emails, (std::vector<std::string>{"a@x"}));
  EXPECT_EQ((*cards)[2].id, "");  // X-VANTREL-ID replaces an id from IMPP, even an empty one
}

TEST(VCard, ReadFaults) {
  // Three broken structures: an end with no open card, a begin inside an open card (the lower-case
  // "vcard" still counts as one), and input that stops before the card ends.
  EXPECT_EQ(parse_vcards("END:VCARD\r\n").error(), ContentError::Malformed);
  EXPECT_EQ(parse_vcards("BEGIN:VCARD\r\nBEGIN:vcard\r\nEND:VCARD\r\n").error(),
            ContentError::Malformed);
  EXPECT_EQ(parse_vcards("BEGIN:VCARD\r\nFN:open\r\n").error(), ContentError::Malformed);
  std::string many;
  for (int i = 0; i < 5000; ++i) many += "BEGIN:VCARD\nEND:VCARD\n";
  auto five_thousand = parse_vcards(many);
  ASSERT_TRUE(five_thousand);
  EXPECT_EQ(five_thousand->size(), 5000u);
  // 5000 cards are the most one input may hold; one more fails the whole read instead of returning
  // the first 5000.
  EXPECT_EQ(parse_vcards(many + "BEGIN:VCARD\nEND:VCARD\n").error(), ContentError::TooLarge);
}

TEST(VCard, WritesCards) {
  struct Case {
    VCardEntry card;
    std::string body;
  };
  // A blank name falls back to the id, and with neither of them FN and N are still written, empty.
  // The whole name goes into the first part of N, with its commas and semicolons escaped, and the
  // control byte in an id is dropped. The photo type comes from the leading bytes: GIF data and a
  // JPEG start cut to two bytes write no PHOTO line, while FF D8 FF is written as "/9j/".
  const Case cases[] = {
      {VCardEntry{"   ", "", "", {}, "id@svc", std::nullopt},
       "FN:id@svc\r\nN:id@svc;;;;\r\nX-VANTREL-ID:id@svc\r\nIMPP:vantrel:id@svc\r\n"},
      {VCardEntry{}, "FN:\r\nN:;;;;\r\n"},
      {VCardEntry{"Doe, John; Jr", "JJ", "a\nb", {"j@x", "k@x"}, "j\x01@svc", std::nullopt},
       "FN:Doe\\, John\\; Jr\r\nN:Doe\\, John\\; Jr;;;;\r\nNICKNAME:JJ\r\nNOTE:a\\nb\r\n"
       "X-VANTREL-ID:j@svc\r\nIMPP:vantrel:j@svc\r\nEMAIL:j@x\r\nEMAIL:k@x\r\n"},
      {VCardEntry{"G", "", "", {}, std::nullopt, proto::Bytes{'G', 'I', 'F', '8', '9', 'a'}},
       "FN:G\r\nN:G;;;;\r\n"},
      {VCardEntry{"J", "", "", {}, std::nullopt, proto::Bytes{0xFF, 0xD8, 0xFF}},
       "FN:J\r\nN:J;;;;\r\nPHOTO;ENCODING=b;TYPE=JPEG:/9j/\r\n"},
      {VCardEntry{"P", "", "", {}, std::nullopt, proto::Bytes{0x89, 'P', 'N', 'G', 0}},
       "FN:P\r\nN:P;;;;\r\nPHOTO;ENCODING=b;TYPE=PNG:iVBORwA=\r\n"},
      {VCardEntry{"W",
                  "",
                  "",
                  {},
                  std::nullopt,
                  proto::Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'}},
       "FN:W\r\nN:W;;;;\r\nPHOTO;ENCODING=b;TYPE=WEBP:UklGRgAAAABXRUJQ\r\n"},
      {VCardEntry{"S", "", "", {}, std::nullopt, proto::Bytes{0xFF, 0xD8}}, "FN:S\r\nN:S;;;;\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(write_vcards({c.card}), card_text(c.body)) << c.card.name;
  }
  // Written cards read back (the photo is never read).
  std::vector<VCardEntry> cards;
  for (const Case& c : cases) {
    VCardEntry e = c.card;
    e.photo.reset();
    cards.push_back(e);
  }
  auto back = parse_vcards(write_vcards(cards));
  ASSERT_TRUE(back);
  // Index 2 is the card with a comma, a semicolon and a line feed, so it shows that reading undoes
  // the escapes. Its id comes back without the control byte, so it differs from the one that went
  // in.
  EXPECT_EQ((*back)[2].name, "Doe, John; Jr");
  EXPECT_EQ((*back)[2].id, "j@svc");
  EXPECT_EQ((*back)[2].note, "a\nb");
}

TEST(VCard, IndependentReaderAgrees) {
  VANTREL_PYTHON_WITH(python, "vobject");
  const std::string script = R"(
import sys, vobject
for card in vobject.readComponents(open(sys.argv[1], encoding='utf-8').read()):
    print(card.fn.value)
    print(','.join(e.value for e in card.contents.get('email', [])))
    print(card.contents['x-vantrel-id'][0].value if 'x-vantrel-id' in card.contents else '-')
    print(len(card.photo.value) if 'photo' in card.contents else 0)
)";
  // The first card has text that needs escaping and a 3000-byte photo, which is 4000 base64
  // characters, so a long value must survive the second reader. Only its first four bytes are set,
  // enough to be written as a PNG.
  std::vector<VCardEntry> cards = {
      VCardEntry{"Ann Öberg, PhD",
                 "Annie",
                 "line1\nline2",
                 {"ann@example.org", "a2@example.org"},
                 "ann@svc",
                 proto::Bytes(3000, 0)},
      VCardEntry{"", "", "", {}, "nameless@svc", std::nullopt},
  };
  (*cards[0].photo)[0] = 0x89;
  (*cards[0].photo)[1] = 'P';
  (*cards[0].photo)[2] = 'N';
  (*cards[0].photo)[3] = 'G';
  const auto result = testing::run_python_script(python, script, write_vcards(cards));
  ASSERT_EQ(result.status, 0) << result.output;
  // The script prints four lines per card: name, joined addresses, id and photo length. The second
  // card has no name, so its id appears as the name too, followed by an empty address line and a
  // photo length of 0.
  EXPECT_EQ(result.lines(),
            (std::vector<std::string>{"Ann Öberg, PhD", "ann@example.org,a2@example.org", "ann@svc",
                                      "3000", "nameless@svc", "", "nameless@svc", "0"}));
}

}  // namespace
}  // namespace vantrel::mail
