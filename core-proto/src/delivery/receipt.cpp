/*
 * Builds the bytes signed for receipts and delete requests. Each statement has its own label, so
 * the two stay apart although they share most fields. The overloads that take a whole struct
 * forward to those that take single fields, so a signer holding loose values and a checker holding
 * the struct get identical bytes.
 */
#include "vantrel/proto/delivery/receipt.hpp"

namespace vantrel::proto {

std::expected<Bytes, ProtoError> receipt_signing_bytes(const Id16& message_id,
                                                       const Id16& device_id, ReceiptKind kind,
                                                       std::uint64_t issued_at) {
  return labelled_encoding(kReceiptLabel, message_id, device_id, kind, issued_at);
}

std::expected<Bytes, ProtoError> delete_request_signing_bytes(const Id16& message_id,
                                                              const Id16& device_id,
                                                              std::uint64_t issued_at) {
  return labelled_encoding(kDeleteRequestLabel, message_id, device_id, issued_at);
}

std::expected<Bytes, ProtoError> receipt_signing_bytes(const Receipt& r) {
  return receipt_signing_bytes(r.message_id, r.device_id, r.kind, r.issued_at);
}

std::expected<Bytes, ProtoError> delete_request_signing_bytes(const DeleteRequest& d) {
  return delete_request_signing_bytes(d.message_id, d.device_id, d.issued_at);
}

}  // namespace vantrel::proto
