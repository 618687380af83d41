#pragma once
// The account's own spam filter: naive Bayes over 32-bit feature hashes. One user report makes
// a `SpamSample` (stored form: variant 0, then the fields); the model, built from the samples
// elsewhere, is read here by the two sender checks and the score.

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vantrel/proto/encoding/codec.hpp"

namespace vantrel::mail {

inline constexpr std::size_t kSpamSampleTokensMax = 512;
inline constexpr double kSpamThreshold = 0.9;

// FNV-1a, 32 bits (offset basis 0x811C9DC5, prime 16777619).
std::uint32_t fnv1a32(std::span<const std::uint8_t> bytes) noexcept;
// The sender feature: FNV-1a-32 of "f:" followed by the address bytes as given.
std::uint32_t sender_feature(std::string_view address) noexcept;

struct SpamSample {
  bool spam = false;
  std::uint64_t at = 0;
  std::uint32_t sender_hash = 0;
  std::vector<std::uint32_t> tokens;  // ascending, unique, at most 512
  VANTREL_FIELDS(spam, at, sender_hash, tokens)
  proto::WireResult validate_wire() const;
  friend bool operator==(const SpamSample&, const SpamSample&) = default;
};

// The tokens sorted without repeats, the 512 smallest kept.
SpamSample make_spam_sample(bool spam, std::uint64_t at, std::string_view sender,
                            std::vector<std::uint32_t> tokens);
std::expected<proto::Bytes, proto::ProtoError> encode_spam_sample(const SpamSample& sample);
// Another variant number than 0, more than 512 tokens, or a body that is not canonical: refused.
std::expected<SpamSample, proto::ProtoError> decode_spam_sample(proto::ByteView bytes);

struct SpamCounts {
  std::uint32_t spam = 0;
  std::uint32_t not_spam = 0;
  friend bool operator==(const SpamCounts&, const SpamCounts&) = default;
};

struct SpamModel {
  std::unordered_map<std::uint32_t, SpamCounts> token_counts;
  std::unordered_map<std::uint32_t, SpamCounts> sender_counts;
  std::uint32_t spam_total = 0;
  std::uint32_t not_spam_total = 0;
};

// The sender was reported as spam at least once.
bool sender_has_spam_reports(const SpamModel& model, std::string_view sender);
// The probability that a message of these tokens is spam, in [0, 1]; a repeated token counts
// once. 0.0 without spam samples.
double spam_score(const SpamModel& model, std::span<const std::uint32_t> tokens);
// Whether a score counts as spam (at least 0.9).
constexpr bool spam_score_is_spam(double score) noexcept { return score >= kSpamThreshold; }
// False for a sender never reported as spam; otherwise whether the score counts as spam.
bool is_spam(const SpamModel& model, std::string_view sender,
             std::span<const std::uint32_t> tokens);

}  // namespace vantrel::mail
