#pragma once
// The rule state of one session: the pack in use (swapped whole, never changed, and only ever for
// a newer one), the cache of scan verdicts made with it, and the known-bad digest look-up.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

#include "vantrel/proto/base/error_kind.hpp"
#include "vantrel/proto/encoding/key_types.hpp"
#include "vantrel/scan/rules/rules.hpp"
#include "vantrel/scan/rules/scan.hpp"

namespace vantrel::scan::rules {

using Digest = std::array<std::uint8_t, 32>;
using MessageId = std::array<std::uint8_t, 16>;

// The known-bad list: the digests listed under a 4-byte prefix, or none when no answer was had.
class DigestLookup {
 public:
  virtual ~DigestLookup() = default;
  virtual std::optional<std::vector<Digest>> listed(std::span<const std::uint8_t, 4> prefix) = 0;
};

inline constexpr std::uint8_t kReputationNotLooked = 255;
inline constexpr std::uint8_t kReputationNotListed = 1;
inline constexpr std::uint8_t kReputationKnownBad = 2;
inline constexpr std::size_t kMaxListedDigests = 4'096;
inline constexpr std::size_t kScanCacheCapacity = 2'048;

// The compiled rules of one pack; shared by every scan that started while it was current.
struct InstalledPack {
  CompiledRules rules;
  std::uint64_t version = 0;
};

struct ScanCacheKey {
  MessageId message{};
  std::uint64_t index = 0;
  bool reputation = false;  // the look-up was active when the entry was made
  friend auto operator<=>(const ScanCacheKey&, const ScanCacheKey&) = default;
};

struct ScanCacheEntry {
  ScanVerdict verdict;
  std::uint8_t reputation = kReputationNotLooked;
};

class RuleState {
 public:
  explicit RuleState(std::shared_ptr<DigestLookup> extra_source);

  // The pack in use, or none when the built-in one failed and nothing was installed since.
  std::shared_ptr<const InstalledPack> current() const;
  std::optional<std::uint64_t> installed_version() const;

  // Makes `rules` current when it is newer than the pack in use (any version when none is),
  // then empties the cache; already_initialized, with nothing changed, when it is not newer.
  std::expected<std::uint64_t, proto::ErrorKind> install_compiled(CompiledRules rules);

  void set_extra_source_enabled(bool on) noexcept { extra_enabled_.store(on); }
  bool extra_source_enabled() const noexcept { return extra_enabled_.load(); }
  // Hands the state its source (or takes it away with null), for a source made after the state;
  // a scan that already took the old one finishes with it.
  void set_extra_source(std::shared_ptr<DigestLookup> source);
  // The look-up is active: a source is present and switched on.
  bool extra_source_active() const noexcept { return active_source() != nullptr; }
  // The source while the look-up is active, else null: one reading serves a whole scan.
  std::shared_ptr<DigestLookup> active_source() const;

  std::optional<ScanCacheEntry> cache_get(const ScanCacheKey& key) const;
  // Empties the cache first when it holds the capacity or more.
  void cache_put(const ScanCacheKey& key, ScanCacheEntry entry);
  std::size_t cache_size() const;

 private:
  mutable std::shared_mutex current_mutex_;
  std::shared_ptr<const InstalledPack> current_;
  mutable std::mutex cache_mutex_;
  std::map<ScanCacheKey, ScanCacheEntry> cache_;
  mutable std::mutex source_mutex_;
  std::shared_ptr<DigestLookup> extra_source_;
  std::atomic<bool> extra_enabled_{false};
};

// The state at session start: the built-in pack, or no pack (logging scan_rules_unusable) when
// it does not compile.
std::shared_ptr<RuleState> new_rule_state(std::shared_ptr<DigestLookup> extra_source);

// Decodes the signed envelope with `key`, compiles it and makes it current: the installed version,
// already_initialized when it is not newer than the pack in use, verification_failed for any
// other refusal; the pack in use stays on failure. Blocks: run it on the blocking pool.
std::expected<std::uint64_t, proto::ErrorKind> install_rule_pack(RuleState& state,
                                                                 proto::ByteView envelope,
                                                                 const proto::HybridPublicKey& key);
// The keys in order until one installs the pack; when none does, already_initialized if any
// attempt answered it, else verification_failed (no keys included).
std::expected<std::uint64_t, proto::ErrorKind> install_rule_pack_any_key(
    RuleState& state, proto::ByteView envelope, std::span<const proto::HybridPublicKey> keys);

// 2 when the digest is listed under its prefix, 1 when the answer does not list it (or holds
// over 4,096 digests), 255 when no answer was had: an unanswered look-up is not a "not listed".
std::uint8_t reputation_verdict(const Digest& digest, DigestLookup& lookup);

// The cached verdict of (message, index), else a scan with the current pack (and the look-up
// when active) that is then cached; none without a pack. Blocks: run it on the blocking pool.
std::optional<ScanVerdict> scan_attachment_cached(RuleState& state, const MessageId& message,
                                                  std::uint64_t index,
                                                  std::span<const std::uint8_t> bytes,
                                                  std::string_view name,
                                                  const ScanSettings& settings);

// The reputation verdict kept for (message, index); none before a scan with the look-up active.
std::optional<std::uint8_t> attachment_reputation(const RuleState& state, const MessageId& message,
                                                  std::uint64_t index);

}  // namespace vantrel::scan::rules
