// Any opened backup record stream, handed over in pieces the input chooses: the reader never
// crashes, and its verdict does not depend on how the stream was cut.
#include <cstdint>
#include <cstdlib>

#include "store_internal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const vantrel::proto::ByteView stream(data + 1, size - 1);
  const auto whole = vantrel::store::detail::check_backup_records(stream, stream.size());
  const auto cut = vantrel::store::detail::check_backup_records(stream, 1 + data[0]);
  if (whole.has_value() != cut.has_value()) std::abort();
  if (whole && *whole != *cut) std::abort();
  if (!whole && whole.error() != cut.error()) std::abort();
  return 0;
}
