/*
 * Encodes and decodes the organisation key store, refusing to encode one whose entry names are
 * malformed or repeated.
 */
#include "vantrel/proto/org/org_key_store.hpp"

#include <set>

namespace vantrel::proto {

WireResult OrgKeyStore::validate_wire() const {
  std::set<std::string_view> seen;
  for (const auto& entry : keys) {
    if (!chip_key_name_valid(entry.name.view())) return wire_fail(WireErrorKind::Custom);
    // insert reports false for a name already seen. The set holds views into the entries, so keys
    // must not change during the loop.
    if (!seen.insert(entry.name.view()).second) return wire_fail(WireErrorKind::Custom);
  }
  return {};
}

std::expected<Bytes, ProtoError> encode_org_key_store(const OrgKeyStore& store) {
  if (!store.validate_wire()) return std::unexpected(ProtoError::encode());
  return encode_versioned_secret(store);
}

std::expected<OrgKeyStore, ProtoError> decode_org_key_store(ByteView row) {
  return decode_versioned<OrgKeyStore>(row);
}

}  // namespace vantrel::proto
