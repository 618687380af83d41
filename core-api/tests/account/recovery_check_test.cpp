// The recovery check over a real store: status by time, the positions drawn, answers, snoozes,
// forgetting, and the phrase shown again.

#include "vantrel/api/account/recovery_check.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "vantrel/api/account/account_rows.hpp"
#include "vantrel/testing/store_fixture.hpp"

namespace vantrel::api {
namespace {

using proto::ErrorKind;

constexpr std::uint64_t kCreated = 1'700'000'000;
// The first second at which the check is due. The boundary is inclusive: kDue - 1 is still Waiting
// and kDue is Due.
constexpr std::uint64_t kDue = kCreated + kRecoveryCheckDelay;

class RecoveryCheckTest : public store::testing::StoreTest {
 protected:
  // The store must be open before the record is written. The expected words come from the same
  // root secret as the record, so words_ is the right answer to any position asked.
  void SetUp() override {
    StoreTest::SetUp();
    open();
    // A fixed pattern running from 1 to 31 * 7 + 1 = 218. It stays within a byte and gives every
    // run the same phrase.
    for (std::size_t i = 0; i < 32; ++i) root_bytes_[i] = static_cast<std::uint8_t>(i * 7 + 1);
    root_ = crypto::RootSecret(std::span<const std::uint8_t, 32>(root_bytes_));
    ASSERT_TRUE(recovery_check_write(*store_, root_, kCreated));
    auto phrase = crypto::recovery_phrase_from_entropy(root_);
    ASSERT_TRUE(phrase);
    for (std::string_view w : recovery_phrase_words(phrase->text())) words_.emplace_back(w);
    ASSERT_EQ(words_.size(), 24u);
  }
  // A failed read is reported and replaced by a default status, so the calling test goes on to its
  // own checks instead of dereferencing an error.
  RecoveryCheckStatus status(std::uint64_t now) {
    auto s = recovery_check_status(*store_, now);
    EXPECT_TRUE(s) << (s ? "" : std::string(proto::error_code(s.error())));
    return s ? *s : RecoveryCheckStatus{};
  }
  // Positions count from 1, so position 20 reads words_[19]. The given order is kept. Callers must
  // pass 1 to 24, as nothing here checks the range.
  std::vector<std::string> words_at(std::vector<std::uint64_t> positions) {
    std::vector<std::string> out;
    for (auto p : positions) out.push_back(words_[p - 1]);
    return out;
  }
  std::array<std::uint8_t, 32> root_bytes_{};
  crypto::RootSecret root_;
  std::vector<std::string> words_;
};

TEST_F(RecoveryCheckTest, StatusFollowsTheClock) {
  auto waiting = status(kDue - 1);
  EXPECT_EQ(waiting.check, RecoveryCheckState::Waiting);
  EXPECT_EQ(waiting.due_at, kDue);
  EXPECT_TRUE(waiting.positions.empty());
  EXPECT_TRUE(waiting.viewable);
  EXPECT_TRUE(waiting.held_for_check);
  EXPECT_EQ(waiting.snoozed_until, std::nullopt);

  // The positions are random, so one draw proves little. Twenty draws each have to give three
  // distinct positions in ascending order between 1 and 24.
  for (int i = 0; i < 20; ++i) {
    auto due = status(kDue);
    ASSERT_EQ(due.check, RecoveryCheckState::Due);
    ASSERT_EQ(due.positions.size(), 3u);
    EXPECT_LT(due.positions[0], due.positions[1]);
    EXPECT_LT(due.positions[1], due.positions[2]);
    EXPECT_GE(due.positions[0], 1);
    EXPECT_LE(due.positions[2], 24);
  }

  ASSERT_TRUE(recovery_check_snooze_days(*store_, kDue, 2));
  auto snoozed = status(kDue + 10);
  EXPECT_EQ(snoozed.check, RecoveryCheckState::Waiting);
  // The snooze counts from the time passed in: two days are 172,800 seconds after kDue. At exactly
  // that second the check is due again and the snooze is no longer reported.
  EXPECT_EQ(snoozed.snoozed_until, kDue + 2 * 86'400);
  auto again = status(kDue + 2 * 86'400);
  EXPECT_EQ(again.check, RecoveryCheckState::Due);
  EXPECT_EQ(again.snoozed_until, std::nullopt);
}

TEST_F(RecoveryCheckTest, PositionsAreDrawnByRejection) {
  // 240 and above are rejected; 23 and 47 both give 24; 0 gives 1; 25 gives 2.
  std::deque<std::uint8_t> bytes = {255, 240, 23, 47, 0, 241, 25, 9};
  std::size_t drawn = 0;
  // Stands in for the random source and fills whatever length is asked for, counting the bytes, so
  // the test can tell how much randomness was used.
  auto scripted = [&](std::span<std::uint8_t> out) {
    for (auto& b : out) {
      b = bytes.front();
      bytes.pop_front();
      ++drawn;
    }
    return true;
  };
  auto s = recovery_check_status(*store_, kDue, scripted);
  ASSERT_TRUE(s);
  // Byte by byte: 255 and 240 are rejected, 23 gives 24, 47 gives 24 again and is dropped as a
  // duplicate, 0 gives 1, 241 is rejected and 25 gives 2. The three positions are then sorted.
  // Since 240 is 10 * 24, rejecting from there up keeps every position equally likely.
  EXPECT_EQ(s->positions, (std::vector<std::uint8_t>{1, 2, 24}));
  // The final 9 stays unused: drawing stops as soon as three distinct positions are found.
  EXPECT_EQ(drawn, 7u);

  auto failing = [](std::span<std::uint8_t>) { return false; };
  auto f = recovery_check_status(*store_, kDue, failing);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), ErrorKind::CryptoFailed);
  // Not due: no randomness is asked for.
  EXPECT_TRUE(recovery_check_status(*store_, kDue - 1, failing));
}

TEST_F(RecoveryCheckTest, PositionsOrWordsThatDoNotFitAreRefusedBeforeThePhraseIsRead) {
  // With the kept entropy gone a read would answer not_found: these never get that far.
  ASSERT_TRUE(kept_entropy_delete(*store_));
  // A repeated position, one below the range, one above it, and too few. Three words are sent each
  // time, so in the first three rows only the positions can be at fault.
  const std::vector<std::vector<std::uint64_t>> bad = {{3, 3, 7}, {0, 5, 9}, {5, 9, 25}, {1, 2}};
  for (const auto& p : bad) {
    auto r = recovery_check_answer_words(*store_, kDue, p, std::vector<std::string>(3, "abandon"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ErrorKind::PhraseMismatch) << p.size();
  }
  const std::vector<std::uint64_t> fine = {1, 2, 3};
  auto two = recovery_check_answer_words(*store_, kDue, fine, std::vector<std::string>(2, "x"));
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error(), ErrorKind::PhraseMismatch);
  // The counterpart to the refusals: positions and words of the right shape do get as far as the
  // missing entropy, which shows that the earlier answers came from the shape check.
  auto read = recovery_check_answer_words(*store_, kDue, fine, words_at(fine));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), ErrorKind::NotFound);
}

TEST_F(RecoveryCheckTest, AnswersInTheGivenOrderWithPaddingAndCapitals) {
  // Deliberately not ascending, since each word is matched to the position at the same index.
  const std::vector<std::uint64_t> positions = {20, 4, 11};
  auto words = words_at(positions);
  // Sorted instead of given: wrong.
  const std::vector<std::uint64_t> sorted = {4, 11, 20};
  auto wrong = recovery_check_answer_words(*store_, kDue, sorted, words);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), ErrorKind::PhraseMismatch);
  // A wrong answer changes nothing: the check stays due and can be tried again.
  EXPECT_EQ(status(kDue).check, RecoveryCheckState::Due);

  for (auto& w : words)
    for (auto& c : w) c = static_cast<char>(c - 'a' + 'A');
  // Padding goes on after the capitals, because the arithmetic above is right only for the letters
  // a to z. U+3000 is the ideographic space, several bytes long in UTF-8, so trimming single-byte
  // blanks would not be enough.
  words[0] = "  " + words[0] + "\t";
  words[2] = "\u3000" + words[2];
  ASSERT_TRUE(recovery_check_answer_words(*store_, kDue + 5, positions, words));
  auto done = status(kDue + 6);
  EXPECT_EQ(done.check, RecoveryCheckState::Done);
  EXPECT_FALSE(done.held_for_check);
  EXPECT_FALSE(done.viewable);  // no backup seed
  EXPECT_TRUE(done.positions.empty());
  auto record = recovery_check_read(*store_);
  ASSERT_TRUE(record && record->has_value());
  EXPECT_EQ((*record)->answered_at, kDue + 5);

  // Done: any answer succeeds without being compared.
  ASSERT_TRUE(recovery_check_answer_words(*store_, kDue + 7, std::vector<std::uint64_t>{3, 3, 3},
                                          std::vector<std::string>{}));
  // The later call succeeded but did not move the time of the first answer.
  EXPECT_EQ((*recovery_check_read(*store_))->answered_at, kDue + 5);
}

TEST_F(RecoveryCheckTest, SnoozeBoundsAndSaturation) {
  // Together with the accepted values in this suite, these set the range at 1 to 30 days.
  for (std::uint8_t days : {std::uint8_t{0}, std::uint8_t{31}, std::uint8_t{255}}) {
    auto r = recovery_check_snooze_days(*store_, kDue, days);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ErrorKind::InvalidSetting);
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  ASSERT_TRUE(recovery_check_snooze_days(*store_, kMax - 1000, 30));
  auto record = recovery_check_read(*store_);
  ASSERT_TRUE(record && record->has_value());
  // Thirty days are 2,592,000 seconds, far more than the 1000 left before the maximum. A plain sum
  // would wrap to a small number and end the snooze at once, so the time is held at the maximum.
  EXPECT_EQ((*record)->snoozed_until, kMax);
  EXPECT_EQ((*record)->due_at, kDue);
}

TEST_F(RecoveryCheckTest, ForgetEndsTheCheckAndTheRevealFallsBackToTheBackupSeed) {
  auto shown = recovery_phrase_for_reveal(*store_);
  ASSERT_TRUE(shown);
  // Comparing the first word is enough to show that the phrase comes from the kept entropy.
  EXPECT_EQ(std::string(shown->text()).substr(0, words_[0].size()), words_[0]);

  ASSERT_TRUE(recovery_phrase_forget_kept(*store_, kDue + 1));
  auto done = status(kDue + 2);
  EXPECT_EQ(done.check, RecoveryCheckState::Done);
  EXPECT_FALSE(done.viewable);
  auto none = recovery_phrase_for_reveal(*store_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), ErrorKind::NotFound);
  // A second forget with nothing left still succeeds.
  ASSERT_TRUE(recovery_phrase_forget_kept(*store_, kDue + 3));
  // Forgetting closes the record just as an answer does, and the first time stays.
  EXPECT_EQ((*recovery_check_read(*store_))->answered_at, kDue + 1);

  const proto::Bytes seed(32, 0x42);
  ASSERT_TRUE(backup_seed_insert(*store_, seed));
  // The check is over, yet the phrase can be viewed again, because viewing needs either the kept
  // entropy or a backup seed.
  EXPECT_TRUE(status(kDue + 4).viewable);
  auto from_seed = recovery_phrase_for_reveal(*store_);
  ASSERT_TRUE(from_seed);
  crypto::RootSecret seed_secret(std::span<const std::uint8_t, 32>(seed.data(), 32));
  EXPECT_EQ(from_seed->text(), crypto::recovery_phrase_from_entropy(seed_secret)->text());
}

TEST_F(RecoveryCheckTest, NoRecordAndUnreadableRows) {
  ASSERT_TRUE(clear_recovery_check(*store_));
  auto none = status(kDue);
  EXPECT_EQ(none.check, RecoveryCheckState::None);
  EXPECT_EQ(none.due_at, std::nullopt);
  // Both calls run while the list is built, and each has to say NotFound: without a record there
  // is nothing to snooze or answer.
  for (auto r : {recovery_check_snooze_days(*store_, kDue, 1),
                 recovery_check_answer_words(*store_, kDue, std::vector<std::uint64_t>{1, 2, 3},
                                             words_at({1, 2, 3}))}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ErrorKind::NotFound);
  }
  // A kept value of the wrong length reads as storage_failed.
  ASSERT_TRUE(recovery_value_insert(*store_, proto::Bytes(31, 1)));
  auto bad = recovery_phrase_for_reveal(*store_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), ErrorKind::StorageFailed);
}

TEST_F(RecoveryCheckTest, AnOpenRecordWithoutItsPhraseShowsNone) {
  ASSERT_TRUE(kept_entropy_delete(*store_));
  auto s = status(kDue);
  EXPECT_EQ(s.check, RecoveryCheckState::None);
  // The record itself is still there, so its due time is reported even though no check is offered.
  EXPECT_EQ(s.due_at, kDue);
  EXPECT_FALSE(s.held_for_check);
}

}  // namespace
}  // namespace vantrel::api
