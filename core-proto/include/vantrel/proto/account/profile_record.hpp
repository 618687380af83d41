#pragma once
// The account's own profile: display name, avatar, and per sending identity the signatures used
// by default for new messages and replies. Stored as the "identity" app-state row.

#include <expected>
#include <map>
#include <optional>
#include <string>

#include "vantrel/proto/encoding/codec.hpp"

namespace vantrel::proto {

struct SignatureDefaults {
  std::optional<std::string> new_message;  // none: no signature
  std::optional<std::string> reply;
  VANTREL_FIELDS(new_message, reply)
  friend bool operator==(const SignatureDefaults&, const SignatureDefaults&) = default;
};

struct ProfileRecord {
  std::string display_name;
  std::optional<Bytes> avatar;
  std::map<std::string, SignatureDefaults> identities;
  VANTREL_FIELDS(display_name, avatar, identities)
  friend bool operator==(const ProfileRecord&, const ProfileRecord&) = default;
};

// The format version 0, then the three fields.
std::expected<Bytes, ProtoError> encode_profile_record(const ProfileRecord& profile);
// The versioned canonical read of the "identity" row.
std::expected<ProfileRecord, ProtoError> decode_identity_record(ByteView row);

// The names the session code uses for the same record.
using IdentityRecord = ProfileRecord;
inline std::expected<Bytes, ProtoError> encode_identity_record(const IdentityRecord& profile) {
  return encode_profile_record(profile);
}

}  // namespace vantrel::proto
