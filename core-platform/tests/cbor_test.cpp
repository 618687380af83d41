/*
 * Tests cbor_decode from two sides. A table of hand-written byte strings names the exact value or
 * error text each one must give, and items built with libcbor are serialized and must read back as
 * the same values. On success the decoder returns a pair of the value and the number of bytes it
 * used. The separate tests cover that count and the map lookup, while the small builders at the
 * top keep the expected values short.
 */
#include "vantrel/platform/cbor.hpp"

#include <cbor.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace vantrel::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

CborValue u(std::uint64_t v) { return CborValue{CborUnsigned{v}}; }
// The argument is what the encoding stores, not the number itself: it stands for -1 - arg, so n(0)
// is -1 and n(1) is -2.
CborValue n(std::uint64_t arg) { return CborValue{CborNegative{arg}}; }

struct ByteCase {
  const char* what;
  Bytes input;
  std::optional<CborValue> value;  // none: an error
  std::string_view error;
};

// GoogleTest prints a parameter through this operator, so a failing row shows its description.
std::ostream& operator<<(std::ostream& os, const ByteCase& c) { return os << c.what; }

// The depth counts the wrappers around an innermost empty array, so the result has depth + 1
// levels: nested_arrays(8) is nine arrays, encoded as eight 0x81 bytes and one 0x80.
CborValue nested_arrays(int depth) {
  CborValue v{CborArray{}};
  for (int i = 0; i < depth; ++i) v = CborValue{CborArray{{v}}};
  return v;
}

class CborBytesTest : public ::testing::TestWithParam<ByteCase> {};

TEST_P(CborBytesTest, ReadsOrRefuses) {
  const ByteCase& c = GetParam();
  auto r = cbor_decode(c.input);
  if (c.value) {
    ASSERT_TRUE(r) << platform_key_error_message(r.error());
    EXPECT_EQ(r->first, *c.value);
  } else {
    ASSERT_FALSE(r);
    // The refusals in the table share this one kind, so only the text tells which rule turned the
    // input down.
    EXPECT_EQ(r.error().kind, PlatformKeyError::Kind::AuthenticatorMalformed);
    EXPECT_EQ(r.error().text, c.error);
  }
}

// Width rows come in pairs around each boundary: 0x18 0x17 holds 23, which fits in the first byte
// and is refused, while 0x18 0x18 holds 24, the first value that needs a second byte. A count is
// held against the bytes left before items are read: 0x81 alone fails on length, but 0xA1 0x01
// passes that check and then runs out at the value. Nine nested arrays are accepted and ten are
// not.
INSTANTIATE_TEST_SUITE_P(
    Edges, CborBytesTest,
    ::testing::Values(
        ByteCase{"empty", {}, std::nullopt, "truncated CBOR"},
        ByteCase{"23 in two bytes", {0x18, 0x17}, std::nullopt, "CBOR argument"},
        ByteCase{"24 in two bytes", {0x18, 0x18}, u(24), ""},
        ByteCase{"255 in three bytes", {0x19, 0x00, 0xFF}, std::nullopt, "CBOR argument"},
        ByteCase{"256 in three bytes", {0x19, 0x01, 0x00}, u(256), ""},
        ByteCase{
            "65535 in five bytes", {0x1A, 0x00, 0x00, 0xFF, 0xFF}, std::nullopt, "CBOR argument"},
        ByteCase{"2^32-1 in nine bytes",
                 {0x1B, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF},
                 std::nullopt,
                 "CBOR argument"},
        ByteCase{"2^32 in nine bytes", {0x1B, 0, 0, 0, 1, 0, 0, 0, 0}, u(4294967296ULL), ""},
        ByteCase{"argument cut short", {0x19, 0x01}, std::nullopt, "truncated CBOR"},
        ByteCase{"reserved 28", {0x1C}, std::nullopt, "CBOR argument"},
        ByteCase{"indefinite unsigned", {0x1F}, std::nullopt, "CBOR argument"},
        ByteCase{"indefinite byte string", {0x5F}, std::nullopt, "CBOR argument"},
        ByteCase{"-1", {0x20}, n(0), ""}, ByteCase{"tag 0", {0xC0, 0x00}, std::nullopt, "CBOR tag"},
        ByteCase{"false", {0xF4}, CborValue{CborBool{false}}, ""},
        ByteCase{"true", {0xF5}, CborValue{CborBool{true}}, ""},
        ByteCase{"null", {0xF6}, CborValue{CborNull{}}, ""},
        ByteCase{"undefined", {0xF7}, std::nullopt, "CBOR simple value"},
        ByteCase{"half float", {0xF9, 0x3C, 0x00}, std::nullopt, "CBOR simple value"},
        ByteCase{"break", {0xFF}, std::nullopt, "CBOR simple value"},
        ByteCase{"array of one, no item", {0x81}, std::nullopt, "CBOR length"},
        ByteCase{"map value missing", {0xA1, 0x01}, std::nullopt, "truncated CBOR"},
        ByteCase{"byte string past the end", {0x43, 0x61, 0x62}, std::nullopt, "CBOR length"},
        ByteCase{"text not UTF-8", {0x62, 0xC3, 0x28}, std::nullopt, "CBOR text"},
        ByteCase{"text", {0x62, 0xC3, 0xA9}, CborValue{CborText{"\xC3\xA9"}}, ""},
        ByteCase{
            "key 1 twice", {0xA2, 0x01, 0x02, 0x01, 0x03}, std::nullopt, "duplicate CBOR map key"},
        ByteCase{"keys 1 and -2",
                 {0xA2, 0x01, 0x02, 0x21, 0x03},
                 CborValue{CborMap{{{u(1), u(2)}, {n(1), u(3)}}}},
                 ""},
        ByteCase{"keys 1 and -2 unsorted",
                 {0xA2, 0x21, 0x03, 0x01, 0x02},
                 CborValue{CborMap{{{n(1), u(3)}, {u(1), u(2)}}}},
                 ""},
        ByteCase{"unsigned 1 and negative 1 are different keys",
                 {0xA2, 0x01, 0x00, 0x21, 0x00},
                 CborValue{CborMap{{{u(1), u(0)}, {n(1), u(0)}}}},
                 ""},
        ByteCase{"nine nested arrays",
                 {0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x80},
                 nested_arrays(8),
                 ""},
        ByteCase{"ten nested arrays",
                 {0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x80},
                 std::nullopt,
                 "CBOR nesting"},
        ByteCase{
            "huge array count", {0x9A, 0x7F, 0xFF, 0xFF, 0xFF, 0x00}, std::nullopt, "CBOR length"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(Cbor, DecodeReportsTheBytesUsedAndLeavesTheRest) {
  auto r = cbor_decode(Bytes{0x01, 0x02});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, u(1));
  // The trailing 0x02 is not an error, so a caller that needs the whole input used has to compare
  // this count with the input size.
  EXPECT_EQ(r->second, 1u);
}

TEST(Cbor, MapLookupsByIntegerAndTextKey) {
  // A map of three pairs: 1 to 2, -2 (0x21) to 3, and the text "a" to true.
  auto r = cbor_decode(Bytes{0xA3, 0x01, 0x02, 0x21, 0x03, 0x61, 0x61, 0xF5});
  ASSERT_TRUE(r);
  ASSERT_NE(r->first.find(1), nullptr);
  EXPECT_EQ(*r->first.find(1), u(2));
  EXPECT_EQ(*r->first.find(-2), u(3));
  // The key -2 is stored with argument 1, so a lookup that confused the argument with the
  // magnitude would wrongly find it for -1.
  EXPECT_EQ(r->first.find(-1), nullptr);
  EXPECT_EQ(*r->first.find(std::string_view("a")), CborValue{CborBool{true}});
  // A lookup on a value that is not a map gives null instead of failing.
  EXPECT_EQ(u(1).find(1), nullptr);
}

// libcbor's encoder, given the narrowest width for each value, writes the shortest form; every
// such value reads back.
struct LibcborItem {
  // cbor_decref wants the address of a pointer so that it can null it after the last release; here
  // that is the local copy.
  void operator()(cbor_item_t* i) const noexcept { cbor_decref(&i); }
};
using Item = std::unique_ptr<cbor_item_t, LibcborItem>;

// Values up to 23 need no branch of their own, because libcbor puts a small uint8 into the first
// byte by itself.
cbor_item_t* shortest_uint(std::uint64_t v) {
  if (v <= 0xFF) return cbor_build_uint8(static_cast<std::uint8_t>(v));
  if (v <= 0xFFFF) return cbor_build_uint16(static_cast<std::uint16_t>(v));
  if (v <= 0xFFFFFFFFu) return cbor_build_uint32(static_cast<std::uint32_t>(v));
  return cbor_build_uint64(v);
}
// Here v is the encoded argument, so the item means -1 - v, and the largest v gives -2^64, which
// no 64-bit signed integer can hold.
cbor_item_t* shortest_negint(std::uint64_t v) {
  if (v <= 0xFF) return cbor_build_negint8(static_cast<std::uint8_t>(v));
  if (v <= 0xFFFF) return cbor_build_negint16(static_cast<std::uint16_t>(v));
  if (v <= 0xFFFFFFFFu) return cbor_build_negint32(static_cast<std::uint32_t>(v));
  return cbor_build_negint64(v);
}

// libcbor allocates the buffer and the caller has to free it, so the bytes are copied out first. A
// failed serialization reports length 0 and gives an empty result.
Bytes serialize(cbor_item_t* item) {
  unsigned char* buf = nullptr;
  std::size_t size = 0;
  const std::size_t len = cbor_serialize_alloc(item, &buf, &size);
  Bytes out(buf, buf + len);
  std::free(buf);
  return out;
}

TEST(Cbor, LibcborShortestFormsReadBack) {
  // The last value of each encoded width and the first of the next, plus both ends of the 64-bit
  // range.
  for (const std::uint64_t v : {0ULL, 23ULL, 24ULL, 255ULL, 256ULL, 65535ULL, 65536ULL,
                                4294967295ULL, 4294967296ULL, 18446744073709551615ULL}) {
    SCOPED_TRACE(v);
    Item pos(shortest_uint(v));
    Item neg(shortest_negint(v));
    auto p = cbor_decode(serialize(pos.get()));
    auto q = cbor_decode(serialize(neg.get()));
    ASSERT_TRUE(p && q);
    EXPECT_EQ(p->first, u(v));
    EXPECT_EQ(q->first, n(v));
  }

  // A length of 300 is above 255, so the byte string header needs a two-byte length.
  const Bytes blob(300, 0xAB);
  // A definite map has room for just the four pairs added below. Adding takes a reference of its
  // own, and cbor_move gives up the creator's one without freeing, so the map ends as sole owner
  // of each fresh item.
  Item map(cbor_new_definite_map(4));
  (void)cbor_map_add(map.get(), {cbor_move(shortest_uint(1)),
                                 cbor_move(cbor_build_bytestring(blob.data(), blob.size()))});
  (void)cbor_map_add(map.get(),
                     {cbor_move(shortest_negint(2)), cbor_move(cbor_build_string("h\xC3\xA9llo"))});
  // This array keeps its own owner, which is why it gets an extra cbor_incref before cbor_move
  // when it joins the map; without it the reference held by the Item would be given away and
  // released twice.
  Item array(cbor_new_definite_array(3));
  (void)cbor_array_push(array.get(), cbor_move(cbor_build_bool(true)));
  (void)cbor_array_push(array.get(), cbor_move(cbor_new_null()));
  (void)cbor_array_push(array.get(), cbor_move(shortest_uint(1000)));
  (void)cbor_map_add(map.get(),
                     {cbor_move(cbor_build_string("list")), cbor_move(cbor_incref(array.get()))});
  (void)cbor_map_add(map.get(),
                     {cbor_move(cbor_build_string("empty")), cbor_move(cbor_new_definite_map(0))});

  const Bytes encoded = serialize(map.get());
  auto r = cbor_decode(encoded);
  ASSERT_TRUE(r) << platform_key_error_message(r.error());
  EXPECT_EQ(r->second, encoded.size());
  const CborValue want{CborMap{{
      {u(1), CborValue{CborBytes{blob}}},
      {n(2), CborValue{CborText{"h\xC3\xA9llo"}}},
      {CborValue{CborText{"list"}},
       CborValue{CborArray{{CborValue{CborBool{true}}, CborValue{CborNull{}}, u(1000)}}}},
      {CborValue{CborText{"empty"}}, CborValue{CborMap{}}},
  }}};
  EXPECT_EQ(r->first, want);
}

}  // namespace
}  // namespace vantrel::platform
