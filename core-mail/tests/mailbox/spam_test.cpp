// The spam score, the sender checks and the training sample's stored form.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "vantrel/mail/mailbox/spam.hpp"

namespace vantrel::mail {
namespace {

// Checks the spam decision on hand-built models and the stored form of a training sample. Each
// table row goes through the score and then the full decision, which needs both a score at the
// threshold and a spam report against the sender, so the same model is tried with two sender
// counts. The second test covers the hash, the sorted, unique and capped token list, and the
// refusal of damaged or overlong encodings.
constexpr const char* kSpamSender = "s@x.org";

TEST(SpamScore, Table) {
  struct Case {
    const char* name;
    std::function<void(SpamModel&)> model;
    std::vector<std::uint32_t> tokens;
    double score;
    bool spam;  // for kSpamSender, reported as spam once
  };
  // Token 7 alone weighs ln 3, which gives 1 / (1 + 1/3) = 0.75. That is short of 0.9, so a
  // reported sender is still not spam.
  const auto spam_only = [](SpamModel& m) {
    m.spam_total = 1;
    m.token_counts[7] = {1, 0};
  };
  const std::vector<Case> cases = {
      {"no spam samples", [](SpamModel& m) { m.not_spam_total = 4; }, {7}, 0.0, false},
      {"spam samples, no counts", [](SpamModel& m) { m.spam_total = 3; }, {7, 8}, 0.5, false},
      {"a spam-only token adds ln 3",
       spam_only,
       {7},
       1.0 / (1.0 + std::exp(-std::log(3.0))),
       false},
      {"repeats count once",
       spam_only,
       {7, 7, 9, 7},
       1.0 / (1.0 + std::exp(-std::log(3.0))),
       false},
      {"an unknown token adds nothing", spam_only, {9}, 0.5, false},
      {"over +50 is 1.0",
       [](SpamModel& m) {
         m.spam_total = 1;
         // Each token adds ln 3, about 1.1, so the sum is near 110 and well past +50.
         for (std::uint32_t t = 0; t < 100; ++t) m.token_counts[t] = {1, 0};
       },
       [] {
         std::vector<std::uint32_t> v;
         for (std::uint32_t t = 0; t < 100; ++t) v.push_back(t);
         return v;
       }(),
       1.0, true},
      {"below -50 is clamped",
       [](SpamModel& m) {
         m.spam_total = 1;
         m.not_spam_total = 1;
         for (std::uint32_t t = 0; t < 100; ++t) m.token_counts[t] = {0, 1};
       },
       [] {
         std::vector<std::uint32_t> v;
         // Runs from 99 down to 0; subtracting inside the call lets the unsigned counter stop at 0
         // without wrapping.
         for (std::uint32_t t = 100; t > 0; --t) v.push_back(t - 1);
         return v;
       }(),
       1.0 / (1.0 + std::exp(50.0)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpamModel m;
    c.model(m);
    EXPECT_DOUBLE_EQ(spam_score(m, c.tokens), c.score);
    // With one report on the sender, the verdict turns on the score alone.
    m.sender_counts[sender_feature(kSpamSender)] = {1, 0};
    EXPECT_EQ(is_spam(m, kSpamSender, c.tokens), c.spam);
    // A sender whose spam count is 0 is never spam, whatever the score.
    m.sender_counts[sender_feature(kSpamSender)] = {0, 3};
    EXPECT_FALSE(sender_has_spam_reports(m, kSpamSender));
    EXPECT_FALSE(is_spam(m, kSpamSender, c.tokens));
    EXPECT_FALSE(sender_has_spam_reports(m, "other@x.org"));
  }
  // The threshold itself: exactly 0.9 is spam (the logistic cannot land on 0.9 in doubles, so
  // the comparison is checked on its own).
  EXPECT_TRUE(spam_score_is_spam(0.9));
  // The nearest double below 0.9 must fail, which pins the comparison as inclusive.
  EXPECT_FALSE(spam_score_is_spam(std::nextafter(0.9, 0.0)));
  EXPECT_FALSE(sender_has_spam_reports(SpamModel{}, kSpamSender));
}

TEST(SpamScore, SamplesAndTheirStoredForm) {
  // FNV-1a-32 vectors, and the sender feature over "f:" and the address.
  EXPECT_EQ(fnv1a32({}), 0x811C9DC5u);
  const std::uint8_t a[] = {'a'};
  EXPECT_EQ(fnv1a32(a), 0xE40C292Cu);
  const std::string prefixed = std::string("f:") + kSpamSender;
  EXPECT_EQ(sender_feature(kSpamSender),
            fnv1a32({reinterpret_cast<const std::uint8_t*>(prefixed.data()), prefixed.size()}));

  std::vector<std::uint32_t> many;
  // 600 tokens, from 1800 down to 3. Sorting comes before the cut to 512, so the lowest are kept:
  // 3 to 1536.
  for (std::uint32_t t = 600; t > 0; --t) many.push_back(t * 3);
  const SpamSample big = make_spam_sample(true, 55, kSpamSender, many);
  ASSERT_EQ(big.tokens.size(), kSpamSampleTokensMax);
  EXPECT_EQ(big.tokens.front(), 3u);
  EXPECT_EQ(big.tokens.back(), 512u * 3);
  EXPECT_EQ(make_spam_sample(false, 1, kSpamSender, {5, 1, 5, 3, 1}).tokens,
            (std::vector<std::uint32_t>{1, 3, 5}));

  auto bytes = encode_spam_sample(big);
  ASSERT_TRUE(bytes);
  EXPECT_EQ((*bytes)[0], 0);
  EXPECT_EQ(decode_spam_sample(*bytes), big);
  // Each proper prefix must fail, so that a cut record is not read as a shorter sample.
  for (std::size_t n = 0; n < bytes->size(); ++n) {
    EXPECT_FALSE(decode_spam_sample(proto::ByteView(bytes->data(), n)).has_value()) << n;
  }
  proto::Bytes variant1 = *bytes;
  variant1[0] = 1;
  EXPECT_FALSE(decode_spam_sample(variant1).has_value());
  proto::Bytes trailing = *bytes;
  trailing.push_back(0);
  EXPECT_FALSE(decode_spam_sample(trailing).has_value());
  SpamSample over = big;
  // 5000 is above the last token, 1536, so the list stays sorted and only its length is wrong.
  over.tokens.push_back(5'000);
  EXPECT_FALSE(encode_spam_sample(over).has_value());
  // Encodes without the sample's own length check, to show that decoding enforces the cap by
  // itself.
  auto over_bytes = proto::encode_versioned(over);
  ASSERT_TRUE(over_bytes);
  EXPECT_FALSE(decode_spam_sample(*over_bytes).has_value());
}

}  // namespace
}  // namespace vantrel::mail
