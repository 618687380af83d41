#pragma once
// Signed receipts (a message arrived, or was read) and delete requests (the sender withdraws a
// message). Each is signed by the identity key of the device that makes it; signing and
// verification are in core-crypto (vantrel/crypto/delivery/receipt.hpp).

#include <cstdint>
#include <expected>
#include <string_view>

#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/encoding/key_types.hpp"

namespace vantrel::proto {

inline constexpr std::string_view kReceiptLabel = "vantrel/v1/receipt";
inline constexpr std::string_view kDeleteRequestLabel = "vantrel/v1/delete-request";

// Written as the varint 0 or 1; any other number is refused with Custom.
enum class ReceiptKind : std::uint32_t { Delivered = 0, Read = 1 };
VANTREL_WIRE_ENUM(ReceiptKind, Read)

struct Receipt {
  Id16 message_id{};
  Id16 device_id{};  // the device that makes the receipt
  ReceiptKind kind = ReceiptKind::Delivered;
  std::uint64_t issued_at = 0;
  HybridSignature signature;
  VANTREL_FIELDS(message_id, device_id, kind, issued_at, signature)
  friend bool operator==(const Receipt&, const Receipt&) = default;
};

struct DeleteRequest {
  Id16 message_id{};
  Id16 device_id{};  // the device that makes the request
  std::uint64_t issued_at = 0;
  HybridSignature signature;
  VANTREL_FIELDS(message_id, device_id, issued_at, signature)
  friend bool operator==(const DeleteRequest&, const DeleteRequest&) = default;
};

// "vantrel/v1/receipt", message id, device id, kind, issued_at.
std::expected<Bytes, ProtoError> receipt_signing_bytes(const Id16& message_id,
                                                       const Id16& device_id, ReceiptKind kind,
                                                       std::uint64_t issued_at);
// "vantrel/v1/delete-request", message id, device id, issued_at.
std::expected<Bytes, ProtoError> delete_request_signing_bytes(const Id16& message_id,
                                                              const Id16& device_id,
                                                              std::uint64_t issued_at);
std::expected<Bytes, ProtoError> receipt_signing_bytes(const Receipt& r);
std::expected<Bytes, ProtoError> delete_request_signing_bytes(const DeleteRequest& d);

}  // namespace vantrel::proto
