// The key-transparency audit of the contacts against the directory double and its prover: the
// first audit, page by page with the position kept, and the pages that must not be taken.

#include <gtest/gtest.h>

#include <bit>

#include "keys_fixture.hpp"
#include "vantrel/testing/kt_buckets.hpp"

namespace vantrel::api::keys_testing {
namespace {

class KtAuditTest : public KeysWorld {
 protected:
  void SetUp() override {
    KeysWorld::SetUp();
    // An account outside the book, so that the log has an epoch before any contact is added.
    register_account(outsider_);
  }
  // One more epoch in the log for an account none of the contacts is.
  void move_log(std::uint64_t epochs = 1) {
    for (std::uint64_t i = 0; i < epochs; ++i) {
      dir_.with_kt([](vantrel::testing::KtProver& kt) { return kt.publish(); });
    }
  }
  // A new device list of `a` at the directory (one more epoch naming it).
  void new_list(KeyAccount& a, std::uint64_t version) {
    if (a.devices.size() < 2) a.add_device();
    ASSERT_TRUE(run(net::publish_device_list(client_, a.list(version, {0, 1}), signer(a))))
        << dir_.last_refusal();
  }
  std::size_t lookups() {
    std::size_t n = 0;
    for (const auto& r : dir_.server().requests()) n += r.target.starts_with("/v1/lookup/");
    return n;
  }
  void clear_log() { dir_.server().clear_log(); }

  KeyAccount outsider_ = KeyAccount::make("outsider", 1);
};

TEST_F(KtAuditTest, FirstAuditChecksEveryContactOrVerifiesTheLatestEpoch) {
  // No contacts: one latest-epoch call, and the position is the verified epoch.
  clear_log();
  auto none = audit(std::nullopt, std::vector<proto::UserAddress>{});
  ASSERT_TRUE(none.result) << proto::error_code(none.result.error());
  EXPECT_EQ(dir_.server().request_count(), 1u);
  EXPECT_EQ(requests_to("/v1/kt/latest"), 1u);
  EXPECT_EQ(none.position, head());
  EXPECT_EQ(net::kt_verifier_position(*verifier_), head());
  EXPECT_TRUE(none.outcome.checked.empty());
}

TEST_F(KtAuditTest, FirstAuditWithFailingLookupsTakesTheVerifiersPosition) {
  auto& ann = add_contact("ann");
  auto& ben = add_contact("ben");
  for (const auto* a : {&ann, &ben}) {
    dir_.set_fault(net::lookup_path(a->address), vantrel::testing::TestReply::with_body(503, {}));
  }
  // A fresh verifier: nothing verified, no position.
  auto fresh = audit(std::nullopt);
  ASSERT_TRUE(fresh.result);
  EXPECT_EQ(fresh.outcome.failures, 2u);
  EXPECT_EQ(fresh.position, std::nullopt);
  // A verifier that verified an epoch before: its position.
  ASSERT_TRUE(net::kt_verifier_advance(*verifier_, head()));
  auto known = audit(std::nullopt);
  EXPECT_EQ(known.outcome.failures, 2u);
  EXPECT_EQ(known.position, head());
  // The lookups answer: both are checked and the position is the log's head.
  dir_.clear_faults();
  auto checked = audit(std::nullopt);
  EXPECT_EQ(checked.outcome.failures, 0u);
  EXPECT_EQ(checked.outcome.checked, (std::vector<std::string>{ann.text, ben.text}));
  EXPECT_EQ(checked.position, head());
}

TEST_F(KtAuditTest, PagesMoveThePositionAndCheckOnlyTheNamedContacts) {
  auto& ann = add_contact("ann");
  auto& ben = add_contact("ben");
  auto first = audit(std::nullopt);
  ASSERT_TRUE(first.result);
  ASSERT_EQ(first.position, head());
  const std::uint64_t at = *first.position;

  // At the head with nothing new: one page, nobody checked, the position where it was.
  clear_log();
  auto idle = audit(at);
  ASSERT_TRUE(idle.result);
  EXPECT_EQ(requests_to("/v1/kt/changes"), 1u);
  EXPECT_EQ(lookups(), 0u);
  EXPECT_EQ(idle.position, at);
  EXPECT_EQ(idle.outcome, KtAuditOutcome{});

  // Ben's new list: the page names him alone; he is checked and changed, the position moves to
  // the head.
  new_list(ben, 2);
  clear_log();
  auto named = audit(at);
  ASSERT_TRUE(named.result) << proto::error_code(named.result.error());
  EXPECT_EQ(requests_to("/v1/kt/changes"), 1u);
  EXPECT_EQ(requests_to(net::lookup_path(ben.address)), 1u);
  EXPECT_EQ(requests_to(net::lookup_path(ann.address)), 0u);
  EXPECT_EQ(named.outcome.checked, std::vector<std::string>{ben.text});
  EXPECT_EQ(named.outcome.changed, std::vector<std::string>{ben.text});
  EXPECT_EQ(named.position, head());
  EXPECT_EQ(contacts_->keys.read_blocking()->at(ben.handle).device_list.version, 2u);

  // The query names buckets only: 64 hex digits and the position.
  const auto target = dir_.server().requests().front().target;
  EXPECT_EQ(target.size(), std::string("/v1/kt/changes?buckets=").size() + 64 +
                               std::string("&since=").size() + std::to_string(at).size());
  EXPECT_EQ(target.find(ben.handle), std::string::npos);
}

TEST_F(KtAuditTest, ADirectoryThatCannotPageForwardHasEveryContactCheckedOnce) {
  auto& ann = add_contact("ann");
  auto& ben = add_contact("ben");
  auto first = audit(std::nullopt);
  ASSERT_TRUE(first.result);
  move_log(2);
  dir_.set_kt_paging(vantrel::testing::DirectoryDouble::KtPaging{0, std::nullopt});
  clear_log();
  auto stuck = audit(first.position);
  ASSERT_TRUE(stuck.result);
  EXPECT_EQ(requests_to("/v1/kt/changes"), 1u);
  EXPECT_EQ(requests_to(net::lookup_path(ann.address)), 1u);
  EXPECT_EQ(requests_to(net::lookup_path(ben.address)), 1u);
  EXPECT_EQ(stuck.position, head());
}

TEST_F(KtAuditTest, ALogThatKeepsMovingStopsAfter64PagesAndAFailureKeepsTheLastPage) {
  add_contact("ann");
  auto first = audit(std::nullopt);
  ASSERT_TRUE(first.result);
  const std::uint64_t at = *first.position;
  move_log(70);
  dir_.set_kt_paging(vantrel::testing::DirectoryDouble::KtPaging{1, std::nullopt});
  clear_log();
  auto moving = audit(at);
  ASSERT_TRUE(moving.result);
  EXPECT_EQ(requests_to("/v1/kt/changes"), 64u);
  EXPECT_EQ(moving.position, at + 64);
  EXPECT_LT(*moving.position, head());
  // The third page fails: the second page's position stays.
  dir_.set_kt_paging(vantrel::testing::DirectoryDouble::KtPaging{1, 3});
  auto failed = audit(at);
  ASSERT_FALSE(failed.result);
  EXPECT_EQ(failed.result.error(), proto::ErrorKind::ServerRejected);
  EXPECT_EQ(failed.position, at + 2);
}

TEST_F(KtAuditTest, PagesThatDoNotCheckAreRefusedAndLeaveThePosition) {
  auto& ann = add_contact("ann");
  auto& ben = add_contact("ben");
  auto first = audit(std::nullopt);
  ASSERT_TRUE(first.result);
  const std::uint64_t at = *first.position;
  new_list(ann, 2);
  new_list(ben, 2);
  const auto page = dir_.with_kt([&](vantrel::testing::KtProver& kt) { return kt.changes(at); });
  ASSERT_EQ(page.changes.size(), 2u);
  auto next_above_head = page;
  next_above_head.since = page.epoch_statement.epoch + 1;
  auto unsorted = page;
  std::vector<proto::KtChange> swapped(page.changes.begin(), page.changes.end());
  std::swap(swapped[0], swapped[1]);
  unsorted.changes = *decltype(unsorted.changes)::from(std::move(swapped));

  struct Case {
    const char* name;
    std::optional<proto::KtChangesAnswer> body;  // none: the verifier is ahead of the page
  };
  const std::vector<Case> cases{
      {"next above head", next_above_head},
      {"unsorted tags", unsorted},
      {"undecodable", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.body) {
      dir_.set_fault("/v1/kt/changes", vantrel::testing::TestReply::with_body(
                                           200, *proto::encode_versioned(*c.body)));
    } else {
      dir_.set_fault("/v1/kt/changes", vantrel::testing::TestReply::with_body(
                                           200, vantrel::testing::ByteString{0x00, 0x01}));
    }
    auto refused = audit(at);
    ASSERT_FALSE(refused.result);
    EXPECT_EQ(refused.result.error(), proto::ErrorKind::VerificationFailed);
    EXPECT_EQ(refused.position, at);
    EXPECT_EQ(refused.outcome, KtAuditOutcome{});
  }
  // A page older than what the verifier has seen: a rollback.
  dir_.clear_faults();
  ASSERT_TRUE(net::kt_verifier_advance(*verifier_, head() + 5));
  auto rollback = audit(at);
  ASSERT_FALSE(rollback.result);
  EXPECT_EQ(rollback.result.error(), proto::ErrorKind::VerificationFailed);
  EXPECT_EQ(rollback.position, at);
}

TEST_F(KtAuditTest, ManyContactsFillTheBucketSetWithFewerDecoys) {
  // 250 contacts in distinct buckets (they need not exist: the page names none of them).
  const auto watched =
      vantrel::testing::addresses_in_distinct_buckets(outsider_.root->public_key(), 250);
  ASSERT_TRUE(net::kt_verifier_advance(*verifier_, head()));
  clear_log();
  auto many = audit(head(), watched);
  ASSERT_TRUE(many.result);
  const auto target = dir_.server().requests().front().target;
  const auto hex = target.substr(target.find("buckets=") + 8, 64);
  std::size_t set_bits = 0;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    set_bits += std::popcount(static_cast<unsigned>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  EXPECT_EQ(set_bits, 256u);
}

}  // namespace
}  // namespace vantrel::api::keys_testing
