/*
 * Pins the byte form of ops, the meta row and messages, and the order of keys and stamps. Fixed
 * vectors spell out the layout; a seeded generator then builds records that are encoded, decoded
 * and compared, and the same bytes are damaged to show that accepted input encodes back to itself.
 * The refusal table builds its input byte by byte instead of using the encoders, so it also
 * reaches values that the record types cannot hold. Change indexes and field order therefore
 * appear in the vectors, the generator and the raw builders, and a format change touches all
 * three.
 */
#include <gtest/gtest.h>

#include <random>

#include "sync_fixture.hpp"
#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/testing/fixed_identity.hpp"

namespace vantrel::sync {
namespace {

using namespace testing;

// Copies an encoder's result into plain Bytes, which the tests compare with == and hand to mutate
// by value.
Bytes to_bytes(const crypto::SecretBytes& s) { return Bytes(s.begin(), s.end()); }

// --- vectors ---

TEST(SyncRecordVectors, StoredOpAndSignedBytesOfAMarker) {
  const crypto::IdentityKey key = vantrel::testing::fixed_identity(0x11);
  const DeviceId replica = crypto::device_id_of_key(key.public_key());
  // sync_op_new fills in the op id, and the expected row below copies it from the body, so this
  // vector fixes where the id stands and not its value.
  const UnsignedOp body =
      sync_op_new(replica, 1'700'000'000, 0, change::ItemAttachmentsRemoved{id_of(0xAB)});
  auto op = sign_sync_op(body, key);
  ASSERT_TRUE(op.has_value());

  auto signed_bytes = sync_op_signed_bytes(*op);
  ASSERT_TRUE(signed_bytes.has_value());
  // 18 bytes of label and 55 of body: op id 16, replica 16, time 5, counter 1, change index 1 and
  // map id 16.
  ASSERT_EQ(signed_bytes->size(), 73u);
  EXPECT_EQ(std::string(signed_bytes->begin(), signed_bytes->begin() + 18), "vantrel/v1/sync-op");

  auto stored = encode_sync_op(*op);
  ASSERT_TRUE(stored.has_value());
  // One version byte, the same 55 bytes of body, and a signature that fills the other 3,373. The
  // label is part of what is signed but is not stored.
  ASSERT_EQ(stored->size(), 3'429u);
  Bytes expect{0x00};
  expect.insert(expect.end(), body.op_id.begin(), body.op_id.end());
  expect.insert(expect.end(), replica.begin(), replica.end());
  // The time 1,700,000,000 cut into groups of seven bits, lowest first, is 00 62 4F 2A 06. Each
  // byte but the last gets its top bit set, which gives 80 E2 CF AA 06. Counter 0 and change index
  // 12 follow.
  for (std::uint8_t b : {0x80, 0xE2, 0xCF, 0xAA, 0x06, 0x00, 0x0C}) expect.push_back(b);
  const Id16 map = id_of(0xAB);
  expect.insert(expect.end(), map.begin(), map.end());
  expect.insert(expect.end(), op->signature.bytes.begin(), op->signature.bytes.end());
  EXPECT_EQ(to_bytes(*stored), expect);
  // The body of the stored form is the body of the signed bytes.
  EXPECT_TRUE(std::equal(signed_bytes->begin() + 18, signed_bytes->end(), stored->begin() + 1));

  auto back = decode_sync_op_row(*stored);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, *op);
  // Decoding takes no key, so a decoded op still carries an unchecked signature until
  // verify_sync_op runs with the signer's public key.
  EXPECT_TRUE(verify_sync_op(*back, key.public_key()).has_value());
}

TEST(SyncRecordVectors, EmptyMetaAndMessages) {
  auto meta = encode_sync_meta(SyncMeta{});
  ASSERT_TRUE(meta.has_value());
  // One byte each for version, time, counter, the number of vector entries and the tag of an
  // absent last prune.
  EXPECT_EQ(to_bytes(*meta), (Bytes{0, 0, 0, 0, 0}));

  const std::string label = "vantrel/v1/sync-msg";
  auto vec = sync_msg_encode(msg::Vector{});
  ASSERT_TRUE(vec.has_value());
  Bytes want(label.begin(), label.end());
  // Version 0, message kind 0 and a count of 0. A message starts with its 19-byte label, unlike a
  // stored row, hence 19 + 3 = 22 bytes.
  for (std::uint8_t b : {0, 0, 0}) want.push_back(b);
  EXPECT_EQ(to_bytes(*vec), want);
  EXPECT_EQ(vec->size(), 22u);

  auto ops = sync_msg_encode(msg::Ops{{}, true});
  ASSERT_TRUE(ops.has_value());
  want.assign(label.begin(), label.end());
  // Kind 1 ends with a flag after its ops: version 0, kind 1, count 0, last 1.
  for (std::uint8_t b : {0, 1, 0, 1}) want.push_back(b);
  EXPECT_EQ(to_bytes(*ops), want);
  EXPECT_EQ(ops->size(), 23u);
}

// --- random records, both ways ---

class RandomRecords {
 public:
  // The engine's output for a seed is set by the C++ standard, but the distribution in pick and
  // the evaluation order of function arguments are not, so one seed can give other records on
  // another toolchain. An added draw also shifts everything generated after it.
  explicit RandomRecords(std::uint32_t seed) : rng_(seed) {}

  // Half of the draws go to the ends of the range: 0 to 127 take one varint byte, and the three
  // largest values take ten. Evenly spread numbers would almost never be short.
  std::uint64_t u64() {
    switch (pick(4)) {
      case 0:
        return pick(128);
      case 1:
        return UINT64_MAX - pick(3);
      default:
        return rng_();
    }
  }
  // Cutting to 32 bits keeps both ends: UINT64_MAX - 2 becomes UINT32_MAX - 2, and values under
  // 128 stay as they are.
  std::uint32_t u32() { return static_cast<std::uint32_t>(u64()); }
  // Returns 0 to n - 1. n must be at least 1, because n - 1 wraps around for 0.
  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }
  bool coin() { return pick(2) == 1; }
  Id16 id() {
    Id16 v{};
    for (auto& b : v) b = static_cast<std::uint8_t>(rng_());
    return v;
  }
  SyncText txt() {
    std::string s;
    // A quarter of the texts have exactly kTextMax bytes, so the longest permitted length is met
    // often and not by luck.
    const std::size_t n = pick(4) == 0 ? kTextMax : pick(20);
    for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + pick(26)));
    // Swaps two letters for one two-byte UTF-8 character. The length in bytes stays the same, so a
    // text at the limit remains within it, and the unchecked dereference below still gets valid
    // UTF-8.
    if (n >= 2 && coin()) s.replace(0, 2, "\xC3\xA9");
    return *SyncText::from(std::move(s));
  }
  SyncValue val() {
    Bytes b(pick(8) == 0 ? 4'000 : pick(40));
    for (auto& x : b) x = static_cast<std::uint8_t>(rng_());
    return *SyncValue::copy(b);
  }
  std::optional<SyncValue> opt_val() { return coin() ? std::optional(val()) : std::nullopt; }
  FolderRef folder_ref() {
    const std::size_t i = pick(9);
    // Of the nine folder indexes 0 to 8, number 6 is the one given a payload here, so it is built
    // by hand; the others are chosen by index alone.
    if (i == 6) return folder::User{u32()};
    FolderRef f;
    set_index(f, i);
    return f;
  }
  // The case numbers equal the change indexes on the wire: 1 is a flag, 7 a path value, 12 the
  // attachments marker, and 13 falls to default. A new kind of change needs a higher bound in pick
  // as well as a case, or it is never generated.
  SyncChange change() {
    switch (pick(14)) {
      case 0: {
        // A third of the lists are filled to the limit. The unchecked dereference of from below
        // relies on the size never going above kRecordIdsMax.
        std::vector<Id16> refs(pick(3) == 0 ? kRecordIdsMax : pick(4));
        for (auto& r : refs) r = id();
        return change::ItemMeta{id(),
                                id(),
                                coin() ? std::optional(id()) : std::nullopt,
                                *proto::BoundedList<Id16, kRecordIdsMax>::from(refs),
                                u64(),
                                static_cast<ItemOrigin>(pick(4)),
                                coin() ? std::optional(txt()) : std::nullopt,
                                coin(),
                                u64(),
                                coin() ? std::optional(u64()) : std::nullopt};
      }
      case 1:
        return change::ItemFlag{id(), static_cast<FlagKind>(pick(4)), coin()};
      case 2:
        return change::ItemFolder{id(), folder_ref(),
                                  coin() ? std::optional(folder_ref()) : std::nullopt};
      case 3:
        return change::ItemRemoved{id()};
      case 4:
        return change::RetentionRuleValue{u32(), opt_val()};
      case 5:
        return change::ContactEntry{txt(), opt_val()};
      case 6:
        return change::ContactKeysEntry{txt(), opt_val()};
      case 7:
        return change::PathValue{txt(), opt_val()};
      case 8:
        return change::SentCopy{id(), val()};
      case 9:
        return change::RecipientStatus{id(), txt(), id(), u64()};
      case 10: {
        std::vector<std::uint32_t> labels(pick(3) == 0 ? kLabelIdsMax : pick(5));
        for (auto& l : labels) l = u32();
        return change::ItemLabels{id(),
                                  *proto::BoundedList<std::uint32_t, kLabelIdsMax>::from(labels)};
      }
      case 11:
        return change::ItemSnooze{id(), coin() ? std::optional(u64()) : std::nullopt};
      case 12:
        return change::ItemAttachmentsRemoved{id()};
      default:
        return change::DraftRecord{id(), opt_val()};
    }
  }
  SyncOpRef op() {
    // The op id is derived by sync_op_new while the signature is random. Such an op survives the
    // round trip because neither encoding nor decoding verifies signatures, but it must not be
    // passed to anything that does.
    SyncOp o{sync_op_new(id(), u64(), u32(), change()), {}};
    for (auto& b : o.signature.bytes) b = static_cast<std::uint8_t>(rng_());
    return std::make_shared<const SyncOp>(std::move(o));
  }
  VectorList vector() {
    // The ids come in random order and are not sorted, so the round trip also shows that the list
    // keeps the order it was given.
    std::vector<VectorEntry> v(pick(5) == 0 ? kVectorMax : pick(4));
    for (auto& e : v) e = {id(), u64(), u32()};
    return *VectorList::from(std::move(v));
  }
  SyncMeta meta() { return {u64(), u32(), vector(), coin() ? std::optional(u64()) : std::nullopt}; }
  SyncMsg message() {
    switch (pick(4)) {
      case 0:
        return msg::Vector{vector()};
      case 1: {
        std::vector<SyncOpRef> ops(pick(4));
        for (auto& o : ops) o = op();
        return msg::Ops{*proto::BoundedList<SyncOpRef, kMessageOpsMax>::from(std::move(ops)),
                        coin()};
      }
      case 2:
        return msg::FetchItem{id()};
      default:
        return msg::ItemUnavailable{id()};
    }
  }
  std::mt19937_64& rng() { return rng_; }

 private:
  // emplace needs its index at compile time, so the runtime index i is found by stepping through I
  // = 0, 1, 2 and so on. An index past the last alternative would leave f unchanged.
  template <std::size_t I = 0>
  static void set_index(FolderRef& f, std::size_t i) {
    if constexpr (I < std::variant_size_v<FolderRef>) {
      if (i == I) {
        f.emplace<I>();
        return;
      }
      set_index<I + 1>(f, i);
    }
  }
  std::mt19937_64 rng_;
};

// Flips, drops or inserts a few bytes; whatever a reader then accepts must encode to exactly the
// bytes it read.
Bytes mutate(Bytes b, RandomRecords& r) {
  // One to three edits, each at a position drawn from the current size. The loop stops early if
  // the bytes run out, since pick(0) is not allowed.
  const std::size_t n = 1 + r.pick(3);
  for (std::size_t i = 0; i < n && !b.empty(); ++i) {
    const std::size_t at = r.pick(b.size());
    switch (r.pick(3)) {
      case 0:
        b[at] ^= static_cast<std::uint8_t>(1u << r.pick(8));
        break;
      case 1:
        b.erase(b.begin() + static_cast<std::ptrdiff_t>(at));
        break;
      default:
        // The new byte goes in front of an existing one, so a byte is never appended at the very
        // end. The refusal table covers trailing bytes with cases of their own.
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at),
                 static_cast<std::uint8_t>(r.pick(256)));
    }
  }
  return b;
}

TEST(SyncRecordRoundTrip, RandomRecordsBothWays) {
  RandomRecords r(20261219);
  for (int i = 0; i < 600; ++i) {
    const SyncOpRef op = r.op();
    auto stored = encode_sync_op(*op);
    ASSERT_TRUE(stored.has_value());
    // The predicted size has to follow the encoder exactly, for every change kind and every varint
    // length.
    EXPECT_EQ(stored->size(), sync_op_stored_size(*op));
    auto op_back = decode_sync_op_row(*stored);
    ASSERT_TRUE(op_back.has_value()) << i;
    EXPECT_EQ(*op_back, *op);

    const SyncMeta meta = r.meta();
    auto meta_bytes = encode_sync_meta(meta);
    ASSERT_TRUE(meta_bytes.has_value());
    auto meta_back = decode_sync_meta(*meta_bytes);
    ASSERT_TRUE(meta_back.has_value());
    EXPECT_EQ(*meta_back, meta);

    const SyncMsg m = r.message();
    auto msg_bytes = sync_msg_encode(m);
    ASSERT_TRUE(msg_bytes.has_value());
    auto msg_back = sync_msg_decode(*msg_bytes);
    ASSERT_TRUE(msg_back.has_value());
    EXPECT_EQ(*msg_back, m);

    // Decoding then encoding any accepted input gives the same bytes.
    const Bytes bad_op = mutate(to_bytes(*stored), r);
    // A refusal passes without a check, as most damage makes the input invalid. An accepted row,
    // for instance one with a flipped signature bit, must be the only spelling of its value; a
    // decoder that took padded varints or a flag byte of 2 would fail here.
    if (auto d = decode_sync_op_row(bad_op)) {
      EXPECT_EQ(to_bytes(*encode_sync_op(*d)), bad_op);
    }
    const Bytes bad_meta = mutate(to_bytes(*meta_bytes), r);
    if (auto d = decode_sync_meta(bad_meta)) {
      EXPECT_EQ(to_bytes(*encode_sync_meta(*d)), bad_meta);
    }
    const Bytes bad_msg = mutate(to_bytes(*msg_bytes), r);
    if (auto d = sync_msg_decode(bad_msg)) {
      EXPECT_EQ(to_bytes(*sync_msg_encode(*d)), bad_msg);
    }
  }
}

// --- refusals ---

struct Raw {
  Bytes b;
  // Each call returns a reference to the same object so that fields can be chained. When a chain
  // starts from a temporary, the result has to be copied within that expression, as the builders
  // below do with .b or a named Raw; a kept reference would dangle.
  Raw& byte(std::uint8_t x) {
    b.push_back(x);
    return *this;
  }
  Raw& bytes(std::initializer_list<std::uint8_t> xs) {
    b.insert(b.end(), xs);
    return *this;
  }
  Raw& varint(std::uint64_t v) {
    proto::encode_varint_u64(b, v);
    return *this;
  }
  Raw& id(std::uint8_t fill = 0x22) {
    b.insert(b.end(), 16, fill);
    return *this;
  }
  Raw& repeat(std::size_t n, std::uint8_t x) {
    b.insert(b.end(), n, x);
    return *this;
  }
  // Filler of the right length is enough, because the readers in this table do not verify
  // signatures.
  Raw& sig(std::size_t n = proto::kHybridSignatureLen) { return repeat(n, 0x5A); }
  // An op body up to its change index.
  Raw& head() { return id(0x01).id(0x02).byte(0x01).byte(0x00); }
};

// head writes op id 01.., replica 02.., time 1 and counter 0, and that op id is not derived from
// the stamp. The accepted cases show that the row and message record readers let this pass;
// sync_msg_decode is the one that compares them.
Raw op_row() { return Raw{}.byte(0x00).head(); }
Raw meta_row() { return Raw{}.byte(0x00); }
Raw msg_record() { return Raw{}.byte(0x00); }
Raw msg_with_label(std::string_view label = kSyncMsgLabel) {
  Raw r;
  r.b.assign(label.begin(), label.end());
  return r.byte(0x00);
}

enum class Reader { OpRow, Meta, MsgRecord, Msg };

struct RefusalCase {
  const char* name;
  Reader reader;
  Bytes input;
  bool accepted;
};

// Throws the decoded value away and keeps the error, so that readers with different result types
// fit in one table.
SyncResult<void> read_with(Reader reader, ByteView in) {
  auto drop = [](auto r) -> SyncResult<void> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  switch (reader) {
    case Reader::OpRow:
      return drop(decode_sync_op_row(in));
    case Reader::Meta:
      return drop(decode_sync_meta(in));
    case Reader::MsgRecord:
      return drop(decode_sync_msg_record(in));
    case Reader::Msg:
      return drop(sync_msg_decode(in));
  }
  return {};
}

std::vector<RefusalCase> refusal_cases() {
  // All the ids are equal, so accepting the list of 100 also shows that repeated ids are no reason
  // to refuse. 100 * 16 = 1,600 bytes.
  const Bytes id_list_100 = Raw{}.varint(100).repeat(1'600, 3).b;
  const Bytes id_list_101 = Raw{}.varint(101).repeat(1'616, 3).b;
  // Fields in wire order: two ids, an absent optional id, the id list, a time of 1, the origin, an
  // absent text, a false flag, the number 1 and an absent number. Only the list and the origin
  // vary, so a refusal comes from one of them.
  auto item_meta = [](const Bytes& list, std::uint8_t origin = 3) {
    Raw r = op_row().byte(0).id().id().byte(0);
    r.b.insert(r.b.end(), list.begin(), list.end());
    return r.byte(1).byte(origin).byte(0).byte(0).byte(1).byte(0).sig().b;
  };
  auto path_key = [](std::size_t n, std::uint8_t fill) {
    return op_row().byte(7).varint(n).repeat(n, fill).byte(0).sig().b;
  };
  auto sent_copy = [](std::size_t n) {
    return op_row().byte(8).id().varint(n).repeat(n, 7).sig().b;
  };
  auto labels = [](std::size_t n) {
    Raw r = op_row().byte(10).id().varint(n);
    for (std::size_t i = 0; i < n; ++i) r.byte(0x05);
    return r.sig().b;
  };
  auto meta_vector = [](std::size_t n) {
    Raw r = meta_row().byte(0).byte(0).varint(n);
    for (std::size_t i = 0; i < n; ++i) r.id(static_cast<std::uint8_t>(i)).byte(0).byte(0);
    return r.byte(0).b;
  };
  auto vector_msg = [](std::size_t n) {
    Raw r = msg_record().byte(0).varint(n);
    for (std::size_t i = 0; i < n; ++i) r.id(static_cast<std::uint8_t>(i)).byte(0).byte(0);
    return r.b;
  };
  // A complete message with a single op, whose closing flag byte is the only thing that varies.
  auto one_op_msg = [](std::uint8_t last) {
    return msg_record().byte(1).byte(1).head().byte(12).id().sig().byte(last).b;
  };
  const Bytes marker = op_row().byte(12).id().sig().b;
  Bytes marker_v1 = marker;
  marker_v1[0] = 0x01;
  Bytes marker_short = marker;
  marker_short.pop_back();

  // Limits come with an accepted neighbour where possible, which shows that the rest of the input
  // is well formed. The varint cases follow from seven bits per byte: nine bytes hold 63 bits of a
  // u64, so the tenth may be 1 but not 2; four bytes hold 28 bits of a u32, so the fifth may be at
  // most 15, and 16 would mean 2^32. The row 80 00 is a padded zero and is refused because zero
  // has the shorter form 00.
  return {
      {"stored op of version 1", Reader::OpRow, marker_v1, false},
      {"empty stored op", Reader::OpRow, {}, false},
      {"op one byte short of its signature", Reader::OpRow, marker_short, false},
      {"op followed by a byte", Reader::OpRow, Raw{marker}.byte(0).b, false},
      {"change index 14", Reader::OpRow, op_row().byte(14).id().sig().b, false},
      {"flag kind 4", Reader::OpRow, op_row().byte(1).id().byte(4).byte(1).sig().b, false},
      {"flag kind 3", Reader::OpRow, op_row().byte(1).id().byte(3).byte(1).sig().b, true},
      {"flag value byte 2", Reader::OpRow, op_row().byte(1).id().byte(0).byte(2).sig().b, false},
      {"folder 9", Reader::OpRow, op_row().byte(2).id().byte(9).byte(0).sig().b, false},
      {"folder 6 with its number", Reader::OpRow,
       op_row().byte(2).id().byte(6).byte(5).byte(0).sig().b, true},
      {"record origin 3", Reader::OpRow, item_meta(Raw{}.byte(0).b), true},
      {"record origin 4", Reader::OpRow, item_meta(Raw{}.byte(0).b, 4), false},
      {"record of 100 ids", Reader::OpRow, item_meta(id_list_100), true},
      {"record of 101 ids", Reader::OpRow, item_meta(id_list_101), false},
      {"path key of 128 bytes", Reader::OpRow, path_key(128, 'k'), true},
      {"path key of 129 bytes", Reader::OpRow, path_key(129, 'k'), false},
      {"path key not UTF-8", Reader::OpRow, path_key(3, 0xFF), false},
      {"contact key of 129 bytes", Reader::OpRow,
       op_row().byte(5).varint(129).repeat(129, 'c').byte(0).sig().b, false},
      {"optional value tag 2", Reader::OpRow, op_row().byte(7).varint(1).byte('k').byte(2).sig().b,
       false},
      {"value of 524,288 bytes", Reader::OpRow, sent_copy(524'288), true},
      {"value of 524,289 bytes", Reader::OpRow, sent_copy(524'289), false},
      {"label list of 1,000", Reader::OpRow, labels(1'000), true},
      {"label list of 1,001", Reader::OpRow, labels(1'001), false},
      {"time 0 written as 80 00", Reader::Meta, meta_row().bytes({0x80, 0x00, 0, 0, 0}).b, false},
      {"meta followed by a byte", Reader::Meta, meta_row().bytes({0, 0, 0, 0, 0}).b, false},
      {"u64 of 10 bytes ending in 2", Reader::Meta,
       meta_row().repeat(9, 0xFF).byte(0x02).bytes({0, 0, 0}).b, false},
      {"u64 of 10 bytes ending in 1", Reader::Meta,
       meta_row().repeat(9, 0xFF).byte(0x01).bytes({0, 0, 0}).b, true},
      {"u32 of 5 bytes ending in 16", Reader::Meta,
       meta_row().byte(0).repeat(4, 0xFF).byte(0x10).bytes({0, 0}).b, false},
      {"meta of 256 devices", Reader::Meta, meta_vector(256), true},
      {"meta of 257 devices", Reader::Meta, meta_vector(257), false},
      {"last prune tag 2", Reader::Meta, meta_row().bytes({0, 0, 0, 2}).b, false},
      {"message kind 4", Reader::MsgRecord, msg_record().byte(4).id().b, false},
      {"vector message of 257 devices", Reader::MsgRecord, vector_msg(257), false},
      {"ops message announcing 4,097 ops, short input", Reader::MsgRecord,
       msg_record().byte(1).varint(4'097).byte(0).b, false},
      {"ops message with last 2", Reader::MsgRecord, one_op_msg(2), false},
      {"ops message with last 1", Reader::MsgRecord, one_op_msg(1), true},
      {"message version 1", Reader::MsgRecord, Raw{}.bytes({1, 2}).id().b, false},
      {"message of 18 bytes", Reader::Msg, Bytes(kSyncMsgLabel.begin(), kSyncMsgLabel.end() - 1),
       false},
      {"label with one byte changed", Reader::Msg,
       msg_with_label("vantrel/v1/sync-msh").byte(2).id().b, false},
      {"label alone", Reader::Msg, Bytes(kSyncMsgLabel.begin(), kSyncMsgLabel.end()), false},
      {"fetch request", Reader::Msg, msg_with_label().byte(2).id().b, true},
  };
}

TEST(SyncRecordRefusals, EveryRefusalIsCorrupt) {
  for (const RefusalCase& c : refusal_cases()) {
    auto r = read_with(c.reader, c.input);
    EXPECT_EQ(r.has_value(), c.accepted) << c.name;
    // Every refusal must carry the same error, whether a length, a tag, a version or the label was
    // wrong.
    if (!r) {
      EXPECT_EQ(r.error(), SyncError::corrupt()) << c.name;
    }
  }
}

TEST(SyncRecordRefusals, OpsMessageOfTooManyOpsIsRefusedAtAnyLength) {
  // 4,097 real ops: the count is refused only once the 4,097th op shows up.
  Raw r = msg_record().byte(1).varint(4'097);
  // Each op takes 34 + 1 + 16 + 3,373 = 3,424 bytes, about 14 MB in all. The input is complete and
  // ends in a valid flag, so the count is the only thing left to refuse, unlike the short input in
  // the table.
  for (int i = 0; i < 4'097; ++i) r.head().byte(12).id().sig();
  r.byte(1);
  EXPECT_EQ(decode_sync_msg_record(r.b).error(), SyncError::corrupt());
}

TEST(SyncRecordRefusals, OpWhoseIdDoesNotMatchItsStampSpoilsTheWholeMessage) {
  const DeviceId a = id_of(0xA1);
  std::vector<SyncOpRef> ops{blank_op(a, 5, 0, flag(1)), blank_op(a, 6, 0, flag(2))};
  // Ops are shared as const, so the change is made on a copy that replaces the pointer. The
  // encoder writes the altered op without complaint; the mismatch shows up on decoding.
  SyncOp changed = *ops[1];
  changed.body.counter = 1;  // id left as it was
  ops[1] = std::make_shared<const SyncOp>(changed);
  auto bytes =
      sync_msg_encode(msg::Ops{*proto::BoundedList<SyncOpRef, kMessageOpsMax>::from(ops), true});
  ASSERT_TRUE(bytes.has_value());
  // The first op is intact, yet the result is an error and not a shorter list: a message is taken
  // whole or not at all.
  EXPECT_EQ(sync_msg_decode(*bytes).error(), SyncError::corrupt());
}

// --- order ---

TEST(SyncKeyOrder, DefaultedOrderTable) {
  // As signed bytes 0x80 would be -128 and sort before 0x7F. This pair therefore exposes a signed
  // comparison.
  Id16 low = id_of(0x7F), high = id_of(0x80);
  struct Case {
    const char* name;
    SyncKey a, b;
    std::strong_ordering want;
  };
  // In most rows a later field points the other way, so a comparison in the wrong order gives the
  // wrong answer: ItemMeta sorts before ItemFlag although its id is higher. Rules 2 and 10 would
  // swap if compared as text, and C3 beats 'z' (7A) only as an unsigned byte.
  const Case cases[] = {
      {"variant before fields", key::ItemMeta{high}, key::ItemFlag{low, FlagKind::Read},
       std::strong_ordering::less},
      {"ids bytewise unsigned", key::ItemMeta{low}, key::ItemMeta{high},
       std::strong_ordering::less},
      {"flag after id", key::ItemFlag{low, FlagKind::Kept}, key::ItemFlag{high, FlagKind::Read},
       std::strong_ordering::less},
      {"flag by index", key::ItemFlag{low, FlagKind::Starred}, key::ItemFlag{low, FlagKind::Read},
       std::strong_ordering::greater},
      {"text after id", key::RecipientStatus{low, text("zz")},
       key::RecipientStatus{high, text("a")}, std::strong_ordering::less},
      {"proper prefix first", key::RecipientStatus{low, text("ab")},
       key::RecipientStatus{low, text("abc")}, std::strong_ordering::less},
      {"text bytes unsigned", key::PathValue{text("\xC3\xA9")}, key::PathValue{text("z")},
       std::strong_ordering::greater},
      {"empty text first", key::PathValue{text("")}, key::PathValue{text("a")},
       std::strong_ordering::less},
      {"rule ids numerically", key::RetentionRuleValue{2}, key::RetentionRuleValue{10},
       std::strong_ordering::less},
      {"contact before contact keys", key::ContactKeysEntry{text("a")},
       key::ContactEntry{text("b")}, std::strong_ordering::greater},
      {"equal keys", key::DraftRecord{low}, key::DraftRecord{low}, std::strong_ordering::equal},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sync_key_cmp(c.a, c.b), c.want) << c.name;
    // Checks the swapped pair against the reversed result: less <=> 0 is less, and 0 <=> less is
    // greater. Equal stays equal.
    EXPECT_EQ(sync_key_cmp(c.b, c.a), 0 <=> (c.want <=> 0)) << c.name;
  }
}

TEST(SyncKeyOrder, OpStampOrderTable) {
  struct Case {
    OpStamp a, b;
    std::strong_ordering want;
  };
  // The row with UINT64_MAX would come out as less if time were compared as a signed number, or if
  // the counter were looked at first.
  const Case cases[] = {
      {{1, 9, id_of(0xFF)}, {2, 0, id_of(0x00)}, std::strong_ordering::less},  // time first
      {{1, 0, id_of(0xFF)}, {1, 1, id_of(0x00)}, std::strong_ordering::less},  // then counter
      {{1, 1, id_of(0x7F)},
       {1, 1, id_of(0x80)},
       std::strong_ordering::less},  // then replica bytewise
      {{UINT64_MAX, 0, id_of(0)}, {0, UINT32_MAX, id_of(0)}, std::strong_ordering::greater},
      {{3, 3, id_of(3)}, {3, 3, id_of(3)}, std::strong_ordering::equal},
  };
  for (const Case& c : cases) EXPECT_EQ(c.a <=> c.b, c.want);
}

}  // namespace
}  // namespace vantrel::sync
