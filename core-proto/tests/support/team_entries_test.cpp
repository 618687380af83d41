/*
 * Checks the binary form of a list of team entries by comparing the encoder and decoder with bytes
 * built by hand. The local helpers write the expected layout without calling the list encoder, so
 * a mistake shared by both directions still shows up. Reader tests cover the count, the length of
 * each text, the version and the end of the input; writer tests cover the number of entries and
 * the total size.
 */
#include <gtest/gtest.h>

#include <string>

#include "vantrel/proto/support/team_entries.hpp"
#include "vantrel/testing/hex.hpp"

namespace vantrel::proto {
namespace {

using testing::bytes;
using testing::joined;

// The length goes first as a varint, then the bytes. Nothing is capped here, so a test can write a
// field that is one byte too long.
Bytes text_field(std::size_t len, char fill) {
  Bytes out;
  encode_varint_u64(out, len);
  out.insert(out.end(), len, static_cast<std::uint8_t>(fill));
  return out;
}

// One entry written out: id 16 bytes of 0x11, at 300, then the three texts.
Bytes entry_bytes(std::size_t author, std::size_t record, std::size_t text) {
  // 300 as a varint is AC 02: the low seven bits are 0x2C = 44, and 2 x 128 = 256 makes up the
  // rest.
  return joined({Bytes(16, 0x11), bytes({0xAC, 0x02}), text_field(author, 'a'),
                 text_field(record, 'r'), text_field(text, 't')});
}

// A list starts with the version byte 0 and the entry count; the entries follow with nothing
// between them.
Bytes list_of(std::initializer_list<Bytes> entries) {
  Bytes out{0};
  encode_varint_u64(out, entries.size());
  for (const auto& e : entries) out.insert(out.end(), e.begin(), e.end());
  return out;
}

TeamEntry entry(std::size_t text_len, std::uint8_t id = 0x11) {
  TeamEntry e;
  e.id.fill(id);
  e.at = 300;
  e.author = *BoundedString<64>::copy("Support desk");
  e.record = *BoundedString<4096>::copy(R"({"kind":"note"})");
  e.text = *BoundedString<80000>::from(std::string(text_len, 't'));
  return e;
}

TEST(TeamEntries, ReadsAndWritesTheList) {
  EXPECT_EQ(decode_team_entry_list(bytes({0, 0})), std::vector<TeamEntry>{});
  const Bytes one = list_of({entry_bytes(2, 3, 4)});
  const auto read = decode_team_entry_list(one);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0].at, 300u);
  EXPECT_EQ((*read)[0].author.str(), "aa");
  EXPECT_EQ((*read)[0].record.str(), "rrr");
  EXPECT_EQ((*read)[0].text.str(), "tttt");
  EXPECT_EQ(encode_team_entry_list(*read), one);

  const std::vector<TeamEntry> two = {entry(10, 1), entry(0, 2)};
  const auto written = encode_team_entry_list(two);
  ASSERT_TRUE(written);
  EXPECT_EQ(decode_team_entry_list(*written), two);
}

TEST(TeamEntries, ReaderBounds) {
  const auto wire = [](WireErrorKind k) { return std::unexpected(ProtoError::wire_error(k)); };
  // 201 announced with 201 bytes left: refused before an entry is read (entries of zero bytes
  // would otherwise run out of input first).
  EXPECT_EQ(decode_team_entry_list(joined({bytes({0, 0xC9, 0x01}), Bytes(201, 0)})),
            wire(WireErrorKind::Custom));
  struct Case {
    const char* what;
    Bytes entry;
    bool ok;
  };
  // Each row stretches one text and leaves the other two empty, so a refusal can come only from
  // the field named in the row.
  const Case cases[] = {
      {"author of 64 bytes", entry_bytes(64, 0, 0), true},
      {"author of 65 bytes", entry_bytes(65, 0, 0), false},
      {"record of 4,096 bytes", entry_bytes(0, 4096, 0), true},
      {"record of 4,097 bytes", entry_bytes(0, 4097, 0), false},
      {"text of 80,000 bytes", entry_bytes(0, 0, 80000), true},
      {"text of 80,001 bytes", entry_bytes(0, 0, 80001), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto read = decode_team_entry_list(list_of({c.entry}));
    if (c.ok) {
      EXPECT_TRUE(read);
    } else {
      EXPECT_EQ(read, wire(WireErrorKind::Custom));
    }
  }
  Bytes trailing = list_of({entry_bytes(1, 1, 1)});
  trailing.push_back(0);
  EXPECT_EQ(decode_team_entry_list(trailing), std::unexpected(ProtoError::trailing_bytes()));
  EXPECT_EQ(decode_team_entry_list(bytes({1, 0})),
            std::unexpected(ProtoError::unsupported_version(1)));
  // One entry is announced, but a single byte of its 16-byte id follows.
  EXPECT_EQ(decode_team_entry_list(bytes({0, 1, 0x11})), wire(WireErrorKind::UnexpectedEnd));
}

TEST(TeamEntries, WriterLimits) {
  // The texts are empty so that the number of entries is what refuses the list after one more is
  // added.
  std::vector<TeamEntry> full(kTeamEntriesMax, entry(0));
  EXPECT_TRUE(encode_team_entry_list(full));
  full.push_back(entry(0));
  EXPECT_EQ(encode_team_entry_list(full), std::unexpected(ErrorKind::ContentTooLarge));

  // Six long notes and one sized so the list is exactly 524,288 bytes, then one byte more.
  std::vector<TeamEntry> big(6, entry(80000));
  big.push_back(entry(0));
  const std::size_t short_list = encode_team_entry_list(big)->size();
  // An empty text has a 1-byte length and this one needs 3, hence the 2 taken off. In numbers: six
  // entries of 80050 bytes, one of 48 and a 2-byte head give 480350, which leaves 524288 - 480350
  // - 2 = 43936 characters.
  big.back().text = *BoundedString<80000>::from(
      std::string(kTeamEntryListMaxLen - short_list - 2, 't'));  // a 3-byte length
  const auto at_limit = encode_team_entry_list(big);
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->size(), kTeamEntryListMaxLen);
  EXPECT_EQ(decode_team_entry_list(*at_limit), big);
  big.back().text = *BoundedString<80000>::from(std::string(big.back().text.size() + 1, 't'));
  EXPECT_EQ(encode_team_entry_list(big), std::unexpected(ErrorKind::ContentTooLarge));
}

}  // namespace
}  // namespace vantrel::proto
