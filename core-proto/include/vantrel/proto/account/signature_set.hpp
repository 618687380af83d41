#pragma once
// The account's own signature settings: the signature used when forwarding from each sending
// identity, where a signature goes in a reply, the work details of the signature block, and the
// inline images that signatures refer to. Stored as the "signatures" app-state row.

#include <cstdint>
#include <expected>
#include <map>
#include <string>

#include "vantrel/proto/base/error_kind.hpp"
#include "vantrel/proto/encoding/codec.hpp"

namespace vantrel::proto {

enum class Placement : std::uint8_t { AboveQuote, BelowQuote };
VANTREL_WIRE_ENUM(Placement, BelowQuote)

struct WorkDetails {
  std::string title;
  std::string department;
  std::string company;
  std::string phone;
  std::string mobile;
  VANTREL_FIELDS(title, department, company, phone, mobile)
  friend bool operator==(const WorkDetails&, const WorkDetails&) = default;
};

struct SignatureImage {
  std::string content_type;  // "image/png" or "image/jpeg"
  Bytes data;
  VANTREL_FIELDS(content_type, data)
  friend bool operator==(const SignatureImage&, const SignatureImage&) = default;
};

struct SignatureSet {
  std::map<std::string, std::string> forward;  // sending identity -> signature name
  Placement placement = Placement::AboveQuote;
  WorkDetails details;
  std::map<std::string, SignatureImage> images;  // content id -> image
  VANTREL_FIELDS(forward, placement, details, images)
  friend bool operator==(const SignatureSet&, const SignatureSet&) = default;
};

inline constexpr std::size_t kMaxSignatureRow = 458752;     // 0x70000
inline constexpr std::size_t kMaxSignatureImages = 393216;  // all images together, 0x60000
inline constexpr std::size_t kMaxSignatureImage = 98304;    // one image

// The format version 0, then the fields; a failure is internal.
std::expected<Bytes, ErrorKind> encode_signature_set(const SignatureSet& set);

// The stored row: at most 458,752 bytes (else Length, unread), then the versioned canonical read.
std::expected<SignatureSet, ProtoError> decode_signatures(ByteView row);

// The settings validation, run before a set is stored and after it is read back.
std::expected<void, ErrorKind> validate_signature_set(const SignatureSet& set);

}  // namespace vantrel::proto
