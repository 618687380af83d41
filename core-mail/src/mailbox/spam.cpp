#include "vantrel/mail/mailbox/spam.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <unordered_set>
#include <utility>

namespace vantrel::mail {

namespace spam_detail {

constexpr std::uint32_t kFnvBasis = 0x811C'9DC5u;
constexpr std::uint32_t kFnvPrime = 16'777'619u;

std::uint32_t fnv_step(std::uint32_t h, std::uint8_t b) noexcept { return (h ^ b) * kFnvPrime; }

// The sum of the known tokens' log-odds ln(f / (1 - f)), f = (p n + 0.5) / (n + 1), kept as the
// logarithm of a product of fractions. With P = P(spam) and H = P(ham), p = P / (P + H), and the
// odds are (P n + (P + H) / 2) / ((n + 1/2)(P + H) - P n). The numerators and the denominators
// are multiplied apart, so a message costs one division pair and two logarithms in all. Each
// factor lies within [2^-40, 2^70], so renormalising a product once it leaves [2^-600, 2^600]
// keeps it finite and above 0.
class LogOdds {
 public:
  explicit LogOdds(const SpamModel& model)
      : model_(model),
        inv_spam_(1.0 / static_cast<double>(model.spam_total)),
        inv_ham_(model.not_spam_total == 0 ? 0.0
                                           : 1.0 / static_cast<double>(model.not_spam_total)) {}

  void add(std::uint32_t token) {
    const auto it = model_.token_counts.find(token);
    if (it == model_.token_counts.end()) return;
    const double spam = it->second.spam;
    const double ham = it->second.not_spam;
    const double p_spam = spam * inv_spam_;
    const double both = p_spam + ham * inv_ham_;
    if (both <= 0.0) return;
    const double n = spam + ham;
    num_.times(p_spam * n + 0.5 * both);
    den_.times((n + 0.5) * both - p_spam * n);
  }
  double sum() const { return num_.log() - den_.log(); }

 private:
  struct Product {
    double value = 1.0;
    long exponent = 0;
    void times(double f) {
      value *= f;
      if (value > 0x1p600 || value < 0x1p-600) {
        int e = 0;
        value = std::frexp(value, &e);
        exponent += e;
      }
    }
    double log() const {
      return std::log(value) + static_cast<double>(exponent) * std::numbers::ln2;
    }
  };
  const SpamModel& model_;
  double inv_spam_;
  double inv_ham_;
  Product num_;
  Product den_;
};

}  // namespace spam_detail

std::uint32_t fnv1a32(std::span<const std::uint8_t> bytes) noexcept {
  std::uint32_t h = spam_detail::kFnvBasis;
  for (std::uint8_t b : bytes) h = spam_detail::fnv_step(h, b);
  return h;
}

std::uint32_t sender_feature(std::string_view address) noexcept {
  std::uint32_t h = spam_detail::kFnvBasis;
  h = spam_detail::fnv_step(h, 'f');
  h = spam_detail::fnv_step(h, ':');
  for (char c : address) h = spam_detail::fnv_step(h, static_cast<std::uint8_t>(c));
  return h;
}

proto::WireResult SpamSample::validate_wire() const {
  if (tokens.size() > kSpamSampleTokensMax) return proto::wire_fail(proto::WireErrorKind::Custom);
  return {};
}

SpamSample make_spam_sample(bool spam, std::uint64_t at, std::string_view sender,
                            std::vector<std::uint32_t> tokens) {
  std::sort(tokens.begin(), tokens.end());
  tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
  if (tokens.size() > kSpamSampleTokensMax) tokens.resize(kSpamSampleTokensMax);
  return SpamSample{spam, at, sender_feature(sender), std::move(tokens)};
}

std::expected<proto::Bytes, proto::ProtoError> encode_spam_sample(const SpamSample& sample) {
  if (sample.tokens.size() > kSpamSampleTokensMax) {
    return std::unexpected(proto::ProtoError::encode());
  }
  return proto::encode_versioned(sample);
}

std::expected<SpamSample, proto::ProtoError> decode_spam_sample(proto::ByteView bytes) {
  return proto::decode_versioned<SpamSample>(bytes);
}

bool sender_has_spam_reports(const SpamModel& model, std::string_view sender) {
  if (model.sender_counts.empty()) return false;
  const auto it = model.sender_counts.find(sender_feature(sender));
  return it != model.sender_counts.end() && it->second.spam != 0;
}

double spam_score(const SpamModel& model, std::span<const std::uint32_t> tokens) {
  if (model.spam_total == 0) return 0.0;
  spam_detail::LogOdds odds(model);
  // Ascending input (a sample's tokens, the extractor's usual form) has no repeats to skip.
  const bool ascending =
      std::adjacent_find(tokens.begin(), tokens.end(),
                         [](std::uint32_t a, std::uint32_t b) { return a >= b; }) == tokens.end();
  if (ascending) {
    for (std::uint32_t t : tokens) odds.add(t);
  } else {
    std::unordered_set<std::uint32_t> seen;
    seen.reserve(tokens.size());
    for (std::uint32_t t : tokens) {
      if (seen.insert(t).second) odds.add(t);
    }
  }
  const double s = std::max(odds.sum(), -50.0);
  if (s > 50.0) return 1.0;
  return 1.0 / (1.0 + std::exp(-s));
}

bool is_spam(const SpamModel& model, std::string_view sender,
             std::span<const std::uint32_t> tokens) {
  if (!sender_has_spam_reports(model, sender)) return false;
  return spam_score_is_spam(spam_score(model, tokens));
}

}  // namespace vantrel::mail
