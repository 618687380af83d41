#pragma once
// Scanning one attachment: the YARA rules over its bytes and, decompressed within a budget, over
// every member of the ZIP containers inside it, to a bounded depth; the verdict that results.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/scan/attachments/classify.hpp"
#include "vantrel/scan/rules/rules.hpp"

namespace vantrel::scan::rules {

using attachments::AttachmentClass;
using attachments::BlockedSet;
using attachments::RiskLevel;

struct MemberFinding {
  std::string path;
  AttachmentClass member_class = AttachmentClass::Other;
  friend bool operator==(const MemberFinding&, const MemberFinding&) = default;
};

struct ScanVerdict {
  // Rule names; for a match inside a member, the member's path, "!" and the rule name.
  std::vector<std::string> rule_matches;
  std::vector<MemberFinding> risky_members;
  std::optional<std::string> detected_mime;
  AttachmentClass attachment_class = AttachmentClass::Other;
  RiskLevel type_level = RiskLevel::Normal;
  bool name_mismatch = false;
  std::uint64_t encrypted_members = 0;   // saturating
  std::uint64_t unreadable_members = 0;  // members that could not be opened or read; saturating
  bool archive_limits_exceeded = false;
  bool contents_inspected = false;
  bool timed_out = false;
  bool scan_error = false;  // the scanner stopped on an error other than the time-out
  RiskLevel level = RiskLevel::Normal;
  friend bool operator==(const ScanVerdict&, const ScanVerdict&) = default;
};

// Shared by one scan and all its nested containers.
struct ScanBudget {
  std::uint64_t remaining = 0;  // decompressed member bytes still allowed
  std::uint64_t entries = 0;    // members seen so far, saturating
  bool limit_hit = false;
  bool unreadable = false;
};

inline constexpr std::uint64_t kMaxArchiveEntries = 10'000;
inline constexpr unsigned kMaxNestingDepth = 3;
inline constexpr std::chrono::seconds kDefaultScanTimeout{10};

struct ScanSettings {
  BlockedSet blocked = 0;
  bool strict = false;
  // libyara counts whole seconds; anything below one second is one second.
  std::chrono::seconds timeout = kDefaultScanTimeout;
};

// A member's name and bytes, or nothing for a member whose data is encrypted.
struct ArchiveVisit {
  std::string_view name;
  std::optional<std::span<const std::uint8_t>> data;
};
using MemberVisitor = std::function<void(const ArchiveVisit&)>;
// Called for each member that could not be opened or read (beside the budget's flag).
using UnreadableVisitor = std::function<void()>;

// The decompression budget of an attachment of `length` bytes: 100 × its length, within
// 16 MiB to 1 GiB.
std::uint64_t scan_budget_bytes(std::uint64_t length) noexcept;

ScanVerdict scan_file(const CompiledRules& rules, std::span<const std::uint8_t> bytes,
                      std::string_view name, const ScanSettings& settings);

// Scans one buffer and walks it when it is a container; true when a container walk ran.
bool yara_scan_buffer(const CompiledRules& rules, std::span<const std::uint8_t> bytes,
                      std::string_view path, unsigned depth, const ScanSettings& settings,
                      ScanBudget& budget, ScanVerdict& verdict);

// False only when the bytes are not an openable ZIP archive.
bool walk_archive_members(std::span<const std::uint8_t> bytes, bool descend, ScanBudget& budget,
                          const MemberVisitor& visit, const UnreadableVisitor& unreadable = {});

// The SHA-256 of the content: the key of the known-bad look-up.
std::array<std::uint8_t, 32> attachment_digest(std::span<const std::uint8_t> bytes) noexcept;

// A list of 32-byte digests; none when the length is over 131,103 or not a multiple of 32.
std::optional<std::vector<std::array<std::uint8_t, 32>>> parse_digest_list(
    std::span<const std::uint8_t> bytes);

}  // namespace vantrel::scan::rules
