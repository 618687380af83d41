/*
 * Judges an attachment by running compiled YARA rules over its bytes and, for archives and Office
 * containers, over their unpacked members. scan_file classifies the file, sets up one ScanBudget
 * and calls yara_scan_buffer, which calls walk_archive_members; its visitor calls yara_scan_buffer
 * again for each readable member. The budget and the verdict are passed by reference through the
 * whole recursion, so entry counts, unpacked bytes and findings add up across nesting levels. When
 * the walk is over, scan_file turns the collected flags into one risk level, which preview_refused
 * can later weigh against a blocked set and strictness.
 */
#include "vantrel/scan/rules/scan.hpp"

#include <yara.h>

#include <algorithm>
#include <climits>
#include <limits>
#include <memory>

#include "rules/yara_library.hpp"
#include "vantrel/crypto/primitives/sha2.hpp"
#include "vantrel/scan/attachments/archive.hpp"

namespace vantrel::scan::rules {
namespace {

using attachments::ArchiveError;
using attachments::SevenZipArchive;
using attachments::SevenZipMemberReader;
using attachments::ZipArchive;
using attachments::ZipMemberReader;

constexpr std::uint64_t kMinBudget = 16ull << 20;
constexpr std::uint64_t kMaxBudget = 1ull << 30;
// 131,103 / 32 rounds down to 4096, so with the multiple-of-32 check the longest accepted list
// holds 4096 digests, or 131,072 bytes.
constexpr std::uint64_t kMaxDigestListBytes = 131'103;

std::uint64_t saturating_inc(std::uint64_t v) noexcept {
  return v == std::numeric_limits<std::uint64_t>::max() ? v : v + 1;
}

// Raises a level but never lowers it. This relies on the RiskLevel values being ordered from
// harmless to severe.
RiskLevel at_least(RiskLevel level, RiskLevel floor) noexcept { return std::max(level, floor); }

bool is_seven_zip(std::span<const std::uint8_t> b) noexcept {
  static constexpr std::uint8_t kMagic[6] = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};
  return b.size() >= 6 && std::equal(kMagic, kMagic + 6, b.begin());
}

// Office classes are included because modern Office files are ZIP containers whose parts can be
// scanned like archive members.
bool walks_into(AttachmentClass c) noexcept {
  return c == AttachmentClass::MacroOffice || c == AttachmentClass::AppPackage ||
         c == AttachmentClass::Archive || c == AttachmentClass::Office;
}

struct ScannerCloser {
  void operator()(YR_SCANNER* s) const { yr_scanner_destroy(s); }
};

// libyara calls this for several kinds of message; only matches are recorded. It always continues,
// so the verdict lists every matching rule and not just the first.
int collect_match(YR_SCAN_CONTEXT*, int message, void* data, void* user) {
  if (message == CALLBACK_MSG_RULE_MATCHING) {
    const auto* rule = static_cast<const YR_RULE*>(data);
    static_cast<std::vector<std::string>*>(user)->emplace_back(rule->identifier);
  }
  return CALLBACK_CONTINUE;
}

// Clamps to 1..INT_MAX: a zero or negative setting becomes one second, and a huge one cannot
// overflow the int.
int timeout_seconds(std::chrono::seconds t) noexcept {
  // libyara reads 0 as "no time-out".
  return static_cast<int>(std::clamp<std::chrono::seconds::rep>(t.count(), 1, INT_MAX));
}

enum class RunResult : std::uint8_t { Scanned, TimedOut, Failed };

// Appends matching rule names to `matched`. Names found before a time-out or an error stay there,
// and the caller records them whatever the result is.
RunResult run_rules(const CompiledRules& rules, std::span<const std::uint8_t> bytes,
                    std::chrono::seconds timeout, std::vector<std::string>& matched) {
  if (rules.handle() == nullptr || !detail::yara_ready()) return RunResult::Failed;
  YR_SCANNER* raw = nullptr;
  if (yr_scanner_create(rules.handle(), &raw) != ERROR_SUCCESS) return RunResult::Failed;
  std::unique_ptr<YR_SCANNER, ScannerCloser> scanner(raw);
  yr_scanner_set_callback(scanner.get(), collect_match, &matched);
  yr_scanner_set_timeout(scanner.get(), timeout_seconds(timeout));
  const int r = yr_scanner_scan_mem(scanner.get(), bytes.data(), bytes.size());
  if (r == ERROR_SUCCESS) return RunResult::Scanned;
  return r == ERROR_SCAN_TIMEOUT ? RunResult::TimedOut : RunResult::Failed;
}

// Counts one member that could not be read. The budget flag alone only denies contents_inspected;
// the callback also raises the verdict's member count, which lifts the level to at least Warn.
void count_unreadable(ScanBudget& budget, const UnreadableVisitor& unreadable) {
  budget.unreadable = true;
  if (unreadable) unreadable();
}

bool is_folder_name(std::string_view name) noexcept {
  return name.empty() || name.back() == '/' || name.back() == '\\';
}

// A 7z is listed from its header first: its members are solid blocks that cannot be skipped
// cheaply, so the whole archive is judged (count, unpacked sizes, encryption) before anything is
// decompressed.
bool walk_seven_zip(std::span<const std::uint8_t> bytes, bool descend, std::size_t allowed,
                    ScanBudget& budget, const MemberVisitor& visit,
                    const UnreadableVisitor& unreadable) {
  auto seven = SevenZipArchive::open(bytes, allowed);
  if (!seven) {
    // A header encrypted with a password hides even the member count: one encrypted member.
    // A header refused for what it declares hides its members too: one unreadable member. A
    // container that does not open at all is only flagged, as a damaged ZIP is.
    if (seven.error() == ArchiveError::Encrypted) {
      visit(ArchiveVisit{"", std::nullopt});
    } else if (seven.error() == ArchiveError::TooLarge) {
      count_unreadable(budget, unreadable);
    } else {
      budget.unreadable = true;
    }
    return true;
  }
  // Checked only after the header opened, so an archive nested too deeply counts as a limit hit
  // while a damaged one is still reported as damaged.
  if (!descend) {
    budget.limit_hit = true;
    return true;
  }
  const auto& members = seven->members();
  // A truncated listing has more members than were allowed, so its count is set past the maximum
  // to make the check below fail for certain. The earlier total is capped before the addition so
  // the sum cannot wrap.
  const std::uint64_t count = seven->truncated() ? kMaxArchiveEntries + 1 : members.size();
  budget.entries = std::min(budget.entries, kMaxArchiveEntries) + count;
  if (budget.entries > kMaxArchiveEntries) {
    budget.limit_hit = true;
    return true;
  }
  // Adds up the declared sizes, sticking at the maximum instead of wrapping, so that huge declared
  // values cannot sum to a small total and pass the budget check.
  std::uint64_t unpacked = 0;
  for (const auto& m : members) {
    unpacked = m.declared_size > std::numeric_limits<std::uint64_t>::max() - unpacked
                   ? std::numeric_limits<std::uint64_t>::max()
                   : unpacked + m.declared_size;
  }
  if (unpacked > budget.remaining) {
    budget.limit_hit = true;
    return true;
  }
  // One encrypted member is enough to skip unpacking altogether: only the encrypted ones are
  // reported, and their count keeps the verdict from claiming that the contents were inspected.
  if (std::any_of(members.begin(), members.end(), [](const auto& m) { return m.encrypted; })) {
    for (const auto& m : members) {
      if (m.encrypted) visit(ArchiveVisit{m.name, std::nullopt});
    }
    return true;
  }
  SevenZipMemberReader reader(*seven);
  for (std::size_t i = 0; i < members.size() && !budget.limit_hit; ++i) {
    const auto& m = members[i];
    if (is_folder_name(m.name) || m.declared_size == 0) continue;
    // The reader may return one byte more than the cap, which is how a member larger than its
    // declared size shows up below. The cap stays under the size_t maximum to leave room for that
    // byte.
    const auto cap = static_cast<std::size_t>(
        std::min<std::uint64_t>(budget.remaining, std::numeric_limits<std::size_t>::max() - 1));
    auto data = reader.read(i, cap);
    if (!data) {
      // The rest of a damaged solid block cannot be read either.
      count_unreadable(budget, unreadable);
      break;
    }
    if (data->size() > budget.remaining) {
      budget.limit_hit = true;
      break;
    }
    // Charged before the visit, because the visitor may unpack a nested archive from the same
    // budget.
    budget.remaining -= data->size();
    visit(ArchiveVisit{m.name, std::span<const std::uint8_t>(*data)});
  }
  return true;
}

}  // namespace

// Allows 100 times the file's size, but at least 16 MiB and at most 1 GiB. A 1,000,000-byte file
// gets 100,000,000 bytes; a 100,000-byte file would get 10,000,000 and is raised to 16 MiB.
// Lengths above 10,737,418 return early, which also keeps the multiplication from overflowing.
std::uint64_t scan_budget_bytes(std::uint64_t length) noexcept {
  if (length > kMaxBudget / 100) return kMaxBudget;
  return std::clamp(length * 100, kMinBudget, kMaxBudget);
}

// Returns false only when the bytes are neither a 7z by their signature nor a ZIP that opens. True
// does not mean that everything was read: the budget flags and the visitors tell about limits,
// encryption and damage.
bool walk_archive_members(std::span<const std::uint8_t> bytes, bool descend, ScanBudget& budget,
                          const MemberVisitor& visit, const UnreadableVisitor& unreadable) {
  // One member more than the count still allowed, so that going over is seen.
  const std::uint64_t allowed =
      kMaxArchiveEntries - std::min(budget.entries, kMaxArchiveEntries) + 1;
  if (is_seven_zip(bytes)) {
    return walk_seven_zip(bytes, descend, static_cast<std::size_t>(allowed), budget, visit,
                          unreadable);
  }
  auto zip = ZipArchive::open(bytes, static_cast<std::size_t>(allowed));
  if (!zip) return false;
  if (!descend) {
    budget.limit_hit = true;
    return true;
  }
  ZipMemberReader reader(*zip);
  const auto& members = zip->members();
  // The limit flag is tested on each round because a nested archive, walked inside visit, may set
  // it; that stops the outer walks too.
  for (std::size_t i = 0; i < members.size() && !budget.limit_hit; ++i) {
    budget.entries = saturating_inc(budget.entries);
    if (budget.entries > kMaxArchiveEntries) {
      budget.limit_hit = true;
      break;
    }
    const auto& m = members[i];
    if (m.encrypted) {
      visit(ArchiveVisit{m.name, std::nullopt});
      continue;
    }
    if (is_folder_name(m.name)) continue;
    // Rejects by the declared size before any unpacking. The check after the read catches a member
    // that unpacks to more than it declared.
    if (m.declared_size > budget.remaining) {
      budget.limit_hit = true;
      break;
    }
    const auto cap = static_cast<std::size_t>(
        std::min<std::uint64_t>(budget.remaining, std::numeric_limits<std::size_t>::max() - 1));
    auto data = reader.read(i, cap);
    if (!data) {
      if (data.error() == ArchiveError::Encrypted) {
        visit(ArchiveVisit{m.name, std::nullopt});
      } else {
        count_unreadable(budget, unreadable);
      }
      // ZIP members are compressed separately, so one that fails does not stop the others, unlike
      // in a 7z solid block.
      continue;
    }
    if (data->size() > budget.remaining) {
      budget.limit_hit = true;
      break;
    }
    budget.remaining -= data->size();
    visit(ArchiveVisit{m.name, std::span<const std::uint8_t>(*data)});
  }
  return true;
}

// Scans one buffer, then its members if it is a container. `path` is empty for the file itself and
// grows with each level, for example "/a.zip" and then "/a.zip/b.doc". The result is true only if
// the buffer was walked as an archive; scan_file uses it, while the recursive call ignores it.
bool yara_scan_buffer(const CompiledRules& rules, std::span<const std::uint8_t> bytes,
                      std::string_view path, unsigned depth, const ScanSettings& settings,
                      ScanBudget& budget, ScanVerdict& verdict) {
  std::vector<std::string> matched;
  switch (run_rules(rules, bytes, settings.timeout, matched)) {
    case RunResult::Scanned:
      break;
    case RunResult::TimedOut:
      verdict.timed_out = true;
      break;
    case RunResult::Failed:
      verdict.scan_error = true;
      break;
  }
  for (auto& name : matched) {
    if (path.empty()) {
      verdict.rule_matches.push_back(std::move(name));
    } else {
      // A match inside a member is recorded with its place, as "/a.zip/b.doc!SomeRule"; a match in
      // the file itself is the bare rule name.
      std::string entry(path);
      entry.push_back('!');
      entry.append(name);
      verdict.rule_matches.push_back(std::move(entry));
    }
  }

  const auto own =
      attachments::classify_attachment_mime(bytes, path, settings.blocked, settings.strict);
  if (!walks_into(own.type_class)) return false;

  // Called for each reported member; one without data is encrypted and is only counted. The others
  // are classified under their full path, listed if risky, and then scanned one level deeper,
  // whatever their class.
  const auto member = [&](const ArchiveVisit& v) {
    if (!v.data) {
      verdict.encrypted_members = saturating_inc(verdict.encrypted_members);
      return;
    }
    std::string member_path(path);
    member_path.push_back('/');
    member_path.append(v.name);
    const auto check = attachments::classify_attachment_mime(*v.data, member_path, settings.blocked,
                                                             settings.strict);
    if (check.level != RiskLevel::Normal) {
      verdict.risky_members.push_back(MemberFinding{member_path, check.type_class});
    }
    const unsigned next = depth == std::numeric_limits<unsigned>::max() ? depth : depth + 1;
    yara_scan_buffer(rules, *v.data, member_path, next, settings, budget, verdict);
  };
  const auto unreadable = [&] {
    verdict.unreadable_members = saturating_inc(verdict.unreadable_members);
  };
  // Containers at depth 0 up to kMaxNestingDepth - 1 are opened; one found deeper sets the limit
  // flag instead of being unpacked.
  const bool walked =
      walk_archive_members(bytes, depth < kMaxNestingDepth, budget, member, unreadable);
  // An Office class that is not a ZIP, such as the older binary formats, is no sign of damage, so
  // only a real archive class is flagged as unreadable.
  if (!walked && own.type_class == AttachmentClass::Archive) {
    budget.unreadable = true;
    return false;
  }
  return walked;
}

ScanVerdict scan_file(const CompiledRules& rules, std::span<const std::uint8_t> bytes,
                      std::string_view name, const ScanSettings& settings) {
  ScanVerdict v;
  const auto check =
      attachments::classify_attachment_mime(bytes, name, settings.blocked, settings.strict);
  v.detected_mime = check.detected_mime;
  v.attachment_class = check.type_class;
  v.type_level = check.level;
  v.name_mismatch = check.name_mismatch;

  ScanBudget budget;
  budget.remaining = scan_budget_bytes(bytes.size());
  const bool walked = yara_scan_buffer(rules, bytes, "", 0, settings, budget, v);

  v.archive_limits_exceeded = budget.limit_hit;
  // True only for a container whose walk finished with nothing skipped for a limit, encryption or
  // damage. A plain file was never walked, so it gets false even when its scan succeeded.
  v.contents_inspected = walked && !v.timed_out && !v.scan_error && v.encrypted_members == 0 &&
                         !budget.limit_hit && !budget.unreadable;

  // The level starts from the file type and is only raised from here. Risky members give Warn, or
  // Blocked in strict mode; an incomplete scan gives at least Warn. The limit and rule-match check
  // comes last because it sets Blocked outright.
  v.level = v.type_level;
  if (!v.risky_members.empty()) {
    v.level = settings.strict ? RiskLevel::Blocked : at_least(v.level, RiskLevel::Warn);
  }
  if (v.timed_out || v.scan_error || v.encrypted_members > 0 || v.unreadable_members > 0) {
    v.level = at_least(v.level, RiskLevel::Warn);
  }
  if (v.archive_limits_exceeded || !v.rule_matches.empty()) v.level = RiskLevel::Blocked;
  return v;
}

// Any rule match, time-out or scan error refuses the preview whatever the class.
bool preview_refused(const ScanVerdict& verdict, BlockedSet blocked, bool strict) noexcept {
  if (!verdict.rule_matches.empty() || verdict.timed_out || verdict.scan_error) return true;
  const AttachmentClass c = verdict.attachment_class;
  RiskLevel level = verdict.level;
  // Each class owns one bit of the set: a class with value 3 is blocked when bit 3, mask 8, is
  // set.
  if ((blocked >> static_cast<unsigned>(c)) & 1u) level = RiskLevel::Blocked;
  if (strict && level == RiskLevel::Warn && attachments::is_risky(c)) level = RiskLevel::Blocked;
  // Office files may still be previewed at Warn; other classes need Normal.
  if (c == AttachmentClass::MacroOffice || c == AttachmentClass::Office) {
    return level == RiskLevel::Blocked;
  }
  return level != RiskLevel::Normal;
}

std::array<std::uint8_t, 32> attachment_digest(std::span<const std::uint8_t> bytes) noexcept {
  return crypto::sha256(bytes);
}

// Splits a flat run of 32-byte digests. Empty input gives an empty list, while an oversized or
// uneven input gives nullopt, so a caller can tell "no digests" from "malformed".
std::optional<std::vector<std::array<std::uint8_t, 32>>> parse_digest_list(
    std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxDigestListBytes || bytes.size() % 32 != 0) return std::nullopt;
  std::vector<std::array<std::uint8_t, 32>> out(bytes.size() / 32);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(i * 32), 32, out[i].begin());
  }
  return out;
}

}  // namespace vantrel::scan::rules
