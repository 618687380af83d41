/*
 * Encodes the requests sent to the directory and decodes the answers that come back. Requests go
 * through encode_versioned and answers through decode_directory_body, with the record type picking
 * the layout. The functions keep no state, so they can be called in any order. A numeric error
 * code is turned into an ErrorKind separately, by directory_error_kind.
 */
#include "vantrel/proto/directory/directory_records.hpp"

namespace vantrel::proto {

// Several codes may share one kind: 5 and 6 both give HandleUnavailable. A code without a case,
// such as 7, gives ServerRejected, so an unknown code still counts as an error.
ErrorKind directory_error_kind(std::uint32_t code) noexcept {
  switch (code) {
    case 5:
    case 6:
      return ErrorKind::HandleUnavailable;
    case 9:
      return ErrorKind::NotFound;
    case 10:
      return ErrorKind::RateLimited;
    case 13:
      return ErrorKind::AccountDeleted;
    case 14:
      return ErrorKind::SponsoredOnly;
    default:
      return ErrorKind::ServerRejected;
  }
}

// Only decodes the body; choosing an ErrorKind for its code is a separate step.
std::expected<DirectoryErrorBody, ProtoError> decode_directory_error(ByteView bytes) {
  return decode_directory_body<DirectoryErrorBody>(bytes);
}
// An answer without content is still decoded, so malformed bytes are reported and not taken for
// success.
std::expected<EmptyAnswer, ProtoError> decode_empty_answer(ByteView bytes) {
  return decode_directory_body<EmptyAnswer>(bytes);
}
std::expected<ConfigAnswer, ProtoError> decode_config_answer(ByteView bytes) {
  return decode_directory_body<ConfigAnswer>(bytes);
}
std::expected<Bytes, ProtoError> encode_handle_check(const HandleCheckRequest& request) {
  return encode_versioned(request);
}
std::expected<HandleCheckAnswer, ProtoError> decode_handle_check_answer(ByteView bytes) {
  return decode_directory_body<HandleCheckAnswer>(bytes);
}
std::expected<Bytes, ProtoError> encode_handle_reservation(
    const HandleReservationRequest& request) {
  return encode_versioned(request);
}
std::expected<HandleReservationAnswer, ProtoError> decode_handle_reservation_answer(
    ByteView bytes) {
  return decode_directory_body<HandleReservationAnswer>(bytes);
}
std::expected<Bytes, ProtoError> encode_register_request(const RegisterRequest& request) {
  return encode_versioned(request);
}
std::expected<RegisterAnswer, ProtoError> decode_register_answer(ByteView bytes) {
  return decode_directory_body<RegisterAnswer>(bytes);
}
std::expected<LookupAnswer, ProtoError> decode_lookup_answer(ByteView bytes) {
  return decode_directory_body<LookupAnswer>(bytes);
}
// Puts a version ahead of the list, unlike encode_signed_device_list, which encodes the same type
// without one. The two outputs are not interchangeable.
std::expected<Bytes, ProtoError> encode_device_list_upload(const DeviceList& list) {
  return encode_versioned(list);
}
// Encodes the whole bundle for upload; the bytes its signature covers come from
// prekey_signing_bytes.
std::expected<Bytes, ProtoError> encode_prekey_upload(const PreKeyBundle& bundle) {
  return encode_versioned(bundle);
}
std::expected<Bytes, ProtoError> encode_support_contact_request(const ContactRequest& request) {
  return encode_versioned(request);
}
std::expected<SupportContactAnswer, ProtoError> decode_support_contact_answer(ByteView bytes) {
  return decode_directory_body<SupportContactAnswer>(bytes);
}

std::expected<Bytes, ProtoError> encode_binding_publish(const BindingPublishRequest& request) {
  return encode_versioned(request);
}
// An offer is sent as a bare OrgBinding, while publishing has a request type of its own, so the
// two bodies must not be swapped.
std::expected<Bytes, ProtoError> encode_binding_offer(const OrgBinding& offer) {
  return encode_versioned(offer);
}
std::expected<Bytes, ProtoError> encode_binding_revoke(const OrgBindingRevoke& revoke) {
  return encode_versioned(revoke);
}
std::expected<BindingOffersAnswer, ProtoError> decode_binding_offers(ByteView bytes) {
  return decode_directory_body<BindingOffersAnswer>(bytes);
}
std::expected<OrgAddressAnswer, ProtoError> decode_org_address_answer(ByteView bytes) {
  return decode_directory_body<OrgAddressAnswer>(bytes);
}
std::expected<DomainAnswer, ProtoError> decode_domain_answer(ByteView bytes) {
  return decode_directory_body<DomainAnswer>(bytes);
}
std::expected<Bytes, ProtoError> encode_sponsorship_request(
    const SponsorshipPublishRequest& request) {
  return encode_versioned(request);
}
std::expected<SponsorshipAnswer, ProtoError> decode_sponsorship_answer(ByteView bytes) {
  return decode_directory_body<SponsorshipAnswer>(bytes);
}
std::expected<Bytes, ProtoError> encode_sponsor_upgrade(const SponsorUpgrade& upgrade) {
  return encode_versioned(upgrade);
}
// The answer to this is read by decode_account_delete_receipt, and
// account_delete_receipt_signing_bytes builds the bytes for the receipt's signature.
std::expected<Bytes, ProtoError> encode_account_delete_request(
    const AccountDeleteStatement& statement) {
  return encode_versioned(statement);
}
std::expected<AccountDeleteReceipt, ProtoError> decode_account_delete_receipt(ByteView bytes) {
  return decode_directory_body<AccountDeleteReceipt>(bytes);
}

}  // namespace vantrel::proto
