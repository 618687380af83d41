// Directory and key-transparency service answers arrive from the network: any bytes are refused
// cleanly, and an accepted answer writes back to exactly its input.
#include <algorithm>
#include <cstdlib>

#include "vantrel/proto/directory/directory_records.hpp"
#include "vantrel/proto/directory/key_transparency.hpp"

namespace {

using namespace vantrel::proto;

template <class T>
void same_or_abort(const std::expected<T, ProtoError>& read, ByteView in) {
  if (!read) return;
  auto again = encode_versioned(*read);
  if (!again || !std::equal(again->begin(), again->end(), in.begin(), in.end())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView in(data, size);
  same_or_abort(decode_empty_answer(in), in);
  same_or_abort(decode_config_answer(in), in);
  same_or_abort(decode_handle_check_answer(in), in);
  same_or_abort(decode_handle_reservation_answer(in), in);
  same_or_abort(decode_register_answer(in), in);
  same_or_abort(decode_org_address_answer(in), in);
  same_or_abort(decode_account_delete_receipt(in), in);
  same_or_abort(decode_kt_key_answer(in), in);
  same_or_abort(decode_kt_latest(in), in);
  return 0;
}
