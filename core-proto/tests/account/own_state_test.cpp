/*
 * Checks how an account's own records (follow-ups, invite answers, contact notes and contact
 * groups) become bytes and are read back. A typical test fills a record, encodes it, then either
 * decodes it to the same value or damages it and expects a named error. The encoders write
 * over-full maps and over-long keys without complaint, so those limits show up in the decoders and
 * the validate functions; what encoding itself refuses is text that isn't UTF-8 and a contact
 * notes record over the size cap. Where a test needs bytes past such a refusal, it calls
 * encode_versioned or decode_versioned directly. The remaining tests cover which entry leaves a
 * full map, and hold decode_groups to the answers of the generic read.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "vantrel/proto/account/own_state.hpp"
#include "vantrel/testing/hex.hpp"

namespace vantrel::proto {
namespace {

using testing::from_hex;

// 32 hex digits, the shape a follow-up key is held to, so tests that damage something else can use
// it as the valid key.
const std::string kKey = "0123456789abcdef0123456789abcdef";

TEST(OwnStateRecords, EmptyRecordsAndGivenVectors) {
  // The two bytes are the version, 0, and an entry count of 0. The removed map of follow-ups and
  // contact notes adds no byte while it is empty.
  EXPECT_EQ(*encode_follow_ups({}), from_hex("0000"));
  EXPECT_EQ(*encode_invite_answers({}), from_hex("0000"));
  EXPECT_EQ(*encode_contact_notes({}), from_hex("0000"));
  EXPECT_EQ(decode_follow_ups(from_hex("0000")), FollowUps{});
  EXPECT_EQ(decode_invite_answers(from_hex("0000")), InviteAnswers{});
  EXPECT_EQ(decode_contact_notes(from_hex("0000")), ContactNotes{});

  // Groups have a third byte because a number follows the list: version 0, no groups, number 0.
  Bytes groups;
  ASSERT_TRUE(encode_contact_groups({}, groups));
  EXPECT_EQ(groups, from_hex("000000"));

  ContactGroups one{{ContactGroup{1, "A", {"b"}}}, 2};
  groups.clear();
  ASSERT_TRUE(encode_contact_groups(one, groups));
  // Field by field: version 00, one group 01, id 01, name 01 41 ("A"), one member 01, that member
  // 01 62 ("b"), and the closing number 02.
  EXPECT_EQ(groups, from_hex("000101014101016202"));
  EXPECT_EQ(decode_versioned<ContactGroups>(groups), one);

  FollowUps f;
  f.entries[kKey] = FollowUp{1700000000, 1699990000, false};
  // Version 0, one entry, then the key's length 0x20, which is 32. The key follows as plain text,
  // not as 16 packed bytes.
  Bytes want = from_hex("000120");
  want.insert(want.end(), kKey.begin(), kKey.end());
  // Both times are varints with the low seven bits first: 1700000000 becomes 80 E2 CF AA 06 and
  // 1699990000 becomes F0 93 CF AA 06. The last 00 is the false flag.
  for (auto b : from_hex("80E2CFAA06F093CFAA0600")) want.push_back(b);
  EXPECT_EQ(*encode_follow_ups(f), want);
  EXPECT_EQ(decode_follow_ups(want), f);
}

TEST(OwnStateRecords, EachRecordRoundTrips) {
  FollowUps f;
  f.entries[kKey] = {5, 4, true};
  // Upper-case hex must come back as it was written, since the key is compared as text. UINT64_MAX
  // is the widest value a time can hold and takes ten varint bytes.
  f.entries["ABCDEF0123456789ABCDEF0123456789"] = {UINT64_MAX, 0, false};
  EXPECT_EQ(decode_follow_ups(*encode_follow_ups(f)), f);

  InviteAnswers a;
  a.entries["meeting-1"] = {InviteAnswer::Tentative, 77};
  a.entries["meeting-2"] = {InviteAnswer::Declined, 78};
  // 256 bytes is the longest key that still reads; DecodeFailuresAreInvalidSettings shows 257
  // refused.
  a.entries[std::string(256, 'k')] = {InviteAnswer::Accepted, 0};
  EXPECT_EQ(decode_invite_answers(*encode_invite_answers(a)), a);

  ContactNotes n;
  n.entries["alice.abcd-efgh-jkmn"] = {"Al", "line one\n\tline two", 9};
  // Empty text and a zero time are values like others and must not make the entry vanish.
  n.entries["bob.0000-0000-0000"] = {"", "", 0};
  EXPECT_EQ(decode_contact_notes(*encode_contact_notes(n)), n);

  ContactGroups g{{ContactGroup{7, "Team", {"a", "b", "c"}}, ContactGroup{8, "", {}}}, 99};
  Bytes out{0xEE};  // appended after what the caller already has
  ASSERT_TRUE(encode_contact_groups(g, out));
  EXPECT_EQ(out[0], 0xEE);
  // The record begins after the byte that was already there, so that byte is skipped before
  // reading.
  EXPECT_EQ(decode_versioned<ContactGroups>(ByteView(out).subspan(1)), g);
}

// Decode and check failures, all reported as invalid_settings.
TEST(OwnStateRecords, DecodeFailuresAreInvalidSettings) {
  // Builds a one-entry record around any key through encode_versioned, which doesn't look at the
  // key's form. The flag is the last byte written, as the removed map is empty, so overwriting the
  // final byte changes the flag alone; the default of 0 leaves the record as encoded.
  auto follow_ups_with_key = [](std::string key, std::uint8_t flag = 0) {
    FollowUps f;
    f.entries[key] = {1, 1, false};
    Bytes b = *encode_versioned(f);
    b.back() = flag;
    return b;
  };
  EXPECT_TRUE(decode_follow_ups(follow_ups_with_key("0123456789ABCDEF0123456789ABCDEF")));
  // One digit short, one digit long, and the right length with a "g" in it: length and alphabet
  // are tested apart.
  for (const std::string& bad : {std::string(31, 'a'), std::string(33, 'a'),
                                 std::string("0123456789abcdeg0123456789abcdef")}) {
    EXPECT_EQ(decode_follow_ups(follow_ups_with_key(bad)).error(), ErrorKind::InvalidSettings)
        << bad;
  }
  // A flag byte of 2 is a bad bool inside.
  EXPECT_EQ(decode_follow_ups(follow_ups_with_key(kKey, 2)).error(), ErrorKind::InvalidSettings);
  // Version 1, trailing bytes, truncation.
  EXPECT_EQ(decode_follow_ups(from_hex("0100")).error(), ErrorKind::InvalidSettings);
  // The third byte sits where a removed map would begin. Taken as a count it says zero, and a
  // written empty map is refused too, so this input fails under either reading.
  EXPECT_EQ(decode_follow_ups(from_hex("000000")).error(), ErrorKind::InvalidSettings);
  // The count promises one entry and the input ends there.
  EXPECT_EQ(decode_follow_ups(from_hex("0001")).error(), ErrorKind::InvalidSettings);
  // An answer index past declined.
  EXPECT_EQ(decode_invite_answers(from_hex("00010178"
                                           "0300"))
                .error(),
            ErrorKind::InvalidSettings);
  // The same record with answer 2 in place of 3 reads, which pins the refusal above on that byte.
  // The fields are version 0, one entry, key "x", answer 2, time 0.
  EXPECT_TRUE(
      decode_invite_answers(from_hex("00010178"
                                     "0200")));

  // Two entries in descending key order fail the canonical check.
  EXPECT_EQ(decode_invite_answers(from_hex("0002"
                                           "016200"
                                           "00"
                                           "016100"
                                           "00"))
                .error(),
            ErrorKind::InvalidSettings);
  // The same two entries with "a" before "b" are accepted, so it was the order alone that failed.
  EXPECT_TRUE(
      decode_invite_answers(from_hex("0002"
                                     "0161"
                                     "0000"
                                     "0162"
                                     "0000")));

  // 2,001 entries decode but fail the check; 2,000 pass.
  InviteAnswers many;
  // The keys run from "k0" to "k1999", so "z" below is a new key and brings the count to 2,001
  // instead of replacing an entry.
  for (int i = 0; i < 2000; ++i) many.entries["k" + std::to_string(i)] = {};
  auto at_limit = encode_invite_answers(many);
  ASSERT_TRUE(at_limit);
  EXPECT_TRUE(decode_invite_answers(*at_limit));
  many.entries["z"] = {};
  // The encoder's result is dereferenced here: it writes the over-full map, and the refusal comes
  // from the decoder.
  EXPECT_EQ(decode_invite_answers(*encode_invite_answers(many)).error(),
            ErrorKind::InvalidSettings);
  InviteAnswers long_key;
  long_key.entries[std::string(257, 'k')] = {};
  EXPECT_EQ(decode_invite_answers(*encode_invite_answers(long_key)).error(),
            ErrorKind::InvalidSettings);
}

// A full map of 2,000 answers: "uid-0000" answered at 100 and every other at 500, at 1,000+i.
InviteAnswers full_answers(std::uint64_t other_at) {
  InviteAnswers map;
  for (int i = 0; i < 2000; ++i) {
    char uid[16];
    // Four padded digits make text order the same as number order, so "uid-0000" is the smallest
    // key as well as the oldest answer.
    std::snprintf(uid, sizeof uid, "uid-%04d", i);
    // With other_at at 1000, entry 1 gets 1001 and entry 1999 gets 2999. The times are all
    // different, so entry 0 at 100 is the one oldest answer.
    map.entries[uid] = {InviteAnswer::Accepted, i == 0 ? 100 : other_at + i};
  }
  return map;
}

TEST(InviteAnswerMap, FullMapDropsTheOldestAnswerNeverTheNewOne) {
  struct Case {
    const char* what;
    std::string uid;
    std::string gone;  // the entry that must have left
  } cases[] = {
      // Sorting before every stored UID must not make the new answer leave at once.
      {"new uid sorts first", "aaa", "uid-0000"},
      {"new uid sorts last", "zzz", "uid-0000"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh full map, because recording an answer drops an entry from it.
    auto map = full_answers(1000);
    record_invite_answer(map, c.uid, InviteAnswer::Declined, 5000);
    // One entry left and one came in, so the size stays at the cap of 2,000.
    EXPECT_EQ(map.entries.size(), 2000u) << c.what;
    ASSERT_TRUE(map.entries.contains(c.uid)) << c.what;
    EXPECT_EQ(map.entries.at(c.uid), (InviteAnswerEntry{InviteAnswer::Declined, 5000})) << c.what;
    EXPECT_FALSE(map.entries.contains(c.gone)) << c.what;
  }

  // Equal oldest times: the smallest UID leaves.
  InviteAnswers tied = full_answers(1000);
  // "uid-0007" now shares the oldest time, 100, with "uid-0000", so time alone no longer decides
  // which of them leaves.
  tied.entries["uid-0007"].answered_at = 100;
  // Time 1 is older than every stored answer. If the new entry were put in before the oldest was
  // picked, it would be the one to leave.
  record_invite_answer(tied, "new", InviteAnswer::Tentative, 1);
  EXPECT_FALSE(tied.entries.contains("uid-0000"));
  EXPECT_TRUE(tied.entries.contains("uid-0007"));
  // The new answer is the oldest of all and still stays.
  EXPECT_TRUE(tied.entries.contains("new"));
  // The result must still fit the decoder's limit of 2,000 entries, or the map could be written
  // but not read again.
  EXPECT_TRUE(decode_invite_answers(*encode_invite_answers(tied)));
}

TEST(InviteAnswerMap, AnsweringAgainReplacesWithoutGrowing) {
  InviteAnswers map;
  record_invite_answer(map, "meeting", InviteAnswer::Accepted, 10);
  record_invite_answer(map, "meeting", InviteAnswer::Declined, 20);
  EXPECT_EQ(map.entries.size(), 1u);
  EXPECT_EQ(map.entries.at("meeting"), (InviteAnswerEntry{InviteAnswer::Declined, 20}));

  // A full map answered again for a stored UID loses nothing.
  auto full = full_answers(1000);
  // The map is at its cap, but this UID already has an entry, so no room is needed. Its time moves
  // from 100 to 9000 and the count stays at 2,000.
  record_invite_answer(full, "uid-0000", InviteAnswer::Tentative, 9000);
  EXPECT_EQ(full.entries.size(), 2000u);
  EXPECT_EQ(full.entries.at("uid-0000").answered_at, 9000u);
}

// The same text rules are asked of the decoder and of validate_contact_notes, which must agree on
// every row. A note may hold line feeds and tabs; a nickname may not hold a line feed. Carriage
// return, DEL and C1 controls are refused where the rows place them. Lengths count characters: at
// most 64 in a nickname and 4,000 in a note.
TEST(OwnStateRecords, ContactNoteTextRules) {
  struct Case {
    const char* what;
    std::string nickname;
    std::string notes;
    bool ok;
  } cases[] = {
      {"plain", "Al", "hello", true},
      {"line feed in the note", "Al", "a\nb", true},
      {"tab in the note", "Al", "a\tb", true},
      {"line feed in the nickname", "A\nl", "", false},
      {"carriage return in the note", "Al", "a\r\nb", false},
      {"C1 control in the note", "Al",
       "a\xC2\x85"
       "b",
       false},
      {"DEL in the nickname", "A\x7Fl", "", false},
      {"64 characters of two bytes each", "", "", true},
      {"65 characters", std::string(65, 'n'), "", false},
      {"4,000 characters", "", std::string(4000, 'x'), true},
      {"4,001 characters", "", std::string(4001, 'x'), false},
  };
  // Taken by reference because one row's nickname is filled in inside the loop.
  for (auto& c : cases) {
    // The row is found by the start of its description, so the two have to change together. With
    // the nickname left empty the row would still pass and say nothing about the limit.
    if (std::string(c.what).starts_with("64 characters")) {
      for (int i = 0; i < 64; ++i) c.nickname += "\xC3\xA9";  // 64 characters, 128 bytes
    }
    ContactNotes n;
    n.entries["u"] = {c.nickname, c.notes, 1};
    auto bytes = encode_contact_notes(n);
    // Encoding succeeds even for the rows marked false, as the text rules are not applied when
    // writing.
    ASSERT_TRUE(bytes) << c.what;
    EXPECT_EQ(decode_contact_notes(*bytes).has_value(), c.ok) << c.what;
    EXPECT_EQ(validate_contact_notes(n).has_value(), c.ok) << c.what;
  }
  ContactNotes long_key;
  // A contact id has its own limit of 128 bytes, half of what an invite answer's UID may have.
  long_key.entries[std::string(129, 'u')] = {};
  EXPECT_EQ(validate_contact_notes(long_key).error(), ErrorKind::InvalidSettings);
  long_key.entries.clear();
  long_key.entries[std::string(128, 'u')] = {};
  EXPECT_TRUE(validate_contact_notes(long_key));
}

// The removed map travels after the entries only when it holds ids: the older form (entries
// alone) reads as a record without removals, and a written empty map is not canonical.
TEST(OwnStateRecords, ContactNotesRemovedMapFollowsTheEntries) {
  ContactNotes n;
  n.entries["u"] = {"Ada", "", 3};
  const auto plain = encode_contact_notes(n);
  ASSERT_TRUE(plain);
  // Version 0, one entry, "u" as 01 75, "Ada" as 03 41 64 61, an empty note 00, time 03. Nothing
  // follows, which is how a record without removals looks.
  EXPECT_EQ(*plain, from_hex("000101750341646100"
                             "03"));
  EXPECT_EQ(decode_contact_notes(*plain), n);
  n.removed["v"] = 9;
  const auto with = encode_contact_notes(n);
  ASSERT_TRUE(with);
  // The first ten bytes are unchanged; the removed map adds its count 01, the id "v" as 01 76 and
  // the number 09.
  EXPECT_EQ(*with, from_hex("000101750341646100"
                            "03"
                            "01017609"));
  EXPECT_EQ(decode_contact_notes(*with), n);
  EXPECT_EQ(decode_contact_notes(from_hex("000101750341646100"
                                          "03"
                                          "00"))
                .error(),
            ErrorKind::InvalidSettings);
  // The removed map names "v" but ends before its number. A map that has begun must be complete.
  EXPECT_EQ(decode_contact_notes(from_hex("000101750341646100"
                                          "03"
                                          "010176"))
                .error(),
            ErrorKind::InvalidSettings);

  ContactNotes many;
  // The loop runs up to and including the limit, so it stores one id more than allowed. Erasing a
  // single one further down brings the map back to exactly the limit, which passes.
  for (std::size_t i = 0; i <= kContactNotesMaxRemoved; ++i)
    many.removed["r" + std::to_string(i)] = i;
  EXPECT_EQ(validate_contact_notes(many).error(), ErrorKind::InvalidSettings);
  EXPECT_EQ(decode_contact_notes(encode_contact_notes(many).value()).error(),
            ErrorKind::InvalidSettings);
  many.removed.erase(many.removed.begin());
  EXPECT_TRUE(validate_contact_notes(many));
  ContactNotes long_id;
  // Removed ids are held to the same 128 bytes as the ids of the entries.
  long_id.removed[std::string(129, 'r')] = 1;
  EXPECT_EQ(validate_contact_notes(long_id).error(), ErrorKind::InvalidSettings);
}

// The follow-ups' removed map likewise; its keys are checked as the entries' keys are.
TEST(OwnStateRecords, FollowUpsRemovedMapFollowsTheEntries) {
  const std::string key(32, 'a');
  FollowUps f;
  f.entries[key] = {9, 3, false};
  const Bytes plain = encode_follow_ups(f).value();
  EXPECT_EQ(decode_follow_ups(plain), f);
  f.removed[std::string(32, 'B')] = 7;
  const Bytes with = encode_follow_ups(f).value();
  // The 35 extra bytes are the map's count (1), the key's length (1), the key (32) and the number
  // 7 (1).
  ASSERT_EQ(with.size(), plain.size() + 35);
  // Adding removals must leave the bytes of the entries as they were; the map is only appended.
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), with.begin()));
  EXPECT_EQ(decode_follow_ups(with), f);
  Bytes empty_map = plain;
  // A lone count of zero is the written form of an empty map, and it is refused because leaving
  // the map out already says the same.
  empty_map.push_back(0);
  EXPECT_EQ(decode_follow_ups(empty_map).error(), ErrorKind::InvalidSettings);
  FollowUps bad_key;
  bad_key.removed[std::string(31, 'a')] = 1;
  EXPECT_EQ(validate_follow_ups(bad_key).error(), ErrorKind::InvalidSettings);
  FollowUps many;
  for (std::size_t i = 0; i <= kFollowUpsMaxRemoved; ++i) {
    std::string k = std::to_string(i);
    // Pads the number with zeros to 32 digits, which are all valid hex, so each key passes its own
    // check and the count is the only thing wrong. The key of all zeros gets the value 0 and is
    // therefore the oldest.
    many.removed[std::string(32 - k.size(), '0') + k] = i;
  }
  EXPECT_EQ(validate_follow_ups(many).error(), ErrorKind::InvalidSettings);
  // One entry is over the limit, so exactly one leaves: the one with the lowest value, which is
  // the all-zero key.
  forget_oldest_removals(many.removed, kFollowUpsMaxRemoved);
  EXPECT_EQ(many.removed.size(), kFollowUpsMaxRemoved);
  EXPECT_FALSE(many.removed.contains(std::string(32, '0')));
  EXPECT_TRUE(validate_follow_ups(many));
}

// A notes text of exactly `bytes` bytes in at most 4,000 characters (four-byte characters, then
// ASCII for the rest).
std::string note_text(std::size_t bytes) {
  std::string t;
  // 15,900 bytes become 3,975 four-byte characters. 15,189 bytes become 3,797 of them and one "x",
  // so 3,798 characters. Both stay under the limit of 4,000, which plain ASCII of that length
  // would break.
  for (std::size_t i = 0; i < bytes / 4; ++i) t += "\xF0\x9F\x98\x80";
  t.append(bytes % 4, 'x');
  return t;
}

// The cap of 524,288 bytes on both sides, at its edge, with a record that passes its check:
// 32 entries with 15,900-byte notes and one with 15,189 bytes make exactly 524,288 bytes.
TEST(OwnStateRecords, SizeCapAtItsEdge) {
  ContactNotes n;
  for (int i = 0; i < 32; ++i) {
    // Starting at 100 keeps every key four bytes long. An entry then takes 1 + 4 for the key, 1
    // for the empty nickname, 2 + 15,900 for the note and 1 for the time: 15,909 bytes, or 509,088
    // for all 32.
    n.entries["k" + std::to_string(100 + i)] = {"", note_text(15900), 0};
  }
  // This entry takes 1 + 4 + 1 + 2 + 15,189 + 1 = 15,198 bytes. With 509,088 before it and one
  // byte each for version and count, the sum is 524,288.
  n.entries["k999"] = {"", note_text(15189), 0};
  auto bytes = encode_contact_notes(n);
  ASSERT_TRUE(bytes);
  ASSERT_EQ(bytes->size(), kOwnStateMaxBytes);
  EXPECT_EQ(decode_contact_notes(*bytes), n);

  // A note of 15,190 bytes still has a two-byte length, so the record grows by exactly one byte,
  // and 3,799 characters remain within the text rule. Size is the only limit crossed.
  n.entries["k999"].notes.push_back('x');
  EXPECT_EQ(encode_contact_notes(n).error(), ErrorKind::ContentTooLarge);
  // The same 524,289 bytes decode as a record, but the entry point refuses them unread.
  auto over = encode_versioned(n);
  ASSERT_TRUE(over);
  ASSERT_EQ(over->size(), kOwnStateMaxBytes + 1);
  ASSERT_TRUE(decode_versioned<ContactNotes>(*over));
  ASSERT_TRUE(validate_contact_notes(n));
  // Too many bytes has a different error on each side: ContentTooLarge when writing,
  // InvalidSettings when reading.
  EXPECT_EQ(decode_contact_notes(*over).error(), ErrorKind::InvalidSettings);
}

TEST(OwnStateRecords, EncodingAnInvalidTextIsInternal) {
  FollowUps f;
  // 0xFF can't occur anywhere in UTF-8, so the key is not valid text.
  f.entries[std::string("\xFF", 1)] = {};
  EXPECT_EQ(encode_follow_ups(f).error(), ErrorKind::Internal);
  ContactGroups g{{ContactGroup{1, std::string("\xC0", 1), {}}}, 0};
  Bytes out{1, 2};
  EXPECT_FALSE(encode_contact_groups(g, out));
  // A failed encode must leave the caller's buffer as it was, with no half-written record behind
  // the two bytes.
  EXPECT_EQ(out, (Bytes{1, 2}));
}

// The groups reader gives what the generic versioned read gives, value or error, on the written
// form and on every kind of damage: each byte changed, each length cut, varints written long.
TEST(OwnStateRecords, GroupsReaderAnswersAsTheGenericRead) {
  // Runs both readers on one input and compares first whether they succeeded, then the value or
  // the error. The ASSERT leaves the lambda on a mismatch, so neither result is then opened on the
  // wrong side.
  const auto same = [](ByteView in, const std::string& what) {
    const auto generic = decode_versioned<ContactGroups>(in);
    const auto fast = decode_groups(in);
    ASSERT_EQ(fast.has_value(), generic.has_value()) << what;
    if (generic) {
      EXPECT_EQ(*fast, *generic) << what;
    } else {
      EXPECT_EQ(fast.error(), generic.error()) << what << ": " << describe(generic.error());
    }
  };
  // Mixes the shapes a reader may treat differently: empty, ASCII and multi-byte members, a group
  // with no members, ids of one, two and five varint bytes (7, 300, 0xFFFFFFFF) and a number of
  // three bytes (70000).
  ContactGroups g{
      {ContactGroup{7, "Team", {"alice.abcd-efgh-jkmn", "b\xC3\xA9", ""}},
       ContactGroup{300, "", {}}, ContactGroup{0xFFFFFFFF, "x", {"y", "\xE2\x82\xAC", "z"}}},
      70000};
  Bytes good;
  ASSERT_TRUE(encode_contact_groups(g, good));
  EXPECT_EQ(decode_groups(good), g);

  // The rows also fix which error wins. A number written long is reported as not canonical only if
  // the rest reads well: 00 8000 00 gives that error, but with one more byte behind it the answer
  // is trailing bytes. Among wire errors the earlier one in the input wins, so a bad member comes
  // before a bad length after it. Each member must be valid UTF-8 by itself, even where two
  // neighbours would join into a whole character.
  const struct {
    const char* name;
    const char* hex;
    std::optional<ProtoError> error;  // none: read
  } cases[] = {
      {"empty record", "000000", std::nullopt},
      {"empty input", "", ProtoError::wire_error(WireErrorKind::UnexpectedEnd)},
      {"version 1", "010000", ProtoError::unsupported_version(1)},
      {"version 0 written long", "80000000", ProtoError::not_canonical()},
      {"count written long", "00800000", ProtoError::not_canonical()},
      {"number written long", "00008000", ProtoError::not_canonical()},
      {"id written long", "00018100014101016202", ProtoError::not_canonical()},
      {"text length written long", "000101 8100 41 0101 62 02", ProtoError::not_canonical()},
      {"long form, then trailing bytes", "0080000000", ProtoError::trailing_bytes()},
      {"long form, then bad text", "0001810001FF000200",
       ProtoError::wire_error(WireErrorKind::BadUtf8)},
      {"trailing byte", "00000000", ProtoError::trailing_bytes()},
      {"count past the input", "00FFFFFFFFFFFFFFFFFF0100",
       ProtoError::wire_error(WireErrorKind::UnexpectedEnd)},
      {"varint past its type", "0001FFFFFFFF1F", ProtoError::wire_error(WireErrorKind::BadVarint)},
      {"number at its limit", "0000FFFFFFFF0F", std::nullopt},
      {"member not UTF-8", "000101014101 01C0 02", ProtoError::wire_error(WireErrorKind::BadUtf8)},
      {"members of several bytes a character", "000101014102 02C3A9 03E282AC 00", std::nullopt},
      {"a character split between two members", "000101014102 01C3 01A9 00",
       ProtoError::wire_error(WireErrorKind::BadUtf8)},
      {"a character split around an empty member", "000101014103 02E282 00 01AC 00",
       ProtoError::wire_error(WireErrorKind::BadUtf8)},
      {"a bad member before a length past the input", "000101014102 01FF 0541",
       ProtoError::wire_error(WireErrorKind::BadUtf8)},
      {"a bad member before a bad varint", "000101014102 01FF FFFFFFFFFFFFFFFFFF7F",
       ProtoError::wire_error(WireErrorKind::BadUtf8)},
      {"good members before a length past the input", "000101014102 0141 0541",
       ProtoError::wire_error(WireErrorKind::UnexpectedEnd)},
      {"a bad member in the second group", "000201014101 0141 0201 42 01 01FE 00",
       ProtoError::wire_error(WireErrorKind::BadUtf8)},
  };
  // Each row: the hex with spaces between fields, read as the generic read reads it and with
  // the answer the row names.
  const auto answers = [&](std::string_view spaced, const char* name,
                           const std::optional<ProtoError>& error) {
    // The spaces only separate fields for the eye and are taken out before the hex is parsed.
    std::string hex;
    for (const char ch : spaced) {
      if (ch != ' ') hex.push_back(ch);
    }
    const Bytes in = from_hex(hex);
    same(in, name);
    const auto fast = decode_groups(in);
    // Agreement with the generic read isn't enough, since both could be wrong alike, so the answer
    // is also compared with the one the row names.
    EXPECT_EQ(fast.has_value(), !error) << name;
    if (!fast && error) {
      EXPECT_EQ(fast.error(), *error) << name;
    }
  };
  for (const auto& c : cases) answers(c.hex, c.name, c.error);

  // A member's length at the edges of the one-byte form and of the longest form a length takes,
  // in a record of one group named "A".
  const auto repeat = [](const char* hex, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += hex;
    return out;
  };
  // 127 is the largest length that fits one varint byte (7F); 128 is the first to need two (80
  // 01).
  const std::string a127 = repeat("41", 127);
  const std::string a128 = repeat("41", 128);
  // Lengths worked out: FF 00 is 127 with a needless second byte, and 80 80 01 is 1 << 14, or
  // 0x4000. A 64-bit value takes ten bytes at most, and the tenth holds a single bit, so 02 there
  // is past the type and an eleventh byte is an error whatever it holds.
  const struct {
    const char* name;
    std::string members;  // the member count, then the members
    std::optional<ProtoError> error;
  } lengths[] = {
      {"a length of 0x7F in one byte", "01 7F" + a127, std::nullopt},
      {"a length of 0x80 in two bytes", "01 8001" + a128, std::nullopt},
      {"a length of 0x7F written in two bytes", "01 FF00" + a127, ProtoError::not_canonical()},
      {"a length of one in ten bytes, the longest form taken", "01 81808080808080808000 41",
       ProtoError::not_canonical()},
      {"a length in eleven bytes", "01 8180808080808080808000 41",
       ProtoError::wire_error(WireErrorKind::BadVarint)},
      {"a tenth byte past the type", "01 81808080808080808002 41",
       ProtoError::wire_error(WireErrorKind::BadVarint)},
      {"the largest length, past the input", "01 FFFFFFFFFFFFFFFFFF01 41",
       ProtoError::wire_error(WireErrorKind::UnexpectedEnd)},
      {"a one-byte length after a long one", "02 8100 41 7F" + a127, ProtoError::not_canonical()},
      {"a bad member before a long length", "02 01FF 8100 41",
       ProtoError::wire_error(WireErrorKind::BadUtf8)},
      {"a bad member before a length in eleven bytes", "02 01FF 8180808080808080808000 41",
       ProtoError::wire_error(WireErrorKind::BadUtf8)},
      {"a length of 0x4000 in three bytes among short members",
       "03 0142 808001" + repeat("41", 0x4000) + "0143", std::nullopt},
      {"a word-sized member ending inside a character", "02 08 41424344454647C3 01A9",
       ProtoError::wire_error(WireErrorKind::BadUtf8)},
      {"a member of 20 bytes ending inside a character", "01 14" + repeat("41", 19) + "C3",
       ProtoError::wire_error(WireErrorKind::BadUtf8)},
      {"a three-byte member ASCII until its last byte", "02 03 4142E2 0282AC",
       ProtoError::wire_error(WireErrorKind::BadUtf8)},
  };
  // The prefix is version 0, one group, id 1 and the name "A"; the final 00 is the record's
  // number. A row therefore supplies just the member count and the members.
  for (const auto& c : lengths) answers("0001010141" + c.members + "00", c.name, c.error);

  // Cuts range from the empty input to one byte short of the whole record.
  for (std::size_t i = 0; i < good.size(); ++i) {
    same(ByteView(good).first(i), "cut at " + std::to_string(i));
    // 00, 01 and 7F are complete one-byte varints, while 80, C3 and FF announce another byte. In
    // text, C3 begins a two-byte character, 80 can only continue one and FF is never valid.
    for (const std::uint8_t v : {0x00, 0x01, 0x7F, 0x80, 0xC3, 0xFF}) {
      // Starts from the good record each time, so exactly one position can differ.
      Bytes changed = good;
      changed[i] = v;
      same(changed, "byte " + std::to_string(i) + " = " + std::to_string(v));
    }
  }
}

}  // namespace
}  // namespace vantrel::proto
