/*
 * Pins down the wire format byte by byte. Small one-field records are decoded from handwritten
 * bytes to fix which error each malformed input gives, and further tests encode values and compare
 * the exact output. decode_versioned expects a version byte first and refuses forms that are not
 * canonical, while decode_value on a bare Reader does neither. ExpectReader is a third path that
 * compares bytes with an expected value in place; the sample record goes through all of encoding,
 * decoding and comparing.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/testing/hex.hpp"
#include "vantrel/testing/sample_record.hpp"

namespace vantrel::proto {
namespace {

using testing::SampleChoice;
using testing::SamplePoint;
using testing::SampleRecord;

// One-field records like this add no bytes of their own: after the version byte, a table row holds
// just the encoding of v.
struct U64Field {
  std::uint64_t v = 0;
  VANTREL_FIELDS(v)
  friend bool operator==(const U64Field&, const U64Field&) = default;
};
struct BoolField {
  bool v = false;
  VANTREL_FIELDS(v)
};
struct OptField {
  std::optional<std::uint32_t> v;
  VANTREL_FIELDS(v)
};
struct ChoiceField {
  SampleChoice v;
  VANTREL_FIELDS(v)
};
struct MapField {
  std::map<std::string, std::uint32_t> v;
  VANTREL_FIELDS(v)
};
struct SetField {
  std::set<std::string> v;
  VANTREL_FIELDS(v)
};
// The small bound lets a row of nine text bytes go over it.
struct Text8Field {
  BoundedString<8> v;
  VANTREL_FIELDS(v)
};
struct TextField {
  std::string v;
  VANTREL_FIELDS(v)
};
struct U16Field {
  std::uint16_t v = 0;
  VANTREL_FIELDS(v)
};
struct U32Field {
  std::uint32_t v = 0;
  VANTREL_FIELDS(v)
};
struct IpField {
  IpAddr v;
  VANTREL_FIELDS(v)
};

template <class T>
ProtoError decode_err(const Bytes& in) {
  auto r = decode_versioned<T>(in);
  EXPECT_FALSE(r.has_value());
  return r ? ProtoError{} : r.error();
}

const ProtoError kEnd = ProtoError::wire_error(WireErrorKind::UnexpectedEnd);
const ProtoError kVarint = ProtoError::wire_error(WireErrorKind::BadVarint);

// The envelope and the value rules, case by case. Each row is a versioned record and the
// outcome its decoder must give.
struct Case {
  const char* what;
  Bytes input;
  // A plain function pointer lets rows for different record types share one table.
  std::expected<void, ProtoError> (*decode)(const Bytes&);
  std::optional<ProtoError> error;  // nullopt: decodes
};

// Drops the decoded value and keeps only the outcome, so that each T yields the signature
// Case::decode needs.
template <class T>
std::expected<void, ProtoError> dec(const Bytes& in) {
  auto r = decode_versioned<T>(in);
  if (!r) return std::unexpected(r.error());
  return {};
}

// When an input breaks several rules, the rows fix which one is reported. For bounded text,
// missing input comes first, then bad UTF-8, then the bound: nine announced bytes with two left
// give UnexpectedEnd, and nine bytes starting with 0xC0 give BadUtf8, although both exceed the
// bound of 8.
TEST(WireDecode, EnvelopeAndValueRules) {
  // The last varint byte may only carry the bits still free. For u16, two bytes give 14 bits, so
  // the third may be at most 3, and 4 would be bit 16. For u32, four bytes give 28 bits, so the
  // fifth stops at 0x0F. For u64, nine bytes give 63 bits, so the tenth can only be 1. An
  // over-long zero such as 0x80 0x00 does fit its type and is therefore reported as not canonical,
  // not as a bad varint.
  const Case cases[] = {
      {"empty input", {}, dec<U64Field>, kEnd},
      {"lone 0x80", vantrel::testing::bytes({0x80}), dec<U64Field>, kEnd},
      {"version 1", vantrel::testing::bytes({0x01, 0x05}), dec<U64Field>,
       ProtoError::unsupported_version(1)},
      {"version over 32 bits", vantrel::testing::bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x10, 0x00}),
       dec<U64Field>, kVarint},
      {"version u32 max", vantrel::testing::bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00}),
       dec<U64Field>, ProtoError::unsupported_version(4294967295u)},
      {"version as 0x80 0x00", vantrel::testing::bytes({0x80, 0x00, 0x05}), dec<U64Field>,
       ProtoError::not_canonical()},
      {"version 0", vantrel::testing::bytes({0x00, 0x05}), dec<U64Field>, std::nullopt},
      {"trailing byte", vantrel::testing::bytes({0x00, 0x05, 0x00}), dec<U64Field>,
       ProtoError::trailing_bytes()},
      {"u64 max",
       vantrel::testing::bytes({0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
       dec<U64Field>, std::nullopt},
      {"u64 past 64 bits",
       vantrel::testing::bytes({0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}),
       dec<U64Field>, kVarint},
      {"u64 over-long zero", vantrel::testing::bytes({0x00, 0x80, 0x80, 0x00}), dec<U64Field>,
       ProtoError::not_canonical()},
      {"u16 third byte 3", vantrel::testing::bytes({0x00, 0xFF, 0xFF, 0x03}), dec<U16Field>,
       std::nullopt},
      {"u16 third byte 4", vantrel::testing::bytes({0x00, 0xFF, 0xFF, 0x04}), dec<U16Field>,
       kVarint},
      {"u32 fifth byte 16", vantrel::testing::bytes({0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x10}),
       dec<U32Field>, kVarint},
      {"bool 2", vantrel::testing::bytes({0x00, 0x02}), dec<BoolField>,
       ProtoError::wire_error(WireErrorKind::BadBool)},
      {"option tag 2", vantrel::testing::bytes({0x00, 0x02}), dec<OptField>,
       ProtoError::wire_error(WireErrorKind::BadOption)},
      {"enum index past last", vantrel::testing::bytes({0x00, 0x03}), dec<ChoiceField>,
       ProtoError::wire_error(WireErrorKind::Custom)},
      {"enum index over-long", vantrel::testing::bytes({0x00, 0x80, 0x00}), dec<ChoiceField>,
       ProtoError::not_canonical()},
      {"map ascending", vantrel::testing::bytes({0x00, 0x02, 0x01, 'a', 0x01, 0x01, 'b', 0x02}),
       dec<MapField>, std::nullopt},
      {"map descending", vantrel::testing::bytes({0x00, 0x02, 0x01, 'b', 0x02, 0x01, 'a', 0x01}),
       dec<MapField>, ProtoError::not_canonical()},
      {"map key twice", vantrel::testing::bytes({0x00, 0x02, 0x01, 'a', 0x01, 0x01, 'a', 0x02}),
       dec<MapField>, ProtoError::not_canonical()},
      {"map prefix key first",
       vantrel::testing::bytes({0x00, 0x02, 0x01, 'a', 0x01, 0x02, 'a', 'a', 0x02}), dec<MapField>,
       std::nullopt},
      {"set ascending", vantrel::testing::bytes({0x00, 0x02, 0x01, 'a', 0x01, 'b'}), dec<SetField>,
       std::nullopt},
      {"set descending", vantrel::testing::bytes({0x00, 0x02, 0x01, 'b', 0x01, 'a'}), dec<SetField>,
       ProtoError::not_canonical()},
      {"set repeat", vantrel::testing::bytes({0x00, 0x02, 0x01, 'a', 0x01, 'a'}), dec<SetField>,
       ProtoError::not_canonical()},
      {"text past input", vantrel::testing::bytes({0x00, 0x05, 'a', 'b'}), dec<TextField>, kEnd},
      {"text past input and bound", vantrel::testing::bytes({0x00, 0x09, 'a', 'b'}),
       dec<Text8Field>, kEnd},
      {"text over bound",
       vantrel::testing::bytes({0x00, 0x09, 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a'}),
       dec<Text8Field>, ProtoError::wire_error(WireErrorKind::Custom)},
      {"text at bound",
       vantrel::testing::bytes({0x00, 0x08, 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a'}),
       dec<Text8Field>, std::nullopt},
      {"bad utf-8 over bound",
       vantrel::testing::bytes({0x00, 0x09, 0xC0, 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a'}),
       dec<Text8Field>, ProtoError::wire_error(WireErrorKind::BadUtf8)},
      {"surrogate in text", vantrel::testing::bytes({0x00, 0x03, 0xED, 0xA0, 0x80}), dec<TextField>,
       ProtoError::wire_error(WireErrorKind::BadUtf8)},
      {"ipv4", vantrel::testing::bytes({0x00, 0x00, 127, 0, 0, 1}), dec<IpField>, std::nullopt},
      {"ipv6 short", vantrel::testing::bytes({0x00, 0x01, 0, 0, 0, 0}), dec<IpField>, kEnd},
      {"ip family 2", vantrel::testing::bytes({0x00, 0x02, 0, 0, 0, 0}), dec<IpField>,
       ProtoError::wire_error(WireErrorKind::Custom)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = c.decode(c.input);
    if (!c.error) {
      // The streamed text is evaluated only if the check fails, which is when r does hold an
      // error.
      EXPECT_TRUE(r.has_value()) << describe(r.error());
    } else {
      // ASSERT leaves the whole test, so a row that wrongly decodes also stops the rows after it.
      // Going on would read error() from a result that has none.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.error) << describe(r.error()) << " vs " << describe(*c.error);
    }
  }
}

TEST(WireDecode, ValuesReadBack) {
  // After the version byte, nine bytes of 0xFF supply 63 one bits and the final 0x01 the 64th.
  auto max = decode_versioned<U64Field>(
      vantrel::testing::bytes({0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
  ASSERT_TRUE(max);
  EXPECT_EQ(max->v, UINT64_MAX);

  // The reader itself keeps the last value of a repeated map key.
  const Bytes in = vantrel::testing::bytes({0x02, 0x01, 'a', 0x01, 0x01, 'a', 0x02});
  // There is no version byte here, and no canonical check: the same repeated key that makes a
  // versioned record fail with not_canonical is accepted by the bare reader.
  Reader r(in);
  std::map<std::string, std::uint32_t> m;
  ASSERT_TRUE(decode_value(r, m));
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(m["a"], 2u);
}

// Seven bits go into each byte, lowest first, with the top bit set while more follow. 300 is 2 *
// 128 + 44, so it becomes 0x80 + 44 = 0xAC and then 0x02.
TEST(WireEncode, VarintsUseTheFewestBytes) {
  const std::pair<std::uint64_t, Bytes> cases[] = {
      {0, vantrel::testing::bytes({0x00})},
      {127, vantrel::testing::bytes({0x7F})},
      {128, vantrel::testing::bytes({0x80, 0x01})},
      {300, vantrel::testing::bytes({0xAC, 0x02})},
      {UINT64_MAX,
       vantrel::testing::bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
  };
  for (const auto& [v, bytes] : cases) {
    auto e = encode(v);
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, bytes) << v;
  }
}

TEST(WireEncode, TextThatIsNotUtf8IsRefused) {
  // C0 80 is an over-long form of the zero character. A std::string may hold it, so the refusal
  // has to come from the encoder.
  TextField t{std::string("\xC0\x80", 2)};
  // The byte already present shows whether a failed encode leaves a version byte or part of the
  // text behind.
  Bytes out = vantrel::testing::bytes({0xAA});
  auto r = encode_versioned(t, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ProtoError::encode());
  EXPECT_EQ(out, vantrel::testing::bytes({0xAA}));  // the buffer is left as it was
}

// The check reads ASCII runs a block at a time: whatever stands at any place of a run, at a
// block's edge or in the short tail after the last block, is still judged.
TEST(WireUtf8, EveryPlaceInAnAsciiRunIsChecked) {
  const struct {
    const char* name;
    std::string insert;
    bool valid;
  } cases[] = {
      {"nothing", "", true},
      {"a two-byte character", "\xC3\xA9", true},
      {"a four-byte character", "\xF0\x9F\x98\x80", true},
      {"a byte never in UTF-8", "\xFF", false},
      {"a lone continuation byte", "\x80", false},
      {"a lead byte without its continuation", "\xC3", false},
      {"an overlong form", "\xC0\xAF", false},
      {"a surrogate", "\xED\xA0\x80", false},
  };
  for (const auto& c : cases) {
    // Trying each length up to 72 with each insert position moves the inserted bytes across all
    // offsets, whatever the block size of the check is.
    for (std::size_t len = 0; len <= 72; ++len) {
      // The position equal to len appends at the end, where a lone lead byte is followed by
      // nothing instead of by an 'a'.
      for (std::size_t at = 0; at <= len; ++at) {
        std::string s(len, 'a');
        s.insert(at, c.insert);
        EXPECT_EQ(is_valid_utf8(std::string_view(s)), c.valid)
            << c.name << " at " << at << " of " << len;
      }
    }
  }
}

TEST(WireEncode, VersionedAppendsToTheCallersBuffer) {
  Bytes out = vantrel::testing::bytes({0x42});
  ASSERT_TRUE(encode_versioned(U64Field{300}, out));
  // The caller's 0x42 stays in front, then come version 0 and the varint of 300.
  EXPECT_EQ(out, vantrel::testing::bytes({0x42, 0x00, 0xAC, 0x02}));
}

// The comparison helpers advance the reader only when they match, so a failed one can be followed
// by another attempt at the same place.
TEST(WireCheck, ExpectReaderComparesInPlace) {
  const Bytes in = vantrel::testing::bytes({0x01, 0x02, 0x03});
  ExpectReader r(in);
  EXPECT_TRUE(expect_byte(r, 0x01));
  EXPECT_FALSE(expect_byte(r, 0x09));
  EXPECT_EQ(r.position(), 1u);  // a mismatch leaves the position
  const Bytes too_long = vantrel::testing::bytes({0x02, 0x03, 0x04});
  // Two bytes are left and both match the start of too_long. Running out still counts as Mismatch,
  // and nothing is consumed, as the next check needs both bytes.
  EXPECT_EQ(expect_bytes(r, too_long).error(), WireErrorKind::Mismatch);
  EXPECT_TRUE(expect_bytes(r, vantrel::testing::bytes({0x02, 0x03})));
  EXPECT_TRUE(reader_at_end(r));
  EXPECT_FALSE(expect_byte(r, 0x00));

  // Read in order: length 3 and "abc", a 0 tag for the absent option, family 0 with four address
  // bytes, and the varint 0. The seven zeros are thus split 1, 5 and 1, and the final at-end check
  // fails if a helper takes too few.
  const Bytes s =
      vantrel::testing::bytes({0x03, 'a', 'b', 'c', 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
  ExpectReader w(s);
  EXPECT_TRUE(expect_str(w, "abc"));
  EXPECT_TRUE(expect_opt_bytes(w, std::nullopt));
  EXPECT_TRUE(expect_ip_addr(w, IpAddr::v4({0, 0, 0, 0})));
  EXPECT_TRUE(expect_varint_u32(w, 0));
  EXPECT_TRUE(reader_at_end(w));
}

// A present zero and an absent value must stay distinct: the tag 1 is followed by the value, while
// the tag 0 stands alone.
TEST(WireCheck, OptionalU64Forms) {
  std::optional<std::uint64_t> some0 = 0;
  std::optional<std::uint64_t> none;
  EXPECT_EQ(*encode(some0), vantrel::testing::bytes({0x01, 0x00}));
  EXPECT_EQ(*encode(none), vantrel::testing::bytes({0x00}));
}

TEST(WireRecord, SampleRoundTripsAndChecksItself) {
  SampleRecord s;
  s.flags = 7;
  s.small = 65535;
  s.medium = 300;
  s.large = UINT64_MAX;
  s.enabled = true;
  s.id.fill(0xAB);
  s.name = "héllo";
  s.label = *BoundedString<32>::copy("label");
  s.blob = Bytes(1024, 0x5A);
  s.tag = *BoundedBytes<64>::copy(vantrel::testing::bytes({1, 2, 3}));
  s.stamp = 1700000000;
  s.points = {{1, 2}, {3, 4}};
  // Two equal ids are kept as two elements, since a list, unlike a set, may repeat values.
  s.peers = *BoundedList<Id16, 4>::from({Id16{}, Id16{}});
  s.counters = {{"a", 1}, {"b", 2}};
  s.address = IpAddr::v6({0x20, 0x01, 0x0d, 0xb8});
  s.colour = testing::SampleColour::Blue;
  s.choice = testing::SampleText{*BoundedString<16>::copy("x")};
  auto bytes = encode_versioned(s);
  ASSERT_TRUE(bytes);
  EXPECT_EQ((*bytes)[0], 0x00);
  auto back = decode_versioned<SampleRecord>(*bytes);
  ASSERT_TRUE(back) << describe(back.error());
  EXPECT_EQ(*back, s);
  // Checks the encoding against s without building a second record. The version byte has to be
  // taken first, because expect_value covers only the record's fields.
  ExpectReader check(*bytes);
  EXPECT_TRUE(expect_byte(check, 0));
  EXPECT_TRUE(expect_value(check, s));
  EXPECT_TRUE(reader_at_end(check));
}

TEST(WireLists, UnboundedListReservesOnlyWhatTheInputCanHold) {
  // A count of a million with ten bytes left reserves nothing and ends in UnexpectedEnd.
  Bytes in = vantrel::testing::bytes({0xC0, 0x84, 0x3D});
  in.resize(in.size() + 10, 0x01);
  Reader r(in);
  std::vector<SamplePoint> v;
  EXPECT_EQ(decode_value(r, v).error(), WireErrorKind::UnexpectedEnd);
  EXPECT_LE(v.capacity(), 8u);  // grown by the five elements read, nothing reserved ahead

  // The first reader has already moved through the input, so a new one starts again at the first
  // byte.
  Reader r2(in);
  auto entries = decode_entry_list<SamplePoint>(r2, 1000000);
  EXPECT_EQ(entries.error(), WireErrorKind::UnexpectedEnd);
}

TEST(WireLists, EmptyElementsCannotOutrunTheInput) {
  // A list of field-less values announcing 2^60 elements must not spin.
  Bytes in = vantrel::testing::bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x10});
  Reader r(in);
  std::vector<testing::SampleNone> v;
  EXPECT_EQ(decode_value(r, v).error(), WireErrorKind::UnexpectedEnd);
}

// Results have three layers: the expected tells whether reading failed, the outer optional whether
// a field was left to read, and the inner one whether that field holds a value. The helpers count
// left down, so one counter must be passed along through the calls for a record.
TEST(WireCountedFields, OptionalFieldsUntilTheCountIsUsedUp) {
  // Three fields: tag 1 with length 2 and "hi", tag 0 for no value, then tag 1 with the bool 1.
  const Bytes in = vantrel::testing::bytes({0x01, 0x02, 'h', 'i', 0x00, 0x01, 0x01});
  Reader r(in);
  std::uint64_t left = 3;
  auto a = next_option_string(r, left);
  ASSERT_TRUE(a && *a && **a);
  EXPECT_EQ(***a, "hi");
  auto b = next_option_string(r, left);
  // The field exists but is empty, so the outer optional is set and the inner one is not.
  ASSERT_TRUE(b && *b);
  EXPECT_FALSE(**b);
  auto c = next_option_bool(r, left);
  ASSERT_TRUE(c && *c && **c);
  EXPECT_TRUE(***c);
  // The three fields have used up left, so this call reports no field and not UnexpectedEnd, even
  // though the input is finished too.
  auto d = next_option_bool(r, left);
  ASSERT_TRUE(d);
  EXPECT_FALSE(*d);  // no more fields, nothing read
  EXPECT_TRUE(r.at_end());

  const Bytes bad = vantrel::testing::bytes({0x02});
  Reader rb(bad);
  std::uint64_t one = 1;
  // An option tag has to be 0 or 1. One field is still due here, so the 2 is actually read and
  // refused.
  EXPECT_EQ(next_option_bool(rb, one).error(), WireErrorKind::BadOption);
}

}  // namespace
}  // namespace vantrel::proto

#include "vantrel/proto/encoding/key_types.hpp"

namespace vantrel::proto {
namespace {

// A key is written as its raw bytes. Its length is fixed by the type, so the decoder knows how
// much to read without a prefix.
TEST(KeyTypes, BareBytesOfTheirNamedType) {
  std::array<std::uint8_t, kHybridPublicKeyLen> raw{};
  raw[0] = 7;
  const HybridPublicKey k = HybridPublicKey::from(raw);
  EXPECT_EQ(k.bytes[0], 7);
  auto bytes = encode(k);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), kHybridPublicKeyLen);  // no length prefix
  auto back = decode_canonical<HybridPublicKey>(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, k);
  // The view covers only the first 100 bytes, fewer than the key needs, so the fixed-size read
  // runs out of input.
  EXPECT_EQ(decode_canonical<HybridPublicKey>(ByteView(bytes->data(), 100)).error(),
            ProtoError::wire_error(WireErrorKind::UnexpectedEnd));
}

}  // namespace
}  // namespace vantrel::proto
