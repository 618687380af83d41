#pragma once
// The organisation keys an owner keeps in the account's encrypted store when the platform cannot
// hold them: up to 32 named P-256 secret scalars. Every key wipes itself when it is dropped.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/encoding/wipe.hpp"
#include "vantrel/proto/org/business_state.hpp"

namespace vantrel::proto {

inline constexpr std::uint8_t kOrgKeyStoreRowByte = 0xC4;
inline constexpr std::size_t kOrgKeyStoreMaxKeys = 32;

struct OrgKeyEntry {
  ChipKeyName name;
  WipedArray<32> key;
  VANTREL_FIELDS(name, key)
  friend bool operator==(const OrgKeyEntry&, const OrgKeyEntry&) = default;
};

// Entries in stored order; every name passes chip_key_name_valid and appears once.
struct OrgKeyStore {
  BoundedList<OrgKeyEntry, kOrgKeyStoreMaxKeys> keys;
  VANTREL_FIELDS(keys)
  WireResult validate_wire() const;
  friend bool operator==(const OrgKeyStore&, const OrgKeyStore&) = default;
};

// Refuses (as the decoder does) a list with an invalid or repeated name.
std::expected<Bytes, ProtoError> encode_org_key_store(const OrgKeyStore& store);
// A list with an invalid or repeated name fails as a whole; the keys read are wiped.
std::expected<OrgKeyStore, ProtoError> decode_org_key_store(ByteView row);

}  // namespace vantrel::proto
