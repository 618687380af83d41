#include <gtest/gtest.h>

#include "vantrel/proto/delivery/receipt.hpp"
#include "vantrel/testing/hex.hpp"

namespace vantrel::proto {
namespace {

using testing::bytes;
using testing::joined;
using testing::text_bytes;

// The ids are distinct and non-zero so that any field moved, dropped or swapped shows.
TEST(Receipt, SigningBytesAreTheLabelThenTheFieldsInWireOrder) {
  Id16 message_id{};
  Id16 device_id{};
  for (std::size_t i = 0; i < 16; ++i) {
    message_id[i] = static_cast<std::uint8_t>(0x01 + i);
    device_id[i] = static_cast<std::uint8_t>(0xA1 + i);
  }
  const Bytes mid = bytes({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C,
                           0x0D, 0x0E, 0x0F, 0x10});
  const Bytes did = bytes({0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC,
                           0xAD, 0xAE, 0xAF, 0xB0});

  // issued_at 300 is the varint 0xAC 0x02.
  EXPECT_EQ(
      receipt_signing_bytes(message_id, device_id, ReceiptKind::Read, 300).value(),
      joined({text_bytes("vantrel/v1/receipt"), mid, did, bytes({0x01}), bytes({0xAC, 0x02})}));
  EXPECT_EQ(receipt_signing_bytes(message_id, device_id, ReceiptKind::Delivered, 0).value(),
            joined({text_bytes("vantrel/v1/receipt"), mid, did, bytes({0x00}), bytes({0x00})}));
  EXPECT_EQ(delete_request_signing_bytes(message_id, device_id, 300).value(),
            joined({text_bytes("vantrel/v1/delete-request"), mid, did, bytes({0xAC, 0x02})}));

  // The record forms sign the same bytes as the field forms.
  const Receipt r{message_id, device_id, ReceiptKind::Read, 300, {}};
  EXPECT_EQ(receipt_signing_bytes(r).value(),
            receipt_signing_bytes(message_id, device_id, ReceiptKind::Read, 300).value());
  const DeleteRequest d{message_id, device_id, 300, {}};
  EXPECT_EQ(delete_request_signing_bytes(d).value(),
            delete_request_signing_bytes(message_id, device_id, 300).value());
}

}  // namespace
}  // namespace vantrel::proto
