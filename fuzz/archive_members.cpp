// Archive members on any bytes: the walk never hands out more decompressed bytes than its
// budget, nor more members than its limit, and a refused container visits nothing.
//
// libarchive's 7z reader sizes some buffers from header fields and checks malloc's answer: a
// crafted header asks for terabytes, which malloc refuses in a real process. The target lets
// malloc refuse here too (the sanitiser's allocator answers null, libFuzzer's per-allocation limit
// is lifted), so what it finds is what a process would meet; the resident-size limit still
// catches memory that is really used.
//
// The archive layer refuses a 7z whose CRCs are wrong before its reader sees it; the target
// rewrites both CRCs of anything that starts like a 7z, so that mutations reach the header
// checks and the reader behind them.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "attachments/seven_zip_fixture.hpp"
#include "vantrel/scan/rules/scan.hpp"

extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static std::vector<char*> args(*argv, *argv + *argc);
  static std::string no_malloc_limit = "-malloc_limit_mb=1000000000";
  args.push_back(no_malloc_limit.data());
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size()) - 1;
  *argv = args.data();
  return 0;
}

namespace {

// The bytes, with both CRCs of a 7z's signature header made right.
std::vector<std::uint8_t> with_seven_zip_crcs(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> b(data, data + size);
  constexpr std::uint8_t magic[] = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};
  if (size < 32 || !std::equal(std::begin(magic), std::end(magic), b.begin())) return b;
  return vantrel::scan::test_seven_zip::with_crcs(std::move(b));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantrel::scan::rules;
  const std::vector<std::uint8_t> bytes = with_seven_zip_crcs(data, size);
  const std::span<const std::uint8_t> in(bytes);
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
