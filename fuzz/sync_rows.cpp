// The sync log's stored rows: any bytes are refused cleanly as an op row or a meta row, or
// re-encode to exactly the input.
#include <algorithm>
#include <cstdlib>

#include "vantrel/sync/sync_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantrel::sync;
  const ByteView in(data, size);
  if (auto op = decode_sync_op_row(in)) {
    auto again = encode_sync_op(*op);
    if (!again || !std::equal(again->begin(), again->end(), in.begin(), in.end())) std::abort();
  }
  if (auto meta = decode_sync_meta(in)) {
    auto again = encode_sync_meta(*meta);
    if (!again || !std::equal(again->begin(), again->end(), in.begin(), in.end())) std::abort();
  }
  return 0;
}
