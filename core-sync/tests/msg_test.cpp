/*
 * Checks how ops and vectors turn into messages and back, in memory and without a store.
 * sync_ops_missing picks from a state what a peer's vector does not cover, sync_msg_chunks cuts
 * that list into messages by size, and the encode and decode functions carry them as bytes. The
 * remaining tests cover how vectors are built and merged, how one bad op affects a message, and
 * which message counts as the answer to a fetch.
 */
#include <gtest/gtest.h>

#include "sync_fixture.hpp"

namespace vantrel::sync {
namespace {

using namespace testing;

// The ops share one key and differ in time, counting up from 100. They serve as a plain list:
// applied to a state, they would collapse into a single op.
std::vector<SyncOpRef> flags_from(const DeviceId& r, int n) {
  std::vector<SyncOpRef> ops;
  for (int i = 0; i < n; ++i)
    ops.push_back(blank_op(r, 100 + static_cast<std::uint64_t>(i), 0, flag(1)));
  return ops;
}

const msg::Ops& ops_of(const SyncMsg& m) { return std::get<msg::Ops>(m); }

// Every op carries 3,373 signature bytes, so the byte total cuts a batch long before 4,096 ops:
// 4,097 small ops of 3,429 bytes go 286 to a message.
TEST(SyncMsgChunks, ByteTotalCutsBeforeTheOpCount) {
  auto chunks = sync_msg_chunks(flags_from(id_of(1), 4'097));
  ASSERT_TRUE(chunks.has_value());
  ASSERT_EQ(chunks->size(), 15u);
  std::uint64_t next_time = 100;
  for (std::size_t i = 0; i < chunks->size(); ++i) {
    const msg::Ops& m = ops_of((*chunks)[i]);
    EXPECT_EQ(m.last, i + 1 == chunks->size());
    // 286 ops take 980,694 bytes and a 287th would make 984,123, over the limit of 983,040.
    // Fourteen full messages hold 4,004 ops, which leaves 93 for the fifteenth.
    EXPECT_EQ(m.ops.size(), i + 1 < chunks->size() ? 286u : 4'097u - 14 * 286);
    std::size_t bytes = 0;
    for (const auto& op : m.ops) {
      // next_time runs on across messages, so this also catches an op that is lost or repeated at
      // a cut.
      EXPECT_EQ(op->time(), next_time++) << "order kept";
      bytes += sync_op_stored_size(*op);
    }
    EXPECT_LE(bytes, kMessageBytesMax);
  }
}

TEST(SyncMsgChunks, EmptyListGivesOneLastMessage) {
  auto chunks = sync_msg_chunks({});
  ASSERT_TRUE(chunks.has_value());
  // Even with nothing to send, one message goes out, so the receiver still gets one marked last.
  ASSERT_EQ(chunks->size(), 1u);
  EXPECT_TRUE(ops_of((*chunks)[0]).ops.empty());
  EXPECT_TRUE(ops_of((*chunks)[0]).last);
}

TEST(SyncMsgChunks, CutAtTheByteTotalAndSharingTheOps) {
  // Ops whose stored forms are exactly 500,000 bytes: no two share a message.
  auto big = [](std::uint64_t t, std::size_t len) {
    return blank_op(id_of(2), t, 0, change::SentCopy{id_of(3), *SyncValue::copy(Bytes(len, 0x11))});
  };
  // The encoded length grows with the value, so the overhead is measured on a value of similar
  // size; a short sample would give a smaller figure. The ASSERT below confirms the sum.
  const std::size_t overhead = sync_op_stored_size(*big(1, 400'000)) - 400'000;
  std::vector<SyncOpRef> ops{big(1, 500'000 - overhead), big(2, 500'000 - overhead), big(3, 10)};
  ASSERT_EQ(sync_op_stored_size(*ops[0]), 500'000u);
  auto chunks = sync_msg_chunks(ops);
  ASSERT_TRUE(chunks.has_value());
  ASSERT_EQ(chunks->size(), 2u);
  EXPECT_EQ(ops_of((*chunks)[0]).ops.size(), 1u);
  EXPECT_EQ(ops_of((*chunks)[1]).ops.size(), 2u);  // 500,000 + a small op fit under 983,040
  EXPECT_EQ(ops_of((*chunks)[0]).ops[0], ops[0]) << "chunks share the ops, they do not copy them";
  for (const SyncMsg& m : *chunks) {
    auto bytes = sync_msg_encode(m);
    ASSERT_TRUE(bytes.has_value());
    // The limit counts the stored ops only. The 64 bytes leave room for what the message adds
    // around them.
    EXPECT_LE(bytes->size(), kMessageBytesMax + 64);
    EXPECT_EQ(*sync_msg_decode(*bytes), m);
  }
}

TEST(SyncMsgMissing, PeerVectorDecidesWhatIsSent) {
  SyncState s;
  s.replica = id_of(0xAA);
  const DeviceId b = id_of(0xBB), c = id_of(0xCC);
  (void)sync_apply_op(s, blank_op(b, 5, 0, path("app/1", "x")));
  (void)sync_apply_op(s, blank_op(c, 5, 0, path("app/2", "x")));
  (void)sync_apply_op(s, blank_op(b, 7, 2, path("app/3", "x")));
  (void)sync_apply_op(s, blank_op(c, 4, 9, path("app/4", "x")));

  auto stamps = [](const std::vector<SyncOpRef>& ops) {
    std::vector<OpStamp> out;
    for (const auto& op : ops) out.push_back(op_stamp(*op));
    return out;
  };
  // An empty vector asks for everything, sorted by time, then counter, then replica: at 5, 0 the
  // op of b comes before that of c.
  EXPECT_EQ(stamps(sync_ops_missing(s, {})),
            (std::vector<OpStamp>{{4, 9, c}, {5, 0, b}, {5, 0, c}, {7, 2, b}}));
  // The peer has b up to 5, 0, so of b's ops only 7, 2 is sent. No entry for c means that all of
  // c's ops go, including the older 4, 9.
  EXPECT_EQ(stamps(sync_ops_missing(s, {{b, {5, 0}}})),
            (std::vector<OpStamp>{{4, 9, c}, {5, 0, c}, {7, 2, b}}));
  EXPECT_TRUE(sync_ops_missing(s, s.vector).empty());
}

TEST(SyncMsgMissing, OwnOpsWaitForTheStore) {
  SyncState s;
  s.replica = id_of(0xAA);
  (void)sync_apply_op(s, blank_op(id_of(0xBB), 5, 0, flag(1)));
  auto own = sync_apply_local(s, flag(2), 9, blank_signer());
  ASSERT_TRUE(own.has_value() && own->has_value());
  // Received ops go on at once; the own op only once the store holds it.
  const auto before = sync_ops_missing(s, {});
  // The two flags are on different maps, so neither replaces the other and the missing op can only
  // be the one held back.
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0]->replica(), id_of(0xBB));
  s.pending_put.clear();  // as a successful flush leaves it
  EXPECT_EQ(sync_ops_missing(s, {}).size(), 2u);
}

TEST(SyncMsgVectors, FromListKeepsTheGreaterStampAndMergeRaises) {
  const VectorEntry list[] = {
      {id_of(1), 5, 1}, {id_of(1), 4, 9}, {id_of(2), 1, 0}, {id_of(1), 5, 2}};
  // Time is compared before counter: for id 1, 5, 2 beats 5, 1, and 4, 9 loses in spite of its
  // greater counter.
  const VersionVector v = sync_vector_from_list(list);
  EXPECT_EQ(v, (VersionVector{{id_of(1), {5, 2}}, {id_of(2), {1, 0}}}));

  SyncState s;
  s.vector = {{id_of(1), {6, 0}}};
  sync_vector_merge(s, list);
  // The list offers 5, 2 for id 1, below the 6, 0 already there, so that entry stays and id 2 is
  // added. The same list again raises nothing and must not set dirty.
  EXPECT_EQ(s.vector, (VersionVector{{id_of(1), {6, 0}}, {id_of(2), {1, 0}}}));
  EXPECT_TRUE(s.dirty);
  s.dirty = false;
  sync_vector_merge(s, list);
  EXPECT_FALSE(s.dirty);
}

// The parts laid end to end in one buffer of their total size.
Bytes cat(std::initializer_list<ByteView> parts) {
  std::size_t n = 0;
  for (ByteView p : parts) n += p.size();
  Bytes out(n);
  std::size_t at = 0;
  for (ByteView p : parts) {
    std::copy(p.begin(), p.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
    at += p.size();
  }
  return out;
}

TEST(SyncMsgDecode, OneOversizedKeySpoilsTheWholeMessage) {
  const SyncOpRef good = blank_op(id_of(1), 3, 0, flag(1));
  auto good_bytes = encode_sync_op(*good);  // 00, body, signature
  // Computed from the replica, time and counter written out below, so the id fits its op and the
  // key length remains the one thing wrong.
  const Id16 bad_id = sync_op_id(id_of(1), 4, 0);
  const Bytes replica(16, 0x01), key_text(129, 'c'), signature(proto::kHybridSignatureLen, 0x00);
  const std::uint8_t head[] = {0x00, 0x01, 0x02};               // version, Ops, two ops
  // Lengths are written seven bits at a time, lowest first, with the top bit meaning that more
  // follows: 0x81 0x01 is 1 + 128 = 129, and 0x80 0x01 is 128.
  const std::uint8_t stamp[] = {0x04, 0x00, 0x05, 0x81, 0x01};  // time, counter, ContactEntry, 129
  const std::uint8_t no_value[] = {0x00}, last[] = {0x01};
  // subspan(1) drops the version byte of the stored op, since the message has its own in head.
  const Bytes m = cat({proto::as_bytes(kSyncMsgLabel), head, ByteView(*good_bytes).subspan(1),
                       bad_id, replica, stamp, key_text, no_value, signature, last});
  EXPECT_EQ(sync_msg_decode(m).error(), SyncError::corrupt());
  // The same message with a 128-byte key reads.
  const Bytes key_128(128, 'c');
  const std::uint8_t stamp_128[] = {0x04, 0x00, 0x05, 0x80, 0x01};
  const Bytes fine = cat({proto::as_bytes(kSyncMsgLabel), head, ByteView(*good_bytes).subspan(1),
                          bad_id, replica, stamp_128, key_128, no_value, signature, last});
  // Differs from the refused message only in the key and its length, which shows that the rest of
  // the hand-made bytes is well formed.
  EXPECT_TRUE(sync_msg_decode(fine).has_value());
}

TEST(SyncMsgDecode, OnlyAnEchoOfTheAskedIdAnswersAFetch) {
  EXPECT_TRUE(sync_msg_answers(msg::ItemUnavailable{id_of(5)}, id_of(5)));
  EXPECT_FALSE(sync_msg_answers(msg::ItemUnavailable{id_of(6)}, id_of(5)));
  // Carries the right id but is itself a question, so the id alone is not enough.
  EXPECT_FALSE(sync_msg_answers(msg::FetchItem{id_of(5)}, id_of(5)));
  EXPECT_FALSE(sync_msg_answers(msg::Vector{}, id_of(5)));
}

}  // namespace
}  // namespace vantrel::sync
