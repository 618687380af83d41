// Directory and key-transparency service answers arrive from the network: any bytes are refused
// cleanly, and an accepted answer writes back to exactly its input.
#include "round_trip.hpp"
#include "vantrel/proto/directory/directory_records.hpp"
#include "vantrel/proto/directory/key_transparency.hpp"

using vantrel::fuzz::expect_writes_back;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantrel::proto;
  const ByteView in(data, size);
  expect_writes_back(decode_empty_answer(in), in);
  expect_writes_back(decode_config_answer(in), in);
  expect_writes_back(decode_handle_check_answer(in), in);
  expect_writes_back(decode_handle_reservation_answer(in), in);
  expect_writes_back(decode_register_answer(in), in);
  expect_writes_back(decode_org_address_answer(in), in);
  expect_writes_back(decode_account_delete_receipt(in), in);
  expect_writes_back(decode_kt_key_answer(in), in);
  expect_writes_back(decode_kt_latest(in), in);
  return 0;
}
