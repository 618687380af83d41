/*
 * Checks the merge rules on a state in memory, with hand-made ops and no store. Received ops enter
 * through sync_apply_op, or through sync_admit_op, which first checks their time against the clock
 * it is given; local changes go through sync_apply_local and the setters, which may record
 * nothing. The tests read the effects from the entries, tombstones, log, vector and pending sets
 * of the state. Where order could matter, a test runs both orders on fresh states and expects the
 * same end.
 */
#include <gtest/gtest.h>

#include "sync_fixture.hpp"

namespace vantrel::sync {
namespace {

using namespace testing;
using K = ApplyOutcome::Kind;

constexpr std::uint64_t kNow = 1'700'000'000;
constexpr std::uint64_t kDay = 86'400;

class SyncMergeTest : public ::testing::Test {
 protected:
  SyncMergeTest() { s_.replica = id_of(0xEE); }
  ApplyOutcome apply(const SyncOpRef& op) { return sync_apply_op(s_, op); }
  SyncState s_;
  // The tie test relies on b_ being the greater of the two ids.
  DeviceId a_ = id_of(0xA0), b_ = id_of(0xB0);
  SyncSigner signer_ = blank_signer();
};

TEST_F(SyncMergeTest, EqualTimeAndCounterGoToTheGreaterReplicaInEitherOrder) {
  const auto from_a = blank_op(a_, 10, 2, path("app/k", "a"));
  const auto from_b = blank_op(b_, 10, 2, path("app/k", "b"));
  for (bool a_first : {true, false}) {
    SyncState s;
    (void)sync_apply_op(s, a_first ? from_a : from_b);
    (void)sync_apply_op(s, a_first ? from_b : from_a);
    // Time and counter are equal, so the replica decides and b wins even when it came first. The
    // losing op also leaves the log.
    EXPECT_EQ(sync_state_get(s, key::PathValue{text("app/k")}), from_b);
    EXPECT_EQ(s.ops.size(), 1u);
  }
}

TEST_F(SyncMergeTest, DuplicateTouchesNothing) {
  const auto op = blank_op(a_, 10, 2, flag(1));
  EXPECT_EQ(apply(op).kind, K::Applied);
  // Cleared by hand, so that a set flag after the second call can only come from the duplicate.
  // That op is built anew, which means it has to be recognised by its contents and not by its
  // address.
  s_.dirty = false;
  const VersionVector vector = s_.vector;
  EXPECT_EQ(apply(blank_op(a_, 10, 2, flag(1))).kind, K::NoEffect);
  EXPECT_FALSE(s_.dirty);
  EXPECT_EQ(s_.vector, vector);
}

// The write at time 20 is later than the deletion at time 10, so comparing stamps alone would keep
// it. A deletion beats writes whatever their stamps.
TEST_F(SyncMergeTest, DeletionWinsOverEarlierAndLaterWritesInEitherOrder) {
  const auto write = blank_op(a_, 20, 0, flag(7));
  const auto del = blank_op(b_, 10, 0, removed(7));
  for (bool write_first : {true, false}) {
    SyncState s;
    const ApplyOutcome first = sync_apply_op(s, write_first ? write : del);
    const ApplyOutcome second = sync_apply_op(s, write_first ? del : write);
    EXPECT_EQ((write_first ? second : first), ApplyOutcome::map_deleted(id_of(7)));
    // The write reports Applied if it came first, although the deletion then removes it, and
    // NoEffect if the map was already gone.
    EXPECT_EQ((write_first ? first : second).kind, write_first ? K::Applied : K::NoEffect);
    EXPECT_TRUE(s.entries.empty());
    EXPECT_TRUE(s.map_index.empty());
    EXPECT_EQ(s.tombstones.at(id_of(7)).op_id, del->op_id());
    EXPECT_EQ(s.ops.size(), 1u);
  }
}

TEST_F(SyncMergeTest, TheSmallestDeletionStays) {
  const auto d5 = blank_op(a_, 5, 0, removed(3));
  const auto d8 = blank_op(b_, 8, 0, removed(3));
  for (bool small_first : {true, false}) {
    SyncState s;
    EXPECT_EQ(sync_apply_op(s, small_first ? d5 : d8), ApplyOutcome::map_deleted(id_of(3)));
    // With d8 first, d5 reports NoEffect because the map was already deleted, yet it still
    // replaces the tombstone, whose time goes from 8 to 5, and takes the place of d8 in the log.
    EXPECT_EQ(sync_apply_op(s, small_first ? d8 : d5).kind, K::NoEffect);
    EXPECT_EQ(s.tombstones.at(id_of(3)).time, 5u);
    EXPECT_EQ(s.ops.size(), 1u);
    EXPECT_TRUE(s.ops.contains(d5->op_id()));
  }
}

TEST_F(SyncMergeTest, LocalChangesIntoADeletedMapRecordNothing) {
  ASSERT_TRUE(sync_apply_local(s_, removed(4), kNow, signer_)->has_value());
  const ClockStamp clock = s_.clock();
  // The outer result holds a value and the optional inside it is empty: a write into a deleted map
  // is no error, it makes no op. The clock must stay put too, although the call passes a later
  // time.
  EXPECT_FALSE(sync_apply_local(s_, flag(4), kNow + 5, signer_)->has_value());
  EXPECT_EQ(s_.clock(), clock);
  EXPECT_FALSE(sync_set_by_id(s_, id_of(4), proto::as_bytes("x"), kNow + 5, signer_)->has_value());
  EXPECT_FALSE(sync_apply_local(s_, removed(4), kNow + 5, signer_)->has_value());
  EXPECT_TRUE(sync_map_deleted(s_, id_of(4)));
}

TEST_F(SyncMergeTest, SettersRecordOnlyChanges) {
  // Clearing a name that was never set changes nothing, so no op is made. After "dark" was set,
  // the first clearing is a change and the second is not.
  EXPECT_FALSE(sync_set_named(s_, "app/", "theme", std::nullopt, kNow, signer_)->has_value());
  ASSERT_TRUE(
      sync_set_named(s_, "app/", "theme", proto::as_bytes("dark"), kNow, signer_)->has_value());
  EXPECT_FALSE(
      sync_set_named(s_, "app/", "theme", proto::as_bytes("dark"), kNow, signer_)->has_value());
  ASSERT_TRUE(sync_set_named(s_, "app/", "theme", std::nullopt, kNow, signer_)->has_value());
  EXPECT_FALSE(sync_set_named(s_, "app/", "theme", std::nullopt, kNow, signer_)->has_value());
  ASSERT_TRUE(
      sync_set_named(s_, "app/", "font", proto::as_bytes("12"), kNow, signer_)->has_value());
  // Shares the map of named values but not the prefix, so it must be missing from the "app/" list.
  ASSERT_TRUE(sync_set_named(s_, "theme/", "x", proto::as_bytes("1"), kNow, signer_)->has_value());

  const auto named = sync_named_values(s_, "app/");
  ASSERT_EQ(named.size(), 2u);
  // Names come back without the prefix and in name order, "font" first although it was set last.
  // The cleared "theme" remains listed with an empty value.
  EXPECT_EQ(named[0].first, "font");
  EXPECT_EQ(named[0].second, value_of("12"));
  EXPECT_EQ(named[1].first, "theme");
  EXPECT_FALSE(named[1].second.has_value());

  ASSERT_TRUE(sync_set_by_id(s_, id_of(9), proto::as_bytes("draft"), kNow, signer_)->has_value());
  EXPECT_FALSE(sync_set_by_id(s_, id_of(9), proto::as_bytes("draft"), kNow, signer_)->has_value());
  // Only success is required here. The id must not appear among the drafts below.
  ASSERT_TRUE(sync_set_by_id(s_, id_of(2), std::nullopt, kNow, signer_).has_value());
  const auto drafts = sync_id_values(s_);
  ASSERT_EQ(drafts.size(), 1u);
  EXPECT_EQ(drafts[0], std::make_pair(id_of(9), std::optional(value_of("draft"))));
  EXPECT_EQ(sync_map_keys(s_, id_of(9)), std::vector<SyncKey>{key::DraftRecord{id_of(9)}});
}

TEST_F(SyncMergeTest, SetterBounds) {
  const std::string prefix = "account/";
  // The limit applies to prefix and name together: 8 bytes of "account/" plus 120 of name give
  // 128, which passes, and one more byte gives 129, which is refused.
  const std::string name128(128 - prefix.size(), 'n');
  const Bytes value_max(kValueMax, 0x61), value_over(kValueMax + 1, 0x61);
  EXPECT_TRUE(
      sync_set_named(s_, prefix, name128, proto::as_bytes("v"), kNow, signer_)->has_value());
  EXPECT_EQ(sync_set_named(s_, prefix, name128 + "n", proto::as_bytes("v"), kNow, signer_).error(),
            SyncError::oversize());
  EXPECT_TRUE(sync_set_named(s_, prefix, "big", ByteView(value_max), kNow, signer_)->has_value());
  EXPECT_EQ(sync_set_named(s_, prefix, "big2", ByteView(value_over), kNow, signer_).error(),
            SyncError::oversize());
  EXPECT_EQ(sync_set_by_id(s_, id_of(1), ByteView(value_over), kNow, signer_).error(),
            SyncError::oversize());
  EXPECT_EQ(sync_value_bytes(value_over).error(), SyncError::oversize());
  EXPECT_EQ(sync_value_bytes(value_max)->size(), kValueMax);
}

// An op may be up to 3,600 seconds ahead of the given time; 3,601 is refused. In the last case,
// adding 3,600 to UINT64_MAX - 10 would wrap round to 3,589 and make the op look far ahead, so the
// sum has to stop at the maximum.
TEST_F(SyncMergeTest, TimeChecksOfReceivedOps) {
  EXPECT_TRUE(sync_admit_op(s_, blank_op(a_, kNow + 3'600, 0, flag(1)), kNow).has_value());
  EXPECT_EQ(sync_admit_op(s_, blank_op(a_, kNow + 3'601, 0, flag(2)), kNow).error(),
            SyncError::from_future());
  // A refused op must not raise the vector, or the device would tell its peers that it holds an op
  // it turned away.
  EXPECT_FALSE(s_.vector.contains(a_) && s_.vector.at(a_).time > kNow + 3'600);
  // An op long past the wall clock applies on a map this device never saw: a new or restored
  // device gets old mail.
  EXPECT_EQ(sync_admit_op(s_, blank_op(a_, kNow - 181 * kDay, 0, flag(5)), kNow)->kind, K::Applied);
  EXPECT_EQ(sync_admit_op(s_, blank_op(a_, 1, 0, path("app/old", "v")), kNow)->kind, K::Applied);
  // The future bound saturates.
  EXPECT_TRUE(sync_admit_op(s_, blank_op(a_, UINT64_MAX, 0, flag(6)), UINT64_MAX - 10).has_value());
}

TEST_F(SyncMergeTest, OpsDroppedBeforeReachingTheStoreLeaveNoDeletion) {
  const auto first = blank_op(a_, 10, 0, flag(1));
  const auto second = blank_op(a_, 11, 0, flag(1, false));
  apply(first);
  apply(second);
  // The first op was replaced before any flush, so it just leaves pending_put. With no row in the
  // store there is nothing to delete.
  EXPECT_EQ(s_.pending_put, IdSet{second->op_id()});
  EXPECT_TRUE(s_.pending_delete.empty());
  // Once the store holds the row, losing it means deleting it.
  s_.ops.at(second->op_id()).has_row = true;
  // Together with has_row, this imitates a finished flush without needing a store.
  s_.pending_put.clear();
  apply(blank_op(a_, 12, 0, removed(1)));
  EXPECT_EQ(s_.pending_delete, IdSet{second->op_id()});
}

TEST_F(SyncMergeTest, KeysAndMapIdsOfChanges) {
  EXPECT_EQ(sync_key_of(flag(3)),
            ChangeTarget(SyncKey(key::ItemFlag{id_of(3), FlagKind::Starred})));
  // A deletion has no entry key: the result is the other alternative of the variant, and
  // sync_entry_id still finds the map id in it.
  EXPECT_EQ(sync_key_of(removed(3)), ChangeTarget(DeletedMap{id_of(3)}));
  EXPECT_EQ(sync_entry_id(removed(3)), id_of(3));
  EXPECT_EQ(sync_entry_id(path("app/x", "1")), std::nullopt);
  // The change carries two ids, and the first one, 4, is the map id.
  EXPECT_EQ(sync_entry_id(SyncChange(change::RecipientStatus{id_of(4), text("a@b"), id_of(5), 9})),
            id_of(4));
  EXPECT_EQ(sync_entry_id(SyncChange(change::RetentionRuleValue{3, std::nullopt})), std::nullopt);
}

}  // namespace
}  // namespace vantrel::sync
