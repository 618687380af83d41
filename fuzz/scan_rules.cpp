// The attachment scanner on any file: the built-in rules over the bytes and every container
// walked under its budget, and the known-bad digest list of the threat-intelligence answer.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vantrel/scan/rules/rules.hpp"
#include "vantrel/scan/rules/scan.hpp"

namespace {

const vantrel::scan::rules::CompiledRules& builtin() {
  static const auto rules = [] {
    auto r = vantrel::scan::rules::compile_builtin_rules();
    if (!r) std::abort();
    return *r;
  }();
  return rules;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantrel::scan::rules;
  if (size == 0) return 0;
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  ScanSettings settings;
  settings.timeout = std::chrono::seconds(1);
  switch (data[0] % 3) {
    case 0:
      (void)scan_file(builtin(), bytes, "attachment.bin", settings);
      break;
    case 1: {
      ScanBudget budget{scan_budget_bytes(bytes.size()), 0, false, false};
      ScanVerdict verdict;
      (void)yara_scan_buffer(builtin(), bytes, "attachment.zip", 0, settings, budget, verdict);
      if (budget.remaining > scan_budget_bytes(bytes.size())) std::abort();
      break;
    }
    case 2:
      if (auto list = parse_digest_list(bytes)) {
        if (list->size() * 32 != bytes.size()) std::abort();
      }
      break;
  }
  return 0;
}
