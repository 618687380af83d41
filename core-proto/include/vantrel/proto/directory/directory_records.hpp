/*
 * Gives each directory call a typed value on the client side and moves it to or from body bytes. A
 * request is filled in by the caller and passed to an encode function; an answer enters through a
 * decode function, and decode_directory_body shows that path: the size check first, then the
 * versioned read. Length and count limits sit in the bounded field types, so they are part of each
 * record's definition. Decoders take only bytes and no key, so a decoded answer is well formed but
 * its signatures and proofs still have to be verified by the caller.
 */
#pragma once
// The bodies the directory service exchanges with the client: the error body and the empty
// answer every call may meet, registration and handle calls, the look-up answer, device-list and
// pre-key uploads, the support contact, and the binding, sponsorship and deletion calls. Every
// body is a versioned record (0x00, then the fields); every decoder refuses a body over 1 MiB
// before reading it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>

#include "vantrel/proto/billing/sponsor_state.hpp"
#include "vantrel/proto/billing/sponsor_statement.hpp"
#include "vantrel/proto/device/device_list.hpp"
#include "vantrel/proto/directory/key_transparency.hpp"
#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/encoding/key_types.hpp"
#include "vantrel/proto/identity/contact_card.hpp"
#include "vantrel/proto/identity/org_binding.hpp"
#include "vantrel/proto/identity/user_address.hpp"
#include "vantrel/proto/text/mail_address.hpp"

namespace vantrel::proto {

// The largest directory answer body the client reads.
inline constexpr std::size_t kDirectoryBodyMax = 1u << 20;
// Counted in bytes, not characters. EnrollPayload::handle has a separate constant with the same
// value, so the two need to move together: a handle longer than the other limit could be
// registered but not handed to a new device.
inline constexpr std::size_t kHandleMaxLen = 32;
inline constexpr std::size_t kRegistrationTextMaxLen = 1024;
inline constexpr std::size_t kLookupBindingsMax = 16;
inline constexpr std::size_t kBindingOffersMax = 16;
// A count, not the highest code. A new error code needs this raised by one and a matching result
// in directory_error_kind.
inline constexpr std::uint32_t kDirectoryErrorCodes = 15;  // codes 0 to 14

// ---------------------------------------------------------------------------------------------
// Answers every call may meet.

struct DirectoryErrorBody {
  std::uint32_t code = 0;  // 0 to 14
  // Absent and present with value 0 are different answers, so test the optional before reading it.
  std::optional<std::uint32_t> detail;
  VANTREL_FIELDS(code, detail)
  WireResult validate_wire() const {
    // Compares against the count, so code 14 passes and code 15 fails with Custom instead of
    // reaching the caller as an error the client cannot name.
    if (code >= kDirectoryErrorCodes) return wire_fail(WireErrorKind::Custom);
    return {};
  }
  friend bool operator==(const DirectoryErrorBody&, const DirectoryErrorBody&) = default;
};

// What a directory error code reports to the user.
ErrorKind directory_error_kind(std::uint32_t code) noexcept;

// With no fields the whole body is the single version byte 0x00. A body of zero bytes is therefore
// not an EmptyAnswer, because the version byte is still required.
struct EmptyAnswer {
  VANTREL_FIELDS()
  friend bool operator==(const EmptyAnswer&, const EmptyAnswer&) = default;
};

// ---------------------------------------------------------------------------------------------
// Registration and handles.

using HandleText = BoundedString<kHandleMaxLen>;

struct ConfigAnswer {
  // For example, 12 asks for a first byte of zero and the top four bits of the second byte zero,
  // about 4,096 tries on average. Each further bit doubles the work, and 0 asks for none.
  std::uint8_t pow_difficulty = 0;  // leading zero bits the service asks of each proof of work
  VANTREL_FIELDS(pow_difficulty)
  friend bool operator==(const ConfigAnswer&, const ConfigAnswer&) = default;
};

struct HandleCheckRequest {
  HandleText handle;
  std::uint64_t bucket = 0;
  std::uint64_t nonce = 0;
  VANTREL_FIELDS(handle, bucket, nonce)
  friend bool operator==(const HandleCheckRequest&, const HandleCheckRequest&) = default;
};

struct HandleCheckAnswer {
  bool available = false;
  VANTREL_FIELDS(available)
  friend bool operator==(const HandleCheckAnswer&, const HandleCheckAnswer&) = default;
};

struct HandleReservationRequest {
  HandleText handle;
  Digest32 reservation_digest{};
  std::uint64_t nonce = 0;
  VANTREL_FIELDS(handle, reservation_digest, nonce)
  friend bool operator==(const HandleReservationRequest&,
                         const HandleReservationRequest&) = default;
};

struct HandleReservationAnswer {
  std::uint64_t reserved_until = 0;  // Unix seconds
  VANTREL_FIELDS(reserved_until)
  friend bool operator==(const HandleReservationAnswer&, const HandleReservationAnswer&) = default;
};

// Brings the account's first device list and pre-key bundle in the same body as its identity key;
// the two also have upload bodies of their own, see encode_device_list_upload and
// encode_prekey_upload. It holds one bundle, while a LookupAnswer holds a list of them.
struct RegisterRequest {
  HandleText handle;
  HybridPublicKey identity_key;
  DeviceList device_list;
  PreKeyBundle prekeys;
  std::uint64_t nonce = 0;
  BoundedString<kRegistrationTextMaxLen> registration_text;
  VANTREL_FIELDS(handle, identity_key, device_list, prekeys, nonce, registration_text)
  friend bool operator==(const RegisterRequest&, const RegisterRequest&) = default;
};

struct RegisterAnswer {
  BoundedString<kUserAddressMaxLen> address;
  VANTREL_FIELDS(address)
  friend bool operator==(const RegisterAnswer&, const RegisterAnswer&) = default;
};

// ---------------------------------------------------------------------------------------------
// Look-up.

using LookupBindings = BoundedList<OrgBinding, kLookupBindingsMax>;

struct LookupAnswer {
  BoundedString<kUserAddressMaxLen> address;
  HybridPublicKey identity_key;
  DeviceList device_list;
  BoundedList<PreKeyBundle, kPreKeyBundleListMax> prekey_bundles;
  // Kept as raw bytes, at most 65,536 of them. Reading the answer does not look inside;
  // decode_lookup_proof parses the byte form as a separate step and can still report Malformed.
  KtProofBytes kt_proof;
  KtEpoch epoch;
  std::uint8_t flag = 0;  // carried unchanged
  LookupBindings bindings;
  VANTREL_FIELDS(address, identity_key, device_list, prekey_bundles, kt_proof, epoch, flag,
                 bindings)
  friend bool operator==(const LookupAnswer&, const LookupAnswer&) = default;
};

// ---------------------------------------------------------------------------------------------
// Support contact.

struct SupportContactAnswer {
  // The two optionals are independent: either, both or neither may be set, so a caller has to
  // handle an answer that names no contact at all.
  std::optional<BoundedString<kMailAddressMaxLen>> mail_address;
  std::optional<BoundedString<kUserAddressMaxLen>> address;
  VANTREL_FIELDS(mail_address, address)
  friend bool operator==(const SupportContactAnswer&, const SupportContactAnswer&) = default;
};

// ---------------------------------------------------------------------------------------------
// Bindings, sponsorship and deletion.

struct BindingPublishRequest {
  OrgBinding binding;          // both signatures present
  HybridPublicKey member_key;  // the key that made the user signature
  VANTREL_FIELDS(binding, member_key)
  friend bool operator==(const BindingPublishRequest&, const BindingPublishRequest&) = default;
};

struct BindingOffersAnswer {
  // The bound is an upper limit only; having no offers is an empty list, not an error.
  BoundedList<OrgBinding, kBindingOffersMax> offers;
  VANTREL_FIELDS(offers)
  friend bool operator==(const BindingOffersAnswer&, const BindingOffersAnswer&) = default;
};

// Has the same two fields in the same order as BindingPublishRequest, but stays a separate type so
// that a request cannot be passed where an answer is expected.
struct OrgAddressAnswer {
  OrgBinding binding;
  HybridPublicKey member_key;
  VANTREL_FIELDS(binding, member_key)
  friend bool operator==(const OrgAddressAnswer&, const OrgAddressAnswer&) = default;
};

// The body of a domain verification: the key whose domain is being verified.
struct OrgVerifyRequest {
  HybridPublicKey key;
  VANTREL_FIELDS(key)
  friend bool operator==(const OrgVerifyRequest&, const OrgVerifyRequest&) = default;
};

struct DomainAnswer {
  BoundedString<kDomainMaxLen> domain;
  Digest32 value{};
  VANTREL_FIELDS(domain, value)
  friend bool operator==(const DomainAnswer&, const DomainAnswer&) = default;
};

struct SponsorshipPublishRequest {
  HybridPublicKey key;
  SponsorGrant grant;
  VANTREL_FIELDS(key, grant)
  friend bool operator==(const SponsorshipPublishRequest&,
                         const SponsorshipPublishRequest&) = default;
};

struct SponsorshipAnswer {
  // Sent as a field of its own beside the two optionals, and this struct has no check that ties
  // the three together. Test grant and key themselves before dereferencing them.
  bool present = false;
  std::optional<SponsorGrant> grant;
  std::optional<HybridPublicKey> key;
  VANTREL_FIELDS(present, grant, key)
  friend bool operator==(const SponsorshipAnswer&, const SponsorshipAnswer&) = default;
};

// ---------------------------------------------------------------------------------------------
// Entry points. Encoders write 0x00 and the body; decoders read a versioned record with the
// canonical check, and refuse a body over kDirectoryBodyMax bytes (ProtoError::Length) unread.

// Reads any directory body as a versioned record of type T.
template <class T>
std::expected<T, ProtoError> decode_directory_body(ByteView bytes) {
  // The limit is inclusive: 1,048,576 bytes go on to the decoder, 1,048,577 do not. The error
  // carries both the actual size and the limit. This has to come before decode_versioned, or an
  // oversized body would be parsed first.
  if (bytes.size() > kDirectoryBodyMax)
    return std::unexpected(ProtoError::length(LengthError{bytes.size(), kDirectoryBodyMax}));
  return decode_versioned<T>(bytes);
}

std::expected<DirectoryErrorBody, ProtoError> decode_directory_error(ByteView bytes);
std::expected<EmptyAnswer, ProtoError> decode_empty_answer(ByteView bytes);
std::expected<ConfigAnswer, ProtoError> decode_config_answer(ByteView bytes);
std::expected<Bytes, ProtoError> encode_handle_check(const HandleCheckRequest& request);
std::expected<HandleCheckAnswer, ProtoError> decode_handle_check_answer(ByteView bytes);
std::expected<Bytes, ProtoError> encode_handle_reservation(const HandleReservationRequest& request);
std::expected<HandleReservationAnswer, ProtoError> decode_handle_reservation_answer(ByteView bytes);
std::expected<Bytes, ProtoError> encode_register_request(const RegisterRequest& request);
std::expected<RegisterAnswer, ProtoError> decode_register_answer(ByteView bytes);
std::expected<LookupAnswer, ProtoError> decode_lookup_answer(ByteView bytes);
// The list itself is the record, with no wrapper struct around it. A change to the fields of
// DeviceList therefore changes this body as well as RegisterRequest, LookupAnswer and the
// enrolment payload.
std::expected<Bytes, ProtoError> encode_device_list_upload(const DeviceList& list);
std::expected<Bytes, ProtoError> encode_prekey_upload(const PreKeyBundle& bundle);
std::expected<Bytes, ProtoError> encode_support_contact_request(const ContactRequest& request);
std::expected<SupportContactAnswer, ProtoError> decode_support_contact_answer(ByteView bytes);

std::expected<Bytes, ProtoError> encode_binding_publish(const BindingPublishRequest& request);
std::expected<Bytes, ProtoError> encode_binding_offer(const OrgBinding& offer);
std::expected<Bytes, ProtoError> encode_binding_revoke(const OrgBindingRevoke& revoke);
std::expected<BindingOffersAnswer, ProtoError> decode_binding_offers(ByteView bytes);
std::expected<OrgAddressAnswer, ProtoError> decode_org_address_answer(ByteView bytes);
std::expected<DomainAnswer, ProtoError> decode_domain_answer(ByteView bytes);
std::expected<Bytes, ProtoError> encode_sponsorship_request(
    const SponsorshipPublishRequest& request);
std::expected<SponsorshipAnswer, ProtoError> decode_sponsorship_answer(ByteView bytes);
std::expected<Bytes, ProtoError> encode_sponsor_upgrade(const SponsorUpgrade& upgrade);
// The body is the versioned statement, the same form whose BLAKE3 digest the receipt carries in
// statement_digest. Keeping these bytes lets the caller match the receipt to the request.
std::expected<Bytes, ProtoError> encode_account_delete_request(
    const AccountDeleteStatement& statement);
// Only parses the receipt. Its signature is checked over account_delete_receipt_signing_bytes,
// which leaves the signature field out.
std::expected<AccountDeleteReceipt, ProtoError> decode_account_delete_receipt(ByteView bytes);

}  // namespace vantrel::proto
