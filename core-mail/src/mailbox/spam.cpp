#include "vantrel/mail/mailbox/spam.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>
#include <utility>

namespace vantrel::mail {

namespace spam_detail {

constexpr std::uint32_t kFnvBasis = 0x811C'9DC5u;
constexpr std::uint32_t kFnvPrime = 16'777'619u;

std::uint32_t fnv_step(std::uint32_t h, std::uint8_t b) noexcept { return (h ^ b) * kFnvPrime; }

// The log-odds one known token adds, or 0.
double token_weight(const SpamModel& model, std::uint32_t token) {
  const auto it = model.token_counts.find(token);
  if (it == model.token_counts.end()) return 0.0;
  const double spam = it->second.spam;
  const double ham = it->second.not_spam;
  const double p_spam = spam / static_cast<double>(model.spam_total);
  const double p_ham =
      model.not_spam_total == 0 ? 0.0 : ham / static_cast<double>(model.not_spam_total);
  if (p_spam + p_ham <= 0.0) return 0.0;
  const double n = spam + ham;
  const double p = p_spam / (p_spam + p_ham);
  const double f = (p * n + 0.5) / (n + 1.0);
  return std::log(f / (1.0 - f));
}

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
  double s = 0.0;
  // Ascending input (a sample's tokens, the extractor's usual form) has no repeats to skip.
  const bool ascending =
      std::adjacent_find(tokens.begin(), tokens.end(),
                         [](std::uint32_t a, std::uint32_t b) { return a >= b; }) == tokens.end();
  if (ascending) {
    for (std::uint32_t t : tokens) s += spam_detail::token_weight(model, t);
  } else {
    std::unordered_set<std::uint32_t> seen;
    seen.reserve(tokens.size());
    for (std::uint32_t t : tokens) {
      if (seen.insert(t).second) s += spam_detail::token_weight(model, t);
    }
  }
  s = std::max(s, -50.0);
  if (s > 50.0) return 1.0;
  return 1.0 / (1.0 + std::exp(-s));
}

bool is_spam(const SpamModel& model, std::string_view sender,
             std::span<const std::uint32_t> tokens) {
  if (!sender_has_spam_reports(model, sender)) return false;
  return spam_score_is_spam(spam_score(model, tokens));
}

}  // namespace vantrel::mail
