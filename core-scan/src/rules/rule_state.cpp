/*
 * Keeps the rule pack in use, a cache of scan results and an optional digest source, each behind
 * its own mutex, and scans attachments with them. An install verifies the envelope, compiles the
 * rules, swaps the pack in and empties the cache. A scan tries the cache first, then runs the
 * rules, asks the source if one is active, and stores the outcome. No function here holds two of
 * the locks at once.
 */
#include "vantrel/scan/rules/rule_state.hpp"

#include <algorithm>
#include <utility>

#include "vantrel/runtime/log.hpp"
#include "vantrel/scan/rules/rule_pack.hpp"

namespace vantrel::scan::rules {
namespace {

constexpr std::string_view kTarget = "vantrel::scan";

}  // namespace

RuleState::RuleState(std::shared_ptr<DigestLookup> extra_source)
    : extra_source_(std::move(extra_source)) {}

// The shared pointer keeps the pack alive for a scan in progress even when an install replaces it
// meanwhile.
std::shared_ptr<const InstalledPack> RuleState::current() const {
  std::shared_lock lock(current_mutex_);
  return current_;
}

std::optional<std::uint64_t> RuleState::installed_version() const {
  std::shared_lock lock(current_mutex_);
  if (!current_) return std::nullopt;
  return current_->version;
}

// Takes the pack only if its version is above the current one, or if there is none yet; otherwise
// the state is left as it was and AlreadyInitialized is returned. The pack is built before the
// lock is taken, to keep readers waiting only for the swap.
std::expected<std::uint64_t, proto::ErrorKind> RuleState::install_compiled(CompiledRules rules) {
  const std::uint64_t version = rules.version();
  auto pack = std::make_shared<const InstalledPack>(InstalledPack{std::move(rules), version});
  std::shared_ptr<const InstalledPack> old;
  {
    // Checked again here: a racing install may have put a newer pack in since the caller read
    // the version, and the pack in use never goes back.
    std::unique_lock lock(current_mutex_);
    if (current_ && version <= current_->version) {
      return std::unexpected(proto::ErrorKind::AlreadyInitialized);
    }
    old = std::exchange(current_, std::move(pack));
  }
  std::map<ScanCacheKey, ScanCacheEntry> dropped;
  {
    std::lock_guard lock(cache_mutex_);
    // Cached verdicts may come from the replaced pack, so the cache starts afresh.
    dropped.swap(cache_);
  }
  // `old` and `dropped` are released here, outside both locks.
  VANTREL_EVENT(rt::log::Level::Info, kTarget, "scan_rules_installed",
                rt::log::Field("version", version));
  return version;
}

void RuleState::set_extra_source(std::shared_ptr<DigestLookup> source) {
  // Declared outside the block so that the previous source is released after the mutex is free.
  std::shared_ptr<DigestLookup> old;
  {
    std::lock_guard lock(source_mutex_);
    old = std::exchange(extra_source_, std::move(source));
  }
}

// Null means either that the extra source is switched off or that none is set; callers need not
// tell these apart.
std::shared_ptr<DigestLookup> RuleState::active_source() const {
  if (!extra_enabled_.load()) return nullptr;
  std::lock_guard lock(source_mutex_);
  return extra_source_;
}

std::optional<ScanCacheEntry> RuleState::cache_get(const ScanCacheKey& key) const {
  std::lock_guard lock(cache_mutex_);
  const auto it = cache_.find(key);
  if (it == cache_.end()) return std::nullopt;
  return it->second;
}

void RuleState::cache_put(const ScanCacheKey& key, ScanCacheEntry entry) {
  // Declared before the lock, so it is destroyed after the unlock and a large map is not freed
  // while others wait.
  std::map<ScanCacheKey, ScanCacheEntry> dropped;
  std::lock_guard lock(cache_mutex_);
  // A full cache is emptied as a whole instead of evicting single entries, so the put that finds
  // it full leaves one entry behind.
  if (cache_.size() >= kScanCacheCapacity) dropped.swap(cache_);
  cache_.insert_or_assign(key, std::move(entry));
}

std::size_t RuleState::cache_size() const {
  std::lock_guard lock(cache_mutex_);
  return cache_.size();
}

// The built-in rules carry version 0, so a later pack needs at least version 1. If they do not
// compile, the state is still returned, but without a pack, and uncached scans yield nullopt until
// one is installed.
std::shared_ptr<RuleState> new_rule_state(std::shared_ptr<DigestLookup> extra_source) {
  auto state = std::make_shared<RuleState>(std::move(extra_source));
  auto builtin = compile_builtin_rules();
  if (builtin) {
    // The first pack of a fresh state is always taken.
    (void)state->install_compiled(std::move(*builtin));
  } else {
    VANTREL_EVENT(rt::log::Level::Error, kTarget, "scan_rules_unusable");
  }
  return state;
}

std::expected<std::uint64_t, proto::ErrorKind> install_rule_pack(
    RuleState& state, proto::ByteView envelope, const proto::HybridPublicKey& key) {
  // This version only serves to refuse an old pack before compiling it; install_compiled makes the
  // binding comparison under its lock.
  const auto active = state.installed_version();
  auto pack = decode_signed_rule_pack(envelope, key, active.has_value(), active.value_or(0));
  if (!pack) {
    if (pack.error() == RulePackError::NotNewer) {
      return std::unexpected(proto::ErrorKind::AlreadyInitialized);
    }
    return std::unexpected(proto::ErrorKind::VerificationFailed);
  }
  auto compiled = compile_rule_pack(*pack);
  // Rules that do not compile are reported like a bad signature, so callers see just two kinds of
  // failure.
  if (!compiled) return std::unexpected(proto::ErrorKind::VerificationFailed);
  return state.install_compiled(std::move(*compiled));
}

std::expected<std::uint64_t, proto::ErrorKind> install_rule_pack_any_key(
    RuleState& state, proto::ByteView envelope, std::span<const proto::HybridPublicKey> keys) {
  // Remembers a not-newer result so that a later key's failure cannot hide it. If the first key
  // fails verification and the second finds the version too old, the answer is AlreadyInitialized.
  // An empty key list gives VerificationFailed.
  bool not_newer = false;
  for (const auto& key : keys) {
    auto installed = install_rule_pack(state, envelope, key);
    if (installed) return installed;
    not_newer = not_newer || installed.error() == proto::ErrorKind::AlreadyInitialized;
  }
  return std::unexpected(not_newer ? proto::ErrorKind::AlreadyInitialized
                                   : proto::ErrorKind::VerificationFailed);
}

std::uint8_t reputation_verdict(const Digest& digest, DigestLookup& lookup) {
  // The lookup receives only the first four bytes of the digest and returns candidates; the full
  // digest is compared here. No answer is kept distinct from not listed.
  const auto answer = lookup.listed(std::span<const std::uint8_t, 4>(digest.data(), 4));
  if (!answer) return kReputationNotLooked;
  if (answer->size() > kMaxListedDigests) return kReputationNotListed;
  const bool listed = std::find(answer->begin(), answer->end(), digest) != answer->end();
  return listed ? kReputationKnownBad : kReputationNotListed;
}

std::optional<ScanVerdict> scan_attachment_cached(RuleState& state, const MessageId& message,
                                                  std::uint64_t index,
                                                  std::span<const std::uint8_t> bytes,
                                                  std::string_view name,
                                                  const ScanSettings& settings) {
  // The source is read once, so the cache key and the later lookup agree even if it is replaced or
  // switched off during the scan. The key records whether reputation was in play, which keeps
  // results with and without it apart.
  const auto source = state.active_source();
  const bool reputation = source != nullptr;
  const ScanCacheKey key{message, index, reputation};
  if (auto hit = state.cache_get(key)) return std::move(hit->verdict);
  const auto pack = state.current();
  if (!pack) return std::nullopt;
  ScanCacheEntry entry;
  entry.verdict = scan_file(pack->rules, bytes, name, settings);
  if (reputation) {
    entry.reputation = reputation_verdict(attachment_digest(bytes), *source);
    // A known bad digest overrides whatever level the rules gave.
    if (entry.reputation == kReputationKnownBad) entry.verdict.level = RiskLevel::Blocked;
  }
  // Copied before the entry is moved into the cache.
  ScanVerdict out = entry.verdict;
  state.cache_put(key, std::move(entry));
  return out;
}

// Reads the cache and starts neither a scan nor a lookup, so it has an answer only after
// scan_attachment_cached has stored one under the same reputation setting.
std::optional<std::uint8_t> attachment_reputation(const RuleState& state, const MessageId& message,
                                                  std::uint64_t index) {
  const auto entry = state.cache_get(ScanCacheKey{message, index, state.extra_source_active()});
  if (!entry || entry->reputation == kReputationNotLooked) return std::nullopt;
  return entry->reputation;
}

}  // namespace vantrel::scan::rules
