#pragma once
// The archive proof (app-state row "archive proof"): what this account last learnt of its
// organisation's archive: the organisation, the archive's key, the proof bytes as served, and
// the archive's signed device list. Callers compare whole proofs and read the organisation id
// and the device list's version.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "vantrel/proto/device/device_list.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/encoding/key_types.hpp"

namespace vantrel::proto {

inline constexpr std::uint8_t kArchiveProofRowByte = 0xAC;
inline constexpr std::string_view kArchiveProofLabel = "archive proof";

struct ArchiveProof {
  Digest32 org_id{};
  HybridPublicKey archive_key;
  Bytes proof;
  DeviceList devices;
  VANTREL_FIELDS(org_id, archive_key, proof, devices)
  friend bool operator==(const ArchiveProof&, const ArchiveProof&) = default;
};

std::expected<Bytes, ProtoError> encode_archive_proof(const ArchiveProof& proof);
std::expected<ArchiveProof, ProtoError> decode_archive_proof(ByteView row);

// A record that could not be written, named by the label its caller gave (the store reports it
// as the malformed record of that label).
struct MalformedRecord {
  std::string label;
  friend bool operator==(const MalformedRecord&, const MalformedRecord&) = default;
};

// The stored form; a proof that cannot be written fails with `label`.
std::expected<Bytes, MalformedRecord> encode_archive_proof_row(const ArchiveProof& proof,
                                                               std::string_view label);

}  // namespace vantrel::proto
