// Archive members on any bytes: the walk never hands out more decompressed bytes than its
// budget, nor more members than its limit, and a refused container visits nothing.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vantrel/scan/rules/scan.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantrel::scan::rules;
  const std::span<const std::uint8_t> in(data, size);
  ScanBudget budget;
  budget.remaining = scan_budget_bytes(size);
  const std::uint64_t allowed = budget.remaining;
  std::uint64_t handed_out = 0;
  std::uint64_t visits = 0;
  const bool opened = walk_archive_members(
      in, size % 2 == 0, budget,
      [&](const ArchiveVisit& visit) {
        ++visits;
        if (visit.data) handed_out += visit.data->size();
      },
      [&] { ++visits; });
  if (handed_out > allowed || visits > kMaxArchiveEntries + 1 || (!opened && visits != 0)) {
    std::abort();
  }
  return 0;
}
