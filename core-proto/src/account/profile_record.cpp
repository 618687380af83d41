/*
 * Converts a profile record to and from its byte row by handing the work to the shared versioned
 * codec.
 */
#include "vantrel/proto/account/profile_record.hpp"

namespace vantrel::proto {

std::expected<Bytes, ProtoError> encode_profile_record(const ProfileRecord& profile) {
  return encode_versioned(profile);
}

std::expected<ProfileRecord, ProtoError> decode_identity_record(ByteView row) {
  return decode_versioned<ProfileRecord>(row);
}

}  // namespace vantrel::proto
